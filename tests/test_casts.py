"""Casts between element types, selection (where, masked_fill), maximum/minimum and clamp:
semantics, edge cases and errors (values and gradients against PyTorch: test_gradients.py)."""

import math

import ml_dtypes
import numpy as np
import pytest

import zavra
from conftest import FLOAT_TYPES, bits, numpy_type
from zavra import Tensor

ALL_TYPES = FLOAT_TYPES + ["bool"]
NP = {"f32": np.float32, "f16": np.float16, "bf16": ml_dtypes.bfloat16, "bool": np.bool_}

def raw(array):
    """Bit patterns for exact comparisons (bool arrays as they are)."""
    array = np.asarray(array)
    return array if array.dtype == np.bool_ else bits(array)


# Values whose conversions round: halfway cases, subnormals of each type, overflow,
# signed zeros, infinities and NaN.
EDGES = np.array([0.0, -0.0, 1.0, -2.5, 1.0 + 2.0**-11, 1.0 + 3 * 2.0**-11, 1.0 + 2.0**-8, 65504.0, 65520.0,
                  1e5, 3.0e38, 6.0e-8, 2.0**-24, 1e-40, np.inf, -np.inf, np.nan, 0.1, -1e-3], np.float32)


# ---- to and astype ------------------------------------------------------------------------


@pytest.mark.parametrize("source", ALL_TYPES)
@pytest.mark.parametrize("target", ALL_TYPES)
@np.errstate(over="ignore")  # EDGES overflow float16 on purpose
def test_every_conversion_rounds_once_like_numpy(source, target):
    data = EDGES.astype(NP[source]) if source != "bool" else np.array([True, False, True])
    t = Tensor(data, dtype=source)
    out = t.to(target)
    assert out.dtype == target
    # NumPy converts f16 <-> bf16 through float32, which holds every value of both exactly.
    expected = data.astype(np.float32).astype(NP[target]) if source != "bool" else data.astype(NP[target])
    np.testing.assert_array_equal(raw(out.to_numpy()), raw(expected))


@pytest.mark.parametrize("dtype", [
    "float32", "f32", np.float32, np.dtype("float32"), "float16", np.float16, "bfloat16", ml_dtypes.bfloat16,
    "bool", np.bool_,
])
def test_dtype_spellings(dtype):
    t = Tensor([1.0, 0.0])
    name = np.dtype(dtype).name if not isinstance(dtype, str) else dtype
    expected = {"float32": "f32", "f32": "f32", "float16": "f16", "bfloat16": "bf16", "bool": "bool"}[name]
    assert t.to(dtype).dtype == expected and t.astype(dtype).dtype == expected


@pytest.mark.parametrize("call", [
    lambda t: t.to("f32"), lambda t: t.to(np.float32), lambda t: t.astype("float32"), lambda t: t.float(),
    lambda t: t.to("cpu"), lambda t: t.to("CPU"), lambda t: t.to(device="cpu"), lambda t: t.to(), lambda t: t.to(t),
    lambda t: t.to("f32", "cpu"),
])
def test_same_type_is_the_tensor_itself(call):
    t = Tensor([1.0, 2.0], requires_grad=True)
    assert call(t) is t


@pytest.mark.parametrize("call, dtype", [
    (lambda t: t.half(), "f16"), (lambda t: t.bfloat16(), "bf16"), (lambda t: t.half().float(), "f32"),
    (lambda t: t.to(Tensor([1.0], dtype="bf16")), "bf16"), (lambda t: t.to("f16", device="cpu"), "f16"),
])
def test_shorthands_and_tensor_targets(call, dtype):
    assert call(Tensor([1.0, 2.0])).dtype == dtype


@pytest.mark.parametrize("source, target", [("f32", "f16"), ("f16", "f32"), ("bf16", "f16"), ("f32", "bf16")])
def test_gradient_comes_back_in_the_input_type(source, target):
    x = Tensor([1.0, -3.0, 0.5], dtype=source, requires_grad=True)
    (x.to(target) * Tensor([2.0, 0.25, -1.0], dtype=target)).backward()
    grad = x.grad()
    assert grad.dtype == numpy_type(source)
    np.testing.assert_array_equal(grad.astype(np.float32), [2.0, 0.25, -1.0])


def test_a_cast_to_bool_records_nothing():
    x = Tensor([0.0, 2.0], requires_grad=True)
    flags = x.to("bool")
    assert not flags.requires_grad
    assert flags.to("f32").requires_grad is False


@pytest.mark.parametrize("call, cls, param", [
    (lambda t: t.to("float64"), ValueError, "dtype"),
    (lambda t: t.to(np.int32), ValueError, "dtype"),
    (lambda t: t.astype("int8"), ValueError, "dtype"),
    (lambda t: t.astype(), TypeError, None),
    (lambda t: t.to("cuda"), ValueError, "dtype"),
    (lambda t: t.to("f32", device="cuda"), ValueError, None),
    (lambda t: t.to("f32", device=0), TypeError, "device"),
])
def test_conversion_errors(call, cls, param):
    with pytest.raises(cls) as info:
        call(Tensor([1.0]))
    if param:
        assert info.value.__notes__ == [f"while processing '{param}'"]


@pytest.mark.parametrize("op", [lambda a, b: a + b, lambda a, b: a * b, lambda a, b: zavra.maximum(a, b),
                                lambda a, b: zavra.where(np.array([True]), a, b), lambda a, b: a**b])
def test_mixed_types_are_refused_naming_the_fix(op):
    with pytest.raises(ValueError, match=r"\.to\(dtype\)"):
        op(Tensor([1.0]), Tensor([1.0], dtype="f16"))
    # The fix the message names works.
    assert op(Tensor([1.0]), Tensor([1.0], dtype="f16").to("f32")).dtype == "f32"


# ---- where and masked_fill -------------------------------------------------------------------


@pytest.mark.parametrize("dtype", ALL_TYPES)
@np.errstate(over="ignore")
def test_where_copies_bits(dtype):
    a = EDGES.astype(NP[dtype]) if dtype != "bool" else np.array([True] * 10 + [False] * 9)
    b = a[::-1].copy()
    cond = np.arange(len(a)) % 3 == 0
    out = zavra.where(Tensor(cond, dtype="bool"), Tensor(a, dtype=dtype), Tensor(b, dtype=dtype))
    np.testing.assert_array_equal(raw(out.to_numpy()), raw(np.where(cond, a, b)))


@pytest.mark.parametrize("cond_shape, a_shape, b_shape", [
    ((3, 1), (1, 4), (4,)),
    ((4,), (3, 4), ()),
    ((2, 1, 1), (3, 1), (1, 4)),
    ((), (3, 4), (3, 4)),
])
def test_where_broadcasts_all_three(cond_shape, a_shape, b_shape):
    rng = np.random.default_rng(0)
    cond = rng.random(cond_shape) < 0.5
    a = rng.standard_normal(a_shape).astype(np.float32)
    b = rng.standard_normal(b_shape).astype(np.float32)
    out = zavra.where(cond, Tensor(a), Tensor(b))
    np.testing.assert_array_equal(out.to_numpy(), np.where(cond, a, b))


@pytest.mark.parametrize("dtype", FLOAT_TYPES)
@pytest.mark.parametrize("a, b, expected", [
    (0.1, "t", None), ("t", -7, None), (1.5, 2, "f32"),
])
def test_where_numbers_take_the_tensor_type(dtype, a, b, expected):
    cond = np.array([True, False, True])
    t = Tensor([1.0, 2.0, 3.0], dtype=dtype)
    out = zavra.where(cond, t if a == "t" else a, t if b == "t" else b)
    assert out.dtype == (expected or dtype)
    want_type = NP[expected or dtype]
    left = np.array([1.0, 2.0, 3.0]) if a == "t" else np.full(3, a)
    right = np.array([1.0, 2.0, 3.0]) if b == "t" else np.full(3, b)
    np.testing.assert_array_equal(out.to_numpy(), np.where(cond, left, right).astype(want_type))


@pytest.mark.parametrize("call, cls, match", [
    (lambda t: zavra.where(t, t, t), TypeError, "condition must be a bool"),
    (lambda t: zavra.where(np.array([1.0]), t, t), TypeError, "condition must be a bool"),
    (lambda t: zavra.where([True], t, t), TypeError, "condition must be a bool"),
    (lambda t: zavra.where(t > 0, t, np.array([1.0])), TypeError, "make the array a Tensor first"),
    (lambda t: zavra.where(t > 0, t, "1"), TypeError, None),
    (lambda t: zavra.where(t > 0, t > 0, 1.0), TypeError, "bool tensor beside a bool tensor"),
    (lambda t: zavra.where(np.ones((2, 2), bool), t, t), RuntimeError, "cannot broadcast"),
])
def test_where_errors(call, cls, match):
    with pytest.raises(cls, match=match):
        call(Tensor([1.0, 2.0, 3.0]))


def test_where_gradient_goes_to_the_chosen_side():
    a = Tensor([1.0, 2.0, 3.0], requires_grad=True)
    b = Tensor([10.0], requires_grad=True)
    zavra.where(np.array([True, False, True]), a, b).backward()
    np.testing.assert_array_equal(a.grad(), [1.0, 0.0, 1.0])
    # b was broadcast: it keeps the broadcast-shaped gradient, as every leaf does.
    np.testing.assert_array_equal(b.grad(), [0.0, 1.0, 0.0])


@pytest.mark.parametrize("dtype", FLOAT_TYPES)
def test_masked_fill(dtype):
    x = np.arange(12, dtype=np.float32).reshape(3, 4)
    mask = np.array([False, True, False, True])
    t = Tensor(x, dtype=dtype, requires_grad=True)
    out = t.masked_fill(Tensor(mask, dtype="bool"), 0.1)
    assert out.shape == [3, 4] and out.dtype == dtype
    expected = np.where(mask, np.float32(0.1).astype(NP[dtype]), x.astype(NP[dtype]))
    np.testing.assert_array_equal(bits(out.to_numpy()), bits(expected))
    out.backward()
    np.testing.assert_array_equal(t.grad().astype(np.float32), np.broadcast_to(~mask, (3, 4)).astype(np.float32))


@pytest.mark.parametrize("value", [np.nan, -np.inf, Tensor(2.5), True])
def test_masked_fill_values(value):
    out = Tensor([1.0, 2.0]).masked_fill(np.array([True, False]), value)
    expected = float(value.item()) if isinstance(value, Tensor) else float(value)
    np.testing.assert_array_equal(out.to_numpy(), np.array([expected, 2.0], np.float32))


@pytest.mark.parametrize("call, cls, match", [
    (lambda t: t.masked_fill(np.ones((2, 3), bool), 0.0), ValueError, "does not broadcast to the tensor's shape"),
    (lambda t: t.masked_fill(np.ones(2, bool), 0.0), ValueError, "does not broadcast"),
    (lambda t: t.masked_fill(t, 0.0), TypeError, "mask must be a bool"),
    (lambda t: t.masked_fill(t > 0, Tensor([1.0, 2.0])), ValueError, "0-d tensor"),
    (lambda t: t.masked_fill(t > 0, "x"), TypeError, None),
    (lambda t: (t > 0).masked_fill(t > 0, 1.0), TypeError, "masked_fill"),
])
def test_masked_fill_errors(call, cls, match):
    with pytest.raises(cls, match=match):
        call(Tensor([1.0, 2.0, 3.0]))


# ---- maximum and minimum ---------------------------------------------------------------------


@pytest.mark.parametrize("dtype", FLOAT_TYPES)
@pytest.mark.parametrize("fn, ref", [(zavra.maximum, np.maximum), (zavra.minimum, np.minimum)])
def test_maximum_minimum_propagate_nan_and_broadcast(dtype, fn, ref):
    a = np.array([[1.0, np.nan, -np.inf, 2.0, -0.5]], np.float32)
    b = np.array([[0.5], [np.nan], [3.0]], np.float32)
    out = fn(Tensor(a, dtype=dtype), Tensor(b, dtype=dtype)).to_numpy()
    expected = ref(a.astype(NP[dtype]), b.astype(NP[dtype]))
    np.testing.assert_array_equal(out.astype(np.float32), expected.astype(np.float32))


@pytest.mark.parametrize("fn, da, db", [
    (zavra.maximum, [0.5, 0.0, 1.0, 1.0], [0.5, 1.0, 0.0, 1.0]),
    (zavra.minimum, [0.5, 1.0, 0.0, 1.0], [0.5, 0.0, 1.0, 1.0]),
])
def test_maximum_minimum_gradients_split_ties(fn, da, db):
    # PyTorch's rule: half to each at a tie, the whole gradient to both where a NaN is involved.
    a = Tensor([1.0, 2.0, 4.0, np.nan], requires_grad=True)
    b = Tensor([1.0, 3.0, 3.0, 1.0], requires_grad=True)
    fn(a, b).backward()
    np.testing.assert_array_equal(a.grad(), da)
    np.testing.assert_array_equal(b.grad(), db)


@pytest.mark.parametrize("call, cls", [
    (lambda t: zavra.maximum(t, 1.0), TypeError),
    (lambda t: zavra.minimum(np.array([1.0]), t), TypeError),
    (lambda t: zavra.maximum(t, Tensor([1.0, 2.0])), RuntimeError),
])
def test_maximum_minimum_errors(call, cls):
    with pytest.raises(cls):
        call(Tensor([1.0, 2.0, 3.0]))


# ---- clamp -------------------------------------------------------------------------------------------


@pytest.mark.parametrize("dtype", FLOAT_TYPES)
@pytest.mark.parametrize("lo, hi", [(-1.0, 1.0), (None, 0.5), (0.25, None), (2.0, -2.0), (-np.inf, np.inf)])
def test_clamp_values(dtype, lo, hi):
    x = np.array([-3.0, -1.0, -0.0, 0.3, 1.0, 7.0, np.nan, np.inf, -np.inf], np.float32)
    out = Tensor(x, dtype=dtype).clamp(lo, hi).to_numpy().astype(np.float32)
    r = x.astype(NP[dtype]).astype(np.float32)
    # min(max(x, lo), hi), NaN kept: every element is hi when lo > hi, as in PyTorch.
    if lo is not None:
        r = np.where(r < np.float32(lo).astype(NP[dtype]).astype(np.float32), lo, r)
    if hi is not None:
        r = np.where(r > np.float32(hi).astype(NP[dtype]).astype(np.float32), hi, r)
    np.testing.assert_array_equal(out, r.astype(NP[dtype]).astype(np.float32))


@pytest.mark.parametrize("dtype", FLOAT_TYPES)
def test_clamp_gradient_includes_the_bounds(dtype):
    # A bound is a value of the tensor's type: 0.1 in float16 is 0.0999755859375, so the
    # element holding that value lies on the bound and keeps its gradient.
    lo = float(np.float32(0.1).astype(NP[dtype]))
    x = Tensor([lo, -1.0, 0.5, 2.0, np.nan], dtype=dtype, requires_grad=True)
    x.clamp(min=0.1, max=2.0).backward()
    np.testing.assert_array_equal(x.grad().astype(np.float32), [1.0, 0.0, 1.0, 1.0, 0.0])


def test_clamp_with_tensor_bounds():
    x = Tensor([-3.0, 0.0, 3.0, 0.5], requires_grad=True)
    lo = Tensor([-1.0, 1.0, -1.0, 0.5], requires_grad=True)
    hi = Tensor([2.0], requires_grad=True)
    out = x.clip(lo, hi)
    np.testing.assert_array_equal(out.to_numpy(), [-1.0, 1.0, 2.0, 0.5])
    out.backward()
    np.testing.assert_array_equal(x.grad(), [0.0, 0.0, 0.0, 1.0])  # at lo's value: x's, as in PyTorch
    np.testing.assert_array_equal(lo.grad(), [1.0, 1.0, 0.0, 0.0])
    np.testing.assert_array_equal(hi.grad(), [0.0, 0.0, 1.0, 0.0])


@pytest.mark.parametrize("call, cls, match", [
    (lambda t: t.clamp(), ValueError, "at least one of min and max"),
    (lambda t: t.clip(None, None), ValueError, "at least one of min and max"),
    (lambda t: t.clamp("0"), TypeError, None),
    (lambda t: t.clamp(Tensor([0.0], dtype="f16")), ValueError, r"\.to\(dtype\)"),
    (lambda t: (t > 0).clamp(0.0), TypeError, "clamp"),
])
def test_clamp_errors(call, cls, match):
    with pytest.raises(cls, match=match):
        call(Tensor([1.0, 2.0]))


def test_nothing_is_recorded_under_no_grad_or_for_constants():
    x = Tensor([1.0, -2.0])
    assert not x.clamp(0.0).requires_grad and not zavra.maximum(x, x).requires_grad
    y = Tensor([1.0, -2.0], requires_grad=True)
    with zavra.no_grad():
        assert not y.to("f16").requires_grad and not zavra.where(y > 0, y, 0.0).requires_grad
    assert math.isfinite(zavra.where(y > 0, y, 0.0).sum().item())
