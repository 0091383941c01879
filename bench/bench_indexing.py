"""Indexing family, one thread: embedding forward+backward (8192 ids into a [50000, 256]
table) and cat of three [4096, 768] tensors forward+backward, in float32 and bfloat16,
zavra against PyTorch. Each call builds nothing but the operation and its backward pass
(seeded with ones in both libraries); the leaves are made, and zavra's tape cleared,
untimed between calls, as a training step does once per step."""

import time

import numpy as np

import zavra
from common import fmt_time, record, try_torch
from zavra import Tensor, nn

REPEAT = 7
MIN_ROUND = 0.05  # CPU seconds timed per round
TARGET = 1.0


def rounds_of(setup, step):
    """CPU seconds per call of step(*setup()) in each of 7 rounds of at least 0.05 s of
    timed work; setup runs untimed before every call. CPU time leaves out the time other
    processes hold the shared cores."""
    step(*setup())  # warm up
    rounds = []
    for _ in range(REPEAT):
        timed, calls = 0.0, 0
        while timed < MIN_ROUND and calls < 1000:
            args = setup()
            start = time.process_time()
            step(*args)
            timed += time.process_time() - start
            calls += 1
            del args
        rounds.append(timed / calls)
    return rounds


def report(label, ours, torch_time):
    line = f"  {label:<44} zavra {fmt_time(ours)}"
    if torch_time is not None:
        line += f"   PyTorch {fmt_time(torch_time)} ({ours / torch_time:.2f}x, target <= {TARGET:.2f}x)"
    print(line)


def main():
    rng = np.random.default_rng(0)
    torch = try_torch()
    print("embedding and cat, forward + backward, one thread, CPU time per call (best of 7)")
    table = rng.standard_normal((50000, 256)).astype(np.float32)
    ids = rng.integers(0, 50000, 8192)
    parts = [rng.standard_normal((4096, 768)).astype(np.float32) for _ in range(3)]

    for dtype, torch_dtype in (("float32", "float32"), ("bfloat16", "bfloat16")):
        short = "f32" if dtype == "float32" else "bf16"
        cases = []

        def zavra_table():
            Tensor.clear_graph()
            return (Tensor(table, dtype=dtype, requires_grad=True),)

        def zavra_parts():
            Tensor.clear_graph()
            return tuple(Tensor(p, dtype=dtype, requires_grad=True) for p in parts)

        cases.append((f"embedding fwd+bwd 8192 ids [50000, 256] {short}", zavra_table,
                      lambda w: nn.functional.embedding(ids, w).backward(), "embedding"))
        cases.append((f"cat fwd+bwd 3 x [4096, 768] {short}", zavra_parts,
                      lambda a, b, c: zavra.cat([a, b, c]).backward(), "cat"))
        for label, setup, step, kind in cases:
            rounds = rounds_of(setup, step)
            torch_time = None
            if torch is not None:
                tt = getattr(torch, torch_dtype)
                if kind == "embedding":
                    tids = torch.from_numpy(ids)

                    def torch_setup():
                        return (torch.tensor(table, dtype=tt, requires_grad=True),)

                    def torch_step(w):
                        out = torch.nn.functional.embedding(tids, w)
                        out.backward(torch.ones_like(out))
                else:
                    def torch_setup():
                        return tuple(torch.tensor(p, dtype=tt, requires_grad=True) for p in parts)

                    def torch_step(a, b, c):
                        out = torch.cat([a, b, c])
                        out.backward(torch.ones_like(out))
                torch_time = min(rounds_of(torch_setup, torch_step))
            report(label, min(rounds), torch_time)
            record(label, rounds, peers={"PyTorch": torch_time} if torch_time is not None else None)
    if torch is None:
        print("  PyTorch not installed: no comparison")


if __name__ == "__main__":
    main()
