"""Attention, one thread: scaled_dot_product_attention forward plus backward on
[8, 8, 256, 64] causal inputs (gradients of q, k and v), float32 and bfloat16, against
PyTorch's own function (one thread)."""

import time

import numpy as np

from common import fmt_time, measure, record, report_targets, try_torch
from zavra import Tensor, nn

REPEAT = 5
SHAPE = (8, 8, 256, 64)
TARGET = 1.0  # at most PyTorch's time


def rounds_of(fn):
    """CPU seconds per call in each of 5 rounds of at least 0.2 s: the machine may be
    shared, and CPU time does not count the time other processes hold the cores."""
    return measure(fn, repeat=REPEAT, min_time=0.2 * REPEAT, clock=time.process_time)


def main():
    rng = np.random.default_rng(0)
    torch = try_torch()
    print("scaled_dot_product_attention fwd+bwd, causal, one thread, CPU time per call (best of 5)")
    arrays = [rng.standard_normal(SHAPE).astype(np.float32) for _ in range(3)]
    upstream = rng.standard_normal(SHAPE).astype(np.float32)
    missed = []
    for dtype, torch_name in (("f32", "float32"), ("bf16", "bfloat16")):
        weights = Tensor(upstream, dtype=dtype)

        def zavra_step():
            Tensor.clear_graph()
            q, k, v = (Tensor(a, dtype=dtype, requires_grad=True) for a in arrays)
            out = nn.functional.scaled_dot_product_attention(q, k, v, is_causal=True)
            (out * weights).sum().backward()
            return q.grad(), k.grad(), v.grad()

        rounds = rounds_of(zavra_step)
        ours = min(rounds)
        name = f"sdpa fwd+bwd causal {list(SHAPE)} {dtype}"
        line = f"  {name:<48} zavra {fmt_time(ours)}"
        peers = {}
        if torch is not None:
            t_type = getattr(torch, torch_name)
            t_arrays = [torch.from_numpy(a).to(t_type) for a in arrays]
            t_weights = torch.from_numpy(upstream).to(t_type)

            def torch_step():
                q, k, v = (a.clone().requires_grad_(True) for a in t_arrays)
                out = torch.nn.functional.scaled_dot_product_attention(q, k, v, is_causal=True)
                (out * t_weights).sum().backward()
                return q.grad, k.grad, v.grad

            peers["PyTorch"] = min(rounds_of(torch_step))
            ratio = ours / peers["PyTorch"]
            line += f"   PyTorch {fmt_time(peers['PyTorch'])} ({ratio:.2f}x, target <= {TARGET:.2f}x)"
            if ratio > TARGET:
                missed.append(f"{name}: {ratio:.2f}x PyTorch")
        print(line)
        record(name, rounds, peers=peers)
    report_targets(missed, torch)


if __name__ == "__main__":
    main()
