"""Convolutions and pooling over images (and sequences), as in torch.nn: Conv1d, Conv2d,
MaxPool2d, AvgPool2d, AdaptiveAvgPool2d. Inputs are [N, C, H, W] (or [C, H, W]); the
work is done by ``zavra.nn.functional``'s conv2d and pools.
"""

import functools
import math
import operator

import numpy as np

from zavra_core import Tensor

from . import functional as F
from . import init
from .module import Module, _dtype_name
from .parameter import Parameter

__all__ = ["Conv1d", "Conv2d", "MaxPool2d", "AvgPool2d", "AdaptiveAvgPool2d"]


def _tuple(cls, name, value, n, low):
    """An int or a sequence of `n` ints, each at least `low`, as a tuple of `n` ints."""
    items = (value,) * n if not isinstance(value, (tuple, list)) else tuple(value)
    try:
        items = tuple(operator.index(v) for v in items)
    except TypeError:
        raise TypeError(f"{cls}: {name} must be an int or a tuple of {n} ints, got {value!r}") from None
    if len(items) != n or min(items) < low:
        raise ValueError(f"{cls}: {name} must be an int or a tuple of {n} ints of at least {low}, got {value!r}")
    return items


def _pads(mode):
    """Whether F.pad takes `mode` (it may pad with constants only)."""
    import zavra_core

    try:
        F.pad(zavra_core.Tensor([[[1.0, 2.0]]]), [1, 1], mode=mode)
    except (AttributeError, ValueError, NotImplementedError):
        return False
    return True


class _ConvNd(Module):
    _dims = 2

    def __init__(self, in_channels, out_channels, kernel_size, stride=1, padding=0, dilation=1, groups=1,
                 bias=True, padding_mode="zeros", dtype=None):
        super().__init__()
        cls, n = type(self).__name__, self._dims
        in_channels, out_channels, groups = (operator.index(v) for v in (in_channels, out_channels, groups))
        if groups <= 0:
            raise ValueError(f"{cls}: groups must be a positive integer, got {groups}")
        if in_channels < 0 or out_channels < 0:
            raise ValueError(f"{cls}: in_channels and out_channels must be non-negative")
        if in_channels % groups:
            raise ValueError(f"{cls}: in_channels ({in_channels}) must be divisible by groups ({groups})")
        if out_channels % groups:
            raise ValueError(f"{cls}: out_channels ({out_channels}) must be divisible by groups ({groups})")
        self.in_channels, self.out_channels, self.groups = in_channels, out_channels, groups
        self.kernel_size = _tuple(cls, "kernel_size", kernel_size, n, 1)
        self.stride = _tuple(cls, "stride", stride, n, 1)
        self.dilation = _tuple(cls, "dilation", dilation, n, 1)
        if isinstance(padding, str):
            if padding not in ("same", "valid"):
                raise ValueError(f"{cls}: padding must be 'same', 'valid' or ints, got {padding!r}")
            if padding == "same" and any(s != 1 for s in self.stride):
                raise ValueError(f"{cls}: padding='same' is not supported for strided convolutions")
            self.padding = padding
        else:
            self.padding = _tuple(cls, "padding", padding, n, 0)
        if padding_mode not in ("zeros", "reflect", "replicate", "circular"):
            raise ValueError(f"{cls}: padding_mode must be one of 'zeros', 'reflect', 'replicate' or 'circular', "
                             f"got {padding_mode!r}")
        if padding_mode != "zeros" and not _pads(padding_mode):
            raise NotImplementedError(f"{cls}: padding_mode {padding_mode!r} needs F.pad's mode={padding_mode!r}, "
                                      "which zavra does not have yet (only 'zeros' works)")
        self.padding_mode = padding_mode
        # F.pad's widths, last axis first, for the modes other than zeros (PyTorch's order).
        if self.padding == "valid":
            widths = [(0, 0)] * n
        elif self.padding == "same":
            widths = [(d * (k - 1) // 2, d * (k - 1) - d * (k - 1) // 2) for d, k in zip(self.dilation, self.kernel_size)]
        else:
            widths = [(p, p) for p in self.padding]
        self._reversed_padding_repeated_twice = [w for pair in reversed(widths) for w in pair]
        self.output_padding = (0,) * n
        self.transposed = False
        self.weight = Parameter(np.empty((out_channels, in_channels // groups, *self.kernel_size), np.float32))
        if bias:
            self.bias = Parameter(np.empty(out_channels, np.float32))
        else:
            self.register_parameter("bias", None)
        if dtype is not None:
            object.__setattr__(self, "_dtype", _dtype_name(dtype))
        self.reset_parameters()

    def reset_parameters(self):
        """PyTorch's draw: weight by kaiming_uniform_(a=sqrt(5)), that is
        U(-1/sqrt(fan_in), 1/sqrt(fan_in)) with fan_in = in_channels / groups * kernel area,
        and the bias from the same range."""
        init.kaiming_uniform_(self.weight, a=math.sqrt(5))
        if self.bias is not None:
            fan_in = self.weight.size // max(self.out_channels, 1)
            bound = 1 / math.sqrt(fan_in) if fan_in > 0 else 0.0
            init.uniform_(self.bias, -bound, bound)

    def _weights(self):
        params = self._parameters
        bias = params["bias"]
        return self.param_tensor(params["weight"]), None if bias is None else self.param_tensor(bias)

    def extra_repr(self):
        text = f"{self.in_channels}, {self.out_channels}, kernel_size={self.kernel_size}, stride={self.stride}"
        if self.padding != (0,) * len(self.padding):
            text += f", padding={self.padding}"
        if self.dilation != (1,) * len(self.dilation):
            text += f", dilation={self.dilation}"
        if self.groups != 1:
            text += f", groups={self.groups}"
        if self.bias is None:
            text += ", bias=False"
        if self.padding_mode != "zeros":
            text += f", padding_mode={self.padding_mode}"
        return text

    def _padded(self, x):
        """`x` and the padding left for the convolution: modes other than zeros pad here."""
        if self.padding_mode == "zeros":
            return x, self.padding
        return F.pad(x, self._reversed_padding_repeated_twice, mode=self.padding_mode), (0,) * self._dims


class Conv2d(_ConvNd):
    """2-d cross-correlation of [N, C_in, H, W] (or [C_in, H, W]) inputs with ``weight`` of
    shape [out_channels, in_channels / groups, kH, kW], plus ``bias`` [out_channels], as
    torch.nn.Conv2d. `padding` is ints or "same"/"valid"; `padding_mode` "zeros", "reflect",
    "replicate" or "circular".

    >>> nn.Conv2d(3, 8, 3, padding=1)
    Conv2d(3, 8, kernel_size=(3, 3), stride=(1, 1), padding=(1, 1))
    """

    _dims = 2

    def forward(self, input):
        weight, bias = self._weights()
        x, padding = self._padded(self._input(input))
        return F.conv2d(x, weight, bias, self.stride, padding, self.dilation, self.groups)


class Conv1d(_ConvNd):
    """1-d cross-correlation of [N, C_in, L] (or [C_in, L]) inputs with ``weight`` of shape
    [out_channels, in_channels / groups, k], as torch.nn.Conv1d: a Conv2d over rows of height 1.

    >>> nn.Conv1d(4, 2, 5, stride=2)
    Conv1d(4, 2, kernel_size=(5,), stride=(2,))
    """

    _dims = 1

    def forward(self, input):
        x = self._input(input)
        if x.ndim not in (2, 3):
            raise ValueError(f"Conv1d: expected a 2-d (unbatched) or 3-d (batched) input, got shape {list(x.shape)}")
        weight, bias = self._weights()
        x, padding = self._padded(x)
        conv1d = getattr(F, "conv1d", None)
        if conv1d is not None:
            return conv1d(x, weight, bias, self.stride, padding, self.dilation, self.groups)
        # A row of height 1 through conv2d.
        padding = padding if isinstance(padding, str) else (0, padding[0])
        y = F.conv2d(x.unsqueeze(-2), weight.unsqueeze(2), bias, (1, self.stride[0]), padding, (1, self.dilation[0]),
                     self.groups)
        return y.squeeze(-2)


class _Pool2d(Module):
    def __init__(self, kernel_size, stride=None, padding=0):
        super().__init__()
        self.kernel_size = kernel_size
        self.stride = stride if stride is not None else kernel_size
        self.padding = padding

    def _input_of(self, input):
        return input if isinstance(input, Tensor) else self._input(input)


class MaxPool2d(_Pool2d):
    """The maximum of each kH x kW window (stride defaults to the kernel size; padding is
    -inf), as torch.nn.MaxPool2d.

    >>> nn.MaxPool2d(2)
    MaxPool2d(kernel_size=2, stride=2, padding=0, dilation=1, ceil_mode=False)
    """

    def __init__(self, kernel_size, stride=None, padding=0, dilation=1, return_indices=False, ceil_mode=False):
        super().__init__(kernel_size, stride, padding)
        self.dilation = dilation
        self.return_indices = bool(return_indices)
        self.ceil_mode = bool(ceil_mode)

    def forward(self, input):
        # Settings beyond the common ones are passed only when used, so that an operation
        # lacking one says so instead of ignoring it.
        extra = {k: v for k, v, default in (("dilation", self.dilation, 1), ("ceil_mode", self.ceil_mode, False),
                                            ("return_indices", self.return_indices, False)) if v != default}
        return F.max_pool2d(self._input_of(input), self.kernel_size, self.stride, self.padding, **extra)

    def extra_repr(self):
        return (f"kernel_size={self.kernel_size}, stride={self.stride}, padding={self.padding}, "
                f"dilation={self.dilation}, ceil_mode={self.ceil_mode}")


class AvgPool2d(_Pool2d):
    """The mean of each kH x kW window, as torch.nn.AvgPool2d (`count_include_pad`: padding
    zeros count in the mean; `divisor_override`: divide by this instead).

    >>> nn.AvgPool2d(3, stride=2, padding=1)
    AvgPool2d(kernel_size=3, stride=2, padding=1)
    """

    def __init__(self, kernel_size, stride=None, padding=0, ceil_mode=False, count_include_pad=True,
                 divisor_override=None):
        super().__init__(kernel_size, stride, padding)
        self.ceil_mode = bool(ceil_mode)
        self.count_include_pad = bool(count_include_pad)
        self.divisor_override = divisor_override

    def forward(self, input):
        extra = {k: v for k, v, default in (("ceil_mode", self.ceil_mode, False),
                                            ("count_include_pad", self.count_include_pad, True),
                                            ("divisor_override", self.divisor_override, None)) if v != default}
        return F.avg_pool2d(self._input_of(input), self.kernel_size, self.stride, self.padding, **extra)

    def extra_repr(self):
        return f"kernel_size={self.kernel_size}, stride={self.stride}, padding={self.padding}"


@functools.lru_cache(maxsize=64)
def _averaging(size, out, dtype):
    """[out, size] matrix whose row i averages PyTorch's adaptive window i:
    [floor(i * size / out), ceil((i + 1) * size / out))."""
    matrix = np.zeros((out, size), np.float32)
    for i in range(out):
        lo, hi = (i * size) // out, -((-(i + 1) * size) // out)
        matrix[i, lo:hi] = 1.0 / (hi - lo)
    return Tensor(matrix, dtype=dtype)


class AdaptiveAvgPool2d(Module):
    """Averages [N, C, H, W] (or [C, H, W]) inputs down to `output_size` (an int, or (oH, oW)
    where None keeps that extent) over PyTorch's windows, as torch.nn.AdaptiveAvgPool2d.

    >>> nn.AdaptiveAvgPool2d(1)(np.ones((2, 3, 5, 7))).shape
    [2, 3, 1, 1]
    """

    def __init__(self, output_size):
        super().__init__()
        self.output_size = output_size
        sizes = output_size if isinstance(output_size, (tuple, list)) else (output_size, output_size)
        if len(sizes) != 2 or any(s is not None and (isinstance(s, bool) or operator.index(s) < 1) for s in sizes):
            raise ValueError(f"AdaptiveAvgPool2d: output_size must be a positive int or a pair of them "
                             f"(or None), got {output_size!r}")
        self._sizes = tuple(sizes)

    def forward(self, input):
        x = input if isinstance(input, Tensor) else self._input(input)
        if x.ndim not in (3, 4):
            raise ValueError(f"AdaptiveAvgPool2d: expected a 3-d or 4-d input, got shape {list(x.shape)}")
        fn = getattr(F, "adaptive_avg_pool2d", None)
        if fn is not None:
            return fn(x, self.output_size)
        h, w = x.shape[-2:]
        oh, ow = (h if s is None else s for s in self._sizes)
        if (oh, ow) == (1, 1):
            return x.mean(axis=(-2, -1), keepdims=True)
        # Adaptive average pooling is linear in each spatial axis: two products with fixed
        # averaging matrices cover overlapping and uneven windows alike.
        y = x if ow == w else x @ _averaging(w, ow, x.dtype).transpose(0, 1)
        return y if oh == h else _averaging(h, oh, x.dtype) @ y

    def extra_repr(self):
        return f"output_size={self.output_size}"
