"""Timing helpers shared by the benchmarks: best-of-N time per call, what the machine
gives a second thread, and the record of each case that `bench/run.py --json` writes."""

import hashlib
import os
import threading
import time

import numpy as np


def measure(fn, *, repeat=5, min_time=0.2, clock=time.perf_counter):
    """Seconds per call in each of `repeat` rounds, each long enough to time. `clock` may
    be time.thread_time for CPU time of the calling thread (a shared machine). The best
    round is the figure; the others show how much the machine's noise moved it."""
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
    rounds = [elapsed / calls]
    for _ in range(repeat - 1):
        start = clock()
        for _ in range(calls):
            fn()
        rounds.append((clock() - start) / calls)
    return rounds


def best_time(fn, **options):
    """Seconds per call: the best of measure()'s rounds."""
    return min(measure(fn, **options))


# ---- the record of a run, for bench/run.py --json ---------------------------------------

RECORDS = []      # one dict per case, in the order measured
_suite = [None]   # the suite being run (set by bench/run.py; the module name otherwise)


def begin_suite(name):
    _suite[0] = name


def record(name, rounds=None, *, peers=None, metrics=None, suite=None):
    """Keeps one case's figures: zavra's seconds per call (or per unit the case names) in
    each timed round, whose best is the figure; `peers`, the best seconds of the same work
    in other libraries (the ratios are zavra's best over theirs: below 1 is faster); and
    `metrics`, other named figures (GFLOPS, two threads' throughput over one thread's)."""
    case = {"suite": suite or _suite[0] or "bench", "name": name}
    if rounds:
        rounds = [float(r) for r in rounds]
        case["seconds"] = min(rounds)
        case["rounds"] = rounds
    if peers:
        case["peers"] = {k: float(v) for k, v in peers.items()}
        if rounds:
            case["ratios"] = {k: case["seconds"] / float(v) for k, v in peers.items()}
    if metrics:
        case["metrics"] = {k: float(v) for k, v in metrics.items()}
    RECORDS.append(case)
    return case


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


def ratios_against(ours, numpy_call, torch_call, name=None):
    """Best time of `ours` and its ratios to NumPy's and PyTorch's (either may be None). Ours
    is timed a second time, after the others, to damp the drifts of a shared machine. With
    a `name`, the case is recorded."""
    rounds = measure(ours)
    peers = {}
    if numpy_call is not None:
        peers["NumPy"] = best_time(numpy_call)
    if torch_call is not None:
        peers["PyTorch"] = best_time(torch_call)
    rounds += measure(ours)
    t_ours = min(rounds)
    if name is not None:
        record(name, rounds, peers=peers)
    return t_ours, {k: t_ours / v for k, v in peers.items()}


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
