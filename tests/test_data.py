"""zavra.data.DataLoader: batches, shuffling under a seed, and PyTorch's loop over it."""

import numpy as np
import pytest

import zavra
from zavra import nn, optim
from zavra.data import DataLoader

X = np.arange(20.0, dtype=np.float32).reshape(10, 2)
Y = np.arange(10)


@pytest.mark.parametrize("batch_size, drop_last, sizes", [
    (3, False, [3, 3, 3, 1]), (3, True, [3, 3, 3]), (5, False, [5, 5]), (10, True, [10]), (12, False, [10]),
    (12, True, []),
])
def test_batches_in_order(batch_size, drop_last, sizes):
    loader = DataLoader(X, Y, batch_size=batch_size, drop_last=drop_last)
    batches = list(loader)
    assert len(loader) == len(sizes) and [len(y) for _, y in batches] == sizes
    rows = np.concatenate([y for _, y in batches]) if batches else np.zeros(0, int)
    np.testing.assert_array_equal(rows, Y[:sum(sizes)])
    for x, y in batches:
        np.testing.assert_array_equal(x, X[y])
        assert np.shares_memory(x, X)  # in order: views, no copies


def test_shuffled_epochs_under_a_seed():
    loader = DataLoader((X, Y), batch_size=4, shuffle=True, seed=5)
    epochs = [np.concatenate([y for _, y in loader]) for _ in range(3)]
    for order in epochs:
        assert sorted(order) == list(range(10))  # every row once
    assert not np.array_equal(epochs[0], epochs[1])  # a new permutation each epoch
    again = DataLoader(X, Y, batch_size=4, shuffle=True, seed=5)
    assert [np.concatenate([y for _, y in again]).tolist() for _ in range(3)] == [e.tolist() for e in epochs]
    # The documented stream, the same on every machine; set_epoch resumes at an epoch.
    want = np.random.Generator(np.random.Philox(np.random.SeedSequence([5, 2]))).permutation(10)
    np.testing.assert_array_equal(epochs[2], want)
    again.set_epoch(1)
    np.testing.assert_array_equal(np.concatenate([y for _, y in again]), epochs[1])
    for x, y in DataLoader(X, Y, batch_size=3, shuffle=True, seed=1):
        np.testing.assert_array_equal(x, X[y])  # the arrays stay aligned
    other = DataLoader(X, Y, batch_size=4, shuffle=True, seed=6)
    assert not np.array_equal(np.concatenate([y for _, y in other]), epochs[0])


def test_shuffling_without_a_seed_follows_manual_seed():
    def order():
        return np.concatenate(list(DataLoader(Y, batch_size=4, shuffle=True)))

    zavra.manual_seed(3)
    first = order()
    zavra.manual_seed(3)
    np.testing.assert_array_equal(order(), first)


def test_one_array_yields_arrays_and_other_inputs_are_read():
    batches = list(DataLoader(X, batch_size=4))
    assert isinstance(batches[0], np.ndarray) and batches[0].shape == (4, 2)
    assert [b.tolist() for b in DataLoader([1, 2, 3], batch_size=2)] == [[1, 2], [3]]
    assert [b.shape for b in DataLoader(zavra.Tensor(X), batch_size=8)] == [(8, 2), (2, 2)]


@pytest.mark.parametrize("args, kwargs, error, match", [
    ((X, Y[:9]), {}, ValueError, "array 0 has 10 rows, array 1 has 9"),
    ((), {}, ValueError, "at least one array"),
    ((np.float32(1.0),), {}, ValueError, "0-d"),
    ((np.array([object(), object()]),), {}, TypeError, "Python objects"),
    ((X,), dict(batch_size=0), ValueError, "positive integer"),
    ((X,), dict(batch_size=2.0), TypeError, "batch_size must be an int"),
    ((X,), dict(batch_size=True), TypeError, "bool"),
    ((X,), dict(shuffle=True, seed=-1), ValueError, "seed must be non-negative"),
])
def test_bad_arguments(args, kwargs, error, match):
    with pytest.raises(error, match=match):
        DataLoader(*args, **kwargs)


def test_pytorch_loop_over_the_loader_matches_torch():
    torch = pytest.importorskip("torch")
    rng = np.random.default_rng(0)
    x, y = rng.standard_normal((40, 6)).astype(np.float32), rng.integers(0, 3, 40)
    zavra.manual_seed(0)
    model = nn.Sequential(nn.Linear(6, 12), nn.Tanh(), nn.Linear(12, 3))
    twin = torch.nn.Sequential(torch.nn.Linear(6, 12), torch.nn.Tanh(), torch.nn.Linear(12, 3))
    twin.load_state_dict({k: torch.from_numpy(v) for k, v in model.state_dict().items()})
    opt, topt = optim.Adam(model.parameters(), lr=0.02), torch.optim.Adam(twin.parameters(), lr=0.02)
    loader = DataLoader(x, y, batch_size=16, shuffle=True, seed=2)
    losses, want = [], []
    for _ in range(3):
        for xb, yb in loader:
            loss = nn.functional.cross_entropy(model(xb), yb)
            opt.zero_grad(); loss.backward(); opt.step()  # noqa: E702 - PyTorch's loop as written
            losses.append(float(loss.to_numpy()))
            tloss = torch.nn.functional.cross_entropy(twin(torch.from_numpy(xb)), torch.from_numpy(yb))
            topt.zero_grad(); tloss.backward(); topt.step()  # noqa: E702
            want.append(tloss.item())
    assert len(losses) == 9
    np.testing.assert_allclose(losses, want, rtol=1e-5)
