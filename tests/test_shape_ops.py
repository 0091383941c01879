"""reshape, transpose, zeros_like and ones_like: results, layouts, errors and argument conversion."""

import numpy as np
import pytest

from conftest import FLOAT_TYPES, NP_TYPES
from zavra import Tensor

DTYPES = FLOAT_TYPES + ["bool"]
INCOMPATIBLE_SHAPE = "Error while reshape: ShapeError/IncompatibleShape: incompatible shapes"
INCOMPATIBLE_LAYOUT = "Error while reshape: ShapeError/IncompatibleLayout: incompatible memory layout"


def values(shape, dtype, seed=0):
    rng = np.random.default_rng(seed)
    if dtype == "bool":
        return rng.random(shape) < 0.5
    return rng.standard_normal(shape).astype(np.float32).astype(NP_TYPES[dtype])


def same(ours, expected):
    """Same shape, element type and bytes in logical order."""
    ours, expected = np.asarray(ours), np.asarray(expected)
    if ours.shape != expected.shape or ours.dtype != expected.dtype:
        return False
    return ours.tobytes(order="C") == expected.tobytes(order="C")


# ---- reshape ----------------------------------------------------------------------------


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize(
    "source, target, strides",
    [
        ((2, 3), (3, 2), [2, 1]),
        ((2, 3), (6,), [1]),
        ((2, 3), (1, 6), [6, 1]),
        ((2, 3), (6, 1), [1, 1]),
        ((2, 3, 4), (4, 1, 6), [6, 6, 1]),
        ((1, 1), (), []),
        ((), (1,), [1]),
        ((), (1, 1, 1), [1, 1, 1]),
        ((2, 0), (0, 5), [0, 0]),
        ((2, 0), (0,), [0]),
        ((0,), (3, 0, 2), [0, 0, 0]),
        ((24,), (2, 3, 4), [12, 4, 1]),
        ((2,) * 8, (16, 16), [16, 1]),
        ((256,), (2,) * 8, [128, 64, 32, 16, 8, 4, 2, 1]),
    ],
)
def test_reshape(dtype, source, target, strides):
    a = values(source, dtype)
    t = Tensor(a, dtype=dtype)
    out = t.reshape(target)
    assert out.shape == list(target)
    assert out.strides == strides
    assert out.dtype == dtype
    assert same(out.to_numpy(), a.reshape(target))
    assert same(t.to_numpy(), a)  # the source is untouched


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize(
    "source, target",
    [((2, 3), (4,)), ((2, 3), ()), ((2, 3), (7,)), ((2, 3), (2, 3, 2)), ((), (2,)), ((), (0,)), ((2, 0), (1,)),
     ((3,), (0,)), ((4,), (2**32, 2**32)), ((4,), (2**63, 1)), ((4,), (2**62, 4))],
)
def test_reshape_to_another_element_count(dtype, source, target):
    t = Tensor(values(source, dtype), dtype=dtype)
    with pytest.raises(ValueError) as info:
        t.reshape(target)
    assert str(info.value) == INCOMPATIBLE_SHAPE


def test_reshape_counts_zero_extents_as_empty_even_beside_large_ones():
    t = Tensor(np.zeros((2, 0), np.float32))
    assert t.reshape([0, 2**40]).shape == [0, 2**40]
    with pytest.raises(ValueError, match="IncompatibleShape"):
        # The non-zero extents alone overflow the size type: not addressable.
        t.reshape([0, 2**40, 2**40])


@pytest.mark.parametrize("dtype", DTYPES)
def test_reshape_of_exchanged_axes_reports_the_layout(dtype):
    t = Tensor(values((2, 3), dtype), dtype=dtype).transpose(0, 1)
    assert t.shape == [3, 2] and t.strides == [1, 3]
    for target in ([6], [3, 2], [2, 3], [1, 6]):
        with pytest.raises(ValueError) as info:
            t.reshape(target)
        assert str(info.value) == INCOMPATIBLE_LAYOUT
    # An element count that differs is reported first.
    with pytest.raises(ValueError) as info:
        t.reshape([5])
    assert str(info.value) == INCOMPATIBLE_SHAPE


@pytest.mark.parametrize("dtype", DTYPES)
def test_reshape_after_an_exchange_that_keeps_row_major_order(dtype):
    a = values((1, 3), dtype)
    t = Tensor(a, dtype=dtype).transpose(0, 1)
    assert t.shape == [3, 1] and t.strides == [1, 3]
    out = t.reshape([3])
    assert out.strides == [1]
    assert same(out.to_numpy(), a.reshape(3))
    # A column exchanged into a row: the axis of extent 1 leads.
    col = values((3, 1), dtype, seed=1)
    row = Tensor(col, dtype=dtype).transpose(0, 1)
    assert row.shape == [1, 3] and row.strides == [1, 1]
    out = row.reshape([3])
    assert out.strides == [1]
    assert same(out.to_numpy(), col.reshape(3))
    # A column-major result of an element-wise operation is not row-major either.
    if dtype != "bool":
        u = Tensor(values((2, 3), dtype), dtype=dtype).transpose(0, 1)
        with pytest.raises(ValueError, match="IncompatibleLayout"):
            (u + u).reshape([6])
        assert (u * 2.0).strides == [1, 3]


SHAPE_ARGUMENTS = [
    [3, 2],
    (3, 2),
    range(3, 1, -1),
    np.array([3, 2]),
    np.array([3, 2], np.int32),
    np.array([3, 2], np.uint8),
    [np.int64(3), np.uint16(2)],
    (np.int64(3), np.int32(2)),
    [True, 6],  # bool is an int
]


@pytest.mark.parametrize("shape", SHAPE_ARGUMENTS, ids=lambda s: type(s).__name__)
def test_reshape_accepts_sequences_of_integers(shape):
    a = np.arange(6, dtype=np.float32)
    out = Tensor(a).reshape(shape)
    expected = [int(d) for d in shape]
    assert out.shape == expected
    assert np.array_equal(out.to_numpy(), a.reshape(expected))
    assert Tensor(a).reshape(shape=shape).shape == expected


class Index:
    def __index__(self):
        return 6


@pytest.mark.parametrize(
    "shape, cls, message",
    [
        (6, TypeError, "'int' object is not an instance of 'Sequence'"),
        (None, TypeError, "'None' is not an instance of 'Sequence'"),
        (iter([6]), TypeError, "'list_iterator' object is not an instance of 'Sequence'"),
        ({6: 1}, TypeError, "'dict' object is not an instance of 'Sequence'"),
        ([-1], OverflowError, "can't convert negative int to unsigned"),
        ([2, -3], OverflowError, "can't convert negative int to unsigned"),
        ([2**64], OverflowError, "out of range integral type conversion attempted"),
        ([2**70, 0], OverflowError, "out of range integral type conversion attempted"),
        ([6.0], TypeError, "'float' object cannot be interpreted as an integer"),
        (["6"], TypeError, "'str' object cannot be interpreted as an integer"),
        ([None], TypeError, "'NoneType' object cannot be interpreted as an integer"),
    ],
)
def test_reshape_argument_errors(shape, cls, message):
    with pytest.raises(cls) as info:
        Tensor(np.arange(6, dtype=np.float32)).reshape(shape)
    assert type(info.value) is cls
    assert str(info.value) == message
    assert info.value.__notes__ == ["while processing 'shape'"]


@pytest.mark.parametrize("shape", ["6", "32", ""])
def test_reshape_refuses_a_string(shape):
    with pytest.raises(TypeError) as info:
        Tensor(np.arange(6, dtype=np.float32)).reshape(shape)
    assert "str" in str(info.value)
    assert info.value.__notes__ == ["while processing 'shape'"]


def test_reshape_accepts_index_like_items():
    assert Tensor(np.arange(6, dtype=np.float32)).reshape([Index()]).shape == [6]


def test_reshape_binding_errors():
    t = Tensor([1.0])
    with pytest.raises(TypeError, match=r"^Tensor.reshape\(\) missing 1 required positional argument: 'shape'$"):
        t.reshape()
    with pytest.raises(TypeError, match=r"^Tensor.reshape\(\) takes 1 positional arguments but 2 were given$"):
        t.reshape([1], [1])
    with pytest.raises(TypeError, match=r"^Tensor.reshape\(\) got an unexpected keyword argument 'size'$"):
        t.reshape(size=[1])


# ---- transpose --------------------------------------------------------------------------


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize(
    "shape, dim0, dim1",
    [((2, 3), 0, 1), ((2, 3), 1, 0), ((2, 3), 1, 1), ((4,), 0, 0), ((2, 3, 4), 0, 2), ((2, 3, 4), 2, 1),
     ((2, 1, 5, 3), 1, 3), ((0, 3), 0, 1), ((2,) * 9, 0, 8)],
)
def test_transpose(dtype, shape, dim0, dim1):
    a = values(shape, dtype)
    t = Tensor(a, dtype=dtype)
    out = t.transpose(dim0, dim1)
    expected = np.swapaxes(a, dim0, dim1)
    strides = list(t.strides)
    strides[dim0], strides[dim1] = strides[dim1], strides[dim0]
    assert out.shape == list(expected.shape)
    assert out.strides == strides
    assert out.dtype == dtype
    assert same(out.to_numpy(), expected)
    back = out.transpose(dim0, dim1)
    assert back.shape == t.shape and back.strides == t.strides
    assert same(back.to_numpy(), a)
    assert out.transpose(dim1, dim0).strides == t.strides


def test_transpose_by_keyword_and_index_like():
    t = Tensor(np.zeros((2, 3), np.float32))
    assert t.transpose(dim1=1, dim0=0).shape == [3, 2]
    assert t.transpose(np.int64(0), np.uint8(1)).shape == [3, 2]


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize(
    "shape, dim0, dim1, message",
    [
        ((2, 3), 0, 2, "index out of bounds: the len is 2 but the index is 2"),
        ((2, 3), 2, 0, "index out of bounds: the len is 2 but the index is 2"),
        ((2, 3), 5, 7, "index out of bounds: the len is 2 but the index is 5"),
        ((2, 3), 1, 7, "index out of bounds: the len is 2 but the index is 7"),
        ((), 0, 0, "index out of bounds: the len is 0 but the index is 0"),
        ((4,), 0, 2**64 - 1, "index out of bounds: the len is 1 but the index is 18446744073709551615"),
    ],
)
def test_transpose_axis_beyond_the_rank_is_an_internal_failure(dtype, shape, dim0, dim1, message):
    t = Tensor(values(shape, dtype), dtype=dtype)
    with pytest.raises(BaseException) as info:
        t.transpose(dim0, dim1)
    cls = type(info.value)
    assert not issubclass(cls, Exception)
    assert cls.__bases__ == (BaseException,)
    assert str(info.value) == message
    import zavra_core

    assert cls not in vars(zavra_core).values()
    # Every internal failure is of this one class.
    with pytest.raises(cls):
        Tensor([[1.0]]).transpose(0, 3)
    # The tensor and the interpreter carry on.
    assert same(t.to_numpy(), values(shape, dtype))


@pytest.mark.parametrize(
    "args, cls, message, note",
    [
        ((0, -1), OverflowError, "can't convert negative int to unsigned", "dim1"),
        ((-1, 0), OverflowError, "can't convert negative int to unsigned", "dim0"),
        ((-1, "x"), OverflowError, "can't convert negative int to unsigned", "dim0"),
        ((0, 2**64), OverflowError, "out of range integral type conversion attempted", "dim1"),
        ((1.0, 0), TypeError, "'float' object cannot be interpreted as an integer", "dim0"),
        ((0, "1"), TypeError, "'str' object cannot be interpreted as an integer", "dim1"),
        ((0, None), TypeError, "'NoneType' object cannot be interpreted as an integer", "dim1"),
    ],
)
def test_transpose_argument_errors(args, cls, message, note):
    with pytest.raises(cls) as info:
        Tensor(np.zeros((2, 3), np.float32)).transpose(*args)
    assert type(info.value) is cls
    assert str(info.value) == message
    assert info.value.__notes__ == [f"while processing '{note}'"]


def test_transpose_binding_errors():
    t = Tensor(np.zeros((2, 3), np.float32))
    with pytest.raises(TypeError, match=r"^Tensor.transpose\(\) missing 1 required positional argument: 'dim1'$"):
        t.transpose(0)
    with pytest.raises(TypeError, match=r"^Tensor.transpose\(\) takes 2 positional arguments but 3 were given$"):
        t.transpose(0, 1, 2)
    with pytest.raises(TypeError, match=r"^Tensor.transpose\(\) got multiple values for argument 'dim0'$"):
        t.transpose(0, dim0=1)


# ---- contiguous ---------------------------------------------------------------------------


@pytest.mark.parametrize("dtype", DTYPES)
def test_contiguous_copies_only_what_is_not_row_major(dtype):
    a = values((2, 3, 4), dtype)
    t = Tensor(a, dtype=dtype)
    assert t.contiguous() is t
    scalar = Tensor(a[0, 0, 0], dtype=dtype)
    assert scalar.contiguous() is scalar
    out = t.transpose(0, 2).contiguous()
    assert out.shape == [4, 3, 2] and out.strides == [6, 2, 1] and out.dtype == dtype
    assert same(out.to_numpy(), a.transpose(2, 1, 0))
    assert out.contiguous() is out
    # What reshape refuses to view, it accepts once copied.
    assert same(out.reshape([24]).to_numpy(), a.transpose(2, 1, 0).reshape(24))
    assert same(t.to_numpy(), a)  # the source is untouched


# ---- zeros_like and ones_like --------------------------------------------------------------

ONE_BITS = {"f32": 0x3F800000, "f16": 0x3C00, "bf16": 0x3F80, "bool": 1}


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("shape, swap", [((2, 3), None), ((2, 3), (0, 1)), ((2, 3, 4), (0, 2)), ((), None),
                                         ((0, 4), (0, 1)), ((5,), None)])
def test_zeros_like_and_ones_like(dtype, shape, swap):
    t = Tensor(values(shape, dtype), dtype=dtype)
    if swap:
        t = t.transpose(*swap)
    expected_shape = t.shape
    row_major = list(np.zeros(expected_shape, np.uint8).strides)
    if 0 in expected_shape:
        row_major = [0] * len(expected_shape)
    for out, bits in ((t.zeros_like(), 0), (t.ones_like(), ONE_BITS[dtype])):
        assert out.shape == expected_shape
        assert out.strides == row_major
        assert out.dtype == dtype
        array = out.to_numpy()
        width = {1: np.uint8, 2: np.uint16, 4: np.uint32}[array.dtype.itemsize]
        assert np.all(array.view(width) == bits)


@pytest.mark.parametrize("dtype", ["f32", "f16", "bf16"])
def test_fills_of_a_gradient_tensor_take_no_part_in_gradients(dtype):
    t = Tensor([1.0, 2.0], dtype=dtype, requires_grad=True)
    for out in (t.zeros_like(), t.ones_like()):
        assert out.requires_grad is False
        assert out.grad() is None
        with pytest.raises(ValueError, match="^backward\\(\\) called on tensor that does not require grad$"):
            out.backward()


def test_shape_operations_of_a_gradient_tensor_record():
    t = Tensor([[1.0, 2.0, 3.0]], requires_grad=True)
    out = t.transpose(0, 1).reshape([3]) * Tensor([1.0, 2.0, 3.0])
    assert out.requires_grad is True
    out.backward()
    assert np.array_equal(t.grad(), np.array([[1.0, 2.0, 3.0]], np.float32))
