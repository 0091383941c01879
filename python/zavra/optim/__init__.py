"""Optimizers that update the float32 master weights of ``zavra.nn.Parameter`` objects."""

from .adam import Adam, AdamW
from .optimizer import Optimizer
from .sgd import SGD

__all__ = ["Optimizer", "SGD", "Adam", "AdamW"]
