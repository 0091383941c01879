"""The reductions (sum, mean, max, min, prod, var, std, logsumexp, argmax, argmin) and
cumsum: values against NumPy, ties, NaN, empty reductions and 16-bit data against
PyTorch, the dim=/keepdim= aliases, errors (their values and gradients against PyTorch
are rows of test_gradients.py).

Sums accumulate in float64 and round once, so the reference is NumPy's float64 result of
the same (already rounded) input values, rounded to the tensor's type.
"""

import functools
import math
import warnings

import numpy as np
import pytest

import zavra
from conftest import REDUCTION_CASES, FLOAT_TYPES, from_torch, numpy_type, to_torch, torch_reduce, ulp_tolerance
from zavra import Tensor

EMPTY_CASES = [((0, 3), 0, False), ((0, 3), 1, True), ((3, 0), None, False), ((2, 0, 3), (0, 1), True)]
OPS = ["sum", "mean", "max", "min", "prod", "var", "std", "logsumexp"]


def values(shape, dtype, seed=0):
    """Distinct values (no ties) exactly representable in `dtype`."""
    rng = np.random.default_rng(seed)
    data = rng.standard_normal(shape).astype(numpy_type(dtype))
    return data.astype(np.float32)


def np_logsumexp(x, axis, keepdims):
    shift = np.max(x, axis=axis, keepdims=True)
    shift = np.where(np.isfinite(shift), shift, 0.0)
    result = np.log(np.sum(np.exp(x - shift), axis=axis, keepdims=True)) + shift
    return result if keepdims else np.squeeze(result, axis=axis)


NUMPY = {"sum": np.sum, "mean": np.mean, "max": np.max, "min": np.min, "prod": np.prod,
         "var": functools.partial(np.var, ddof=1), "std": functools.partial(np.std, ddof=1),
         "logsumexp": np_logsumexp}
# logsumexp's terms come from float32's exp (1 ulp), so a result near 0 has an error of
# about an ulp of 1; the others are exact in float64 before their one rounding.
ATOL = {"logsumexp": 4e-7}


def reference(op, data, axis, keepdims, dtype):
    wide = data.astype(np.float64)
    with np.errstate(all="ignore"), warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)  # a variance of one element
        result = NUMPY[op](wide, axis=axis, keepdims=keepdims)
    return np.asarray(result).astype(numpy_type(dtype)).astype(np.float32)


def run(op, tensor, axis, keepdims):
    return getattr(tensor, op)(axis=axis, keepdims=keepdims)


@pytest.mark.parametrize("op", OPS)
@pytest.mark.parametrize("dtype", FLOAT_TYPES)
@pytest.mark.parametrize("shape, axis, keepdims", REDUCTION_CASES)
def test_values_match_numpy(op, dtype, shape, axis, keepdims):
    data = values(shape, dtype)
    result = run(op, Tensor(data, dtype=dtype), axis, keepdims)
    expected = reference(op, data, axis, keepdims, dtype)
    got = result.to_numpy()
    assert got.dtype == numpy_type(dtype)
    assert got.shape == expected.shape
    if op in ("max", "min"):
        np.testing.assert_array_equal(got.astype(np.float32), expected)
    else:
        np.testing.assert_allclose(got.astype(np.float32), expected, rtol=ulp_tolerance(dtype),
                                   atol=max(ATOL.get(op, 0.0), 1e-30))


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
                rtol=ulp_tolerance(dtype), atol=ATOL.get(op, 0.0),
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


@pytest.mark.parametrize("op", OPS + ["argmax", "argmin", "cumsum"])
def test_bool_data_are_refused(op):
    with pytest.raises(TypeError, match=f"^Tensor Dtype not supported for this operation: {op}$"):
        getattr(Tensor([True, False], dtype="bool"), op)(axis=0)


@pytest.mark.parametrize("op, word", [("max", "maximum"), ("min", "minimum")])
@pytest.mark.parametrize("shape, axis", [((0,), None), ((0, 3), 0), ((0, 0), 1), ((2, 0), None)])
def test_max_of_nothing_is_an_error(op, word, shape, axis):
    with pytest.raises(ValueError, match=f"^zero-size array to reduction operation {word} which has no identity$"):
        getattr(Tensor(np.zeros(shape, np.float32)), op)(axis=axis)


@pytest.mark.parametrize("op", ["max", "min", "argmax", "argmin"])
def test_max_over_kept_empty_axis_is_empty(op):
    assert getattr(Tensor(np.zeros((0, 3), np.float32)), op)(axis=1).shape == [0]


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


@pytest.mark.filterwarnings("ignore:.*degrees of freedom is <= 0")
@pytest.mark.parametrize("op", ["sum", "mean", "prod", "logsumexp", "var", "std"])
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


# ---- argmax and argmin ----------------------------------------------------------------------


@pytest.mark.parametrize(
    "data, axis, keepdims, argmax, argmin",
    [
        ([1.0, 3.0, 3.0, 0.0, 0.0], None, False, 1, 3),  # ties: the first index
        ([1.0, np.nan, 5.0, np.nan, -1.0], None, False, 1, 1),  # NaN counts as extreme
        ([2.0, 1.0, 5.0, np.nan], 0, False, 3, 3),
        ([[1.0, 5.0], [7.0, 2.0]], None, False, 2, 0),  # into the flattened tensor
        ([[1.0, 5.0], [7.0, 2.0]], None, True, [[2]], [[0]]),
        ([[1.0, 5.0], [7.0, 2.0]], 0, False, [1, 0], [0, 1]),
        ([[1.0, 5.0], [7.0, 2.0]], -1, True, [[1], [0]], [[0], [1]]),
        ([[-np.inf, -np.inf, 0.0], [np.inf, np.inf, np.inf]], 1, False, [2, 0], [0, 0]),
        (4.0, None, False, 0, 0),  # 0-d: its one element
        (4.0, -1, False, 0, 0),
    ],
)
def test_arg_extremes(data, axis, keepdims, argmax, argmin):
    t = Tensor(np.array(data, np.float32), requires_grad=True)
    for op, expected in (("argmax", argmax), ("argmin", argmin)):
        got = getattr(t, op)(axis=axis, keepdims=keepdims)
        assert got.dtype == "f32" and not got.requires_grad
        np.testing.assert_array_equal(got.to_numpy(), np.array(expected, np.float32))


@pytest.mark.parametrize("op", ["argmax", "argmin"])
@pytest.mark.parametrize("dtype", FLOAT_TYPES)
@pytest.mark.parametrize("shape, axis, keepdims, transposed",
                         [((33, 65), 0, False, False), ((33, 65), 1, True, True), ((2, 3, 4), None, False, True),
                          ((2, 3, 4), -2, True, False), ((70000,), 0, False, False)])
def test_arg_extremes_match_torch(op, dtype, shape, axis, keepdims, transposed):
    # Few distinct values: many ties, which both must break towards the first index.
    torch = pytest.importorskip("torch")
    data = np.random.default_rng(3).integers(-3, 4, shape).astype(np.float32)
    t = Tensor(data, dtype=dtype)
    if transposed:
        t = Tensor(np.ascontiguousarray(data.swapaxes(0, 1)), dtype=dtype).transpose(0, 1)
    expected = getattr(torch, op)(to_torch(torch, data, dtype), dim=axis, keepdim=keepdims)
    np.testing.assert_array_equal(getattr(t, op)(axis=axis, keepdims=keepdims).to_numpy(), expected.numpy())


def test_arg_extremes_are_exact_up_to_2_to_the_24():
    data = np.zeros(2**24, np.float32)
    data[-1] = 1.0
    assert float(Tensor(data).argmax().to_numpy()) == 2**24 - 1
    longer = Tensor(np.zeros(2**24 + 1, np.float32), dtype="bf16")
    with pytest.raises(ValueError, match=r"^argmin\(\): 16777217 elements along the reduction: float32 indices "):
        longer.argmin()


@pytest.mark.parametrize("op", ["argmax", "argmin"])
@pytest.mark.parametrize(
    "shape, kwargs, error, message",
    [
        ((0,), {}, ValueError, r"\(\): the reduced tensor has no elements"),
        ((2, 0), {"axis": 1}, ValueError, r"\(\): the reduced axis has no elements"),
        ((2, 3), {"axis": (0, 1)}, TypeError, "axis must be one int or None, not tuple"),
        ((2, 3), {"dim": [0]}, TypeError, "dim must be one int or None, not list"),
        ((2, 3), {"axis": 2}, ValueError, "axis 2 is out of range for a tensor of 2 axes"),
        ((2, 3), {"dim": -3}, ValueError, "dim -3 is out of range for a tensor of 2 axes"),
    ],
)
def test_arg_extreme_errors(op, shape, kwargs, error, message):
    with pytest.raises(error, match=message):
        getattr(Tensor(np.zeros(shape, np.float32)), op)(**kwargs)


# ---- var and std ----------------------------------------------------------------------------


@pytest.mark.filterwarnings("ignore:.*degrees of freedom is <= 0")
@pytest.mark.parametrize("op", ["var", "std"])
@pytest.mark.parametrize("dtype", FLOAT_TYPES)
@pytest.mark.parametrize(
    "data, axis, kwargs",
    [
        (np.arange(12.0).reshape(3, 4) ** 1.5, 1, {"correction": 0}),
        (np.arange(12.0).reshape(3, 4) ** 1.5, 0, {"correction": 2}),
        (np.arange(12.0).reshape(3, 4) ** 1.5, None, {"correction": 0.5}),
        (np.arange(12.0).reshape(3, 4) ** 1.5, (0, 1), {"unbiased": False}),
        (np.full((2, 3), 7.0), 1, {}),  # no spread: std's gradient is 0, as in PyTorch
        (np.array([[1.0, 2.0], [3.0, 5.0]]), 1, {"correction": 2}),  # n <= correction: inf or nan
        (np.array([[1.0], [3.0]]), 1, {}),
    ],
)
def test_variance_matches_torch(op, dtype, data, axis, kwargs):
    torch = pytest.importorskip("torch")
    data = data.astype(np.float32)
    x = Tensor(data, dtype=dtype, requires_grad=True)
    result = getattr(x, op)(axis=axis, **kwargs)
    result.sum().backward()
    px = to_torch(torch, data, dtype, requires_grad=True)
    presult = getattr(torch, op)(px, dim=axis, **kwargs)
    presult.sum().backward()
    close = dict(rtol=2 * ulp_tolerance(dtype), atol=2 * ulp_tolerance(dtype))
    np.testing.assert_allclose(result.to_numpy().astype(np.float32), from_torch(presult), **close)
    np.testing.assert_allclose(x.grad().astype(np.float32), from_torch(px.grad), **close)


@pytest.mark.parametrize("op", ["var", "std"])
def test_variance_of_data_with_a_large_mean_does_not_cancel(op):
    # Integers near 10^7, exact in float32: the mean of the squares less the square of
    # the mean would lose the spread to rounding even in float64.
    data = (1e7 + np.random.default_rng(5).integers(-3, 4, 100_000)).astype(np.float32)
    expected = NUMPY[op](data.astype(np.float64))
    assert float(getattr(Tensor(data), op)().to_numpy()) == pytest.approx(expected, rel=1e-6)


@pytest.mark.parametrize("op", ["var", "std"])
@pytest.mark.parametrize(
    "kwargs, error, message, note",
    [
        ({"correction": 1, "unbiased": True}, TypeError, "correction and unbiased name the same argument", None),
        ({"correction": "1"}, TypeError, "^must be real number, not str", "correction"),
        ({"correction": float("nan")}, ValueError, r"\(\): correction must be finite", None),
        ({"unbiased": "yes"}, TypeError, "^'str' object is not an instance of 'bool'", "unbiased"),
    ],
)
def test_variance_argument_errors(op, kwargs, error, message, note):
    with pytest.raises(error, match=message) as info:
        getattr(Tensor([1.0, 2.0]), op)(**kwargs)
    if note:
        assert info.value.__notes__ == [f"while processing '{note}'"]


# ---- prod, logsumexp and cumsum --------------------------------------------------------------


@pytest.mark.parametrize("dtype", FLOAT_TYPES)
@pytest.mark.parametrize("axis", [None, -1, 0])
@pytest.mark.parametrize(
    "data",
    [
        [[2.0, 0.0, 3.0, 4.0], [1.0, 2.0, 3.0, 0.5]],  # one zero
        [[0.0, 2.0, 0.0, 5.0], [0.0, 0.0, 0.0, 0.0]],  # several zeros
        [[0.0, 2.0, 3.0, 5.0], [-0.0, 1.0, 1.0, 1.0]],
    ],
)
def test_prod_gradient_with_zeros_matches_torch(dtype, axis, data):
    torch = pytest.importorskip("torch")
    data = np.array(data, np.float32)
    x = Tensor(data, dtype=dtype, requires_grad=True)
    x.prod(axis=axis).sum().backward()
    px = to_torch(torch, data, dtype, requires_grad=True)
    torch_reduce(torch, "prod", px, axis, False).sum().backward()
    np.testing.assert_array_equal(x.grad().astype(np.float32), from_torch(px.grad))


@pytest.mark.parametrize("dtype", FLOAT_TYPES)
@pytest.mark.parametrize(
    "data, expected",
    [
        ([1000.0, 1000.0], 1000.0 + math.log(2.0)),  # no overflow
        ([-1000.0, -1000.0], -1000.0 + math.log(2.0)),  # no underflow to log(0)
        ([np.inf, 1.0], np.inf),
        ([-np.inf, -np.inf], -np.inf),
        ([-np.inf, 0.0], 0.0),
        ([np.nan, 1.0], np.nan),
    ],
)
def test_logsumexp_extremes(dtype, data, expected):
    t = Tensor(np.array(data, np.float32), dtype=dtype)
    got = float(t.logsumexp(0).to_numpy())
    np.testing.assert_allclose(got, float(np.array(expected, numpy_type(dtype))), rtol=ulp_tolerance(dtype))


@pytest.mark.parametrize("dtype", FLOAT_TYPES)
@pytest.mark.parametrize("shape, axis, transposed", [((5, 7), 1, False), ((5, 7), 0, True), ((2, 3, 4), -2, True),
                                                     ((3, 0), 1, False), ((0, 3), 0, False), ((), 0, False)])
def test_cumsum_matches_numpy(dtype, shape, axis, transposed):
    data = values(shape, dtype)
    t = Tensor(data, dtype=dtype)
    if transposed:
        t = Tensor(np.ascontiguousarray(data.swapaxes(0, 1)), dtype=dtype).transpose(0, 1)
    expected = np.cumsum(data.astype(np.float64), axis=axis if data.ndim else None).reshape(shape)
    got = t.cumsum(axis).to_numpy()
    assert got.shape == shape and got.dtype == numpy_type(dtype)
    np.testing.assert_allclose(got.astype(np.float32), expected.astype(numpy_type(dtype)).astype(np.float32),
                               rtol=ulp_tolerance(dtype), atol=1e-30)


def test_16_bit_cumsum_is_rounded_once_per_element():
    # Added in float16, the running sum would stall at 2048.
    got = Tensor(np.ones(4096, np.float32), dtype="f16").cumsum(0).to_numpy()
    np.testing.assert_array_equal(got[[0, 2047, 2048, 4095]], [1, 2048, 2048, 4096])


# ---- dim= and keepdim= ------------------------------------------------------------------------

ALL_REDUCTIONS = OPS + ["argmax", "argmin"]


@pytest.mark.parametrize("op", ALL_REDUCTIONS)
def test_dim_and_keepdim_are_aliases(op):
    t = Tensor(values((3, 4, 5), "f32"))
    by_axis = getattr(t, op)(axis=-2, keepdims=True).to_numpy()
    by_dim = getattr(t, op)(dim=-2, keepdim=True).to_numpy()
    assert by_axis.shape == (3, 1, 5)
    np.testing.assert_array_equal(by_axis, by_dim)
    np.testing.assert_array_equal(getattr(t, op)(axis=1).to_numpy(), getattr(t, op)(dim=1, keepdims=False).to_numpy())


F = zavra.nn.functional
BOTH_NAMES = [
    *[(f"Tensor.{op}()", lambda t, op=op: getattr(t, op)(axis=0, dim=0), "axis and dim") for op in ALL_REDUCTIONS],
    *[(f"Tensor.{op}()", lambda t, op=op: getattr(t, op)(0, keepdims=True, keepdim=True), "keepdims and keepdim")
      for op in ALL_REDUCTIONS if op not in ("var", "std")],
    ("Tensor.var()", lambda t: t.var(0, keepdims=True, keepdim=True), "keepdims and keepdim"),
    ("Tensor.cumsum()", lambda t: t.cumsum(axis=0, dim=0), "axis and dim"),
    ("softmax()", lambda t: F.softmax(t, axis=0, dim=0), "axis and dim"),
    ("log_softmax()", lambda t: F.log_softmax(t, 0, dim=0), "axis and dim"),
]


@pytest.mark.parametrize("display, call, names", BOTH_NAMES)
def test_both_names_of_one_argument_are_refused(display, call, names):
    message = f"{display}: {names} name the same argument; give one"
    with pytest.raises(TypeError, match="^" + message.replace("(", r"\(").replace(")", r"\)") + "$"):
        call(Tensor(np.ones((2, 3), np.float32)))


@pytest.mark.parametrize("name", ["softmax", "log_softmax"])
def test_softmax_takes_dim(name):
    t = Tensor(values((3, 4), "f32"))
    np.testing.assert_array_equal(getattr(F, name)(t, dim=0).to_numpy(), getattr(F, name)(t, axis=0).to_numpy())


@pytest.mark.parametrize("op", ["logsumexp", "cumsum"])
def test_axis_is_required(op):
    with pytest.raises(TypeError, match=rf"^Tensor.{op}\(\) missing required argument 'axis' \(pos 1\)$"):
        getattr(Tensor([1.0, 2.0]), op)()
