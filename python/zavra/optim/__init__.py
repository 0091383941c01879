"""Optimizers that update the float32 master weights of ``zavra.nn.Parameter`` objects, and
learning-rate schedules (``zavra.optim.lr_scheduler``)."""

from . import lr_scheduler
from .adam import Adam, AdamW
from .optimizer import Optimizer
from .sgd import SGD

__all__ = ["Optimizer", "SGD", "Adam", "AdamW", "lr_scheduler"]
