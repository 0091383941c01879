import threading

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


def run_in_thread(fn):
    """Runs fn on a new thread and returns its result or raises its exception."""
    box = {}

    def target():
        try:
            box["value"] = fn()
        except BaseException as error:  # noqa: BLE001 - handed back to the caller
            box["error"] = error

    thread = threading.Thread(target=target)
    thread.start()
    thread.join()
    if "error" in box:
        raise box["error"]
    return box.get("value")


FLOAT_TYPES = ["f32", "f16", "bf16"]


def numpy_type(dtype):
    """The NumPy element type of a zavra float type name."""
    import ml_dtypes

    return {"f32": np.float32, "f16": np.float16, "bf16": ml_dtypes.bfloat16}[dtype]


def torch_type(torch, dtype):
    return {"f32": torch.float32, "f16": torch.float16, "bf16": torch.bfloat16}[dtype]


def to_torch(torch, array, dtype, requires_grad=False):
    """A torch tensor holding exactly the values of `array` in `dtype`."""
    data = torch.from_numpy(np.array(array, dtype=np.float32, order="C"))
    return data.to(torch_type(torch, dtype)).requires_grad_(requires_grad)


def from_torch(tensor):
    return tensor.detach().float().numpy()


def ulp_tolerance(dtype):
    """Relative tolerance of a few units in the last place of `dtype`."""
    return {"f32": 4e-7, "f16": 2e-3, "bf16": 1.6e-2}[dtype]
