"""Gradient clipping, as torch.nn.utils.

Gradients here wait in the tensors a Parameter handed out until they are pulled into
``p.grad``; clipping needs them there, so both functions first pull the calling thread's
pending gradients (``p.pull_grad()``) and then clip ``p.grad`` in place. The optimizer's
``step()`` that follows finds nothing more to pull and updates with the clipped gradients:

    loss.backward()
    nn.utils.clip_grad_norm_(model.parameters(), max_norm=1.0)
    opt.step()
"""

import math
import numbers

import numpy as np

from .parameter import Parameter

__all__ = ["clip_grad_norm_", "clip_grad_value_"]

_CHUNK = 1 << 16  # elements widened to float64 at a time: a bounded temporary


def _pulled(parameters, name):
    if isinstance(parameters, Parameter):
        parameters = [parameters]
    grads, seen = [], set()
    for p in parameters:
        if not isinstance(p, Parameter):
            raise TypeError(f"{name}: expected zavra.nn.Parameter objects, got {type(p).__name__}")
        if id(p) in seen:  # a gradient is clipped (and counted) once
            continue
        seen.add(id(p))
        grad = p.pull_grad()
        if grad is not None:
            grads.append(grad)
    return grads


def _norm(flat, norm_type):
    """The `norm_type`-norm of a float32 vector, accumulated in float64 (no overflow of the
    squares, no float32 rounding of a long sum)."""
    if norm_type == math.inf:
        return float(max(flat.max(), -flat.min())) if flat.size else 0.0
    total = 0.0
    for start in range(0, flat.size, _CHUNK):
        part = flat[start:start + _CHUNK].astype(np.float64)
        if norm_type == 2.0:
            total += float(part @ part)
        elif norm_type == 1.0:
            total += float(np.abs(part).sum())
        else:
            total += float((np.abs(part) ** norm_type).sum())
    return total


def clip_grad_norm_(parameters, max_norm, norm_type=2.0, error_if_nonfinite=False, foreach=None):
    """Scales the gradients of `parameters` (one Parameter or an iterable) so that their joint
    `norm_type`-norm (all gradients seen as one vector) is at most `max_norm`; returns that
    norm from before clipping as a NumPy float32 scalar, as PyTorch returns it (``.item()``
    and ``float()`` work). Pending gradients are pulled first (see the module docstring);
    Parameters without a gradient are left out. The scale is
    ``min(1, max_norm / (norm + 1e-6))``, as PyTorch's. `foreach` is accepted for
    PyTorch code and changes nothing.

    A NaN or infinite norm raises RuntimeError with `error_if_nonfinite`; otherwise the
    gradients are scaled by it as PyTorch does (they become NaN).

    >>> p = nn.Parameter(np.zeros(2))
    >>> p.grad = np.array([3.0, 4.0])
    >>> float(nn.utils.clip_grad_norm_([p], max_norm=1.0))
    5.0
    >>> p.grad.round(4)
    array([0.6, 0.8], dtype=float32)
    """
    if isinstance(max_norm, bool) or not isinstance(max_norm, numbers.Real):
        raise TypeError(f"max_norm must be a real number, got {type(max_norm).__name__}")
    if isinstance(norm_type, str) and norm_type.lower() == "inf":
        norm_type = math.inf
    if isinstance(norm_type, bool) or not isinstance(norm_type, numbers.Real):
        raise TypeError(f"norm_type must be a real number or 'inf', got {type(norm_type).__name__}")
    norm_type, max_norm = float(norm_type), float(max_norm)
    if not norm_type > 0:
        raise ValueError(f"norm_type must be positive (or inf), got {norm_type}")
    if math.isnan(max_norm):
        raise ValueError("max_norm must not be NaN")
    grads = _pulled(parameters, "clip_grad_norm_")
    if not grads:
        return np.float32(0.0)
    if norm_type == math.inf:
        total = max(_norm(g.reshape(-1), math.inf) for g in grads)
    else:
        with np.errstate(over="ignore"):
            total = sum(_norm(g.reshape(-1), norm_type) for g in grads) ** (1.0 / norm_type)
    if error_if_nonfinite and not math.isfinite(total):
        raise RuntimeError(f"The total norm of order {norm_type} for gradients from `parameters` is non-finite, "
                           f"so it cannot be clipped. To disable this error and scale the gradients by the "
                           f"non-finite norm anyway, set `error_if_nonfinite=False`")
    total32 = np.float32(total)
    with np.errstate(all="ignore"):
        coef = min(np.float32(max_norm) / (total32 + np.float32(1e-6)), np.float32(1.0))  # NaN stays NaN
        for g in grads:
            g *= coef
    return total32


def clip_grad_value_(parameters, clip_value, foreach=None):
    """Clamps every gradient element of `parameters` to [-clip_value, clip_value], in place,
    after pulling the pending gradients (see the module docstring).

    >>> p = nn.Parameter(np.zeros(3))
    >>> p.grad = np.array([-2.0, 0.5, 3.0])
    >>> nn.utils.clip_grad_value_(p, 1.0)
    >>> p.grad
    array([-1. ,  0.5,  1. ], dtype=float32)
    """
    if isinstance(clip_value, bool) or not isinstance(clip_value, numbers.Real):
        raise TypeError(f"clip_value must be a real number, got {type(clip_value).__name__}")
    clip_value = float(clip_value)
    if not clip_value >= 0:
        raise ValueError(f"clip_value must be non-negative, got {clip_value}")
    for g in _pulled(parameters, "clip_grad_value_"):
        np.clip(g, -clip_value, clip_value, out=g)
