"""Ctrl-C (and any signal handler that raises) stops long kernels and backward passes.

The cases run as phases of one child interpreter: signals go to the whole process, and
work that is not interrupted would leave the exception to surface wherever the test
process happens to be. The long work is sized from this machine's speed (CPU time per
multiply-add, measured in the child), so that running it to the end would take seconds
of CPU; the checks compare the CPU time actually spent with that, which a busy shared
machine does not skew the way wall-clock time does.
"""

import json
import subprocess
import sys

import numpy as np
import pytest

from zavra import Tensor

CHILD = r"""
import json, math, os, signal, sys, threading, time
import numpy as np
from zavra import Tensor

rng = np.random.default_rng(0)


def seconds_per_madd():
    a = Tensor(rng.standard_normal((768, 768), dtype=np.float32))
    a @ a
    best = math.inf
    for _ in range(3):
        start = time.process_time()
        a @ a
        best = min(best, time.process_time() - start)
    return best / 768**3


RATE = seconds_per_madd()


def long_product(cpu_seconds):
    # A batch of square products (broadcast against one right operand) worth about
    # `cpu_seconds` of CPU on this machine.
    madds = cpu_seconds / RATE
    n = int(min(4096, madds ** (1 / 3)))
    batch = max(1, math.ceil(madds / n**3))
    a = rng.random((batch, n, n), dtype=np.float32) - 0.5
    b = rng.random((n, n), dtype=np.float32) - 0.5
    return a, b, batch * n**3 * RATE


def rows_right(a, b, c):
    # A few rows at both ends and in the middle against float64 products.
    for i in (0, a.shape[0] - 1):
        for r in (0, a.shape[1] // 2, a.shape[1] - 1):
            want = a[i, r].astype(np.float64) @ b
            if not np.allclose(c[i, r], want, rtol=1e-4, atol=1e-3 * math.sqrt(b.shape[0])):
                return False
    return True


def later_product_right():
    x = rng.standard_normal((300, 200), dtype=np.float32)
    y = rng.standard_normal((200, 100), dtype=np.float32)
    got = (Tensor(x) @ Tensor(y)).to_numpy()
    return bool(np.allclose(got, x.astype(np.float64) @ y, rtol=1e-5, atol=1e-4))


class Signal:
    # Delivers one signal `delay` seconds from now: SIGINT from a timer thread, or an
    # alarm whose handler calls `handler`. Remembers when it was sent.
    def __init__(self, delay, handler=None):
        self.sent = None
        if handler is None:
            self.timer = threading.Thread(target=self.fire, args=(delay,))
            self.timer.start()
        else:
            self.timer = None
            signal.signal(signal.SIGALRM, lambda signum, frame: handler())
            self.sent = time.perf_counter() + delay
            signal.setitimer(signal.ITIMER_REAL, delay)

    def fire(self, delay):
        time.sleep(delay)
        self.sent = time.perf_counter()
        os.kill(os.getpid(), signal.SIGINT)

    def done(self):
        if self.timer:
            self.timer.join()
        signal.signal(signal.SIGALRM, signal.SIG_DFL)


def interrupted(work, expected_cpu, sig):
    report = {}
    start = time.process_time()
    try:
        work()
        report["outcome"] = "finished"
    except BaseException as error:
        report["outcome"] = type(error).__name__
        report["message"] = str(error)
        report["latency"] = time.perf_counter() - sig.sent
    report["cpu_share"] = (time.process_time() - start) / expected_cpu
    sig.done()
    return report


def product_sigint():
    a, b, cpu = long_product(2.0)
    ta, tb = Tensor(a), Tensor(b)
    report = interrupted(lambda: ta @ tb, cpu, Signal(0.3))
    report["later_product_right"] = later_product_right()
    return report


def product_raising_handler():
    a, b, cpu = long_product(2.0)
    ta, tb = Tensor(a), Tensor(b)

    def deadline():
        raise TimeoutError("deadline passed")

    report = interrupted(lambda: ta @ tb, cpu, Signal(0.3, deadline))
    report["later_product_right"] = later_product_right()
    return report


def broadcast_raising_handler():
    # A column against a row: a result far larger than either operand, sized from the
    # CPU time of a smaller one.
    def operands(n):
        return Tensor(np.zeros((n, 1), np.float32)), Tensor(np.zeros((1, n), np.float32))

    col, row = operands(2048)
    col < row
    start = time.process_time()
    for _ in range(5):
        col < row
    per_element = (time.process_time() - start) / (5 * 2048 * 2048)
    n = int(min(2**15, math.sqrt(0.4 / per_element)))
    col, row = operands(n)
    expected = n * n * per_element

    def deadline():
        raise TimeoutError("deadline passed")

    report = interrupted(lambda: col < row, expected, Signal(0.25 * expected, deadline))
    report["later_product_right"] = later_product_right()
    return report


def product_handler_returns():
    a, b, cpu = long_product(0.5)
    ta, tb = Tensor(a), Tensor(b)
    ran = []
    start = time.process_time()
    sig = Signal(0.1, lambda: ran.append(time.process_time() - start))
    c = (ta @ tb).to_numpy()
    sig.done()
    return {
        "handler_runs": len(ran),
        "handler_at": ran[0] / (time.process_time() - start) if ran else None,
        "right": rows_right(a, b, c),
    }


def backward_sigint():
    n = 1024
    layers = max(2, math.ceil(1.5 / (2 * n**3 * RATE)))
    scale = np.float32(1 / math.sqrt(n))
    w = Tensor(rng.standard_normal((n, n), dtype=np.float32) * scale, requires_grad=True)
    x = Tensor(rng.standard_normal((n, n), dtype=np.float32))
    (w * 2.0).sum().backward()  # the gradients an interrupted pass must leave alone
    before = w.grad()
    h = x
    for _ in range(layers):
        h = h @ w
    report = interrupted(h.sum().backward, 2 * layers * n**3 * RATE, Signal(0.3))
    report["grad_kept"] = bool(np.array_equal(w.grad(), before))
    # The tape is free again: a pass over it runs to the end.
    (w * 3.0).sum().backward()
    report["tape_usable"] = bool(np.all(w.grad() == 3.0))
    Tensor.clear_graph()
    v = rng.standard_normal((50, 40), dtype=np.float32)
    u = rng.standard_normal((30, 50), dtype=np.float32)
    tv = Tensor(v, requires_grad=True)
    (Tensor(u) @ tv).sum().backward()
    want = np.repeat(u.sum(axis=0, dtype=np.float64)[:, None], 40, axis=1)
    report["later_backward_right"] = bool(np.allclose(tv.grad(), want, rtol=1e-5, atol=1e-4))
    return report


def elementwise_backward_sigint():
    # Many rules of a few element-wise kernels each: s = s + a * w, over and over (the
    # nodes share a and w, so the graph holds no more memory as it grows).
    data = rng.standard_normal((2, 2**20), dtype=np.float32)

    def grown(steps):
        Tensor.clear_graph()
        a, w = Tensor(data[0], requires_grad=True), Tensor(data[1], requires_grad=True)
        (a * w).sum().backward()  # the gradients an interrupted pass must leave alone
        s = a * w
        for _ in range(steps - 1):
            s = s + a * w
        return a, w, s.sum()

    a, w, loss = grown(20)
    start = time.process_time()
    loss.backward()
    per_step = (time.process_time() - start) / 20
    steps = max(40, math.ceil(1.5 / per_step))
    a, w, loss = grown(steps)
    before = a.grad(), w.grad()
    report = interrupted(loss.backward, steps * per_step, Signal(0.3))
    report["grad_kept"] = bool(np.array_equal(a.grad(), before[0]) and np.array_equal(w.grad(), before[1]))
    Tensor.clear_graph()
    return report


def worker_product():
    a, b, cpu = long_product(0.6)
    ta, tb = Tensor(a), Tensor(b)
    box = {}
    done = threading.Event()

    def work():
        try:
            box["c"] = (ta @ tb).to_numpy()
        except BaseException as error:
            box["error"] = repr(error)
        done.set()

    worker = threading.Thread(target=work)
    worker.start()
    sig = Signal(0.3)
    report = {"main_interrupted": False}
    # Waiting on an event, not in join(): a join that a KeyboardInterrupt breaks off
    # may take the thread for finished.
    while not done.is_set():
        try:
            done.wait(0.05)
        except KeyboardInterrupt:
            report["main_interrupted"] = True
            report["latency"] = time.perf_counter() - sig.sent
    worker.join()
    sig.done()
    report["worker_error"] = box.get("error")
    report["right"] = "c" in box and rows_right(a, b, box["c"])
    return report


def run(phase):
    # An exception that escapes a phase (a signal handled after the work it should
    # have stopped) is reported, and the next phase runs.
    try:
        return globals()[phase]()
    except BaseException as error:
        return {"escaped": repr(error)}


print(json.dumps({phase: run(phase) for phase in sys.argv[1:]}))
"""

PHASES = [
    "product_sigint",
    "product_raising_handler",
    "broadcast_raising_handler",
    "product_handler_returns",
    "backward_sigint",
    "elementwise_backward_sigint",
    "worker_product",
]


@pytest.fixture(scope="module")
def reports():
    """The report of each phase, from one child (importing zavra takes seconds here)."""
    done = subprocess.run([sys.executable, "-c", CHILD, *PHASES], capture_output=True, text=True, timeout=600)
    assert done.returncode == 0, f"the child failed:\n{done.stderr}"
    found = json.loads(done.stdout.strip().splitlines()[-1])

    def report(phase):
        assert "escaped" not in found[phase], f"{phase}: {found[phase]['escaped']} escaped the work it should have stopped"
        return found[phase]

    return report


# A stopped kernel has used clearly less CPU time than the whole would take (how much
# less depends on when the signal lands and on the interpreter: the free-threaded one
# runs the short broadcast phase at about half), and the exception arrives well within a
# second of the signal even on a loaded machine.
STOPPED_SHARE = 0.8
LATENCY = 1.0


@pytest.mark.parametrize(
    "phase, exception, message",
    [
        ("product_sigint", "KeyboardInterrupt", ""),
        ("product_raising_handler", "TimeoutError", "deadline passed"),
        # Sized by its result: column < row runs detached and stops like any kernel.
        ("broadcast_raising_handler", "TimeoutError", "deadline passed"),
    ],
)
def test_long_work_stops_with_the_handlers_exception(reports, phase, exception, message):
    report = reports(phase)
    assert report["outcome"] == exception, report
    assert report["message"] == message
    assert report["latency"] < LATENCY, report
    assert report["cpu_share"] < STOPPED_SHARE, report
    assert report["later_product_right"]


def test_a_handler_that_returns_runs_during_the_product_and_lets_it_finish(reports):
    report = reports("product_handler_returns")
    assert report["handler_runs"] == 1, report
    assert report["handler_at"] < 0.5, report
    assert report["right"], report


@pytest.mark.parametrize(
    "phase",
    [
        "backward_sigint",  # a chain of large products: few long rules
        "elementwise_backward_sigint",  # many rules of several element-wise kernels each
    ],
)
def test_an_interrupted_backward_pass_stores_no_gradient(reports, phase):
    report = reports(phase)
    assert report["outcome"] == "KeyboardInterrupt", report
    assert report["latency"] < LATENCY, report
    assert report["cpu_share"] < STOPPED_SHARE, report
    assert report["grad_kept"], "the interrupted pass changed a stored gradient"


def test_the_tape_works_after_an_interrupted_backward_pass(reports):
    report = reports("backward_sigint")
    assert report["tape_usable"]
    assert report["later_backward_right"]


def test_a_sigint_on_the_main_thread_leaves_a_worker_product_alone(reports):
    report = reports("worker_product")
    assert report["main_interrupted"], report
    assert report["latency"] < LATENCY, report
    assert report["worker_error"] is None, report
    assert report["right"], report


# Products large enough to run as several kernel calls (so that they can be stopped
# between them) on small integers, exact on every path: every block lands in its place.
@pytest.mark.parametrize(
    "m, k, n, transpose_a, transpose_b",
    [
        (1600, 700, 1500, False, False),  # BLIS packed: steps of k, rows and columns
        (1600, 700, 1500, True, True),
        (4100, 2500, 60, False, False),  # BLIS's small-matrix path: rows
        (70, 2500, 4100, True, False),  # and columns
        (4200, 16, 8200, False, True),  # our own kernel with AVX2 (B transposed, k <= 16)
    ],
)
def test_products_cut_into_blocks_are_right(m, k, n, transpose_a, transpose_b):
    rng = np.random.default_rng(1)
    a = rng.integers(-2, 3, (m, k)).astype(np.float32)
    b = rng.integers(-2, 3, (k, n)).astype(np.float32)
    ta = Tensor(np.ascontiguousarray(a.T)).transpose(0, 1) if transpose_a else Tensor(a)
    tb = Tensor(np.ascontiguousarray(b.T)).transpose(0, 1) if transpose_b else Tensor(b)
    assert np.array_equal((ta @ tb).to_numpy(), a @ b)
