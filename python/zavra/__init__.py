"""zavra: tensors with reverse-mode automatic differentiation, computed in C++."""

import functools as _functools

import zavra_core as _core
import math as _math

import numpy as _np

from zavra_core import Tensor, cat, stack, take_along_axis
from zavra_core import erf, expm1, log1p, maximum, minimum, where

from . import data, nn, optim, parallel, random
from .checkpoint import load, load_into, save
from .random import manual_seed, rand, rand_like, randn, randn_like
from .random import _like, _size, _tensor

__all__ = ["Tensor", "nn", "optim", "data", "parallel", "no_grad", "save", "load", "load_into", "manual_seed", "cat",
           "stack", "zeros", "ones", "full", "arange", "rand", "randn", "zeros_like", "ones_like", "full_like",
           "rand_like", "randn_like", "take_along_axis", "where", "maximum", "minimum", "log1p", "expm1", "erf"]


def __getattr__(name):
    # __version__ is read from the package metadata when first asked for: importing
    # importlib.metadata costs more than importing the rest of zavra.
    if name != "__version__":
        raise AttributeError(f"module 'zavra' has no attribute {name!r}")
    import importlib.metadata

    try:
        version = importlib.metadata.version("zavra")
    except importlib.metadata.PackageNotFoundError:  # imported from a source tree, not installed
        version = "0+unknown"
    globals()["__version__"] = version
    return version


class no_grad:
    """Context manager (or decorator) in which operations record nothing.

    Inside ``with zavra.no_grad():`` operations on the calling thread add no node to its
    tape and return tensors with ``requires_grad=False``, whatever their operands; use it
    for evaluation and for updating weights. The region belongs to the thread that enters
    it (other threads keep recording), regions nest, and leaving one restores recording
    even when an exception leaves the block. Tensors created inside with
    ``requires_grad=True`` are still leaves that require gradients.

    >>> x = zavra.Tensor([1.0, 2.0], requires_grad=True)
    >>> with zavra.no_grad():
    ...     y = x * 2.0
    >>> y.requires_grad
    False
    """

    def __enter__(self):
        _core._enter_no_grad()
        return None

    def __exit__(self, exc_type, exc, traceback):
        _core._exit_no_grad()
        return False

    def __call__(self, function):
        @_functools.wraps(function)
        def without_recording(*args, **kwargs):
            with no_grad():
                return function(*args, **kwargs)

        return without_recording


# ---- constant and range tensors ------------------------------------------------------------


def full(size, fill_value, dtype=None, requires_grad=False):
    """A tensor of shape `size` (a sequence of ints) holding `fill_value` everywhere.

    `dtype` defaults to float32; a 16-bit type holds `fill_value` rounded once from
    float32, and "bool" holds whether it is nonzero. The result is a leaf (it requires a
    gradient when `requires_grad`).

    >>> zavra.full((2, 2), 0.5).to_numpy()
    array([[0.5, 0.5],
           [0.5, 0.5]], dtype=float32)
    """
    shape = _size((size,), None, "full")
    try:
        value = _np.float32(float(fill_value))
    except (TypeError, ValueError):
        raise TypeError(f"full(): fill_value must be a real number, got {type(fill_value).__name__}") from None
    return _tensor(_np.broadcast_to(value, shape), dtype, requires_grad)


def zeros(*shape, size=None, dtype=None, requires_grad=False):
    """A tensor of zeros; the shape as ints, one sequence or ``size=`` (``zeros(2, 3)``, ``zeros((2, 3))``).

    `dtype` defaults to float32 ("bool" holds False); the result is a leaf.

    >>> zavra.zeros(2, 3).shape
    [2, 3]
    """
    return _tensor(_np.broadcast_to(_np.float32(0.0), _size(shape, size, "zeros")), dtype, requires_grad)


def ones(*shape, size=None, dtype=None, requires_grad=False):
    """A tensor of ones; the shape as ints, one sequence or ``size=`` (``ones(2, 3)``, ``ones((2, 3))``).

    `dtype` defaults to float32 ("bool" holds True); the result is a leaf.

    >>> zavra.ones(3, dtype="bf16").tolist()
    [1.0, 1.0, 1.0]
    """
    return _tensor(_np.broadcast_to(_np.float32(1.0), _size(shape, size, "ones")), dtype, requires_grad)


def zeros_like(input, dtype=None, requires_grad=False):
    """Zeros of `input`'s shape and (unless `dtype` is given) element type.

    >>> zavra.zeros_like(zavra.ones(2, dtype="f16")).to_numpy()
    array([0., 0.], dtype=float16)
    """
    shape, own = _like(input, "zeros_like")
    return zeros(shape, dtype=own if dtype is None else dtype, requires_grad=requires_grad)


def ones_like(input, dtype=None, requires_grad=False):
    """Ones of `input`'s shape and (unless `dtype` is given) element type.

    >>> zavra.ones_like(zavra.zeros(2, 1)).shape
    [2, 1]
    """
    shape, own = _like(input, "ones_like")
    return ones(shape, dtype=own if dtype is None else dtype, requires_grad=requires_grad)


def full_like(input, fill_value, dtype=None, requires_grad=False):
    """``full`` of `input`'s shape and (unless `dtype` is given) element type.

    >>> zavra.full_like(zavra.zeros(2), 7).to_numpy()
    array([7., 7.], dtype=float32)
    """
    shape, own = _like(input, "full_like")
    return full(shape, fill_value, dtype=own if dtype is None else dtype, requires_grad=requires_grad)


def arange(start, stop=None, step=1, *, end=None, dtype=None, requires_grad=False):
    """start, start + step, ... up to `stop` (excluded), as a 1-d float tensor.

    With one argument it is the stop and the start is 0 (``arange(5)``); `end` is
    PyTorch's name for `stop`. The length is ceil((stop - start) / step); each value is
    start + i * step computed in float64 and rounded to float32 (then once to a 16-bit
    `dtype`). Raises ValueError for a zero step, a step that points away from stop, and
    a bound that is not finite.

    >>> zavra.arange(0, 1, 0.25).to_numpy()
    array([0.  , 0.25, 0.5 , 0.75], dtype=float32)
    """
    if end is not None:
        if stop is not None:
            raise TypeError("arange(): stop and end name the same argument; give one")
        stop = end
    if stop is None:
        start, stop = 0, start
    bounds = {}
    for name, value in (("start", start), ("stop", stop), ("step", step)):
        if isinstance(value, bool) or not isinstance(value, (int, float, _np.integer, _np.floating)):
            raise TypeError(f"arange(): {name} must be a real number, got {type(value).__name__}")
        bounds[name] = float(value)
        if not _math.isfinite(bounds[name]):
            raise ValueError(f"arange(): {name} must be finite, got {value}")
    first, last, stride = bounds["start"], bounds["stop"], bounds["step"]
    if stride == 0:
        raise ValueError("arange(): step must be nonzero")
    if (last - first) * stride < 0:
        raise ValueError(f"arange(): step {step} points away from stop {stop} (start {start})")
    count = max(0, _math.ceil((last - first) / stride))
    values = first + _np.arange(count, dtype=_np.float64) * stride
    return _tensor(values.astype(_np.float32), dtype, requires_grad)
