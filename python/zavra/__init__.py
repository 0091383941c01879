"""zavra: tensors with reverse-mode automatic differentiation, computed in C++."""

import functools as _functools

import zavra_core as _core
from zavra_core import Tensor, cat, stack
from zavra_core import erf, expm1, log1p, maximum, minimum, where

from . import data, nn, optim, random
from .checkpoint import load, load_into, save
from .random import manual_seed

__all__ = ["Tensor", "nn", "optim", "data", "no_grad", "save", "load", "load_into", "manual_seed", "cat", "stack",
           "where", "maximum", "minimum", "log1p", "expm1", "erf"]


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
