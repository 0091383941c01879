# The samplers on the per-thread generator: zavra.rand/randn and dropout's masks (their
# documented streams, seeding, threads, statistics) and dropout's edge cases.
import ml_dtypes
import numpy as np
import pytest

import zavra
from conftest import run_in_thread, run_on_threads
from zavra import Tensor

F = zavra.nn.functional


def philox(seed):
    return np.random.Generator(np.random.Philox(seed))


def keep(g, shape, p):
    return (g.random(shape, dtype=np.float32) >= np.float32(p)) * np.float32(1.0 / (1.0 - p))


# (name, zavra's draw, the same draw from a fresh Philox generator as float32 values)
SAMPLERS = [
    ("rand", lambda: zavra.rand(3, 4), lambda g: g.random((3, 4), dtype=np.float32)),
    ("rand-size", lambda: zavra.rand(size=[5]), lambda g: g.random((5,), dtype=np.float32)),
    ("rand-bf16", lambda: zavra.rand((3, 4), dtype="bf16"),
     lambda g: g.random((3, 4), dtype=np.float32).astype(ml_dtypes.bfloat16).astype(np.float32)),
    ("randn", lambda: zavra.randn((2, 3, 4)), lambda g: g.standard_normal((2, 3, 4), dtype=np.float32)),
    ("randn-f16", lambda: zavra.randn(6, dtype="f16"),
     lambda g: g.standard_normal(6, dtype=np.float32).astype(np.float16).astype(np.float32)),
    ("rand_like", lambda: zavra.rand_like(zavra.zeros(2, 5)), lambda g: g.random((2, 5), dtype=np.float32)),
    ("randn_like", lambda: zavra.randn_like(zavra.zeros(2, 5)), lambda g: g.standard_normal((2, 5), dtype=np.float32)),
    ("dropout", lambda: F.dropout(zavra.ones(6, 7), 0.25), lambda g: keep(g, (6, 7), 0.25)),
    # The mask follows the logical (row-major) order of a transposed input too.
    ("dropout-transposed", lambda: F.dropout(zavra.ones(7, 6).transpose(0, 1), 0.6), lambda g: keep(g, (6, 7), 0.6)),
]


@pytest.mark.parametrize("name, draw, expected", SAMPLERS, ids=[s[0] for s in SAMPLERS])
def test_seeded_draws_are_the_documented_stream(name, draw, expected):
    zavra.manual_seed(42)
    first = draw().to_numpy().astype(np.float32)
    np.testing.assert_array_equal(first, expected(philox(42)))
    assert not np.array_equal(draw().to_numpy().astype(np.float32), first), "the next call draws new numbers"
    zavra.manual_seed(42)
    np.testing.assert_array_equal(draw().to_numpy().astype(np.float32), first)


def test_threads_draw_from_their_own_generators():
    def seeded(_):
        zavra.manual_seed(5)
        return F.dropout(zavra.ones(64), 0.5).to_numpy(), zavra.rand(8).to_numpy()

    (mask_a, rand_a), (mask_b, rand_b) = run_on_threads(seeded, 2)
    np.testing.assert_array_equal(mask_a, mask_b)
    np.testing.assert_array_equal(rand_a, rand_b)
    # Threads nobody seeded start apart.
    a, b = run_on_threads(lambda _: zavra.rand(16).to_numpy(), 2)
    assert not np.array_equal(a, b)
    # Another thread's seeding and drawing leave this thread's stream where it was.
    zavra.manual_seed(3)
    first = zavra.rand(4).to_numpy()
    run_in_thread(lambda: (zavra.manual_seed(3), zavra.rand(100), F.dropout(zavra.ones(100), 0.5)))
    second = zavra.rand(4).to_numpy()
    g = philox(3)
    np.testing.assert_array_equal(np.concatenate([first, second]),
                                  np.concatenate([g.random(4, dtype=np.float32), g.random(4, dtype=np.float32)]))


@pytest.mark.parametrize("shape, kwargs", [((3, 4), dict(training=False)), ((3, 4), dict(p=0.0)),
                                           ((3, 4), dict(p=0, training=True)), ((0, 4), dict(p=0.5))])
def test_dropout_that_drops_nothing_returns_the_input_and_draws_nothing(shape, kwargs):
    x = Tensor(np.ones(shape, np.float32), requires_grad=True)
    zavra.manual_seed(9)
    assert F.dropout(x, **kwargs) is x
    np.testing.assert_array_equal(zavra.rand(3).to_numpy(), philox(9).random(3, dtype=np.float32))


@pytest.mark.parametrize("dtype", ["f32", "bf16"])
def test_dropout_with_p_one_zeroes_everything(dtype):
    # x * 0, as PyTorch: NaN stays NaN and infinities become NaN; every gradient is zero.
    x = Tensor(np.array([1.0, -2.0, np.nan, np.inf], np.float32), dtype=dtype, requires_grad=True)
    out = F.dropout(x, 1.0)
    np.testing.assert_array_equal(out.to_numpy().astype(np.float32), [0.0, 0.0, np.nan, np.nan])
    out.backward()
    np.testing.assert_array_equal(x.grad().astype(np.float32), np.zeros(4, np.float32))


@pytest.mark.parametrize("p", [0.1, 0.5, 0.9])
def test_dropout_keeps_the_expected_share_and_the_mean(p):
    zavra.manual_seed(1)
    out = F.dropout(zavra.ones(200_000), p).to_numpy()
    kept = out != 0
    assert abs(kept.mean() - (1 - p)) < 0.01
    np.testing.assert_array_equal(out[kept], np.float32(1.0 / (1.0 - p)))
    assert abs(out.mean() - 1.0) < 0.05


@pytest.mark.parametrize("dtype", ["f32", "f16", "bf16"])
def test_rand_and_randn_statistics(dtype):
    zavra.manual_seed(2)
    u = zavra.rand(100_000, dtype=dtype).to_numpy().astype(np.float64)
    assert u.min() >= 0.0 and u.max() <= 1.0 and (dtype != "f32" or u.max() < 1.0)
    assert abs(u.mean() - 0.5) < 0.01 and abs(u.var() - 1 / 12) < 0.005
    n = zavra.randn(100_000, dtype=dtype).to_numpy().astype(np.float64)
    assert abs(n.mean()) < 0.02 and abs(n.std() - 1.0) < 0.02


X = Tensor(np.ones((2, 3), np.float32))


@pytest.mark.parametrize(
    "call, error, match",
    [
        (lambda: F.dropout(X, 1.5), ValueError, r"p must be in \[0, 1\]"),
        (lambda: F.dropout(X, -0.1), ValueError, r"p must be in \[0, 1\]"),
        (lambda: F.dropout(X, float("nan")), ValueError, r"p must be in \[0, 1\]"),
        (lambda: F.dropout(X, "0.5"), TypeError, "p must be a real number"),
        (lambda: F.dropout(X, 0.5, inplace=True), ValueError, "immutable"),
        (lambda: F.dropout(np.ones(3), 0.5), TypeError, "input must be a Tensor"),
        (lambda: F.dropout(Tensor(np.ones(3), dtype="bool")), TypeError, "float tensor"),
        (lambda: zavra.rand(2, dtype="bool"), TypeError, "dtype must be a float type"),
        (lambda: zavra.randn(-1), ValueError, "size"),
        (lambda: zavra.rand(2, size=(2,)), TypeError, "size"),
        (lambda: zavra.randn_like(np.ones(2)), TypeError, "input must be a Tensor"),
    ],
)
def test_bad_arguments(call, error, match):
    with pytest.raises(error, match=match):
        call()
