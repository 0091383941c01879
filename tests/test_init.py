"""zavra.nn.init against torch.nn.init's distributions, and the seeded per-thread generator."""

import math

import numpy as np
import pytest

import zavra
from conftest import run_in_thread
from zavra import nn
from zavra.nn import Parameter, init


@pytest.mark.parametrize("nonlinearity, param", [
    ("linear", None), ("conv2d", None), ("sigmoid", None), ("tanh", None), ("relu", None),
    ("leaky_relu", None), ("leaky_relu", 0.2), ("leaky_relu", 3), ("selu", None),
])
def test_calculate_gain_matches_torch(nonlinearity, param):
    torch = pytest.importorskip("torch")
    assert init.calculate_gain(nonlinearity, param) == pytest.approx(torch.nn.init.calculate_gain(nonlinearity, param))


# Large enough that sample spreads agree to well under a percent.
INITS = [
    ("uniform_", dict(a=-0.3, b=0.7), (400, 500)),
    ("normal_", dict(mean=0.5, std=0.02), (400, 500)),
    ("xavier_uniform_", dict(gain=2.0), (300, 700)),
    ("xavier_normal_", dict(), (128, 64, 5, 5)),
    ("kaiming_uniform_", dict(a=math.sqrt(5)), (500, 400)),
    ("kaiming_uniform_", dict(mode="fan_out", nonlinearity="relu"), (128, 64, 5, 5)),
    ("kaiming_normal_", dict(nonlinearity="tanh"), (700, 300)),
    ("kaiming_normal_", dict(a=0.1, mode="fan_out"), (64, 128, 25)),
    ("trunc_normal_", dict(mean=0.1, std=0.5, a=-0.4, b=0.9), (400, 500)),
]


@pytest.mark.parametrize("name, kwargs, shape", INITS, ids=lambda v: v if isinstance(v, str) else None)
def test_initialisers_draw_torchs_distribution(name, kwargs, shape):
    torch = pytest.importorskip("torch")
    torch.manual_seed(0)
    zavra.manual_seed(0)
    p = Parameter(np.zeros(shape))
    assert getattr(init, name)(p, **kwargs) is p
    ours = p.data
    theirs = getattr(torch.nn.init, name)(torch.empty(shape), **kwargs).numpy()
    assert ours.dtype == np.float32 and ours.flags.c_contiguous
    np.testing.assert_allclose(ours.std(), theirs.std(), rtol=0.01)
    quantiles = [0.01, 0.25, 0.5, 0.75, 0.99]
    np.testing.assert_allclose(np.quantile(ours, quantiles), np.quantile(theirs, quantiles), atol=0.05 * theirs.std())
    if "normal" not in name or name == "trunc_normal_":  # bounded: the same bounds
        np.testing.assert_allclose([ours.min(), ours.max()], [theirs.min(), theirs.max()], atol=0.01 * theirs.std())


def test_linear_default_initialisation_matches_torch():
    torch = pytest.importorskip("torch")
    torch.manual_seed(0)
    ours, theirs = nn.Linear(400, 300), torch.nn.Linear(400, 300)
    for mine, reference in [(ours.weight.data, theirs.weight), (ours.bias.data, theirs.bias)]:
        reference = reference.detach().numpy()
        bound = 1 / math.sqrt(400)  # both are U(-1/sqrt(fan_in), 1/sqrt(fan_in))
        assert np.abs(mine).max() <= bound and np.abs(reference).max() <= bound
        np.testing.assert_allclose(mine.std(), reference.std(), rtol=0.1 if mine.ndim == 1 else 0.01)


@pytest.mark.parametrize("mean, std, a, b", [
    (0.0, 1.0, -2.0, 2.0),     # the default: the mode inside, wide
    (0.0, 1.0, -0.3, 0.2),     # narrow around the mode
    (0.0, 1.0, 1.5, 2.5),      # a right tail
    (0.0, 1.0, 4.0, math.inf), # a far one-sided tail
    (1.0, 2.0, -9.0, -3.0),    # a left tail
    (0.0, 0.02, -2.0, 2.0),    # the transformer idiom: bounds at 100 standard deviations
])
def test_trunc_normal_is_the_truncated_normal(mean, std, a, b):
    stats = pytest.importorskip("scipy.stats")
    p = Parameter(np.zeros(20000))
    init.trunc_normal_(p, mean=mean, std=std, a=a, b=b, generator=np.random.default_rng(5))
    assert a <= p.data.min() and p.data.max() <= b
    law = stats.truncnorm((a - mean) / std, (b - mean) / std, loc=mean, scale=std)
    assert stats.kstest(p.data.astype(np.float64), law.cdf).pvalue > 1e-3


def test_same_seed_same_weights_per_thread():
    def build(seed):
        if seed is not None:
            zavra.manual_seed(seed)
        return nn.Sequential(nn.Linear(5, 4), nn.Linear(4, 2)).state_dict()

    first, again, other = build(3), build(3), build(4)
    in_thread = run_in_thread(lambda: build(3))
    for key in first:
        np.testing.assert_array_equal(first[key], again[key])
        np.testing.assert_array_equal(first[key], in_thread[key])
        assert not np.array_equal(first[key], other[key])
    # The documented stream: Philox seeded with the seed, float32 uniforms in row-major order.
    zavra.manual_seed(7)
    drawn = init.uniform_(Parameter(np.zeros((3, 4))), -1.0, 1.0).data
    u = np.random.Generator(np.random.Philox(7)).random((3, 4), dtype=np.float32)
    np.testing.assert_array_equal(drawn, u * np.float32(2.0) - np.float32(1.0))
    # Threads that were not seeded draw their own numbers.
    unseeded = [run_in_thread(lambda: build(None)) for _ in range(2)]
    assert not np.array_equal(unseeded[0]["0.weight"], unseeded[1]["0.weight"])


def test_rng_state_round_trip():
    zavra.manual_seed(11)
    state = zavra.random.get_rng_state()
    first = zavra.random.generator().random(4)
    zavra.random.set_rng_state(state)
    np.testing.assert_array_equal(zavra.random.generator().random(4), first)
    assert zavra.random.initial_seed() == 11


def test_arrays_of_other_layouts_are_filled_too():
    a = np.zeros((6, 4))[:, ::2]  # float64, strided
    init.xavier_uniform_(a, generator=np.random.default_rng(0))
    assert np.abs(a).max() <= math.sqrt(6 / 5) and (a != 0).all()


@pytest.mark.parametrize("call, error, match", [
    (lambda: init.kaiming_uniform_(Parameter(np.zeros(3))), ValueError, "fewer than 2 dimensions"),
    (lambda: init.xavier_normal_(Parameter(np.zeros(()))), ValueError, "fewer than 2 dimensions"),
    (lambda: init.kaiming_normal_(Parameter(np.zeros((2, 2))), mode="fan_avg"), ValueError, "fan_avg not supported"),
    (lambda: init.kaiming_uniform_(Parameter(np.zeros((2, 2))), nonlinearity="gelu"), ValueError, "Unsupported"),
    (lambda: init.calculate_gain("leaky_relu", "0.1"), ValueError, "negative_slope"),
    (lambda: init.uniform_(Parameter(np.zeros(2)), 1.0, 0.0), ValueError, "a <= b"),
    (lambda: init.uniform_(Parameter(np.zeros(2)), 0.0, math.inf), ValueError, "finite"),
    (lambda: init.normal_(Parameter(np.zeros(2)), std=-1.0), ValueError, "std >= 0"),
    (lambda: init.trunc_normal_(Parameter(np.zeros(2)), a=1.0, b=-1.0), ValueError, "a <= b"),
    (lambda: init.normal_([0.0, 0.0]), TypeError, "Parameter or a float NumPy array"),
    (lambda: init.normal_(np.zeros(2, np.int64)), TypeError, "float NumPy array"),
    (lambda: init.zeros_(np.broadcast_to(np.ones(1), (3,))), ValueError, "read-only"),
    (lambda: init.normal_(Parameter(np.zeros(2)), std="1"), TypeError, "std must be a real number"),
    (lambda: init.normal_(Parameter(np.zeros(2)), generator=np.random.RandomState(0)), TypeError, "Generator"),
    (lambda: zavra.manual_seed(1.5), TypeError, "integer"),
    (lambda: zavra.manual_seed(1 << 64), ValueError, "seed must be in"),
])
def test_bad_arguments(call, error, match):
    with pytest.raises(error, match=match):
        call()


def test_degenerate_shapes_and_ranges():
    with pytest.warns(UserWarning, match="zero-element"):
        init.kaiming_uniform_(Parameter(np.zeros((0, 3))))
    p = init.trunc_normal_(Parameter(np.zeros(5)), mean=3.0, std=0.0, a=-1.0, b=1.0)
    np.testing.assert_array_equal(p.data, 1.0)  # a point mass outside [a, b]: the nearest bound
    p = init.trunc_normal_(Parameter(np.zeros(5)), mean=0.0, std=1e-9, a=1.0, b=2.0)
    np.testing.assert_array_equal(p.data, 1.0)  # [a, b] a million deviations out: its near end
    np.testing.assert_array_equal(init.eye_(Parameter(np.ones((2, 3)))).data, np.eye(2, 3))
    np.testing.assert_array_equal(init.constant_(Parameter(np.zeros(2)), -2.5).data, [-2.5, -2.5])
