"""Element-wise math: values against NumPy (float64, rounded once), special values,
operators and errors (values and gradients against PyTorch: test_gradients.py)."""

import math

import numpy as np
import pytest

import zavra
import zavra_core
from conftest import FLOAT_TYPES, numpy_type
from zavra import Tensor

F = zavra.nn.functional

EPS = {"f32": 2.0**-23, "f16": 2.0**-10, "bf16": 2.0**-7}
TINY = {"f32": 1e-37, "f16": 6.2e-5, "bf16": 1e-37}


def sigmoid(x):
    return 1.0 / (1.0 + np.exp(-x))


erf = np.vectorize(math.erf, otypes=[np.float64])
erfc = np.vectorize(math.erfc, otypes=[np.float64])


def gelu_tanh(x):
    return 0.5 * x * (1.0 + np.tanh(np.sqrt(2.0 / np.pi) * (x + 0.044715 * x**3)))


def softplus(x, beta=1.0, threshold=20.0):
    return np.where(beta * x > threshold, x, np.logaddexp(0.0, beta * x) / beta)


# name, call on a zavra tensor, NumPy float64 reference, input range, ulps in float32
FUNCTIONS = [
    ("neg", lambda t: -t, np.negative, (-50, 50), 0),
    ("abs", lambda t: abs(t), np.abs, (-50, 50), 0),
    ("exp", lambda t: t.exp(), np.exp, (-20, 20), 1),
    ("log", lambda t: t.log(), np.log, (1e-3, 1e3), 1),
    ("sqrt", lambda t: t.sqrt(), np.sqrt, (0, 100), 0.5),
    ("tanh", lambda t: t.tanh(), np.tanh, (-10, 10), 1),
    ("sigmoid", lambda t: t.sigmoid(), sigmoid, (-30, 30), 3),
    ("pow 2", lambda t: t**2.0, lambda x: x**2.0, (-30, 30), 0.5),
    ("pow 3", lambda t: t**3, lambda x: x**3.0, (-10, 10), 1),
    ("pow 0.5", lambda t: t**0.5, lambda x: x**0.5, (0, 100), 1),
    ("pow -1", lambda t: t**-1.0, lambda x: 1.0 / x, (0.1, 10), 0.5),
    ("pow 1.7", lambda t: t**1.7, lambda x: x**1.7, (0.01, 20), 1),
    ("pow 0", lambda t: t**0, lambda x: x**0.0, (-5, 5), 0),
    ("log1p", lambda t: t.log1p(), np.log1p, (-0.99, 100), 1),
    ("expm1", lambda t: t.expm1(), np.expm1, (-20, 20), 1),
    ("erf", lambda t: t.erf(), erf, (-5, 5), 1),
    # Composites of a 1-ulp function and a product or quotient or two.
    # Below -3 erfc's steep tail magnifies the rounding of its float32 argument x/sqrt(2):
    # the relative error grows there (the absolute one stays below 1e-9).
    ("gelu", F.gelu, lambda x: 0.5 * x * erfc(-x / np.sqrt(2.0)), (-3, 8), 4),
    ("gelu tanh", lambda t: F.gelu(t, approximate="tanh"), gelu_tanh, (-3, 8), 4),
    ("silu", F.silu, lambda x: x * sigmoid(x), (-20, 20), 3),
    ("softplus", F.softplus, softplus, (-30, 30), 3),
    ("softplus beta", lambda t: F.softplus(t, beta=0.5, threshold=2.0),
     lambda x: softplus(x, 0.5, 2.0), (-30, 30), 3),
    ("leaky_relu", lambda t: F.leaky_relu(t, 0.25), lambda x: np.where(x > 0, x, 0.25 * x), (-5, 5), 0),
    ("elu", lambda t: F.elu(t, alpha=2.0), lambda x: np.where(x > 0, x, 2.0 * np.expm1(x)), (-10, 10), 1.5),
    ("clamp", lambda t: t.clamp(-0.75, 1.25), lambda x: np.clip(x, -0.75, 1.25), (-5, 5), 0),
]
IDS = [f[0] for f in FUNCTIONS]


def inputs(low, high, dtype, shape=(257,), seed=0):
    rng = np.random.default_rng(seed)
    return rng.uniform(low, high, shape).astype(numpy_type(dtype)).astype(np.float32)


def assert_within(got, exact, dtype, ulps):
    """`got` within `ulps` float32 ulps of the exact value, rounded once for 16-bit types."""
    with np.errstate(over="ignore"):
        expected = exact.astype(numpy_type(dtype)).astype(np.float64)
    if dtype == "f32":
        with np.errstate(over="ignore"):
            exact = np.where(np.isfinite(exact) & ~np.isfinite(expected), expected, exact)
        np.testing.assert_allclose(got, exact, rtol=max(ulps, 0.5) * 2 * EPS["f32"], atol=TINY["f32"])
    else:
        # Within 1 float32 ulp before the one rounding: at most one 16-bit ulp away.
        np.testing.assert_allclose(got, expected, rtol=EPS[dtype], atol=TINY[dtype])


@pytest.mark.parametrize("dtype", FLOAT_TYPES)
@pytest.mark.parametrize("name, call, ref, span, ulps", FUNCTIONS, ids=IDS)
def test_values_match_numpy(name, call, ref, span, ulps, dtype):
    data = inputs(*span, dtype)
    got = call(Tensor(data, dtype=dtype)).to_numpy()
    assert got.dtype == numpy_type(dtype)
    assert_within(got.astype(np.float64), ref(data.astype(np.float64)), dtype, ulps)


SPECIALS = np.array([0.0, -0.0, np.inf, -np.inf, np.nan, -1.0, 1e-30, 100.0, -100.0], np.float32)


@pytest.mark.parametrize("dtype", FLOAT_TYPES)
@pytest.mark.parametrize("name, call, ref, span, ulps", FUNCTIONS, ids=IDS)
def test_special_values_match_numpy(name, call, ref, span, ulps, dtype):
    # NumPy's (C's) rules for zeros, infinities and NaN, including pow's.
    data = SPECIALS.astype(numpy_type(dtype)).astype(np.float32)
    got = call(Tensor(data, dtype=dtype)).to_numpy().astype(np.float64)
    with np.errstate(all="ignore"):
        exact = ref(data.astype(np.float64))
    assert_within(got, exact, dtype, ulps)
    with np.errstate(over="ignore"):
        expected = exact.astype(numpy_type(dtype)).astype(np.float64)
    finite = ~np.isnan(expected)
    np.testing.assert_array_equal(np.isnan(got), np.isnan(expected))
    np.testing.assert_array_equal(np.signbit(got[finite]), np.signbit(expected[finite]))


def test_results_keep_a_transposed_layout():
    data = inputs(0.1, 2, "f32", shape=(3, 4))
    t = Tensor(data).transpose(0, 1)
    out = t.exp()
    assert out.strides == t.strides
    np.testing.assert_allclose(out.to_numpy(), np.exp(data.T), rtol=2.4e-7)


@pytest.mark.parametrize("call, expected", [
    (lambda t: t.sigmoid(), [0.0, 1.0, 0.5]),
    (lambda t: t.exp(), [0.0, np.inf, 1.0]),
    (lambda t: t.tanh(), [-1.0, 1.0, 0.0]),
])
def test_far_ends_saturate_without_nan(call, expected):
    np.testing.assert_array_equal(call(Tensor([-200.0, 200.0, 0.0])).to_numpy(), expected)


@pytest.mark.parametrize("name", ["exp", "log", "sqrt", "tanh", "sigmoid", "log1p", "expm1", "erf"])
def test_module_functions_are_the_methods(name):
    t = Tensor(inputs(0.5, 3, "f32", shape=(9,)))
    np.testing.assert_array_equal(getattr(zavra_core, name)(t).to_numpy(), getattr(t, name)().to_numpy())
    with pytest.raises(TypeError) as info:
        getattr(zavra_core, name)([1.0])
    assert info.value.__notes__ == ["while processing 'input'"]


@pytest.mark.parametrize("name, call", [
    ("exp", lambda t: t.exp()), ("log", lambda t: t.log()), ("sqrt", lambda t: t.sqrt()),
    ("tanh", lambda t: t.tanh()), ("sigmoid", lambda t: t.sigmoid()), ("neg", lambda t: -t),
    ("abs", lambda t: abs(t)), ("pow", lambda t: t**2.0), ("log1p", lambda t: t.log1p()),
    ("expm1", lambda t: t.expm1()), ("erf", lambda t: t.erf()), ("gelu", F.gelu), ("silu", F.silu),
    ("softplus", F.softplus), ("leaky_relu", F.leaky_relu), ("elu", F.elu), ("clamp", lambda t: t.clamp(0.0)),
    ("pow", lambda t: t**t), ("pow", lambda t: 2.0**t), ("maximum", lambda t: zavra.maximum(t, t)),
    ("minimum", lambda t: zavra.minimum(t, t)),
])
def test_bool_data_are_refused(name, call):
    with pytest.raises(TypeError, match=f"^Tensor Dtype not supported for this operation: {name}$"):
        call(Tensor([True, False], dtype="bool"))


@pytest.mark.parametrize("call", [
    lambda t: pow(t, 2.0, 3),
    lambda t: pow(t, t, 3),
    lambda t: t ** "2",
    lambda t: "2" ** t,
])
def test_unsupported_powers(call):
    with pytest.raises(TypeError):
        call(Tensor([1.0, 2.0]))


@pytest.mark.parametrize("call", [lambda t: t ** np.array([2.0]), lambda t: np.array([2.0]) ** t])
def test_power_of_an_array_says_what_to_do(call):
    with pytest.raises(TypeError, match="make the array a Tensor first"):
        call(Tensor([1.0]))


# (base, exponent) elements as C's pow has them, with PyTorch's gradients at the corners:
# none to the base for exponent 0, none to the exponent for base 0 and exponent >= 0.
@pytest.mark.parametrize("x, u, value, dx, du", [
    (0.0, 0.0, 1.0, 0.0, 0.0),
    (0.0, 1.0, 0.0, 1.0, 0.0),
    (0.0, 2.5, 0.0, 0.0, 0.0),
    (2.0, 3.0, 8.0, 12.0, 8.0 * math.log(2.0)),
    (4.0, -0.5, 0.5, -0.0625, 0.5 * math.log(4.0)),
    (-2.0, 2.0, 4.0, -4.0, math.nan),
    (-8.0, 1.0 / 3.0, math.nan, math.nan, math.nan),
])
def test_tensor_powers_at_the_corners(x, u, value, dx, du):
    base, exponent = Tensor([x], requires_grad=True), Tensor([u], requires_grad=True)
    (base**exponent).backward()
    np.testing.assert_allclose((base**exponent).item(), value, rtol=3e-7)
    np.testing.assert_allclose(base.grad(), [dx], rtol=3e-7)
    np.testing.assert_allclose(exponent.grad(), [du], rtol=3e-7)


@pytest.mark.parametrize("call, reference", [
    (lambda t: 2.0**t, lambda x: 2.0**x),
    (lambda t: 3**t, lambda x: 3.0**x),
    (lambda t: np.float32(0.5) ** t, lambda x: 0.5**x),
    (lambda t: t ** Tensor([[2.0], [0.5]]), lambda x: x ** np.array([[2.0], [0.5]])),
])
def test_powers_with_a_tensor_exponent_broadcast(call, reference):
    x = inputs(0.1, 4, "f32", shape=(5,))
    got = call(Tensor(x)).to_numpy()
    np.testing.assert_allclose(got, reference(x.astype(np.float64)), rtol=3e-7)


@pytest.mark.parametrize("call", [
    lambda: F.gelu(Tensor([1.0]), approximate="erf"),
    lambda: F.softplus(Tensor([1.0]), beta=0.0),
    lambda: F.softplus(Tensor([1.0]), beta=float("inf")),
])
def test_activation_arguments_out_of_range(call):
    with pytest.raises(ValueError):
        call()


@pytest.mark.parametrize("call, param", [
    (lambda: F.gelu([1.0]), "input"),
    (lambda: F.gelu(Tensor([1.0]), approximate=1), "approximate"),
    (lambda: F.leaky_relu(Tensor([1.0]), negative_slope="0.1"), "negative_slope"),
    (lambda: F.elu(Tensor([1.0]), alpha=None), "alpha"),
    (lambda: F.softplus(Tensor([1.0]), threshold="20"), "threshold"),
])
def test_activation_arguments_of_the_wrong_type(call, param):
    with pytest.raises(TypeError) as info:
        call()
    assert info.value.__notes__ == [f"while processing '{param}'"]


def test_recorded_only_when_required():
    x = Tensor([1.0, 2.0])
    assert not x.exp().requires_grad
    y = Tensor([1.0, 2.0], requires_grad=True)
    assert y.exp().requires_grad and (-y).requires_grad and (y**2).requires_grad


KERNEL_CHECK = """
import numpy as np, zavra, zavra_core
from zavra import Tensor
rng = np.random.default_rng(11)
x = rng.uniform(0.05, 6.0, 1000).astype(np.float32)
out = {"kernels": zavra_core._kernels}
for dtype in ("f32", "f16", "bf16"):
    F = zavra.nn.functional
    half = Tensor(x[::-1].copy(), dtype=dtype)
    calls = {"exp": lambda t: t.exp(), "log": lambda t: t.log(), "sqrt": lambda t: t.sqrt(),
             "tanh": lambda t: t.tanh(), "sigmoid": lambda t: t.sigmoid(), "pow": lambda t: t ** 1.7,
             "neg": lambda t: -t, "abs": lambda t: abs(t), "log1p": lambda t: t.log1p(),
             "expm1": lambda t: (t - 3.0).expm1(), "erf": lambda t: (t - 3.0).erf(),
             "gelu": lambda t: F.gelu(t), "gelu_tanh": lambda t: F.gelu(t, approximate="tanh"),
             "silu": lambda t: F.silu(t), "softplus": lambda t: F.softplus(t - 3.0, beta=2.0, threshold=4.0),
             "leaky_relu": lambda t: F.leaky_relu(t - 3.0), "elu": lambda t: F.elu(t - 3.0),
             "clamp": lambda t: t.clamp(1.0, 4.0), "maximum": lambda t: zavra.maximum(t, half),
             "minimum": lambda t: zavra.minimum(t, half), "tpow": lambda t: t ** (half - 3.0),
             "where": lambda t: zavra.where(t > half, t, half * 2.0)}
    for name, call in calls.items():
        t = Tensor(x, dtype=dtype, requires_grad=True)
        y = call(t)
        y.backward()
        out[name + dtype] = y.to_numpy().astype(np.float64).tolist()
        out["d" + name + dtype] = t.grad().astype(np.float64).tolist()
    m = Tensor(x.reshape(40, 25), dtype=dtype)
    out["sum" + dtype] = m.sum(axis=0).to_numpy().astype(np.float64).tolist()
    out["max" + dtype] = m.max(axis=1).to_numpy().astype(np.float64).tolist()
print(repr(out))
"""


def run_with_kernels(kernels):
    import os
    import subprocess
    import sys

    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p), ZAVRA_KERNELS=kernels)
    proc = subprocess.run([sys.executable, "-c", KERNEL_CHECK], env=env, capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr
    return eval(proc.stdout)  # noqa: S307 - our own repr of floats and lists


@pytest.mark.parametrize("kernels", ["portable", "avx2"])
def test_every_instruction_set_build_agrees(kernels):
    # Each build has its own SLEEF versions and loops; all are within 1 ulp of the exact
    # value, so any two agree to 2 ulp (float32) or one 16-bit rounding step.
    reference, other = run_with_kernels("avx512"), run_with_kernels(kernels)
    if other["kernels"] != kernels:
        pytest.skip(f"this processor cannot run the {kernels} kernels")
    for key, values in reference.items():
        if key == "kernels":
            continue
        dtype = key[-4:] if key.endswith("bf16") else key[-3:]
        np.testing.assert_allclose(other[key], values, rtol=2 * EPS[dtype] + 1e-12, atol=1e-30, err_msg=key)
