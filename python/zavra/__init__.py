"""zavra: tensors with reverse-mode automatic differentiation, computed in C++."""

import importlib.metadata as _metadata

import ml_dtypes as _ml_dtypes  # noqa: F401  (registers the "bfloat16" dtype with NumPy)

from zavra_core import Tensor

from . import nn, optim
from .checkpoint import load, save

__all__ = ["Tensor", "nn", "optim", "save", "load"]

try:
    __version__ = _metadata.version("zavra")
except _metadata.PackageNotFoundError:  # imported from a source tree, not installed
    __version__ = "0+unknown"
