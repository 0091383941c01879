"""Recording cost per node on long tapes: chains of 1,000 to 1,000,000 recorded adds,
and the backward pass over them. The cost per node should not grow with the tape."""

import time

from common import fmt_time, try_torch
from zavra import Tensor


def chain(n):
    """Seconds to record n chained adds, and to run backward over them."""
    Tensor.clear_graph()
    x = Tensor([1.0], requires_grad=True)
    one = Tensor([1.0])
    start = time.perf_counter()
    y = x
    for _ in range(n):
        y = y + one
    recorded = time.perf_counter() - start
    start = time.perf_counter()
    y.backward()
    backward = time.perf_counter() - start
    assert x.grad()[0] == 1.0
    Tensor.clear_graph()
    return recorded, backward


def torch_chain(torch, n):
    x = torch.ones(1, requires_grad=True)
    one = torch.ones(1)
    start = time.perf_counter()
    y = x
    for _ in range(n):
        y = y + one
    recorded = time.perf_counter() - start
    return recorded


def main():
    print("Recording n chained adds (per node), then backward over the chain")
    torch = try_torch()
    base = None
    for n in (1_000, 100_000, 1_000_000):
        recorded, backward = min(chain(n) for _ in range(3 if n < 1_000_000 else 1))
        per_node = recorded / n
        base = base or per_node
        line = (f"  n={n:>9,}  record {fmt_time(per_node)}/node  (x{per_node / base:.2f} of n=1,000)"
                f"  backward {fmt_time(backward)} total")
        if torch is not None and n <= 100_000:
            theirs = torch_chain(torch, n) / n
            line += f"   PyTorch record {fmt_time(theirs)}/node, zavra/PyTorch = {per_node / theirs:.2f}x"
        print(line)
    print("  target: cost per node at 1,000,000 within 1.5x of that at 1,000")


if __name__ == "__main__":
    main()
