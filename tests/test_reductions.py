"""sum, mean and max: values against NumPy, empty reductions against PyTorch, errors
(their values and gradients against PyTorch are rows of test_gradients.py).

Sums accumulate in float64 and round once, so the reference is NumPy's float64 result of
the same (already rounded) input values, rounded to the tensor's type.
"""

import math
import warnings

import numpy as np
import pytest

from conftest import FLOAT_TYPES, from_torch, numpy_type, to_torch, ulp_tolerance
from zavra import Tensor

# (shape, axis, keepdims)
CASES = [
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
EMPTY_CASES = [((0, 3), 0, False), ((0, 3), 1, True), ((3, 0), None, False), ((2, 0, 3), (0, 1), True)]
OPS = ["sum", "mean", "max"]


def values(shape, dtype, seed=0):
    """Distinct values (no ties) exactly representable in `dtype`."""
    rng = np.random.default_rng(seed)
    data = rng.standard_normal(shape).astype(numpy_type(dtype))
    return data.astype(np.float32)


def reference(op, data, axis, keepdims, dtype):
    wide = data.astype(np.float64)
    result = {"sum": np.sum, "mean": np.mean, "max": np.max}[op](wide, axis=axis, keepdims=keepdims)
    return np.asarray(result).astype(numpy_type(dtype)).astype(np.float32)


def run(op, tensor, axis, keepdims):
    return getattr(tensor, op)(axis=axis, keepdims=keepdims)


@pytest.mark.parametrize("op", OPS)
@pytest.mark.parametrize("dtype", FLOAT_TYPES)
@pytest.mark.parametrize("shape, axis, keepdims", CASES)
def test_values_match_numpy(op, dtype, shape, axis, keepdims):
    data = values(shape, dtype)
    result = run(op, Tensor(data, dtype=dtype), axis, keepdims)
    expected = reference(op, data, axis, keepdims, dtype)
    got = result.to_numpy()
    assert got.dtype == numpy_type(dtype)
    assert got.shape == expected.shape
    if op == "max":
        np.testing.assert_array_equal(got.astype(np.float32), expected)
    else:
        np.testing.assert_allclose(got.astype(np.float32), expected, rtol=ulp_tolerance(dtype), atol=1e-30)


@pytest.mark.parametrize("op", ["sum", "mean"])
@pytest.mark.parametrize("shape, axis, keepdims", EMPTY_CASES)
def test_empty_sum_is_zero_and_empty_mean_is_nan(op, shape, axis, keepdims):
    data = np.zeros(shape, np.float32)
    got = run(op, Tensor(data), axis, keepdims).to_numpy()
    with np.errstate(invalid="ignore"), warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)  # NumPy warns about the empty mean
        expected = getattr(np, op)(data, axis=axis, keepdims=keepdims)
    np.testing.assert_array_equal(got, expected)


@pytest.mark.parametrize("dtype", FLOAT_TYPES)
def test_layouts_do_not_change_results(dtype):
    data = values((6, 5, 4), dtype)
    t = Tensor(data, dtype=dtype).transpose(0, 2)
    view = data.transpose(2, 1, 0)
    for op in OPS:
        for axis in (None, 0, 1, (0, 2)):
            np.testing.assert_allclose(
                run(op, t, axis, False).to_numpy().astype(np.float32),
                reference(op, view, axis, False, dtype),
                rtol=ulp_tolerance(dtype),
            )


@pytest.mark.parametrize(
    "data, expected",
    [
        ([1.0, np.inf, 2.0], (np.inf, np.inf, np.inf)),
        ([1.0, np.inf, -np.inf], (np.nan, np.nan, np.inf)),
        ([np.nan, 3.0, 5.0], (np.nan, np.nan, np.nan)),
        ([3.0, 5.0, np.nan], (np.nan, np.nan, np.nan)),
        ([-np.inf, -np.inf], (-np.inf, -np.inf, -np.inf)),
    ],
)
@pytest.mark.parametrize("dtype", FLOAT_TYPES)
def test_infinities_and_nan(data, expected, dtype):
    t = Tensor(np.array(data, np.float32), dtype=dtype)
    got = [float(t.sum().to_numpy()), float(t.mean().to_numpy()), float(t.max().to_numpy())]
    np.testing.assert_array_equal(got, expected)


def test_float32_sum_is_at_least_as_accurate_as_numpy():
    rng = np.random.default_rng(7)
    data = (rng.standard_normal(1 << 20) * np.exp(rng.uniform(-8, 8, 1 << 20))).astype(np.float32)
    exact = math.fsum(data.astype(np.float64))
    ours = abs(float(Tensor(data).sum().to_numpy()) - exact)
    theirs = abs(float(data.sum()) - exact)
    assert ours <= theirs
    assert ours <= abs(exact) * 2.0**-24 + 1e-30


@pytest.mark.parametrize("dtype, count", [("f16", 4096), ("bf16", 1024)])
def test_16_bit_sums_do_not_stall(dtype, count):
    # Accumulating in the 16-bit type itself would stop growing at 2048 (f16) or 256 (bf16).
    t = Tensor(np.ones(count, np.float32), dtype=dtype)
    assert float(t.sum().to_numpy()) == count
    assert float(t.mean().to_numpy()) == 1.0


def test_16_bit_sum_is_rounded_once():
    # 1 + 2^-11 + 2^-11: in float32 the sum is exactly 1 + 2^-10, an f16 value; adding
    # in f16 would lose both small terms (ties to even).
    t = Tensor(np.array([1.0, 2.0**-11, 2.0**-11], np.float32), dtype="f16")
    assert float(t.sum().to_numpy()) == 1.0 + 2.0**-10


# ---- where max sends its gradient (ties and NaN; distinct values: test_gradients.py) --------


def test_max_gradient_goes_to_the_first_maximal_element():
    data = np.array([[1.0, 3.0, 3.0], [2.0, 2.0, 0.0], [np.nan, 4.0, np.nan]], np.float32)
    x = Tensor(data, requires_grad=True)
    x.max(axis=1).backward()
    np.testing.assert_array_equal(x.grad(), [[0, 1, 0], [1, 0, 0], [1, 0, 0]])


def test_max_gradient_follows_logical_order_of_a_transposed_input():
    data = np.array([[5.0, 5.0], [5.0, 1.0]], np.float32)
    leaf = Tensor(data, requires_grad=True)
    leaf.transpose(0, 1).max().backward()
    # The transposed view's first element in row-major order is data[0, 0].
    np.testing.assert_array_equal(leaf.grad(), [[1, 0], [0, 0]])


def test_full_max_gradient_is_one_element():
    x = Tensor(np.full((2, 2), 7.0, np.float32), requires_grad=True)
    x.max().backward()
    np.testing.assert_array_equal(x.grad(), [[1, 0], [0, 0]])


# ---- errors ---------------------------------------------------------------------------


@pytest.mark.parametrize("op", OPS)
@pytest.mark.parametrize(
    "axis, error, message",
    [
        (3, ValueError, "axis 3 is out of bounds for array of dimension 3"),
        (-4, ValueError, "axis -4 is out of bounds for array of dimension 3"),
        ((0, -3), ValueError, "duplicate value in 'axis'"),
        (10**30, ValueError, "is out of bounds for array of dimension 3"),
        (1.0, TypeError, "'float' object cannot be interpreted as an integer"),
        ("0", TypeError, "'str' object cannot be interpreted as an integer"),
    ],
)
def test_bad_axes(op, axis, error, message):
    with pytest.raises(error, match=message.replace("(", r"\(")) as info:
        run(op, Tensor(np.ones((2, 3, 4), np.float32)), axis, False)
    if error is TypeError:
        assert info.value.__notes__ == ["while processing 'axis'"]


@pytest.mark.parametrize("op", OPS)
def test_bool_data_are_refused(op):
    with pytest.raises(TypeError, match=f"^Tensor Dtype not supported for this operation: {op}$"):
        getattr(Tensor([True, False], dtype="bool"), op)()


@pytest.mark.parametrize("shape, axis", [((0,), None), ((0, 3), 0), ((0, 0), 1), ((2, 0), None)])
def test_max_of_nothing_is_an_error(shape, axis):
    with pytest.raises(ValueError, match="^zero-size array to reduction operation maximum which has no identity$"):
        Tensor(np.zeros(shape, np.float32)).max(axis=axis)


def test_max_over_kept_empty_axis_is_empty():
    assert Tensor(np.zeros((0, 3), np.float32)).max(axis=1).shape == [0]


def test_keepdims_must_be_a_bool():
    with pytest.raises(TypeError) as info:
        Tensor([1.0]).sum(keepdims="yes")
    assert info.value.__notes__ == ["while processing 'keepdims'"]


@pytest.mark.parametrize("position", [0, 31, 777, 999])
def test_nan_anywhere_in_a_long_run_wins_the_maximum(position):
    data = np.arange(1000, dtype=np.float32)
    data[position] = np.nan
    x = Tensor(data, requires_grad=True)
    result = x.max()
    assert np.isnan(result.to_numpy())
    result.backward()
    assert np.flatnonzero(x.grad()).tolist() == [position]


def torch_reduce(torch, op, x, axis, keepdims):
    dims = tuple(range(x.dim())) if axis is None else axis
    return getattr(torch, op)(x, dim=dims, keepdim=keepdims)


@pytest.mark.parametrize("op", ["sum", "mean"])
@pytest.mark.parametrize("dtype", FLOAT_TYPES)
@pytest.mark.parametrize("shape, axis, keepdims", EMPTY_CASES)
def test_empty_reductions_match_torch(op, dtype, shape, axis, keepdims):
    torch = pytest.importorskip("torch")
    data = np.zeros(shape, np.float32)
    x = Tensor(data, dtype=dtype, requires_grad=True)
    result = run(op, x, axis, keepdims)
    result.backward()
    px = to_torch(torch, data, dtype, requires_grad=True)
    presult = torch_reduce(torch, op, px, axis, keepdims)
    presult.backward(torch.ones_like(presult))
    np.testing.assert_array_equal(result.to_numpy().astype(np.float32), from_torch(presult))
    assert x.grad().shape == tuple(px.grad.shape)
