"""Weight initialisers with PyTorch's names and formulas (``torch.nn.init``).

Each fills a Parameter's float32 master weights in place (or a writable float NumPy array)
and returns what it was given. Numbers come from the calling thread's generator
(``zavra.manual_seed``; see ``zavra.random``) unless a ``numpy.random.Generator`` is passed
as `generator`.
"""

import math
import numbers
import warnings

import numpy as np

from .. import random as _random
from .parameter import Parameter

__all__ = [
    "calculate_gain", "uniform_", "normal_", "trunc_normal_", "constant_", "zeros_", "ones_", "eye_",
    "xavier_uniform_", "xavier_normal_", "kaiming_uniform_", "kaiming_normal_",
]


def _array(tensor, name):
    """The float array the initialiser writes into."""
    if isinstance(tensor, Parameter):
        return tensor.data
    if isinstance(tensor, np.ndarray) and tensor.dtype.kind == "f":
        if not tensor.flags.writeable:
            raise ValueError(f"{name}: the array is read-only")
        return tensor
    raise TypeError(f"{name}: expected a zavra.nn.Parameter or a float NumPy array, got {type(tensor).__name__}")


def _real(name, value):
    if isinstance(value, bool) or not isinstance(value, (numbers.Real, np.floating, np.integer)):
        raise TypeError(f"{name} must be a real number, got {type(value).__name__}")
    return float(value)


def _fill(array, draw, generator):
    """Writes `draw(gen, out)` (a float32 sampler writing into `out`) into `array`: straight
    into it when it is C-contiguous float32, else through a float32 buffer."""
    gen = _random.generator() if generator is None else generator
    if not isinstance(gen, np.random.Generator):
        raise TypeError(f"generator must be a numpy.random.Generator, got {type(gen).__name__}")
    if array.dtype == np.float32 and array.flags.c_contiguous:
        draw(gen, array)
    else:
        buffer = np.empty(array.shape, np.float32)
        draw(gen, buffer)
        array[...] = buffer


def calculate_gain(nonlinearity, param=None):
    """The recommended gain for `nonlinearity`, as torch.nn.init.calculate_gain: 1 for linear,
    conv and sigmoid, 5/3 for tanh, sqrt(2) for relu, sqrt(2 / (1 + slope^2)) for leaky_relu
    (`param` the negative slope, 0.01 when None), 3/4 for selu.

    >>> round(nn.init.calculate_gain("relu"), 4)
    1.4142
    """
    linear = ("linear", "conv1d", "conv2d", "conv3d", "conv_transpose1d", "conv_transpose2d", "conv_transpose3d")
    if nonlinearity in linear or nonlinearity == "sigmoid":
        return 1
    if nonlinearity == "tanh":
        return 5.0 / 3
    if nonlinearity == "relu":
        return math.sqrt(2.0)
    if nonlinearity == "leaky_relu":
        if param is None:
            slope = 0.01
        elif not isinstance(param, bool) and isinstance(param, (int, float)):
            slope = param
        else:
            raise ValueError(f"negative_slope {param} not a valid number")
        return math.sqrt(2.0 / (1 + slope**2))
    if nonlinearity == "selu":
        return 3.0 / 4
    raise ValueError(f"Unsupported nonlinearity {nonlinearity}")


def _fans(array, name):
    if array.ndim < 2:
        raise ValueError(f"{name}: fan in and fan out can not be computed for a tensor with fewer than 2 "
                         f"dimensions (shape {list(array.shape)})")
    receptive = math.prod(array.shape[2:])
    return array.shape[1] * receptive, array.shape[0] * receptive


def _fan(array, mode, name):
    mode = str(mode).lower()
    if mode not in ("fan_in", "fan_out"):
        raise ValueError(f"Mode {mode} not supported, please use one of fan_in, fan_out")
    fan_in, fan_out = _fans(array, name)
    return fan_in if mode == "fan_in" else fan_out


def _uniform(array, low, high, generator):
    def draw(gen, out):
        gen.random(dtype=np.float32, out=out)
        out *= np.float32(high - low)
        out += np.float32(low)

    _fill(array, draw, generator)


def _normal(array, mean, std, generator):
    def draw(gen, out):
        gen.standard_normal(dtype=np.float32, out=out)
        out *= np.float32(std)
        out += np.float32(mean)

    _fill(array, draw, generator)


def uniform_(tensor, a=0.0, b=1.0, generator=None):
    """Fills `tensor` with values drawn uniformly from [a, b).

    >>> p = nn.Parameter(np.zeros((2, 3)))
    >>> w = nn.init.uniform_(p, -0.1, 0.1).data
    >>> bool((w >= -0.1).all() and (w <= 0.1).all())
    True
    """
    array = _array(tensor, "uniform_")
    a, b = _real("a", a), _real("b", b)
    if not (math.isfinite(a) and math.isfinite(b) and a <= b):
        raise ValueError(f"uniform_: expects finite a <= b, got a={a}, b={b}")
    _uniform(array, a, b, generator)
    return tensor


def normal_(tensor, mean=0.0, std=1.0, generator=None):
    """Fills `tensor` with values drawn from the normal distribution N(mean, std^2).

    >>> nn.init.normal_(nn.Parameter(np.zeros(3)), std=0.02).shape
    (3,)
    """
    array = _array(tensor, "normal_")
    mean, std = _real("mean", mean), _real("std", std)
    if not (math.isfinite(mean) and math.isfinite(std) and std >= 0):
        raise ValueError(f"normal_: expects a finite mean and std >= 0, got mean={mean}, std={std}")
    _normal(array, mean, std, generator)
    return tensor


_FAR = 1e6  # standard deviations


def _truncated_standard_normal(gen, count, lo, hi):
    """`count` float64 draws of the standard normal restricted to [lo, hi] (lo < hi), exact in
    distribution: rejection from the proposal that accepts best for the interval (Robert,
    "Simulation of truncated normal variables", 1995): the normal itself, a uniform on the
    interval or, for a tail, a shifted exponential."""
    flip = hi <= 0  # a left tail is the mirror image of a right one
    if flip:
        lo, hi = -hi, -lo
    if lo < 0:  # the interval holds the mode
        if hi - lo >= math.sqrt(2 * math.pi):
            def propose(n):
                z = gen.standard_normal(n)
                return z[(z >= lo) & (z <= hi)]
        else:
            def propose(n):
                z = gen.uniform(lo, hi, n)
                return z[gen.random(n) <= np.exp(-0.5 * z * z)]
    else:
        root = math.sqrt(lo * lo + 4)
        rate = (lo + root) / 2  # the proposal's best rate for this tail
        if hi > lo + 2 * math.sqrt(math.e) / (lo + root) * math.exp((lo * lo - lo * root) / 4):
            def propose(n):
                z = lo + gen.exponential(1.0 / rate, n)
                keep = (z <= hi) & (gen.random(n) <= np.exp(-0.5 * (z - rate) ** 2))
                return z[keep]
        else:
            def propose(n):
                z = gen.uniform(lo, hi, n)
                return z[gen.random(n) <= np.exp(0.5 * (lo * lo - z * z))]

    out = np.empty(count, np.float64)
    filled = 0
    while filled < count:
        # Every proposal above accepts at least about 0.4 of its draws.
        got = propose(max(64, int((count - filled) * 1.3)))
        take = min(got.size, count - filled)
        out[filled:filled + take] = got[:take]
        filled += take
    return -out if flip else out


def trunc_normal_(tensor, mean=0.0, std=1.0, a=-2.0, b=2.0, generator=None):
    """Fills `tensor` with values from N(mean, std^2) restricted to [a, b] (a and b are values,
    not multiples of std, as in torch.nn.init.trunc_normal_). The draws are exact rejection
    samples of that distribution (not PyTorch's inverse-CDF method, so other numbers).

    >>> w = nn.init.trunc_normal_(nn.Parameter(np.zeros(1000)), std=1.0, a=-0.5, b=0.5).data
    >>> bool(np.abs(w).max() <= 0.5)
    True
    """
    array = _array(tensor, "trunc_normal_")
    mean, std, a, b = _real("mean", mean), _real("std", std), _real("a", a), _real("b", b)
    if not std >= 0:
        raise ValueError(f"trunc_normal_: expects std >= 0, got {std}")
    if not a <= b:
        raise ValueError(f"trunc_normal_: expects a <= b, got a={a}, b={b}")
    if not all(math.isfinite(v) for v in (mean, std)):
        raise ValueError(f"trunc_normal_: mean and std must be finite, got {mean}, {std}")
    if std == 0 or a == b:  # a point
        array[...] = np.float32(min(max(mean, a), b))
        return tensor
    lo, hi = (a - mean) / std, (b - mean) / std
    if lo > _FAR or hi < -_FAR:
        # Far out in a tail the distribution lies within 1/_FAR standard deviations of its bound.
        array[...] = np.float32(a if lo > 0 else b)
        return tensor

    def draw(gen, out):
        z = _truncated_standard_normal(gen, out.size, lo, hi)
        values = z.reshape(out.shape) * std + mean
        np.clip(values, a, b, out=values)
        out[...] = values  # rounding is monotonic: stays within float32(a)..float32(b)

    _fill(array, draw, generator)
    return tensor


def constant_(tensor, val):
    """Fills `tensor` with `val`.

    >>> nn.init.constant_(nn.Parameter(np.zeros(2)), 0.5).data
    array([0.5, 0.5], dtype=float32)
    """
    array = _array(tensor, "constant_")
    array[...] = _real("val", val)
    return tensor


def zeros_(tensor):
    """Fills `tensor` with zeros.

    >>> nn.init.zeros_(nn.Parameter(np.ones(2))).data
    array([0., 0.], dtype=float32)
    """
    _array(tensor, "zeros_")[...] = 0
    return tensor


def ones_(tensor):
    """Fills `tensor` with ones.

    >>> nn.init.ones_(nn.Parameter(np.zeros(2))).data
    array([1., 1.], dtype=float32)
    """
    _array(tensor, "ones_")[...] = 1
    return tensor


def eye_(tensor):
    """Fills the 2-d `tensor` with the identity matrix (ones on the diagonal).

    >>> nn.init.eye_(nn.Parameter(np.zeros((2, 3)))).data
    array([[1., 0., 0.],
           [0., 1., 0.]], dtype=float32)
    """
    array = _array(tensor, "eye_")
    if array.ndim != 2:
        raise ValueError(f"eye_: only 2-d tensors are supported, got shape {list(array.shape)}")
    array[...] = np.eye(*array.shape, dtype=array.dtype)
    return tensor


def _empty(array, name):
    if array.size == 0:
        warnings.warn(f"{name}: initializing a zero-element tensor is a no-op", stacklevel=3)
        return True
    return False


def xavier_uniform_(tensor, gain=1.0, generator=None):
    """Glorot uniform: U(-b, b) with b = gain * sqrt(6 / (fan_in + fan_out)).

    >>> w = nn.init.xavier_uniform_(nn.Parameter(np.zeros((3, 5)))).data
    >>> bool(np.abs(w).max() <= 1.0)
    True
    """
    array = _array(tensor, "xavier_uniform_")
    if _empty(array, "xavier_uniform_"):
        return tensor
    fan_in, fan_out = _fans(array, "xavier_uniform_")
    bound = math.sqrt(3.0) * _real("gain", gain) * math.sqrt(2.0 / float(fan_in + fan_out))
    _uniform(array, -bound, bound, generator)
    return tensor


def xavier_normal_(tensor, gain=1.0, generator=None):
    """Glorot normal: N(0, std^2) with std = gain * sqrt(2 / (fan_in + fan_out)).

    >>> nn.init.xavier_normal_(nn.Parameter(np.zeros((3, 5)))).shape
    (3, 5)
    """
    array = _array(tensor, "xavier_normal_")
    if _empty(array, "xavier_normal_"):
        return tensor
    fan_in, fan_out = _fans(array, "xavier_normal_")
    _normal(array, 0.0, _real("gain", gain) * math.sqrt(2.0 / float(fan_in + fan_out)), generator)
    return tensor


def kaiming_uniform_(tensor, a=0, mode="fan_in", nonlinearity="leaky_relu", generator=None):
    """He uniform: U(-b, b) with b = gain * sqrt(3 / fan), gain = calculate_gain(nonlinearity, a)
    and fan the fan in (or out, `mode`) of the weights: their second (first) extent times
    the product of the extents after the second.

    >>> w = nn.init.kaiming_uniform_(nn.Parameter(np.zeros((4, 6))), a=5 ** 0.5).data
    >>> bool(np.abs(w).max() <= 1 / 6 ** 0.5)
    True
    """
    array = _array(tensor, "kaiming_uniform_")
    if _empty(array, "kaiming_uniform_"):
        return tensor
    fan = _fan(array, mode, "kaiming_uniform_")
    std = calculate_gain(nonlinearity, a) / math.sqrt(fan)
    bound = math.sqrt(3.0) * std
    _uniform(array, -bound, bound, generator)
    return tensor


def kaiming_normal_(tensor, a=0, mode="fan_in", nonlinearity="leaky_relu", generator=None):
    """He normal: N(0, std^2) with std = gain / sqrt(fan) (see kaiming_uniform_).

    >>> nn.init.kaiming_normal_(nn.Parameter(np.zeros((4, 6))), nonlinearity="relu").shape
    (4, 6)
    """
    array = _array(tensor, "kaiming_normal_")
    if _empty(array, "kaiming_normal_"):
        return tensor
    fan = _fan(array, mode, "kaiming_normal_")
    _normal(array, 0.0, calculate_gain(nonlinearity, a) / math.sqrt(fan), generator)
    return tensor
