"""Threads: many threads build graphs, run backward and check gradients at once.

Runs unchanged on a free-threaded interpreter (python3.14t -X gil=0), where the
threads really compute in parallel."""

import os
import queue
import sys
import threading

import numpy as np
import pytest
from conftest import bits, run_in_thread, run_on_threads

from zavra import Tensor, nn

THREADS = 8
ITERATIONS = 200


def test_gil_stays_disabled_on_free_threaded_builds():
    if not hasattr(sys, "_is_gil_enabled"):
        pytest.skip("interpreter without a GIL switch")
    import zavra_core  # noqa: F401

    if sys._is_gil_enabled() and "free-threading" in sys.version:
        pytest.fail("importing zavra_core re-enabled the GIL")


def test_concurrent_training_steps_get_their_own_gradients():
    rng = np.random.default_rng(0)
    x_np = rng.standard_normal((16, 8)).astype(np.float32)
    target_np = rng.standard_normal((16, 4)).astype(np.float32)
    # Read-only inputs shared by every thread.
    x, target = Tensor(x_np), Tensor(target_np)
    start = threading.Barrier(THREADS)

    def worker(seed):
        local = np.random.default_rng(seed)
        w_np = local.standard_normal((8, 4)).astype(np.float32)
        b_np = local.standard_normal(4).astype(np.float32)
        pre = x_np @ w_np + b_np
        diff = np.maximum(pre, 0) - target_np
        grad_pre = 2 * diff * (pre > 0)
        want_w = x_np.T @ grad_pre
        start.wait()
        previous = None
        for _ in range(ITERATIONS):
            w = Tensor(w_np, requires_grad=True)
            b = Tensor(b_np, requires_grad=True)
            d = nn.functional.relu(x @ w + b) - target
            (d * d).backward()
            np.testing.assert_allclose(w.grad(), want_w, rtol=1e-4, atol=1e-4)
            np.testing.assert_allclose(b.grad(), grad_pre, rtol=1e-4, atol=1e-4)
            Tensor.clear_graph()
            # The cleared graph's ids must never name another node.
            assert w.grad() is None
            if previous is not None:
                assert previous.grad() is None
                with pytest.raises(RuntimeError):
                    previous * w
            previous = w

    run_on_threads(worker, THREADS)


def test_threads_exit_with_graphs_on_their_tapes():
    # A thread's tape, with its nodes and gradients, is released when the thread ends.
    def leave_a_graph():
        x = Tensor(np.ones((64, 64), np.float32), requires_grad=True)
        (x @ x).backward()

    for _ in range(20):
        run_in_thread(leave_a_graph)
    y = Tensor([1.0], requires_grad=True)
    (y * 3.0).backward()
    np.testing.assert_array_equal(y.grad(), [3.0])


def run_together(workers):
    """Starts every worker at once on its own thread; re-raises the first error any raised."""
    start = threading.Barrier(len(workers))

    def run(i):
        start.wait()
        workers[i]()

    run_on_threads(run, len(workers))


def test_shared_read_only_inputs_while_other_threads_release_the_gil():
    # Large enough that every product and sum below runs with the GIL released,
    # while the reader threads hold it to look at the very same tensors.
    rng = np.random.default_rng(1)
    a_np = rng.standard_normal((384, 384)).astype(np.float32)
    v_np = rng.standard_normal(1 << 17).astype(np.float32)
    a, v = Tensor(a_np), Tensor(v_np)
    product, total = (a @ a).to_numpy(), (v + v * 2.0).to_numpy()
    w_np = rng.standard_normal((384, 8)).astype(np.float32)
    want_w_grad = a_np.astype(np.float64) @ np.ones((384, 8))  # d(a.T @ w)/dw under a seed of ones
    rounds = 10

    def computer():
        for _ in range(rounds):
            np.testing.assert_array_equal(bits((a @ a).to_numpy()), bits(product))
            np.testing.assert_array_equal(bits((v + v * 2.0).to_numpy()), bits(total))
            # A graph of its own over the shared constant, on this thread's tape.
            w = Tensor(w_np, requires_grad=True)
            (a.transpose(0, 1) @ w).backward()
            np.testing.assert_allclose(w.grad(), want_w_grad, rtol=1e-5, atol=1e-4)
            Tensor.clear_graph()

    def reader():
        for _ in range(rounds * 4):
            np.testing.assert_array_equal(a.to_numpy(), a_np)
            assert a.shape == [384, 384] and v.shape == [1 << 17] and a.dtype == "f32"
            np.testing.assert_array_equal(v.to_numpy()[:8], v_np[:8])
            assert a.grad() is None

    run_together([computer] * 3 + [reader] * 2)
    np.testing.assert_array_equal(a.to_numpy(), a_np)  # nobody wrote to the shared data


def shape_mismatch():
    square = Tensor(np.ones((1024, 1024), np.float32))
    return lambda w: square @ w.reshape([1, 512 * 256])


def memory_exhausted():
    # A 4 TiB broadcast result: refused by the allocator, deep inside the kernel.
    wide = Tensor(np.ones((1, 1 << 25), np.float32))
    return lambda w: w.reshape([512 * 256, 1]) * wide


@pytest.mark.parametrize(
    "make_failure, error",
    [(shape_mismatch, RuntimeError), pytest.param(memory_exhausted, MemoryError, marks=pytest.mark.skipif(
        bool(os.environ.get("ZAVRA_UNDER_SANITIZER")),
        reason="the sanitizer reserves the address space it shadows"))],
    ids=["error value", "memory exhausted"],
)
def test_a_kernel_failing_with_the_gil_released_leaves_no_state_behind(make_failure, error):
    rng = np.random.default_rng(2)
    x_np = rng.standard_normal((64, 512)).astype(np.float32)
    w_np = rng.standard_normal((512, 256)).astype(np.float32)
    x = Tensor(x_np)
    want = x_np.T @ np.ones((64, 256), np.float32)
    spins = []
    fail = make_failure()  # its operand is shared by the threads

    def failing_thread():
        w = Tensor(w_np, requires_grad=True)
        y = (x @ w) * 2.0
        y.backward()
        before = w.grad()
        np.testing.assert_allclose(before, 2 * want, rtol=1e-5, atol=1e-3)
        for _ in range(5):
            with pytest.raises(error):
                fail(w)
            # The gradients already on the tape are untouched, the graph still runs
            # backward, and the next operations work, on the same tape.
            np.testing.assert_array_equal(bits(w.grad()), bits(before))
            y.backward()
            np.testing.assert_array_equal(bits(w.grad()), bits(before))
        z = (x @ w) * 3.0
        z.backward()
        np.testing.assert_allclose(w.grad(), 3 * want, rtol=1e-5, atol=1e-3)
        Tensor.clear_graph()

    def spinner():
        # Python keeps running on another thread while the kernels fail detached.
        for _ in range(2000):
            spins.append(len(spins))

    run_together([failing_thread] * 3 + [spinner])
    assert len(spins) == 2000


def test_cached_blocks_passed_between_threads_keep_their_contents():
    # Arrays freed on another thread return their blocks to that thread's cache; every
    # array handed out must still hold exactly its own values.
    sizes = [(64, 64), (100, 200), (300, 300), (1000, 1100)]  # 16 KiB .. 4 MiB
    handed = queue.Queue(maxsize=8)
    errors = []

    def make():
        try:
            for i in range(200):
                shape = sizes[i % len(sizes)]
                handed.put((i, Tensor(np.full(shape, i, np.float32)).to_numpy()))
            # More blocks of one size than a thread keeps: the other thread hands some
            # back to malloc, which the thread sanitizer checks against their filling.
            handed.put((200, [Tensor(np.full((300, 300), 200, np.float32)).to_numpy() for _ in range(12)]))
        finally:
            handed.put(None)

    def check():
        while (item := handed.get()) is not None:
            i, arrays = item
            for array in arrays if isinstance(arrays, list) else [arrays]:
                if not (array == i).all():
                    errors.append(i)
                mine = Tensor(np.full(array.shape, -i, np.float32)).to_numpy()  # reuses this thread's blocks
                if not (mine == -i).all() or not (array == i).all():
                    errors.append(-i)
            del item, arrays

    run_on_threads(lambda i: (make, check)[i](), 2)
    assert errors == []
