"""16-bit matrix products on the processor's matrix unit against the float32 path: accuracy,
bit-identical exact sums, the range guard that sends a product back to float32, layouts,
the float16 split, and the gradients of a bfloat16 network against PyTorch."""

from concurrent.futures import ThreadPoolExecutor

import ml_dtypes
import numpy as np
import pytest

import zavra_core
from conftest import NP_TYPES, bits
from zavra import Tensor, nn

UNIT = zavra_core._matmul_unit()  # the best, which "auto" takes
UNITS = zavra_core._matmul_units()


@pytest.fixture(params=UNITS or [pytest.param(None, marks=pytest.mark.skip(reason="this processor has no 16-bit matrix unit"))])
def unit(request):
    """Each 16-bit unit kernel this processor has, named so that the product takes it."""
    return request.param


@pytest.fixture(autouse=True)
def auto_path():
    zavra_core._set_matmul_path("auto")
    yield
    zavra_core._set_matmul_path("auto")


def product(a, b, path, dtype=None):
    """a @ b on the given path ("auto", "f32" or a unit's name), and the path that ran."""
    zavra_core._set_matmul_path(path)
    ta = a if isinstance(a, Tensor) else Tensor(a, dtype=dtype)
    tb = b if isinstance(b, Tensor) else Tensor(b, dtype=dtype)
    out = (ta @ tb).to_numpy()
    return out, zavra_core._last_matmul_path()


def ints(rng, shape, low=-8, high=9):
    return rng.integers(low, high, shape).astype(np.float32)


SHAPES = [
    (1, 1, 1),
    (3, 5, 7),
    (14, 32, 32),
    (15, 33, 31),
    (29, 64, 65),
    (64, 515, 48),  # k past one packed block, odd
    (100, 800, 130),  # several k blocks, partial row and column panels
    (17, 40, 2100),  # columns past one packed block of B
]


@pytest.mark.parametrize("m, k, n", SHAPES)
@pytest.mark.parametrize("dtype", ["bf16", "f16"])
def test_results_within_the_float32_accumulation_bound(dtype, m, k, n, unit):
    rng = np.random.default_rng(m * 1000 + k + n)
    a = rng.standard_normal((m, k)).astype(np.float32).astype(NP_TYPES[dtype])
    b = rng.standard_normal((k, n)).astype(np.float32).astype(NP_TYPES[dtype])
    got, path = product(a, b, unit, dtype)
    assert path == unit
    a64, b64 = a.astype(np.float64), b.astype(np.float64)
    want = a64 @ b64
    # Exact products, k float32 roundings of the sums, one rounding to the 16-bit type.
    unit_roundoff = {"bf16": 2.0**-8, "f16": 2.0**-11}[dtype]
    bound = (k + 1) * 2.0**-24 * (np.abs(a64) @ np.abs(b64)) + unit_roundoff * np.abs(want)
    assert np.all(np.abs(got.astype(np.float64) - want) <= bound)


@pytest.mark.parametrize("m, k, n", SHAPES)
@pytest.mark.parametrize("dtype", ["bf16", "f16"])
def test_exact_sums_are_bit_identical_on_every_path(dtype, m, k, n, unit):
    rng = np.random.default_rng(k)
    a, b = ints(rng, (m, k)), ints(rng, (k, n))
    on_unit, unit_path = product(a, b, unit, dtype)
    f32, f32_path = product(a, b, "f32", dtype)
    assert (unit_path, f32_path) == (unit, "f32")
    np.testing.assert_array_equal(bits(on_unit), bits(f32))
    # The exact sums, rounded once.
    np.testing.assert_array_equal(bits(on_unit), bits((a.astype(np.float64) @ b).astype(NP_TYPES[dtype])))


def test_auto_bfloat16_products_take_the_unit_when_there_is_one():
    rng = np.random.default_rng(0)
    _, path = product(ints(rng, (64, 64)), ints(rng, (64, 64)), "auto", "bf16")
    assert path == (UNIT or "f32")
    _, path = product(ints(rng, (64, 64)), ints(rng, (64, 64)), "f32", "bf16")
    assert path == "f32"


# ---- the guard ----------------------------------------------------------------------

TINY = 2.0**-56  # the smallest magnitude the unit takes
# (dtype, value planted in A, value planted in B, path taken by the product)
GUARD_CASES = [
    ("bf16", TINY, TINY, "unit"),
    ("bf16", -TINY, 2.0**-56, "unit"),
    ("bf16", 2.0**-57, 1.0, "f32"),  # just outside
    ("bf16", 1.0, -(2.0**-57), "f32"),
    ("bf16", 2.0**-64, 2.0**-64, "f32"),  # product subnormal in float32
    ("bf16", 2.0**-126, 2.0**4, "f32"),  # smallest normal
    ("bf16", 2.0**-130, 2.0**10, "f32"),  # subnormal operand
    ("bf16", 1.0, np.inf, "f32"),
    ("bf16", -np.inf, 1.0, "f32"),
    ("bf16", np.nan, 1.0, "f32"),
    ("bf16", 2.0**100, 2.0**100, "unit"),  # large and finite: overflows as in float32
    ("f16", 2.0**-24, 2.0**-24, "unit"),  # float16 subnormals split exactly
    ("f16", 2.0**-14 * 1.5, 2.0**-24, "unit"),
    ("f16", np.inf, 1.0, "f32"),
    ("f16", 1.0, np.nan, "f32"),
]


@pytest.mark.parametrize("side", ["lhs", "rhs"])
@pytest.mark.parametrize("dtype, x, y, route", GUARD_CASES)
def test_operands_at_the_guard_give_the_float32_result(dtype, x, y, route, side, unit):
    # Row 3 of A and column 7 of B are zero except x and y, so C[3, 7] = x * y alone;
    # elsewhere the tiny values vanish into integer sums in any order.
    rng = np.random.default_rng(7)
    m, k, n = 16, 48, 48
    a, b = ints(rng, (m, k), 1), ints(rng, (k, n), 1)
    a[3, :] = 0.0
    b[:, 7] = 0.0
    a[3, 5], b[5, 7] = x, y
    a, b = a.astype(NP_TYPES[dtype]), b.astype(NP_TYPES[dtype])
    if side == "rhs":  # the same values reached through the other operand
        a, b = np.ascontiguousarray(b.T), np.ascontiguousarray(a.T)
    got, taken = product(a, b, unit, dtype)
    want, _ = product(a, b, "f32", dtype)
    assert taken == (unit if route == "unit" else "f32")
    np.testing.assert_array_equal(bits(got), bits(want))
    i, j = (3, 7) if side == "lhs" else (7, 3)
    exact = np.float64(a[i].astype(np.float64) @ b[:, j].astype(np.float64))
    with np.errstate(over="ignore"):  # 2^200 rounds to Inf
        rounded = np.asarray(exact).astype(NP_TYPES[dtype])
    np.testing.assert_array_equal(bits(got[i, j]), bits(rounded))


def test_a_refused_matrix_sends_the_whole_batch_to_float32(unit):
    rng = np.random.default_rng(3)
    a, b = ints(rng, (4, 20, 30)), ints(rng, (4, 30, 20))
    a[2, 1, 1] = 2.0**-100
    got, path = product(a, b, unit, "bf16")
    want, _ = product(a, b, "f32", "bf16")
    assert path == "f32"
    np.testing.assert_array_equal(bits(got), bits(want))


# ---- layouts ------------------------------------------------------------------------


def stored_as(array, order):
    """A bf16 tensor equal to `array` (3-D) whose storage has its axes in `order`."""
    stored = Tensor(np.ascontiguousarray(np.transpose(array, order)), dtype="bf16")
    # Undo the permutation with axis exchanges.
    current = list(order)
    for target in range(len(current)):
        source = current.index(target)
        if source != target:
            stored = stored.transpose(target, source)
            current[target], current[source] = current[source], current[target]
    return stored


LAYOUTS = [
    ((0, 1, 2), (0, 1, 2)),  # row-major
    ((0, 2, 1), (0, 1, 2)),  # A transposed
    ((0, 1, 2), (0, 2, 1)),  # B transposed
    ((0, 2, 1), (0, 2, 1)),  # both
    ((1, 0, 2), (2, 0, 1)),  # batch axis inside the rows; B with no unit stride
    ((2, 1, 0), (1, 2, 0)),  # A with no unit stride, B with the batch axis innermost
]


@pytest.mark.parametrize("a_order, b_order", LAYOUTS)
@pytest.mark.parametrize("m, k, n", [(5, 7, 9), (30, 67, 64), (40, 96, 100)])
def test_every_layout_gives_the_row_major_result(a_order, b_order, m, k, n, unit):
    rng = np.random.default_rng(m + k + n)
    a, b = ints(rng, (3, m, k)), ints(rng, (3, k, n))
    ta, tb = stored_as(a, a_order), stored_as(b, b_order)
    assert tuple(ta.shape) == a.shape and tuple(tb.shape) == b.shape
    got, path = product(ta, tb, unit)
    assert path == unit
    want, _ = product(a, b, "f32", "bf16")
    np.testing.assert_array_equal(bits(got), bits(want))


@pytest.mark.parametrize(
    "a_shape, b_shape",
    [((2, 1, 20, 33), (3, 33, 40)), ((20, 33), (4, 33, 40)), ((5, 20, 33), (1, 33, 40)), ((512, 32, 32), (512, 32, 32))],
)
def test_batched_and_broadcast_products(a_shape, b_shape, unit):
    rng = np.random.default_rng(len(a_shape))
    a, b = ints(rng, a_shape), ints(rng, b_shape)
    got, path = product(a, b, unit, "bf16")
    assert path == unit
    np.testing.assert_array_equal(bits(got), bits((a.astype(np.float64) @ b).astype(ml_dtypes.bfloat16)))


# ---- gradients ----------------------------------------------------------------------


def test_bfloat16_network_gradients_match_pytorch(unit):
    torch = pytest.importorskip("torch")
    rng = np.random.default_rng(11)
    shapes = {"x": (32, 96), "w1": (96, 64), "b1": (64,), "w2": (64, 10)}
    values = {k: (rng.standard_normal(s) * (0.3 if k != "x" else 1.0)).astype(np.float32) for k, s in shapes.items()}
    values = {k: v.astype(ml_dtypes.bfloat16) for k, v in values.items()}

    zavra_core._set_matmul_path(unit)
    ours = {k: Tensor(v, dtype="bf16", requires_grad=True) for k, v in values.items()}
    out = nn.functional.relu(ours["x"] @ ours["w1"] + ours["b1"]) @ ours["w2"]
    out.backward()
    assert zavra_core._last_matmul_path() == unit  # the gradient products ran on the unit

    theirs = {k: torch.tensor(v.astype(np.float32)).to(torch.bfloat16).requires_grad_() for k, v in values.items()}
    t_out = torch.relu(theirs["x"] @ theirs["w1"] + theirs["b1"]) @ theirs["w2"]
    t_out.backward(torch.ones_like(t_out))

    def close(mine, reference):
        mine = np.asarray(mine).astype(np.float64)
        reference = reference.detach().to(torch.float32).numpy().astype(np.float64)
        # A few bfloat16 roundings apart, relative to the largest magnitude.
        np.testing.assert_allclose(mine, reference, rtol=2.0**-6, atol=2.0**-6 * np.abs(reference).max())

    close(out.to_numpy(), t_out)
    for name in ("x", "w1", "w2"):
        close(ours[name].grad(), theirs[name].grad)
    close(np.asarray(ours["b1"].grad()).astype(np.float64).sum(axis=0), theirs["b1"].grad)


def test_products_on_fresh_threads_set_the_unit_up_there(unit):
    # Some units keep per-thread state (AMX tiles are configured per thread): every new
    # thread's first product must set it up, and products running side by side agree.
    rng = np.random.default_rng(5)
    a, b = ints(rng, (70, 300)), ints(rng, (300, 90))
    want, _ = product(a, b, "f32", "bf16")
    zavra_core._set_matmul_path(unit)
    ta, tb = Tensor(a, dtype="bf16"), Tensor(b, dtype="bf16")

    def run(_):
        return (ta @ tb).to_numpy(), zavra_core._last_matmul_path()

    with ThreadPoolExecutor(4) as pool:
        results = list(pool.map(run, range(8)))
    for got, path in results:
        assert path == unit
        np.testing.assert_array_equal(bits(got), bits(want))
