"""Recording cost per node on long tapes: chains of 1,000 to 1,000,000 recorded adds,
and the backward pass over them (CPU time). The cost per node should not grow with the tape."""

import time

from common import fmt_time, record, try_torch
from zavra import Tensor


def chain(n):
    """CPU seconds to record n chained adds, and to run backward over them. CPU time of
    this process, not wall time: long runs on a shared machine are otherwise charged for
    the time other processes held the core."""
    Tensor.clear_graph()
    x = Tensor([1.0], requires_grad=True)
    one = Tensor([1.0])
    start = time.process_time()
    y = x
    for _ in range(n):
        y = y + one
    recorded = time.process_time() - start
    start = time.process_time()
    y.backward()
    backward = time.process_time() - start
    assert x.grad()[0] == 1.0
    Tensor.clear_graph()
    return recorded, backward


def torch_chain(torch, n):
    x = torch.ones(1, requires_grad=True)
    one = torch.ones(1)
    for _ in range(100):  # warm up
        x = x + one
    x = torch.ones(1, requires_grad=True)
    start = time.process_time()
    y = x
    for _ in range(n):
        y = y + one
    recorded = time.process_time() - start
    return recorded


def main():
    print("Recording n chained adds (per node), then backward over the chain")
    torch = try_torch()
    base = None
    total = 1_000_000
    for n in (1_000, 100_000, 1_000_000):
        # The same number of nodes at every length: 1,000 chains of 1,000, ..., one of 1,000,000.
        runs = [chain(n) for _ in range(total // n)]
        recorded = sum(r for r, _ in runs) / len(runs)
        backward = sum(b for _, b in runs) / len(runs)
        # Per node, in rounds of equal node counts (a thousand chains of 1,000 are ten rounds of 100).
        group = max(1, len(runs) // 10)
        rounds = [[sum(run[i] for run in runs[k:k + group]) / (group * n) for k in range(0, len(runs), group)]
                  for i in (0, 1)]
        per_node = recorded / n
        base = base or per_node
        line = (f"  n={n:>9,}  record {fmt_time(per_node)}/node  (x{per_node / base:.2f} of n=1,000)"
                f"  backward {fmt_time(backward / n)}/node")
        peers = {}
        if torch is not None and n <= 100_000:
            theirs = torch_chain(torch, n) / n
            peers["PyTorch"] = theirs
            line += f"   PyTorch record {fmt_time(theirs)}/node, zavra/PyTorch = {per_node / theirs:.2f}x"
        print(line)
        record(f"record, per node, n={n:,}", rounds[0], peers=peers)
        record(f"backward, per node, n={n:,}", rounds[1])
    print("  target: cost per node at 1,000,000 within 1.5x of that at 1,000")


if __name__ == "__main__":
    main()
