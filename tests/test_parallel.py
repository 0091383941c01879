"""zavra.parallel.DataParallel on threads: a Module trained on several threads takes the steps
one thread takes on the same batches; failing shares, hand-offs and misuse."""

import operator
import time

import numpy as np
import pytest

import zavra
from zavra import nn, optim
from zavra.parallel import DataParallel, Signal, Worker

F = nn.functional


def model_and_data(seed=0, batches=5, size=24):
    zavra.manual_seed(seed)
    model = nn.Sequential(nn.Linear(12, 32), nn.Tanh(), nn.Linear(32, 32), nn.Sigmoid(), nn.Linear(32, 5))
    rng = np.random.default_rng(seed)
    data = [(rng.standard_normal((size, 12)).astype(np.float32), rng.integers(0, 5, size)) for _ in range(batches)]
    return model, data


def single_thread(model, opt, data):
    losses = []
    for x, y in data:
        loss = F.cross_entropy(model(x), y)
        opt.zero_grad()
        loss.backward()
        opt.step()
        losses.append(float(loss.to_numpy()))
    return losses


OPTIMIZERS = {"SGD": (optim.SGD, dict(lr=0.5, momentum=0.9)), "Adam": (optim.Adam, dict(lr=0.01))}


@pytest.mark.parametrize("threads, split_update, name", [
    (2, False, "SGD"), (3, True, "Adam"), (4, False, "Adam"), (1, True, "SGD"),
])
@pytest.mark.parametrize("batch", [24, 3], ids=["large batch", "batch smaller than threads"])
def test_threads_take_the_single_thread_steps(monkeypatch, threads, split_update, name, batch):
    # The batch's gradient is the same sum split into shares: only float32 rounding differs.
    monkeypatch.setattr(DataParallel, "SPLIT_UPDATE", 0 if split_update else 1 << 62)
    make, kwargs = OPTIMIZERS[name]
    model, data = model_and_data(size=batch)
    reference, _ = model_and_data(size=batch)
    want = single_thread(reference, make(reference.parameters(), **kwargs), data)
    opt = make(model.parameters(), **kwargs)
    with DataParallel(model, threads=threads) as trainer:
        got = [trainer.step(opt, lambda x, y: F.cross_entropy(model(x), y), x, y) for x, y in data]
    np.testing.assert_allclose(got, want, rtol=1e-5)
    for key, value in reference.state_dict().items():
        np.testing.assert_allclose(model.state_dict()[key], value, rtol=1e-4, atol=1e-6, err_msg=key)


def test_a_bfloat16_model_trains_on_threads_with_float32_weights():
    model, data = model_and_data(batches=8)
    model.to("bf16")
    opt = optim.Adam(model.parameters(), lr=0.02)
    with DataParallel(model.parameters(), threads=2) as trainer:
        losses = [trainer.step(opt, lambda x, y: F.cross_entropy(model(x), y), *data[0]) for _ in range(8)]
    assert all(isinstance(v, float) for v in losses) and losses[-1] < 0.8 * losses[0]
    assert all(p.data.dtype == np.float32 for p in model.parameters())


def test_a_parameter_outside_the_trainer_gets_its_gradient_as_in_one_thread():
    # A layer no optimizer holds keeps the gradient a single-thread step would leave it.
    model, data = model_and_data()
    head = nn.Linear(5, 2)
    x, y = data[0]
    with DataParallel(model, threads=2) as trainer:
        trainer.backward(lambda xb, yb: F.cross_entropy(head(model(xb)), yb % 2), x, y)
    grads = [p.grad.copy() for p in (*model.parameters(), *head.parameters())]
    for p in (*model.parameters(), *head.parameters()):
        p.zero_grad()
    F.cross_entropy(head(model(x)), y % 2).backward()
    for p, g in zip((*model.parameters(), *head.parameters()), grads):
        np.testing.assert_allclose(p.pull_grad(), g, rtol=1e-4, atol=1e-7)


@pytest.mark.parametrize("bad", [0, -1], ids=["main_threads_share", "workers_share"])
def test_a_failing_share_is_raised_and_the_next_step_runs(bad):
    model, data = model_and_data()
    x, y = data[0][0][:8], data[0][1][:8]
    labels = y.copy()
    labels[bad] = 99
    opt = optim.SGD(model.parameters(), lr=0.1)
    loss_fn = lambda xb, yb: F.cross_entropy(model(xb), yb)  # noqa: E731
    with DataParallel(model, threads=2) as trainer:
        with pytest.raises(ValueError, match="99"):
            trainer.step(opt, loss_fn, x, labels)
        # Every share of the failed step was dropped: the next one is whole.
        loss = trainer.step(opt, loss_fn, x, y)
    twin, _ = model_and_data()
    assert np.isclose(loss, single_thread(twin, optim.SGD(twin.parameters(), lr=0.1), [(x, y)])[0], rtol=1e-5)
    for key, value in twin.state_dict().items():
        np.testing.assert_allclose(model.state_dict()[key], value, rtol=1e-5, atol=1e-6)


@pytest.mark.parametrize("poll", [0.0, 0.5e-3], ids=["sleep_at_once", "poll_first"])
def test_worker_hand_offs_lose_no_wake_up(monkeypatch, poll):
    # Now and then the worker waits longer than it polls, so both the polled and the
    # sleeping wake-up are taken; a lost one hangs (and the suite's timeout fails it).
    monkeypatch.setattr(Signal, "POLL", poll)
    worker = Worker()
    try:
        for i in range(1000):
            if i % 50 == 0:
                time.sleep(1e-3)
            worker.submit(operator.mul, i, 2)
            assert worker.wait() == (True, 2 * i)
        worker.submit(operator.truediv, 1, 0)
        ok, error = worker.wait()
        assert not ok and isinstance(error, ZeroDivisionError)
    finally:
        worker.close()


@pytest.mark.parametrize("call, error, match", [
    (lambda m, t: DataParallel(m, threads=0), ValueError, "threads must be a positive int"),
    (lambda m, t: DataParallel(m, threads=2.0), ValueError, "threads must be a positive int"),
    (lambda m, t: DataParallel(m[0].weight), TypeError, "not one Parameter"),
    (lambda m, t: DataParallel([np.zeros(3)]), TypeError, "zavra.nn.Parameter"),
    (lambda m, t: DataParallel(nn.ReLU()), ValueError, "no parameters"),
    (lambda m, t: t.backward(lambda x, y: m(x), np.ones((4, 12)), np.ones(3)), ValueError, r"\[4, 3\]"),
    (lambda m, t: t.backward(lambda x: 1.0, np.ones((4, 12))), TypeError, "must return a Tensor"),
    (lambda m, t: t.backward(lambda x: m(x)), ValueError, "at least one array"),
    (lambda m, t: t.close() or t.backward(lambda x: m(x).sum(), np.ones((4, 12))), RuntimeError, "after close"),
])
def test_misuse_is_named(call, error, match):
    model, _ = model_and_data()
    with DataParallel(model, threads=2) as trainer:
        with pytest.raises(error, match=match):
            call(model, trainer)
    assert trainer.workers is None  # closed, also after an error


def test_workers_are_threads_of_their_own_and_end_on_close():
    import threading

    model, _ = model_and_data()
    before = threading.active_count()
    trainer = DataParallel(model, threads=3)
    assert threading.active_count() == before + 2
    seen = set()
    trainer.backward(lambda x: seen.add(threading.get_ident()) or model(x).mean(), np.ones((6, 12), np.float32))
    assert len(seen) == 3
    trainer.close()
    trainer.close()  # a second close does nothing
    assert threading.active_count() == before


def test_a_seeded_run_with_dropout_repeats_itself():
    if not hasattr(F, "dropout"):
        pytest.skip("zavra.nn.functional lacks dropout")

    def run():
        zavra.manual_seed(5)
        model = nn.Sequential(nn.Linear(12, 32), nn.Dropout(0.5), nn.Linear(32, 5))
        opt = optim.SGD(model.parameters(), lr=0.1)
        _, data = model_and_data()
        with DataParallel(model, threads=3) as trainer:
            return [trainer.step(opt, lambda x, y: F.cross_entropy(model(x), y), x, y) for x, y in data]

    # The masks repeat; the threads' order of adding gradients may change the last bit.
    first, second = run(), run()
    np.testing.assert_allclose(first, second, rtol=1e-6)
    assert len(set(first)) == len(first)
