"""The fixed cost of one small call, zavra against NumPy and PyTorch, one thread.

Run as `python bench/bench_calls.py` with zavra importable. Operands are a few elements,
so each line times the path from the Python operator or method to the result object
(argument checks, dispatch, allocation, recording decisions) rather than any kernel:
the cost every operation of a training step pays once. Every line prints zavra's time
per call and the ratio zavra / other (below 1 means zavra is faster). PyTorch runs with
torch.set_num_threads(1) and without gradients, as the tensors here need none.
"""

import os
import sys
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from common import fmt_time, report_targets, try_torch  # noqa: E402
from zavra import Tensor  # noqa: E402

VECTOR = np.array([1.5, -2.0], dtype=np.float32)
MATRIX = np.arange(16, dtype=np.float32).reshape(4, 4) / 8

# name, call on (x, y) of one library, the operands it takes, targets {library: ratio}
CASES = [
    ("x + y, 2 elements", lambda x, y: x + y, (VECTOR, VECTOR[::-1].copy()), {"NumPy": 0.5}),
    ("x * 2.0, 2 elements", lambda x, y: x * 2.0, (VECTOR, VECTOR), {}),
    ("x @ x, 4 x 4", lambda x, y: x @ x, (MATRIX, MATRIX), {}),
    ("x.reshape([16]), 4 x 4", lambda x, y: x.reshape([16]), (MATRIX, MATRIX), {}),
]


def timed(call, x, y, rounds=7, calls=50_000):
    """Best seconds per call over `rounds` rounds of `calls` calls."""
    call(x, y)  # warm up
    best = float("inf")
    for _ in range(rounds):
        start = time.perf_counter()
        for _ in range(calls):
            call(x, y)
        best = min(best, time.perf_counter() - start)
    return best / calls


def main():
    torch = try_torch()
    print(f"{'case':28s} {'zavra':>11s}  {'/NumPy':>7s}  {'/PyTorch':>8s}  targets")
    missed = []
    for name, call, (a, b), targets in CASES:
        libraries = {"zavra": (Tensor(a), Tensor(b)), "NumPy": (a, b)}
        if torch is not None:
            libraries["PyTorch"] = (torch.from_numpy(a.copy()), torch.from_numpy(b.copy()))
        times = {}
        # Twice in turn, best of both: a drift of the shared machine falls on all alike.
        for _ in range(2):
            for lib, (x, y) in libraries.items():
                times[lib] = min(times.get(lib, float("inf")), timed(call, x, y))
        ratios = {lib: times["zavra"] / t for lib, t in times.items() if lib != "zavra"}
        for lib, limit in targets.items():
            if lib in ratios and ratios[lib] > limit:
                missed.append(f"{name}: {ratios[lib]:.2f}x {lib} (target {limit})")
        np_text = f"{ratios['NumPy']:6.2f}x"
        torch_text = f"{ratios['PyTorch']:7.2f}x" if "PyTorch" in ratios else "       -"
        target_text = ", ".join(f"{lib} <= {limit}" for lib, limit in targets.items())
        print(f"{name:28s} {fmt_time(times['zavra'])}  {np_text}  {torch_text}  {target_text}")
    report_targets(missed, torch)


if __name__ == "__main__":
    main()
