"""Neural-network building blocks: ``Module`` and the layers, ``Parameter``, ``init``,
``utils`` (gradient clipping) and ``functional`` (activations and losses)."""

from . import functional, init, utils
from .activation import ELU, GELU, LeakyReLU, LogSoftmax, SiLU, Softmax, Softplus
from .attention import MultiheadAttention
from .conv import AdaptiveAvgPool2d, AvgPool2d, Conv1d, Conv2d, MaxPool2d
from .layers import Dropout, Embedding, Flatten, Identity, LayerNorm, Linear, ReLU, RMSNorm, Sigmoid, Tanh
from .module import Module, ModuleDict, ModuleList, Sequential, StateDictError
from .parameter import Parameter, pull_grads
from .transformer import TransformerEncoder, TransformerEncoderLayer

__all__ = [
    "functional", "init", "utils", "Parameter", "pull_grads",
    "Module", "Sequential", "ModuleList", "ModuleDict", "StateDictError",
    "Linear", "Flatten", "ReLU", "Tanh", "Sigmoid", "Identity",
    "Embedding", "LayerNorm", "RMSNorm", "Dropout", "GELU", "SiLU", "LeakyReLU", "ELU", "Softplus",
    "Softmax", "LogSoftmax", "Conv1d", "Conv2d", "MaxPool2d", "AvgPool2d", "AdaptiveAvgPool2d",
    "MultiheadAttention", "TransformerEncoderLayer", "TransformerEncoder",
]
