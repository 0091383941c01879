"""Layers on the tensor operations, as in torch.nn: Linear, Flatten, Embedding, the norms,
Dropout and the plain activations.

Each takes a Tensor or anything NumPy reads (converted to the module's element type), so
the batches of ``zavra.data.DataLoader`` go straight in.
"""

import math
import numbers
import operator

import numpy as np

from zavra_core import Tensor
from zavra_core import nn as _core_nn

from . import functional as F
from . import init
from .module import Module, _dtype_name
from .parameter import Parameter

__all__ = ["Linear", "Flatten", "ReLU", "Tanh", "Sigmoid", "Identity", "Embedding", "LayerNorm", "RMSNorm",
           "Dropout"]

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


class Embedding(Module):
    """A lookup table of `num_embeddings` vectors of `embedding_dim` elements, as
    torch.nn.Embedding: ``weight`` of shape [num_embeddings, embedding_dim], initialised
    from N(0, 1). The input holds integer indices (a NumPy array or a tensor) of any shape;
    the output appends the embedding axis.

    `padding_idx` (negative counts from the end) names a row initialised to zeros that
    receives no gradient. `max_norm` rescales, in place, each looked-up row whose
    `norm_type`-norm exceeds it, before the lookup (as PyTorch does).

    >>> emb = nn.Embedding(10, 3, padding_idx=0)
    >>> emb.weight.data[0].tolist()
    [0.0, 0.0, 0.0]
    """

    def __init__(self, num_embeddings, embedding_dim, padding_idx=None, max_norm=None, norm_type=2.0,
                 scale_grad_by_freq=False, sparse=False, _weight=None, _freeze=False, dtype=None):
        super().__init__()
        self.num_embeddings = _size("num_embeddings", num_embeddings)
        self.embedding_dim = _size("embedding_dim", embedding_dim)
        if padding_idx is not None:
            padding_idx = operator.index(padding_idx)
            if not -self.num_embeddings <= padding_idx < self.num_embeddings:
                raise ValueError(f"Embedding: padding_idx must be within num_embeddings ({self.num_embeddings}), "
                                 f"got {padding_idx}")
            padding_idx %= self.num_embeddings
        self.padding_idx = padding_idx
        self.max_norm = None if max_norm is None else float(max_norm)
        self.norm_type = float(norm_type)
        if scale_grad_by_freq or sparse:
            raise NotImplementedError("Embedding: scale_grad_by_freq and sparse gradients are not supported")
        self.scale_grad_by_freq, self.sparse = False, False
        if _weight is None:
            self.weight = Parameter(np.empty((self.num_embeddings, self.embedding_dim), np.float32))
            self.reset_parameters()
        else:
            self.weight = Parameter(_weight)
            if self.weight.shape != (self.num_embeddings, self.embedding_dim):
                raise ValueError(f"Embedding: _weight must have shape [{self.num_embeddings}, {self.embedding_dim}], "
                                 f"got {list(self.weight.shape)}")
        if _freeze:
            self.requires_grad_(False)
        if dtype is not None:
            object.__setattr__(self, "_dtype", _dtype_name(dtype))

    @classmethod
    def from_pretrained(cls, embeddings, freeze=True, padding_idx=None, max_norm=None, norm_type=2.0,
                        scale_grad_by_freq=False, sparse=False):
        """An Embedding holding a copy of the 2-d `embeddings` (frozen unless `freeze` is False)."""
        data = embeddings.to_numpy() if isinstance(embeddings, Tensor) else np.asarray(embeddings)
        if data.ndim != 2:
            raise ValueError(f"Embedding.from_pretrained: embeddings must be 2-dimensional, got shape {list(data.shape)}")
        return cls(data.shape[0], data.shape[1], padding_idx, max_norm, norm_type, scale_grad_by_freq, sparse,
                   _weight=data, _freeze=freeze)

    def reset_parameters(self):
        init.normal_(self.weight)
        if self.padding_idx is not None:
            self.weight.data[self.padding_idx] = 0.0

    def _renorm(self, input):
        indices = input.to_numpy() if isinstance(input, Tensor) else np.asarray(input)
        rows = np.unique(indices.astype(np.int64, copy=False))
        rows = rows[(rows >= -self.num_embeddings) & (rows < self.num_embeddings)]  # the lookup reports the rest
        weight = self.weight
        # Under the Parameter's lock: threads sharing the model (data-parallel) would otherwise
        # both scale a row they both found too long.
        with weight._lock:
            weights = weight.data
            norms = np.linalg.norm(weights[rows], ord=self.norm_type, axis=1)
            over = norms > self.max_norm
            if over.any():
                rows, norms = rows[over], norms[over]
                weights[rows] *= (self.max_norm / (norms + 1e-7)).astype(np.float32)[:, None]

    def forward(self, input):
        if not isinstance(input, Tensor):
            input = np.asarray(input)
        if self.max_norm is not None:
            self._renorm(input)
        return F.embedding(input, self.param_tensor(self._parameters["weight"]), padding_idx=self.padding_idx)

    def extra_repr(self):
        text = f"{self.num_embeddings}, {self.embedding_dim}"
        if self.padding_idx is not None:
            text += f", padding_idx={self.padding_idx}"
        if self.max_norm is not None:
            text += f", max_norm={self.max_norm}"
        if self.norm_type != 2:
            text += f", norm_type={self.norm_type}"
        return text


def _normalized_shape(cls, value):
    if isinstance(value, numbers.Integral):
        value = (value,)
    try:
        shape = tuple(_size("normalized_shape", v) for v in value)
    except TypeError:
        raise TypeError(f"{cls}: normalized_shape must be an int or a sequence of ints, "
                        f"got {type(value).__name__}") from None
    return shape


def _eps(cls, value):
    if isinstance(value, bool) or not isinstance(value, numbers.Real) or not value >= 0:
        raise ValueError(f"{cls}: eps must be a non-negative number, got {value!r}")
    return float(value)


class LayerNorm(Module):
    """Normalises the last len(normalized_shape) axes to mean 0 and variance 1 (biased
    variance, `eps` added), then scales by ``weight`` (ones) and shifts by ``bias`` (zeros),
    as torch.nn.LayerNorm. Without `elementwise_affine` it has no parameters; with
    `bias=False` no ``bias``.

    >>> nn.LayerNorm(4)
    LayerNorm((4,), eps=1e-05, elementwise_affine=True, bias=True)
    """

    def __init__(self, normalized_shape, eps=1e-5, elementwise_affine=True, bias=True, dtype=None):
        super().__init__()
        self.normalized_shape = _normalized_shape("LayerNorm", normalized_shape)
        self.eps = _eps("LayerNorm", eps)
        self.elementwise_affine = bool(elementwise_affine)
        if self.elementwise_affine:
            self.weight = Parameter(np.empty(self.normalized_shape, np.float32))
            if bias:
                self.bias = Parameter(np.empty(self.normalized_shape, np.float32))
            else:
                self.register_parameter("bias", None)
        else:
            self.register_parameter("weight", None)
            self.register_parameter("bias", None)
        if dtype is not None:
            object.__setattr__(self, "_dtype", _dtype_name(dtype))
        self.reset_parameters()

    def reset_parameters(self):
        if self.weight is not None:
            init.ones_(self.weight)
        if self.bias is not None:
            init.zeros_(self.bias)

    def forward(self, input):
        params = self._parameters
        weight, bias = params["weight"], params["bias"]
        return F.layer_norm(self._input(input), self.normalized_shape,
                            None if weight is None else self.param_tensor(weight),
                            None if bias is None else self.param_tensor(bias), self.eps)

    def extra_repr(self):
        return (f"{self.normalized_shape}, eps={self.eps}, elementwise_affine={self.elementwise_affine}, "
                f"bias={self.bias is not None}")


class RMSNorm(Module):
    """x / sqrt(mean(x^2) + eps) over the last len(normalized_shape) axes, times ``weight``
    (ones), as torch.nn.RMSNorm. `eps` None takes the machine epsilon of the input's type.

    >>> nn.RMSNorm([2, 3])
    RMSNorm((2, 3), eps=None, elementwise_affine=True)
    """

    def __init__(self, normalized_shape, eps=None, elementwise_affine=True, dtype=None):
        super().__init__()
        self.normalized_shape = _normalized_shape("RMSNorm", normalized_shape)
        self.eps = None if eps is None else _eps("RMSNorm", eps)
        self.elementwise_affine = bool(elementwise_affine)
        if self.elementwise_affine:
            self.weight = Parameter(np.ones(self.normalized_shape, np.float32))
        else:
            self.register_parameter("weight", None)
        if dtype is not None:
            object.__setattr__(self, "_dtype", _dtype_name(dtype))

    def reset_parameters(self):
        if self.weight is not None:
            init.ones_(self.weight)

    def forward(self, input):
        weight = self._parameters["weight"]
        return F.rms_norm(self._input(input), self.normalized_shape,
                          None if weight is None else self.param_tensor(weight), self.eps)

    def extra_repr(self):
        return f"{self.normalized_shape}, eps={self.eps}, elementwise_affine={self.elementwise_affine}"


class Dropout(Module):
    """In training mode zeroes each element with probability `p` and scales the rest by
    1 / (1 - p), drawing from the calling thread's generator (``zavra.manual_seed``); in
    evaluation mode (``eval()``) passes the input through, as torch.nn.Dropout.

    >>> nn.Dropout(0.2).eval()(Tensor([1.0, 2.0])).to_numpy()
    array([1., 2.], dtype=float32)
    """

    def __init__(self, p=0.5, inplace=False):
        super().__init__()
        if isinstance(p, bool) or not isinstance(p, numbers.Real) or not 0 <= p <= 1:
            raise ValueError(f"dropout probability has to be between 0 and 1, but got {p}")
        self.p = float(p)
        self.inplace = bool(inplace)

    def forward(self, input):
        x = input if isinstance(input, Tensor) else self._input(input)
        if not self.training or self.p == 0:
            return x
        return F.dropout(x, self.p, True)

    def extra_repr(self):
        return f"p={self.p}, inplace={self.inplace}"
