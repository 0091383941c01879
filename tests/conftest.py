import math
import sys
import threading
import time
import traceback

import ml_dtypes
import numpy as np
import pytest

import ml_dtypes  # noqa: F401  (registers "bfloat16" with NumPy: tests name the dtype before zavra needs it)
from zavra import Tensor


@pytest.fixture(autouse=True)
def fresh_tape():
    """Every test starts and ends with an empty tape on its thread."""
    Tensor.clear_graph()
    yield
    Tensor.clear_graph()


def bits(array):
    """The raw bit patterns of a float array, for exact comparisons (NaN included)."""
    array = np.asarray(array)
    return array.view({2: np.uint16, 4: np.uint32}[array.dtype.itemsize])


def sum_to(grad, shape):
    """Reduce an unreduced (broadcast-shaped) gradient to an operand's shape."""
    grad = np.asarray(grad, dtype=np.float64)
    while grad.ndim > len(shape):
        grad = grad.sum(axis=0)
    for axis, extent in enumerate(shape):
        if extent == 1 and grad.shape[axis] != 1:
            grad = grad.sum(axis=axis, keepdims=True)
    return grad


def run_on_threads(fn, n, timeout=240.0):
    """Runs fn(0) .. fn(n - 1) on n threads at once and returns their results in order.

    Re-raises the first exception any thread raised. A thread still running after
    `timeout` seconds (below pytest-timeout's limit, so this message wins) fails the
    test with where it is stuck instead of hanging it; the threads are daemons, so a
    stuck one cannot keep the interpreter alive either. Once a thread has failed, the
    others get a short grace: they are often waiting at a barrier the failed one never
    reached."""
    results = [None] * n
    errors = []  # in the order they were raised
    finished = [0]
    changed = threading.Condition()

    def target(i):
        try:
            results[i] = fn(i)
        except BaseException as error:  # noqa: BLE001 - handed back to the caller
            with changed:
                errors.append(error)
        finally:
            with changed:
                finished[0] += 1
                changed.notify_all()

    threads = [threading.Thread(target=target, args=(i,), name=f"worker-{i}", daemon=True) for i in range(n)]
    for thread in threads:
        thread.start()
    deadline = time.monotonic() + timeout
    with changed:
        changed.wait_for(lambda: finished[0] == n or errors, timeout)
        if errors:
            deadline = min(deadline, time.monotonic() + 10.0)
    for thread in threads:
        thread.join(max(0.0, deadline - time.monotonic()))
    if errors:
        raise errors[0]
    stuck = [i for i, thread in enumerate(threads) if thread.is_alive()]
    if stuck:
        frame = sys._current_frames().get(threads[stuck[0]].ident)
        where = "".join(traceback.format_stack(frame)) if frame is not None else "(no frame)\n"
        raise TimeoutError(f"threads {stuck} of {n} still running after {timeout:g} s; "
                           f"thread {stuck[0]} is at:\n{where}")
    return results


def run_in_thread(fn):
    """Runs fn on a new thread and returns its result or raises its exception."""
    return run_on_threads(lambda _: fn(), 1)[0]


FLOAT_TYPES = ["f32", "f16", "bf16"]

# The NumPy element type of each zavra float type name.
NP_TYPES = {"f32": np.float32, "f16": np.float16, "bf16": ml_dtypes.bfloat16}


def numpy_type(dtype):
    """The NumPy element type of a zavra float type name."""
    return NP_TYPES[dtype]


def torch_type(torch, dtype):
    return {"f32": torch.float32, "f16": torch.float16, "bf16": torch.bfloat16}[dtype]


def to_torch(torch, array, dtype, requires_grad=False):
    """A torch tensor holding exactly the values of `array` in `dtype`."""
    data = torch.from_numpy(np.array(array, dtype=np.float32, order="C"))
    return data.to(torch_type(torch, dtype)).requires_grad_(requires_grad)


def from_torch(tensor):
    return tensor.detach().float().numpy()


# (shape, axis, keepdims) of the reductions: the one list behind the gradient rows of
# test_gradients.py and the value checks of test_reductions.py. axis=() reduces no axis.
REDUCTION_CASES = [
    ((2, 3, 4), None, False),
    ((2, 3, 4), None, True),
    ((2, 3, 4), 1, False),
    ((2, 3, 4), -1, True),
    ((2, 3, 4), (0, 2), False),
    ((2, 3, 4), (-1, 0), True),
    ((2, 3, 4), (), False),
    ((7,), 0, False),
    ((1, 5), 0, False),
    ((), None, False),
    ((33, 65), 0, False),
    ((33, 65), 1, True),
]


def torch_prod(T, x, dims, keepdim):
    """PyTorch's prod over several axes (it takes one): the reduced axes moved last and merged."""
    if x.dim() == 0:
        return x.prod()
    dims = sorted(d % x.dim() for d in dims)
    kept = [d for d in range(x.dim()) if d not in dims]
    merged = math.prod(x.shape[d] for d in dims)
    y = x.permute(*kept, *dims).reshape(*[x.shape[d] for d in kept], merged).prod(-1)
    return y.reshape([1 if d in dims else x.shape[d] for d in range(x.dim())]) if keepdim else y


def torch_reduce(T, op, x, axis, keepdims, **extra):
    """PyTorch's counterpart of zavra's `x.op(axis=axis, keepdims=keepdims, **extra)`."""
    if axis == ():  # zavra reduces no axis; PyTorch reads dim=() as every axis
        x, axis, keepdims = x.unsqueeze(0), 0, False
    dims = tuple(range(x.dim())) if axis is None else axis
    dims = dims if isinstance(dims, tuple) else (dims,)
    if op in ("max", "min"):  # the gradient goes to one element; amax's too, without ties
        return getattr(T, "a" + op)(x, dim=dims, keepdim=keepdims)
    if op == "prod":
        return torch_prod(T, x, dims, keepdims)
    return getattr(T, op)(x, dim=dims, keepdim=keepdims, **extra)


def ulp_tolerance(dtype):
    """Relative tolerance of a few units in the last place of `dtype`."""
    return {"f32": 4e-7, "f16": 2e-3, "bf16": 1.6e-2}[dtype]
