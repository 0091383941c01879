"""Two threads against one: throughput of independent work on threads, in one run.

Run as `python bench/bench_threads.py` with zavra importable, on the ordinary (GIL)
interpreter and on a free-threaded one (python3.14t -X gil=0). Every case gives each
thread its own operands and prints calls per second with one thread, with two, and the
ratio two / one; NumPy (BLAS limited to one thread) and PyTorch
(torch.set_num_threads(1)) run the same work on threads for comparison. One and two
threads are timed in alternating rounds and the best round of each is kept, so a
shared machine's load falls on both alike; the load average is printed. Each ratio is
given twice: measured, and with each thread's time spent waiting for a core (Linux
schedstat) taken out, a rough estimate of an idle machine when others load this one.
Only the measured ratio meets a target: a thread woken for the GIL also waits for a
core on a loaded machine, so the estimate overstates the GIL build's scaling where
threads contend for the GIL (the MLP steps there). Before and after the cases, the
machine's own ratios on work that shares nothing (SHA-256 of cache-resident buffers) and on
copies through the shared memory are printed: on a virtual machine a second core is not
always a whole one, and the two cores share one memory.

Targets: on the GIL build, 1024x1024 products scale >= 1.8x and 2^22 additions
>= 1.5x (the kernels run with the GIL released); on the free-threaded build,
training steps of a small MLP scale >= 1.8x (the Python between kernels runs in
parallel too), and the digits example with wide layers trains >= 1.6x faster on two
threads than on one, to the same accuracy.
"""

import os
import sys
import threading
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from common import machine_scaling, record, report_targets, single_thread_numpy, try_torch  # noqa: E402
from zavra import Tensor, nn  # noqa: E402

ROUNDS = 5
MIN_ROUND = 0.3  # seconds of work per thread and round


def free_threaded():
    return hasattr(sys, "_is_gil_enabled") and not sys._is_gil_enabled()


def run_queue_seconds():
    """Seconds the calling thread has spent runnable but waiting for a core (Linux)."""
    try:
        with open("/proc/thread-self/schedstat") as f:
            return int(f.read().split()[1]) * 1e-9
    except OSError:
        return 0.0


def run_threads(steps, calls):
    """(wall seconds, the slowest thread's own time less its wait for a core) for each
    step function on its own thread, `calls` calls each. Waiting for the GIL is
    sleeping, not waiting for a core, so the second figure still shows serialisation;
    it estimates the time on an idle machine when other processes load this one."""
    start = threading.Barrier(len(steps) + 1)
    errors = []
    waits = []  # per thread: its time less its wait for a core

    def worker(step):
        try:
            start.wait()
            began, before = time.perf_counter(), run_queue_seconds()
            for _ in range(calls):
                step()
            waits.append(time.perf_counter() - began - (run_queue_seconds() - before))
        except BaseException as error:  # noqa: BLE001 - reported below
            errors.append(error)

    threads = [threading.Thread(target=worker, args=(step,)) for step in steps]
    for t in threads:
        t.start()
    start.wait()
    began = time.perf_counter()
    for t in threads:
        t.join()
    elapsed = time.perf_counter() - began
    if errors:
        raise errors[0]
    return elapsed, max(max(waits), 1e-9)


def scaling(make_step, one_thread_rounds=None):
    """((calls/s on one thread, on two threads) measured, the same with the wait for a
    core taken out), best of alternating rounds. Each round's seconds per call on one
    thread are appended to `one_thread_rounds` when given."""
    steps = [make_step(seed) for seed in range(2)]
    steps[0]()
    steps[1]()
    began = time.perf_counter()
    steps[0]()
    once = max(time.perf_counter() - began, 1e-6)
    calls = max(2, int(MIN_ROUND / once))
    best = [0.0, 0.0, 0.0, 0.0]  # one, two measured; one, two without the wait for a core
    for _ in range(ROUNDS):
        for i, threads in enumerate((1, 2)):
            wall, idle = run_threads(steps[:threads], calls)
            if threads == 1 and one_thread_rounds is not None:
                one_thread_rounds.append(wall / calls)
            best[i] = max(best[i], threads * calls / wall)
            best[2 + i] = max(best[2 + i], threads * calls / idle)
    return best


def ratio_text(make_step, width, metrics, label):
    if not make_step:
        return "-".rjust(width)
    one, two, one_idle, two_idle = scaling(make_step)
    metrics[f"{label} two threads / one"] = two / one
    return f"{two / one:.2f}x/{two_idle / one_idle:.2f}x".rjust(width)


# ---- cases: make_step(seed) -> a callable doing one unit of that thread's work ------


def operand_case(shape, op, wrap):
    """Each thread gets its own pair of operands, wrapped for one library."""

    def make(seed):
        rng = np.random.default_rng(seed)
        a = wrap(rng.standard_normal(shape, dtype=np.float32))
        b = wrap(rng.standard_normal(shape, dtype=np.float32))
        return lambda: op(a, b)

    return make


def matmul(a, b):
    return a @ b


def add(a, b):
    return a + b


def mlp_parameters(seed):
    rng = np.random.default_rng(seed)
    return [
        (rng.standard_normal((256, 128)) * 0.06).astype(np.float32),
        np.zeros(128, np.float32),
        (rng.standard_normal((128, 10)) * 0.09).astype(np.float32),
        np.zeros(10, np.float32),
    ]


def training_zavra(seed):
    """One SGD step: batch 64 through a 256-128-10 MLP, backward, grad(), update."""
    rng = np.random.default_rng(100 + seed)
    x = Tensor(rng.standard_normal((64, 256), dtype=np.float32))
    y = Tensor(rng.standard_normal((64, 10), dtype=np.float32))
    params = mlp_parameters(seed)

    def step():
        w1, b1, w2, b2 = (Tensor(p, requires_grad=True) for p in params)
        out = nn.functional.relu(x @ w1 + b1) @ w2 + b2
        d = out - y
        (d * d).backward()
        for i, p in enumerate((w1, b1, w2, b2)):
            g = p.grad()
            if g.shape != params[i].shape:  # a bias's gradient keeps the batch axis
                g = g.sum(axis=0)
            # In place, as optimizers update: no weight-sized temporaries per step.
            g *= np.float32(1e-4)
            params[i] -= g
        Tensor.clear_graph()

    return step


def training_torch(torch):
    def make(seed):
        rng = np.random.default_rng(100 + seed)
        x = torch.from_numpy(rng.standard_normal((64, 256), dtype=np.float32))
        y = torch.from_numpy(rng.standard_normal((64, 10), dtype=np.float32))
        params = [torch.from_numpy(p).requires_grad_() for p in mlp_parameters(seed)]

        def step():
            w1, b1, w2, b2 = params
            out = torch.relu(x @ w1 + b1) @ w2 + b2
            d = out - y
            (d * d).backward(torch.ones_like(d))
            with torch.no_grad():
                for p in params:
                    p.sub_(p.grad, alpha=1e-4)
                    p.grad = None

        return step

    return make


# The digits example as a user runs it with wide layers: `train_digits.py --threads N
# --hidden 512,512 --batch-size 256`; a few epochs per run, runs alternating.
DIGITS = dict(epochs=6, batch_size=256, hidden=(512, 512))


def digits_example():
    """(samples/s on one thread, on two, test accuracy on one, on two), best of alternating
    runs; None without scikit-learn."""
    try:
        import sklearn  # noqa: F401
        import tqdm  # noqa: F401
    except ImportError:
        return None
    # The example as a user has it: imported from its folder, which is not a package.
    examples = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "examples")
    sys.path.insert(0, examples)
    try:
        import train_digits as example
    finally:
        sys.path.remove(examples)
    best, accuracy, seconds = [0.0, 0.0], [0.0, 0.0], []
    # A run is short (about 36 steps) and one stall of the host costs it a sixth of its time:
    # best of as many alternations as the other cases have rounds.
    for _ in range(ROUNDS):
        for i, threads in enumerate((1, 2)):
            stats = {}
            _, accuracies = example.train(threads=threads, stats=stats, progress=False, **DIGITS)
            best[i] = max(best[i], stats["samples_per_s"])
            accuracy[i] = accuracies[-1]
            if threads == 1:
                seconds.append(1.0 / stats["samples_per_s"])
    return (*best, *accuracy, seconds)


def main():
    torch = try_torch()
    limits = single_thread_numpy()  # noqa: F841 - kept alive for the run
    ft = free_threaded()
    kind = "free-threaded, GIL off" if ft else "GIL build"
    print(f"Python {sys.version.split()[0]} ({kind}); load average before: {os.getloadavg()[0]:.1f}")
    libraries = [Tensor, np.asarray, torch.from_numpy if torch else None]
    square, big = (1024, 1024), (1 << 22,)
    cases = [
        ("f32 1024x1024 @ 1024x1024", *[w and operand_case(square, matmul, w) for w in libraries], None if ft else 1.8),
        ("f32 a + b, 2^22 elements", *[w and operand_case(big, add, w) for w in libraries], None if ft else 1.5),
        ("MLP 256-128-10 step, batch 64", training_zavra, None, torch and training_torch(torch), 1.8 if ft else None),
    ]
    compute, memory = machine_scaling()
    record("machine, before the cases", metrics={"compute two threads / one": compute, "memory two threads / one": memory})
    print(f"machine: two threads do {compute:.2f}x the work of one on unshared cache-resident work (SHA-256), "
          f"{memory:.2f}x copying 16 MiB arrays: the ceilings for the ratios below")
    print("ratio: two threads' throughput / one thread's, measured / less the wait for a core")
    print(f"{'case':31s} {'1 thread/s':>10s} {'2 threads/s':>11s} {'ratio':>12s} {'NumPy':>12s} {'PyTorch':>12s}  target")
    missed = []
    for name, ours, numpy_make, torch_make, target in cases:
        one_rounds = []
        one, two, one_idle, two_idle = scaling(ours, one_rounds)
        ratio, ratio_idle = two / one, two_idle / one_idle
        metrics = {"two threads / one": ratio, "less the wait for a core": ratio_idle}
        ours_text = f"{ratio:.2f}x/{ratio_idle:.2f}x".rjust(12)
        target_text = f">= {target}" if target else ""
        if target and ratio < target:
            missed.append(f"{name}: {ratio:.2f}x measured, {ratio_idle:.2f}x less the wait (target {target})")
        print(f"{name:31s} {one:10.1f} {two:11.1f} {ours_text} {ratio_text(numpy_make, 12, metrics, 'NumPy')} "
              f"{ratio_text(torch_make, 12, metrics, 'PyTorch')}  {target_text}")
        record(name, one_rounds, metrics=metrics)
    digits = digits_example()
    if digits:
        one, two, acc_one, acc_two, seconds = digits
        record("digits example, --hidden 512,512 --batch-size 256 (per sample)", seconds,
               metrics={"two threads / one": two / one, "test accuracy, one thread": acc_one,
                        "test accuracy, two threads": acc_two})
        target = 1.6 if ft else None
        print(f"digits example, --hidden 512,512 --batch-size 256: {one:.0f} samples/s on 1 thread, {two:.0f} on 2: "
              f"{two / one:.2f}x{f' (target >= {target})' if target else ''}; test accuracy {acc_one:.4f} / {acc_two:.4f}")
        if target and two / one < target:
            missed.append(f"digits example: {two / one:.2f}x (target {target})")
    compute, memory = machine_scaling()
    record("machine, after the cases", metrics={"compute two threads / one": compute, "memory two threads / one": memory})
    print(f"load average after: {os.getloadavg()[0]:.1f} (ratios need two idle cores); "
          f"machine: {compute:.2f}x on cache-resident work, {memory:.2f}x copying")
    report_targets(missed, torch)


if __name__ == "__main__":
    main()
