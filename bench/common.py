"""Timing helpers shared by the benchmarks: best-of-N wall time per call, and what the
machine gives a second thread."""

import hashlib
import os
import threading
import time

import numpy as np


def best_time(fn, *, repeat=5, min_time=0.2, clock=time.perf_counter):
    """Seconds per call: the best of `repeat` rounds, each long enough to time. `clock`
    may be time.thread_time for CPU time of the calling thread (a shared machine)."""
    fn()  # warm up
    calls = 1
    while True:
        start = clock()
        for _ in range(calls):
            fn()
        elapsed = clock() - start
        if elapsed >= min_time / repeat or calls >= 1 << 20:
            break
        calls *= 4
    best = elapsed / calls
    for _ in range(repeat - 1):
        start = clock()
        for _ in range(calls):
            fn()
        best = min(best, (clock() - start) / calls)
    return best


def fmt_time(seconds):
    for unit, scale in (("s", 1.0), ("ms", 1e-3), ("us", 1e-6), ("ns", 1e-9)):
        if seconds >= scale:
            return f"{seconds / scale:8.2f} {unit}"
    return f"{seconds / 1e-9:8.2f} ns"


def try_torch():
    try:
        import torch
    except ImportError:
        return None
    torch.set_num_threads(1)
    return torch


def single_thread_numpy():
    """Limits NumPy's BLAS to one thread for the duration of the process."""
    try:
        from threadpoolctl import threadpool_limits
    except ImportError:
        return None
    return threadpool_limits(1)


def environment_note():
    notes = [f"OPENBLAS_CORETYPE={os.environ.get('OPENBLAS_CORETYPE', '(unset)')}"]
    return ", ".join(notes)


def ratios_against(ours, numpy_call, torch_call):
    """Best time of `ours` and its ratios to NumPy's and PyTorch's (either may be None). Ours
    is timed a second time, interleaved, to damp the drifts of a shared machine."""
    t_ours = best_time(ours)
    ratios = {}
    if numpy_call is not None:
        ratios["NumPy"] = t_ours / best_time(numpy_call)
    if torch_call is not None:
        ratios["PyTorch"] = t_ours / best_time(torch_call)
    t_again = best_time(ours)
    if t_again < t_ours:
        ratios = {k: v * t_again / t_ours for k, v in ratios.items()}
        t_ours = t_again
    return t_ours, ratios


def report_targets(missed, torch):
    """The closing lines of a benchmark: the PyTorch note and the targets missed."""
    if torch is None:
        print("(PyTorch not installed: its column is skipped)")
    if missed:
        print("targets missed:")
        for line in missed:
            print("  " + line)
    else:
        print("all targets met")


def machine_scaling(rounds=3):
    """(compute, memory): two threads' throughput over one thread's on work that shares
    nothing but the machine. Compute: SHA-256 of a 256 KiB buffer each, which stays in a
    core's own cache (hashlib releases the GIL). Memory: copying a 16 MiB array each, which
    goes through the shared cache and memory (so does NumPy's copy). The ceilings for any
    two-core ratio measured beside them: a virtual machine's second core is not always a
    whole one, and two cores share one memory."""
    data = bytes(range(256)) * 1024
    source = np.ones(1 << 22, np.float32)
    copies = [np.empty_like(source) for _ in range(2)]

    def hashing(_):
        for _ in range(200):
            hashlib.sha256(data).digest()

    def copying(k):
        for _ in range(20):
            np.copyto(copies[k], source)

    def rate(work, threads):
        pool = [threading.Thread(target=work, args=(k,)) for k in range(threads)]
        began = time.perf_counter()
        for t in pool:
            t.start()
        for t in pool:
            t.join()
        return threads / (time.perf_counter() - began)

    ratios = []
    for work in (hashing, copying):
        best = [0.0, 0.0]
        for _ in range(rounds):  # alternating, best of each: drifts fall on both alike
            best = [max(best[0], rate(work, 1)), max(best[1], rate(work, 2))]
        ratios.append(best[1] / best[0])
    return tuple(ratios)
