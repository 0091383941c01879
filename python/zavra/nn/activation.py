"""Element-wise activations with settings, and Softmax/LogSoftmax, as in torch.nn.

They compute through ``zavra.nn.functional`` (looked up at each call, so a function the
compiled namespace gains is used as soon as it is there).
"""

import numbers

from zavra_core import Tensor

from . import functional as F
from .module import Module

__all__ = ["GELU", "SiLU", "LeakyReLU", "ELU", "Softplus", "Softmax", "LogSoftmax"]


def _real(cls, name, value):
    if isinstance(value, bool) or not isinstance(value, numbers.Real):
        raise TypeError(f"{cls}: {name} must be a real number, got {type(value).__name__}")
    return float(value)


class _Elementwise(Module):
    def _x(self, input):
        return input if isinstance(input, Tensor) else self._input(input)


class GELU(_Elementwise):
    """x * Phi(x) (`approximate="none"`, the exact Gaussian CDF) or its tanh approximation
    (`approximate="tanh"`), as torch.nn.GELU."""

    def __init__(self, approximate="none"):
        super().__init__()
        if approximate not in ("none", "tanh"):
            raise ValueError(f"GELU: approximate must be 'none' or 'tanh', got {approximate!r}")
        self.approximate = approximate

    def forward(self, input):
        return F.gelu(self._x(input), approximate=self.approximate)

    def extra_repr(self):
        return f"approximate={self.approximate!r}"


class SiLU(_Elementwise):
    """x * sigmoid(x), as torch.nn.SiLU (`inplace` is accepted and changes nothing)."""

    def __init__(self, inplace=False):
        super().__init__()
        self.inplace = bool(inplace)

    def forward(self, input):
        x = self._x(input)
        silu = getattr(F, "silu", None)
        return silu(x) if silu is not None else x * F.sigmoid(x)

    def extra_repr(self):
        return "inplace=True" if self.inplace else ""


class LeakyReLU(_Elementwise):
    """x where x > 0, else negative_slope * x, as torch.nn.LeakyReLU."""

    def __init__(self, negative_slope=0.01, inplace=False):
        super().__init__()
        self.negative_slope = _real("LeakyReLU", "negative_slope", negative_slope)
        self.inplace = bool(inplace)

    def forward(self, input):
        x = self._x(input)
        fn = getattr(F, "leaky_relu", None)
        if fn is not None:
            return fn(x, self.negative_slope)
        return F.relu(x) - F.relu(-x) * self.negative_slope

    def extra_repr(self):
        return f"negative_slope={self.negative_slope}" + (", inplace=True" if self.inplace else "")


class ELU(_Elementwise):
    """x where x > 0, else alpha * (exp(x) - 1), as torch.nn.ELU."""

    def __init__(self, alpha=1.0, inplace=False):
        super().__init__()
        self.alpha = _real("ELU", "alpha", alpha)
        self.inplace = bool(inplace)

    def forward(self, input):
        x = self._x(input)
        fn = getattr(F, "elu", None)
        if fn is not None:
            return fn(x, self.alpha)
        # exp of min(x, 0) only: exp(x) of a large positive x would overflow to inf * 0.
        return F.relu(x) + ((-F.relu(-x)).exp() - 1.0) * self.alpha

    def extra_repr(self):
        return f"alpha={self.alpha}" + (", inplace=True" if self.inplace else "")


class Softplus(_Elementwise):
    """log(1 + exp(beta * x)) / beta, and x itself where beta * x > threshold, as
    torch.nn.Softplus."""

    def __init__(self, beta=1.0, threshold=20.0):
        super().__init__()
        self.beta = _real("Softplus", "beta", beta)
        self.threshold = _real("Softplus", "threshold", threshold)
        if self.beta == 0:
            raise ValueError("Softplus: beta must not be 0")

    def forward(self, input):
        x = self._x(input)
        fn = getattr(F, "softplus", None)
        if fn is not None:
            return fn(x, self.beta, self.threshold)
        # max(bx, 0) + log(1 + exp(-|bx|)): never exponentiates a large positive number. Past
        # the threshold the log term is below float32's resolution of bx, as PyTorch's cut-off.
        bx = x * self.beta if self.beta != 1.0 else x
        pos, neg = F.relu(bx), F.relu(-bx)
        y = pos + ((-(pos + neg)).exp() + 1.0).log()
        return y / self.beta if self.beta != 1.0 else y

    def extra_repr(self):
        return f"beta={self.beta}, threshold={self.threshold}"


def _softmax_dim(ndim):
    # PyTorch's choice when no dim is given (it warns that it is implicit).
    return 0 if ndim in (0, 1, 3) else 1


class Softmax(_Elementwise):
    """exp(x) / sum(exp(x)) along `dim`, as torch.nn.Softmax."""

    _name = "softmax"

    def __init__(self, dim=None):
        super().__init__()
        self.dim = dim

    def forward(self, input):
        x = self._x(input)
        dim = _softmax_dim(x.ndim) if self.dim is None else self.dim
        return getattr(F, self._name)(x, dim)

    def extra_repr(self):
        return f"dim={self.dim}"


class LogSoftmax(Softmax):
    """log(softmax(x)) along `dim`, computed stably, as torch.nn.LogSoftmax."""

    _name = "log_softmax"
