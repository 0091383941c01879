"""Neural-network helpers: ``functional`` (activations and losses), ``Parameter`` and ``pull_grads``."""

from . import functional
from .parameter import Parameter, pull_grads

__all__ = ["functional", "Parameter", "pull_grads"]
