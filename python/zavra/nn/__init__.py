"""Neural-network helpers: ``functional`` (activations and losses) and ``Parameter``."""

from . import functional
from .parameter import Parameter

__all__ = ["functional", "Parameter"]
