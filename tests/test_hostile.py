"""Hostile inputs: each gives a clean Python exception or a correct result, never a crash."""

import os
import sys

import numpy as np
import pytest

from zavra import Tensor, nn

UNDER_SANITIZER = bool(os.environ.get("ZAVRA_UNDER_SANITIZER"))


@pytest.mark.parametrize(
    "data, exc",
    [
        ([[1.0, 2.0], [3.0]], ValueError),  # ragged
        (np.array([object(), object()], dtype=object), TypeError),
        ("abc", ValueError),
        (10**400, OverflowError),
        ({"a": 1}, TypeError),
        ([1.0, "x"], ValueError),
    ],
    ids=["ragged", "object-array", "string", "huge-int", "dict", "mixed-list"],
)
def test_unconvertible_data_raises_numpys_error(data, exc):
    with pytest.raises(exc):
        Tensor(data)


def test_deeply_nested_lists_are_rejected_or_built():
    deep = 1.0
    for _ in range(40):
        deep = [deep]
    t = Tensor(deep)
    assert t.ndim == 40 and t.to_numpy().item() == 1.0
    for _ in range(40):
        deep = [deep]
    with pytest.raises(ValueError):
        Tensor(deep)  # beyond NumPy's 64 dimensions


def test_none_nan_and_infinities_flow_through():
    np.testing.assert_array_equal(Tensor(None).to_numpy(), np.float32(np.nan))
    t = Tensor([np.nan, np.inf, -np.inf, 0.0])
    np.testing.assert_array_equal((t * 0.0).to_numpy(), [np.nan, np.nan, np.nan, 0.0])
    np.testing.assert_array_equal((t > 0.0).to_numpy(), [False, True, False, False])


def test_thirty_two_dimensional_arrays():
    shape = [1, 2] * 16
    a = np.arange(2**16, dtype=np.float32).reshape(shape)
    t = Tensor(a)
    np.testing.assert_array_equal((t + t).to_numpy(), a + a)
    u = t.transpose(1, 31)
    np.testing.assert_array_equal(u.to_numpy(), np.swapaxes(a, 1, 31))
    np.testing.assert_array_equal((u * 2.0).to_numpy(), np.swapaxes(a, 1, 31) * 2)


def test_empty_arrays_with_huge_extents():
    a = np.empty((0, 2**40), np.float32)
    t = Tensor(a)
    assert t.shape == [0, 2**40] and t.strides == [0, 0]
    assert (t + 1.0).shape == [0, 2**40]
    assert t.reshape([2**40, 0]).shape == [2**40, 0]
    assert t.to_numpy().shape == (0, 2**40)


@pytest.mark.parametrize(
    "make",
    [
        lambda a: a.copy(order="F"),
        lambda a: a[::-1, ::2],
        lambda a: np.broadcast_to(a[:1], a.shape),
        lambda a: a.astype(">f4"),
        lambda a: np.frombuffer(b"\x00" + a.tobytes(), dtype=np.float32, offset=1).reshape(a.shape),
        lambda a: a.view(type("Sub", (np.ndarray,), {})),
        lambda a: np.ndarray(a.shape, dtype=a.dtype, buffer=a.tobytes()),
    ],
    ids=["fortran", "negative-strides", "zero-strides", "big-endian", "unaligned", "subclass", "readonly-buffer"],
)
def test_unusual_numpy_arrays_are_copied_by_value(make):
    base = np.arange(24, dtype=np.float32).reshape(4, 6)
    source = make(base)
    t = Tensor(source)
    np.testing.assert_array_equal(t.to_numpy(), np.asarray(source, dtype=np.float32))
    assert t.strides == [t.shape[1], 1]


@pytest.mark.parametrize(
    "call, exc, message",
    [
        (lambda t: t.reshape([2**64]), OverflowError, "out of range integral type conversion attempted"),
        (lambda t: t.reshape([2**63, 2]), ValueError, "Error while reshape: ShapeError/IncompatibleShape: incompatible shapes"),
        (lambda t: t.reshape([2**32, 2**32]), ValueError, "Error while reshape: ShapeError/IncompatibleShape: incompatible shapes"),
        (lambda t: t.transpose(2**64, 0), OverflowError, "out of range integral type conversion attempted"),
        (lambda t: t.transpose(0, 10**30), OverflowError, "out of range integral type conversion attempted"),
    ],
)
def test_shape_arguments_beyond_the_size_type(call, exc, message):
    with pytest.raises(exc) as info:
        call(Tensor(np.zeros((2, 3), np.float32)))
    assert str(info.value) == message


def test_matmul_whose_broadcast_batch_overflows():
    a = Tensor(np.empty((2**33, 1, 1, 0), np.float32))
    b = Tensor(np.empty((2**33, 0, 1), np.float32))
    with pytest.raises(RuntimeError) as info:
        a @ b
    assert str(info.value) == "Broadcast failed for A to [8589934592, 8589934592, 1, 0]"


def test_elementwise_whose_broadcast_overflows():
    a = Tensor(np.empty((2**33, 1, 0), np.float32))
    b = Tensor(np.empty((1, 2**33, 0), np.float32))
    with pytest.raises(RuntimeError) as info:
        a + b
    assert str(info.value) == "Broadcast failed for A: [8589934592, 1, 0] -> [8589934592, 8589934592, 0]"


def overcommit_refuses_huge_requests():
    try:
        with open("/proc/sys/vm/overcommit_memory") as f:
            return f.read().strip() in ("0", "2")
    except OSError:
        return False


@pytest.mark.skipif(not overcommit_refuses_huge_requests(), reason="the kernel would grant 40 GB lazily")
@pytest.mark.parametrize(
    "compute",
    [
        lambda a, b: a + b,
        lambda a, b: a > b,
        lambda a, b: (a == b) | (b == a),
    ],
    ids=["add", "compare", "logical"],
)
def test_results_too_large_for_memory_raise_memory_error(compute):
    # 4e10 elements: 160 GB as float32 and 40 GB as bool, beyond this machine's memory.
    a = Tensor(np.zeros((200000, 1), np.float32))
    b = Tensor(np.zeros((1, 200000), np.float32))
    with pytest.raises(MemoryError):
        compute(a, b)


@pytest.mark.skipif(not overcommit_refuses_huge_requests(), reason="the kernel would grant the memory lazily")
def test_memory_error_while_recording_leaves_tape_usable():
    x = Tensor(np.zeros((200000, 1), np.float32), requires_grad=True)
    with pytest.raises(MemoryError):
        x + Tensor(np.zeros((1, 200000), np.float32))
    y = nn.functional.relu(Tensor([1.0, -1.0], requires_grad=True))
    y.backward()
    np.testing.assert_array_equal(y.grad(), [1.0, 1.0])


def test_operators_with_foreign_objects_never_crash():
    t = Tensor([1.0, 2.0])
    for other in (None, "s", object(), [1, 2], 10**400, np.array([1.0, 2.0]), sys):
        for op in (
            lambda: t + other, lambda: other + t, lambda: t - other, lambda: other - t,
            lambda: t * other, lambda: other * t, lambda: t / other, lambda: other / t,
            lambda: t @ other, lambda: t & other, lambda: t | other, lambda: t ^ other,
            lambda: t < other, lambda: t >= other,
        ):
            try:
                op()
            except (TypeError, ValueError, RuntimeError):
                pass
    assert (t == None) is False  # noqa: E711 - falls back to identity comparison


@pytest.mark.parametrize(
    "a_shape, b_shape",
    [
        ([2**62 + 1, 0], [0, 4]),  # element count wraps
        ([2**61, 0], [0, 4]),  # count fits, byte size does not
        ([2**31, 2**31, 0], [0, 4]),
    ],
    ids=["count-wraps", "bytes-wrap", "batch"],
)
def test_matmul_results_that_cannot_be_addressed_raise_memory_error(a_shape, b_shape):
    e = Tensor(np.empty((0,), np.float32))
    a, b = e.reshape(a_shape), e.reshape(b_shape)
    with pytest.raises(MemoryError):
        a @ b
