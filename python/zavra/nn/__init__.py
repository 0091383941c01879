"""Neural-network building blocks: ``Module`` and the layers, ``Parameter``, ``init``,
``utils`` (gradient clipping) and ``functional`` (activations and losses)."""

from . import functional, init, utils
from .layers import Flatten, Identity, Linear, ReLU, Sigmoid, Tanh
from .module import Module, ModuleDict, ModuleList, Sequential, StateDictError
from .parameter import Parameter, pull_grads

__all__ = [
    "functional", "init", "utils", "Parameter", "pull_grads",
    "Module", "Sequential", "ModuleList", "ModuleDict", "StateDictError",
    "Linear", "Flatten", "ReLU", "Tanh", "Sigmoid", "Identity",
]
