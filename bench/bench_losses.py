"""Losses and softmax, one thread: cross_entropy forward+backward (batch 256, 10 classes,
gradient read back as NumPy) and softmax alone, zavra against NumPy and PyTorch."""

import time

import numpy as np

from common import fmt_time, measure, record, try_torch
from zavra import Tensor, nn

REPEAT = 7


def rounds_of(fn):
    """CPU seconds per call in each of 7 rounds of at least 0.05 s: the machine may be
    shared, and CPU time does not count the time other processes hold the cores."""
    return measure(fn, repeat=REPEAT, min_time=0.05 * REPEAT, clock=time.process_time)


def best_time(fn):
    return min(rounds_of(fn))


def numpy_cross_entropy(x, labels):
    shifted = x - x.max(axis=1, keepdims=True)
    e = np.exp(shifted)
    s = e.sum(axis=1, keepdims=True)
    loss = (np.log(s[:, 0]) - shifted[np.arange(len(labels)), labels]).mean()
    grad = e / s
    grad[np.arange(len(labels)), labels] -= 1.0
    return loss, grad / len(labels)


def peers_of(numpy_time, torch_time):
    return {"NumPy": numpy_time, **({"PyTorch": torch_time} if torch_time is not None else {})}


def report(label, ours, numpy_time, torch_time, target=None):
    line = f"  {label:<44} zavra {fmt_time(ours)}   NumPy {fmt_time(numpy_time)} ({ours / numpy_time:.2f}x)"
    if torch_time is not None:
        goal = f", target <= {target:.2f}x" if target else ""
        line += f"   PyTorch {fmt_time(torch_time)} ({ours / torch_time:.2f}x{goal})"
    print(line)


def main():
    rng = np.random.default_rng(0)
    torch = try_torch()
    print("cross_entropy and softmax, one thread, CPU time per call (best of 7)")

    x = rng.standard_normal((256, 10)).astype(np.float32)
    labels = rng.integers(0, 10, 256)

    def zavra_ce():
        Tensor.clear_graph()
        logits = Tensor(x, requires_grad=True)
        nn.functional.cross_entropy(logits, labels).backward()
        return logits.grad()

    rounds = rounds_of(zavra_ce)
    ours = min(rounds)
    numpy_time = best_time(lambda: numpy_cross_entropy(x, labels))
    torch_time = None
    if torch is not None:
        tlabels = torch.from_numpy(labels)

        def torch_ce():
            logits = torch.tensor(x, requires_grad=True)
            torch.nn.functional.cross_entropy(logits, tlabels).backward()
            return logits.grad.numpy()

        torch_time = best_time(torch_ce)
    report("cross_entropy fwd+bwd [256, 10] f32", ours, numpy_time, torch_time, target=0.5)
    record("cross_entropy fwd+bwd [256, 10] f32", rounds, peers=peers_of(numpy_time, torch_time))

    # The operation alone: inputs built before timing, results not read back.
    for rows, cols in ((256, 10), (1024, 1000)):
        big = rng.standard_normal((rows, cols)).astype(np.float32)
        ours_in = Tensor(big)
        rounds = rounds_of(lambda: nn.functional.softmax(ours_in))
        ours = min(rounds)

        def numpy_softmax():
            e = np.exp(big - big.max(axis=1, keepdims=True))
            return e / e.sum(axis=1, keepdims=True)

        numpy_time = best_time(numpy_softmax)
        torch_time = None
        if torch is not None:
            torch_in = torch.from_numpy(big)
            torch_time = best_time(lambda: torch.softmax(torch_in, -1))
        report(f"softmax [{rows}, {cols}] f32", ours, numpy_time, torch_time)
        record(f"softmax [{rows}, {cols}] f32", rounds, peers=peers_of(numpy_time, torch_time))
    if torch is None:
        print("  PyTorch not installed: no comparison")


if __name__ == "__main__":
    main()
