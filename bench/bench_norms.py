"""Normalisation, one thread: layer_norm forward+backward on [8192, 768] with weight and bias
(a transformer's activations), float32 and bfloat16, zavra against PyTorch."""

import time

import ml_dtypes
import numpy as np

from common import fmt_time, measure, record, try_torch
from zavra import Tensor, nn

REPEAT = 7
ROWS, COLS = 8192, 768
NUMPY_TYPES = {"f32": np.float32, "bf16": ml_dtypes.bfloat16}


def rounds_of(fn):
    """CPU seconds per call in each of 7 rounds of at least 0.05 s (CPU time: the machine
    may be shared, and it does not count the time other processes hold the cores)."""
    return measure(fn, repeat=REPEAT, min_time=0.05 * REPEAT, clock=time.process_time)


def main():
    rng = np.random.default_rng(0)
    torch = try_torch()
    print("layer_norm, one thread, CPU time per call (best of 7)")
    x = rng.standard_normal((ROWS, COLS)).astype(np.float32)
    w = (1.0 + 0.1 * rng.standard_normal(COLS)).astype(np.float32)
    b = (0.1 * rng.standard_normal(COLS)).astype(np.float32)
    for dtype in ("f32", "bf16"):
        # Both sides copy the input into a new leaf each step (an activation arrives as a
        # new tensor every step) and start backward from a gradient of ones; neither
        # reads the gradients back.
        values = [v.astype(NUMPY_TYPES[dtype]) for v in (x, w, b)]

        def ours():
            leaves = [Tensor(v, dtype=dtype, requires_grad=True) for v in values]
            nn.functional.layer_norm(leaves[0], COLS, leaves[1], leaves[2]).backward()
            Tensor.clear_graph()

        rounds = rounds_of(ours)
        line = f"  layer_norm fwd+bwd [{ROWS}, {COLS}] {dtype:<5} zavra {fmt_time(min(rounds))}"
        peers = None
        if torch is not None:
            kind = {"f32": torch.float32, "bf16": torch.bfloat16}[dtype]
            sources = [torch.from_numpy(v).to(kind) for v in (x, w, b)]
            ones = torch.ones(ROWS, COLS, dtype=kind)

            def theirs():
                leaves = [s.clone().requires_grad_() for s in sources]
                out = torch.nn.functional.layer_norm(leaves[0], (COLS,), leaves[1], leaves[2])
                out.backward(ones)

            torch_time = min(rounds_of(theirs))
            peers = {"PyTorch": torch_time}
            line += f"   PyTorch {fmt_time(torch_time)} ({min(rounds) / torch_time:.2f}x, target <= 1.00x)"
        print(line)
        record(f"layer_norm fwd+bwd [{ROWS}, {COLS}] {dtype}", rounds, peers=peers)
    if torch is None:
        print("  PyTorch not installed: no comparison")


if __name__ == "__main__":
    main()
