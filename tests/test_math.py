"""Element-wise math: values against NumPy (float64, rounded once), special values,
operators and errors (values and gradients against PyTorch: test_gradients.py)."""

import numpy as np
import pytest

import zavra_core
from conftest import FLOAT_TYPES, numpy_type
from zavra import Tensor

EPS = {"f32": 2.0**-23, "f16": 2.0**-10, "bf16": 2.0**-7}
TINY = {"f32": 1e-37, "f16": 6.2e-5, "bf16": 1e-37}


def sigmoid(x):
    return 1.0 / (1.0 + np.exp(-x))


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


@pytest.mark.parametrize("name", ["exp", "log", "sqrt", "tanh", "sigmoid"])
def test_module_functions_are_the_methods(name):
    t = Tensor(inputs(0.5, 3, "f32", shape=(9,)))
    np.testing.assert_array_equal(getattr(zavra_core, name)(t).to_numpy(), getattr(t, name)().to_numpy())
    with pytest.raises(TypeError) as info:
        getattr(zavra_core, name)([1.0])
    assert info.value.__notes__ == ["while processing 'input'"]


@pytest.mark.parametrize("name, call", [
    ("exp", lambda t: t.exp()), ("log", lambda t: t.log()), ("sqrt", lambda t: t.sqrt()),
    ("tanh", lambda t: t.tanh()), ("sigmoid", lambda t: t.sigmoid()), ("neg", lambda t: -t),
    ("abs", lambda t: abs(t)), ("pow", lambda t: t**2.0),
])
def test_bool_data_are_refused(name, call):
    with pytest.raises(TypeError, match=f"^Tensor Dtype not supported for this operation: {name}$"):
        call(Tensor([True, False], dtype="bool"))


@pytest.mark.parametrize("call", [
    lambda t: 2.0**t,
    lambda t: t**t,
    lambda t: pow(t, 2.0, 3),
    lambda t: t ** "2",
])
def test_unsupported_powers(call):
    with pytest.raises(TypeError):
        call(Tensor([1.0, 2.0]))


def test_power_of_an_array_says_what_to_do():
    with pytest.raises(TypeError, match="make the array a Tensor first"):
        Tensor([1.0]) ** np.array([2.0])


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
    calls = {"exp": lambda t: t.exp(), "log": lambda t: t.log(), "sqrt": lambda t: t.sqrt(),
             "tanh": lambda t: t.tanh(), "sigmoid": lambda t: t.sigmoid(), "pow": lambda t: t ** 1.7,
             "neg": lambda t: -t, "abs": lambda t: abs(t)}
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
