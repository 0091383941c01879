"""Random numbers for the initialisers and the data loader: one generator per thread.

Each thread draws from its own ``numpy.random.Generator`` over NumPy's Philox 4x64
counter-based bit generator, so threads never contend for (or reorder) each other's
numbers. ``manual_seed(n)`` restarts the calling thread's generator at
``numpy.random.Generator(numpy.random.Philox(n))``: from then on that thread draws exactly
the numbers that generator draws, on every machine (Philox and NumPy's float32 uniform and
normal samplers do not depend on the platform). A thread that never called ``manual_seed``
starts from fresh operating-system entropy, so threads that were not seeded on purpose
never draw the same numbers. Seed in the thread that builds the model.

The streams the initialisers use: ``uniform_`` (and the Kaiming/Xavier uniform forms) fill
the weights in row-major order with ``Generator.random(dtype=float32)`` scaled to the
bounds; ``normal_`` with ``Generator.standard_normal(dtype=float32)`` (NumPy's ziggurat);
``DataLoader(shuffle=True)`` without a seed takes one ``Generator.permutation`` per epoch.
``zavra.rand(shape)`` takes one ``Generator.random(shape, dtype=float32)`` and
``zavra.randn(shape)`` one ``Generator.standard_normal(shape, dtype=float32)`` (row-major,
16-bit types rounded once from those float32 values). ``nn.functional.dropout(x, p)`` with
0 < p < 1 in training takes one ``Generator.random(x.shape, dtype=float32)`` per call, in
row-major order, and keeps the elements whose draw is at least ``float32(p)``; p = 0,
p = 1, ``training=False`` and an empty input draw nothing.
"""

import operator
import secrets
import threading

import numpy as np

__all__ = ["manual_seed", "seed", "initial_seed", "generator", "get_rng_state", "set_rng_state", "rand", "randn",
           "rand_like", "randn_like"]

_local = threading.local()


def _normalise(value):
    try:
        value = operator.index(value)
    except TypeError:
        raise TypeError(f"seed must be an integer, got {type(value).__name__}") from None
    if isinstance(value, bool):
        raise TypeError("seed must be an integer, got bool")
    # PyTorch's range: negative seeds wrap around the unsigned 64-bit seed.
    if not -(1 << 63) <= value < (1 << 64):
        raise ValueError(f"seed must be in [-2**63, 2**64), got {value}")
    return value % (1 << 64)


def _start(value):
    _local.seed = value
    _local.generator = np.random.Generator(np.random.Philox(value))
    return _local.generator


def manual_seed(seed):
    """Restarts the calling thread's generator from `seed` (an int) and returns it.

    >>> import zavra
    >>> a = zavra.manual_seed(0).random()
    >>> b = zavra.manual_seed(0).random()
    >>> a == b
    True
    """
    return _start(_normalise(seed))


def seed():
    """Reseeds the calling thread's generator from operating-system entropy; returns the seed."""
    value = secrets.randbits(64)
    _start(value)
    return value


def generator():
    """The calling thread's ``numpy.random.Generator`` (made on its first use)."""
    gen = getattr(_local, "generator", None)
    if gen is None:
        gen = _start(secrets.randbits(64))
    return gen


def initial_seed():
    """The seed the calling thread's generator started from."""
    generator()
    return _local.seed


def get_rng_state():
    """A copy of the calling thread's generator state (a dict), for ``set_rng_state``."""
    return generator().bit_generator.state  # NumPy builds a new dict each time


def set_rng_state(state):
    """Restores a state from ``get_rng_state``: the calling thread draws the same numbers again."""
    if not isinstance(state, dict) or state.get("bit_generator") != "Philox":
        raise ValueError("set_rng_state: expected a state dict of get_rng_state() (a Philox generator state)")
    gen = generator()
    gen.bit_generator.state = state


# ---- sampled tensors ----------------------------------------------------------------------


def _size(args, size, function):
    """The shape given as separate ints (``zeros(2, 3)``), one sequence (``zeros((2, 3))``)
    or the keyword ``size``, as PyTorch accepts them."""
    if size is not None:
        if args:
            raise TypeError(f"{function}() got the shape both positionally and as size=")
        args = (size,)
    if len(args) == 1 and not isinstance(args[0], (str, bytes)) and hasattr(args[0], "__iter__"):
        args = tuple(args[0])
    shape = []
    for extent in args:
        if isinstance(extent, bool):
            raise TypeError(f"{function}(): size must hold integers, got bool")
        try:
            extent = operator.index(extent)
        except TypeError:
            raise TypeError(f"{function}(): size must hold integers, got {type(extent).__name__}") from None
        if extent < 0:
            raise ValueError(f"{function}(): size must hold extents of 0 or more, got {extent}")
        shape.append(extent)
    return tuple(shape)


def _tensor(values, dtype, requires_grad):
    """A tensor of float32 `values` in `dtype` (float32 by default; 16-bit types round once)."""
    from zavra_core import Tensor

    return Tensor(values, dtype="f32" if dtype is None else dtype, requires_grad=requires_grad)


def _float_tensor(values, dtype, requires_grad, function):
    tensor = _tensor(values, dtype, requires_grad)
    if tensor.dtype == "bool":
        raise TypeError(f"{function}(): dtype must be a float type, got bool")
    return tensor


def rand(*shape, size=None, dtype=None, requires_grad=False):
    """Uniform samples in [0, 1) of the given shape, from the calling thread's generator.

    The shape may be given as ints, one sequence or ``size=`` (``rand(2, 3)``, ``rand((2, 3))``);
    the values are ``generator().random(shape, dtype=float32)``, so ``manual_seed`` makes
    them the same on every machine. `dtype` (default float32) may be a 16-bit type: each
    value is rounded once from float32 (bfloat16 may round a value up to 1.0).

    >>> import zavra
    >>> _ = zavra.manual_seed(0)
    >>> zavra.rand(2, 3).shape
    [2, 3]
    """
    shape = _size(shape, size, "rand")
    return _float_tensor(generator().random(shape, dtype=np.float32), dtype, requires_grad, "rand")


def randn(*shape, size=None, dtype=None, requires_grad=False):
    """Standard normal samples of the given shape, from the calling thread's generator.

    The shape may be given as ints or as one sequence; the values are
    ``generator().standard_normal(shape, dtype=float32)`` (NumPy's ziggurat), the same on
    every machine after ``manual_seed``. `dtype` (default float32) may be a 16-bit type:
    each value is rounded once from float32.

    >>> import zavra
    >>> _ = zavra.manual_seed(0)
    >>> zavra.randn((4,), dtype="bf16").dtype
    'bf16'
    """
    shape = _size(shape, size, "randn")
    return _float_tensor(generator().standard_normal(shape, dtype=np.float32), dtype, requires_grad, "randn")


def _like(input, function):
    from zavra_core import Tensor

    if not isinstance(input, Tensor):
        raise TypeError(f"{function}(): input must be a Tensor, got {type(input).__name__}")
    return input.shape, input.dtype


def rand_like(input, dtype=None, requires_grad=False):
    """``rand`` of `input`'s shape and (unless `dtype` is given) element type.

    >>> import zavra
    >>> zavra.rand_like(zavra.zeros(2, dtype="bf16")).dtype
    'bf16'
    """
    shape, own = _like(input, "rand_like")
    return rand(shape, dtype=own if dtype is None else dtype, requires_grad=requires_grad)


def randn_like(input, dtype=None, requires_grad=False):
    """``randn`` of `input`'s shape and (unless `dtype` is given) element type.

    >>> import zavra
    >>> zavra.randn_like(zavra.zeros(3, 2)).shape
    [3, 2]
    """
    shape, own = _like(input, "randn_like")
    return randn(shape, dtype=own if dtype is None else dtype, requires_grad=requires_grad)


def _dropout_mask(shape, p):
    """The keep-mask of dropout (a NumPy bool array): the draws at least float32(p)."""
    return generator().random(shape, dtype=np.float32) >= np.float32(p)
