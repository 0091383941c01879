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
"""

import operator
import secrets
import threading

import numpy as np

__all__ = ["manual_seed", "seed", "initial_seed", "generator", "get_rng_state", "set_rng_state"]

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
