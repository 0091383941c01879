"""Reductions and math functions, zavra against NumPy and PyTorch, one thread.

Run as `python bench/bench_ops.py` with zavra importable. Every line prints the time per
call of zavra and the ratio zavra / other (below 1 means zavra is faster). Results are
fresh arrays in every library. PyTorch runs with torch.set_num_threads(1).
"""

import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from common import fmt_time, ratios_against, report_targets, try_torch  # noqa: E402
from zavra import Tensor  # noqa: E402

BIG = 1 << 24


def torch_type(torch, dtype):
    return {"f32": torch.float32, "f16": torch.float16, "bf16": torch.bfloat16}[dtype]


def case(shape, dtype, ours, numpy_op, torch_op):
    """(zavra call, NumPy call or None, PyTorch call maker)."""
    rng = np.random.default_rng(5)
    data = rng.standard_normal(shape).astype(np.float32)
    t = Tensor(data, dtype=dtype)
    import ml_dtypes

    array = data.astype({"f32": np.float32, "f16": np.float16, "bf16": ml_dtypes.bfloat16}[dtype])

    def torch_call(torch):
        p = torch.from_numpy(data).to(torch_type(torch, dtype))
        return lambda: torch_op(torch, p)

    return (lambda: ours(t)), (None if numpy_op is None else (lambda: numpy_op(array))), torch_call


# name, case, targets {library: highest acceptable ratio zavra / library}
CASES = [
    ("f32 sum, 2^24", lambda: case((BIG,), "f32", lambda t: t.sum(), np.sum, lambda th, p: p.sum()), {"NumPy": 1.0}),
    ("f32 mean, 2^24", lambda: case((BIG,), "f32", lambda t: t.mean(), np.mean, lambda th, p: p.mean()),
     {"NumPy": 1.0}),
    ("f32 max, 2^24", lambda: case((BIG,), "f32", lambda t: t.max(), np.max, lambda th, p: p.max()), {}),
    ("f32 [4096, 4096] sum axis 0", lambda: case((4096, 4096), "f32", lambda t: t.sum(axis=0),
                                                 lambda a: a.sum(axis=0), lambda th, p: p.sum(dim=0)), {}),
    ("f32 [4096, 4096] sum axis 1", lambda: case((4096, 4096), "f32", lambda t: t.sum(axis=1),
                                                 lambda a: a.sum(axis=1), lambda th, p: p.sum(dim=1)), {}),
    ("bf16 sum, 2^24", lambda: case((BIG,), "bf16", lambda t: t.sum(), None, lambda th, p: p.sum()), {}),
    ("f32 exp, 2^24", lambda: case((BIG,), "f32", lambda t: t.exp(), np.exp, lambda th, p: p.exp()),
     {"PyTorch": 1.0}),
    ("f32 tanh, 2^24", lambda: case((BIG,), "f32", lambda t: t.tanh(), np.tanh, lambda th, p: p.tanh()),
     {"PyTorch": 1.0}),
    ("f32 log, 2^24", lambda: case((BIG,), "f32", lambda t: abs(t).log(), lambda a: np.log(np.abs(a)),
                                   lambda th, p: p.abs().log()), {}),
    ("f32 sigmoid, 2^24", lambda: case((BIG,), "f32", lambda t: t.sigmoid(), lambda a: 1 / (1 + np.exp(-a)),
                                       lambda th, p: p.sigmoid()), {}),
    ("f32 x ** 2, 2^24", lambda: case((BIG,), "f32", lambda t: t**2.0, np.square, lambda th, p: p**2.0), {}),
    ("bf16 exp, 2^24", lambda: case((BIG,), "bf16", lambda t: t.exp(), None, lambda th, p: p.exp()), {}),
]


def main():
    torch = try_torch()
    print(f"{'case':32s} {'zavra':>11s}  {'/NumPy':>7s}  {'/PyTorch':>8s}  targets")
    missed = []
    for name, make, targets in CASES:
        ours, numpy_call, torch_maker = make()
        t_ours, ratios = ratios_against(ours, numpy_call, torch_maker(torch) if torch is not None else None, name)
        np_text = f"{ratios['NumPy']:6.2f}x" if "NumPy" in ratios else "      -"
        torch_text = f"{ratios['PyTorch']:7.2f}x" if "PyTorch" in ratios else "       -"
        target_text = ", ".join(f"{lib} <= {limit}" for lib, limit in targets.items())
        for lib, limit in targets.items():
            if lib in ratios and ratios[lib] > limit:
                missed.append(f"{name}: {ratios[lib]:.2f}x {lib} (target {limit})")
        print(f"{name:32s} {fmt_time(t_ours)}  {np_text}  {torch_text}  {target_text}")
    report_targets(missed, torch)


if __name__ == "__main__":
    main()
