"""The functions of ``zavra_core.nn.functional`` (activations, losses), importable as a module.

Every public name of the compiled namespace is re-exported, so functions added there
appear here without edits: ``import zavra.nn.functional as F``.
"""

from zavra_core import nn as _core_nn

_core = _core_nn.functional
__all__ = list(getattr(_core, "__all__", [n for n in dir(_core) if not n.startswith("_")]))
globals().update({_name: getattr(_core, _name) for _name in __all__})


def __getattr__(name):
    # Names the compiled namespace gains after import (or leaves out of __all__).
    if name.startswith("__"):
        raise AttributeError(name)
    try:
        return getattr(_core, name)
    except AttributeError:
        raise AttributeError(f"module 'zavra.nn.functional' has no attribute '{name}'") from None


def __dir__():
    return sorted(set(globals()) | set(dir(_core)))


def dropout(input, p=0.5, training=True, inplace=False):
    """Zeroes each element with probability `p` and scales the others by 1 / (1 - p).

    PyTorch's semantics: with ``training=False``, ``p == 0`` or an empty input the input
    itself is returned; ``p == 1`` gives zeros (NaN where the input is NaN or infinite,
    as x * 0 is). The mask comes from the calling thread's generator (``zavra.random``:
    one ``Generator.random(input.shape, dtype=float32)`` per call, an element kept when
    its draw is at least float32(p)), so ``zavra.manual_seed`` gives the same masks on
    every machine and build. Recorded as one node that keeps the mask as bytes; the
    gradient is g * mask / (1 - p). 16-bit inputs compute in float32 and round once.

    Raises ValueError for p outside [0, 1] and for ``inplace=True`` (tensors are
    immutable), TypeError for an input that is not a float Tensor.

    >>> import zavra
    >>> from zavra import nn
    >>> _ = zavra.manual_seed(0)
    >>> y = nn.functional.dropout(zavra.ones(8), p=0.5)
    >>> sorted(set(y.to_numpy().tolist())) in ([0.0, 2.0], [0.0], [2.0])
    True
    """
    from zavra_core import Tensor

    from zavra import random

    if not isinstance(input, Tensor):
        raise TypeError(f"dropout(): input must be a Tensor, got {type(input).__name__}")
    try:
        if isinstance(p, (str, bytes)):
            raise TypeError
        p = float(p)
    except (TypeError, ValueError):
        raise TypeError(f"dropout(): p must be a real number, got {type(p).__name__}") from None
    if not 0.0 <= p <= 1.0:
        raise ValueError(f"dropout(): p must be in [0, 1] (a probability), got {p}")
    if inplace:
        raise ValueError("dropout(): inplace=True is not supported: tensors are immutable")
    if input.dtype == "bool":
        raise TypeError("dropout(): input must be a float tensor, got a bool one")
    if not training or p == 0.0 or input.numel() == 0:
        return input
    shape = tuple(input.shape)
    if p == 1.0:
        import numpy as np

        return _core._masked_scale(input, Tensor(np.zeros(shape, dtype=bool), dtype="bool"), 0.0)
    return _core._masked_scale(input, Tensor(random._dropout_mask(shape, p), dtype="bool"), 1.0 / (1.0 - p))


__all__.append("dropout")
