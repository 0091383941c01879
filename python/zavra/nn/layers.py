"""Layers on the tensor operations: Linear, Flatten and the activations, as in torch.nn.

Each takes a Tensor or anything NumPy reads (converted to the module's element type), so
the batches of ``zavra.data.DataLoader`` go straight in.
"""

import math
import operator

import numpy as np

from zavra_core import Tensor
from zavra_core import nn as _core_nn

from . import init
from .module import Module, _dtype_name
from .parameter import Parameter

__all__ = ["Linear", "Flatten", "ReLU", "Tanh", "Sigmoid", "Identity"]

_F = _core_nn.functional


def _size(name, value):
    try:
        value = operator.index(value)
    except TypeError:
        raise TypeError(f"{name} must be an int, got {type(value).__name__}") from None
    if value < 0:
        raise ValueError(f"{name} must be non-negative, got {value}")
    return value


class Linear(Module):
    """y = x @ weight.T + bias, as torch.nn.Linear: `weight` of shape [out_features,
    in_features], `bias` of shape [out_features]. The input is [..., in_features] (a single
    vector too); leading axes are batch axes.

    Initialised as PyTorch's: weight by ``kaiming_uniform_(a=sqrt(5))``, that is
    U(-1/sqrt(in_features), 1/sqrt(in_features)), and the bias from the same range.
    `dtype` is the element type it computes in (float32 master weights stay).

    >>> lin = nn.Linear(3, 2)
    >>> lin.weight.shape, lin.bias.shape
    ((2, 3), (2,))
    >>> lin(np.ones((4, 3))).shape
    [4, 2]
    """

    def __init__(self, in_features, out_features, bias=True, dtype=None):
        super().__init__()
        self.in_features = _size("in_features", in_features)
        self.out_features = _size("out_features", out_features)
        self.weight = Parameter(np.empty((self.out_features, self.in_features), np.float32))
        if bias:
            self.bias = Parameter(np.empty(self.out_features, np.float32))
        else:
            self.register_parameter("bias", None)
        if dtype is not None:
            object.__setattr__(self, "_dtype", _dtype_name(dtype))
        self.reset_parameters()

    def reset_parameters(self):
        """Draws new weights as the constructor does (from the calling thread's generator)."""
        init.kaiming_uniform_(self.weight, a=math.sqrt(5))
        if self.bias is not None:
            bound = 1 / math.sqrt(self.in_features) if self.in_features > 0 else 0.0
            init.uniform_(self.bias, -bound, bound)

    def forward(self, input):
        x = self._input(input)
        shape = x.shape
        if not shape or shape[-1] != self.in_features:
            raise ValueError(f"Linear: expected an input whose last axis has {self.in_features} elements, "
                             f"got shape {list(shape)}")
        params = self._parameters  # skips Module.__getattr__'s failed lookup of each name
        # The transposed weight is a view: the product reads it in place.
        w = self.param_tensor(params["weight"]).transpose(0, 1)
        if len(shape) == 1:
            y = (x.reshape([1, self.in_features]) @ w).reshape([self.out_features])
        else:
            y = x @ w
        bias = params["bias"]
        if bias is not None:
            y = y + self.param_tensor(bias)
        return y

    def extra_repr(self):
        return f"in_features={self.in_features}, out_features={self.out_features}, bias={self.bias is not None}"


def _row_major(shape, strides):
    expected = 1
    for extent, stride in zip(reversed(shape), reversed(strides)):
        if extent != 1 and stride != expected:
            return False
        expected *= extent
    return True


class Flatten(Module):
    """Joins the axes start_dim..end_dim into one, as torch.nn.Flatten (by default every axis
    but the first, the batch axis).

    >>> nn.Flatten()(np.zeros((2, 3, 4))).shape
    [2, 12]
    """

    def __init__(self, start_dim=1, end_dim=-1):
        super().__init__()
        self.start_dim = operator.index(start_dim)
        self.end_dim = operator.index(end_dim)

    def forward(self, input):
        x = self._input(input)
        shape = list(x.shape)
        rank = max(len(shape), 1)  # a 0-d tensor flattens as one of shape [1]

        def axis(name, value):
            if not -rank <= value < rank:
                raise ValueError(f"Flatten: {name}={value} is out of range for an input of {len(shape)} "
                                 f"dimensions (expected in [{-rank}, {rank - 1}])")
            return value % rank

        start, end = axis("start_dim", self.start_dim), axis("end_dim", self.end_dim)
        if start > end:
            raise ValueError(f"Flatten: start_dim ({self.start_dim}) comes after end_dim ({self.end_dim})")
        if not shape:
            return x.reshape([1])
        new_shape = shape[:start] + [math.prod(shape[start:end + 1])] + shape[end + 1:]
        if new_shape == shape:
            return x
        if not _row_major(shape, x.strides):
            x = x.contiguous()  # reshape reads row-major data
        return x.reshape(new_shape)

    def extra_repr(self):
        return f"start_dim={self.start_dim}, end_dim={self.end_dim}"


class _Activation(Module):
    """An element-wise function: tensors pass in as they are, other data in the module's type."""

    _function = None

    def forward(self, input):
        x = input if isinstance(input, Tensor) else self._input(input)
        return type(self)._function(x)


class ReLU(_Activation):
    """max(x, 0) element-wise, as torch.nn.ReLU. `inplace` is accepted for PyTorch code and
    changes nothing (tensors are immutable).

    >>> nn.ReLU()(Tensor([-1.0, 2.0])).to_numpy()
    array([0., 2.], dtype=float32)
    """

    _function = staticmethod(_F.relu)

    def __init__(self, inplace=False):
        super().__init__()
        self.inplace = bool(inplace)

    def extra_repr(self):
        return "inplace=True" if self.inplace else ""


class Tanh(_Activation):
    """tanh element-wise, as torch.nn.Tanh.

    >>> nn.Tanh()(Tensor([0.0])).to_numpy()
    array([0.], dtype=float32)
    """

    _function = staticmethod(_F.tanh)


class Sigmoid(_Activation):
    """1 / (1 + exp(-x)) element-wise, as torch.nn.Sigmoid.

    >>> nn.Sigmoid()(Tensor([0.0])).to_numpy()
    array([0.5], dtype=float32)
    """

    _function = staticmethod(_F.sigmoid)


class Identity(Module):
    """Returns its input unchanged; its arguments are ignored, as torch.nn.Identity's.

    >>> nn.Identity(54, unused="x")(Tensor([1.0])).to_numpy()
    array([1.], dtype=float32)
    """

    def __init__(self, *args, **kwargs):
        super().__init__()

    def forward(self, input):
        return input
