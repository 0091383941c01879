"""Losses and softmax, one thread: cross_entropy forward+backward (batch 256, 10 classes,
gradient read back as NumPy; and a language model's [8192, 50000] logits with padding
ignored, float32 and bfloat16) and softmax alone, zavra against NumPy and PyTorch."""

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
    large_cross_entropy(rng, torch)
    if torch is None:
        print("  PyTorch not installed: no comparison")


def large_cross_entropy(rng, torch):
    """Forward and backward of a language model's loss: [8192, 50000] logits, an eighth of
    the targets padding (ignore_index). Each call makes its leaf from the same host array in
    both libraries (the copy a training step's batch costs either way); the gradient is
    computed, not read back. Three rounds of one call: each is seconds long."""
    import ml_dtypes

    rows, cols = 8192, 50000
    x = rng.standard_normal((rows, cols), dtype=np.float32)
    labels = rng.integers(0, cols, rows)
    labels[::8] = -100
    for dtype in ("f32", "bf16"):
        host = x if dtype == "f32" else x.astype(ml_dtypes.bfloat16)

        def zavra_ce():
            Tensor.clear_graph()
            logits = Tensor(host, dtype=dtype, requires_grad=True)
            nn.functional.cross_entropy(logits, labels, ignore_index=-100).backward()
            return logits

        rounds = measure(zavra_ce, repeat=3, min_time=0.0, clock=time.process_time)
        Tensor.clear_graph()
        ours = min(rounds)
        label = f"cross_entropy fwd+bwd [{rows}, {cols}] {dtype} ignore_index"
        torch_time = None
        if torch is not None:
            torch.set_num_threads(1)
            source = torch.from_numpy(x) if dtype == "f32" else torch.from_numpy(x).to(torch.bfloat16)
            tlabels = torch.from_numpy(labels)

            def torch_ce():
                logits = source.clone().requires_grad_()
                torch.nn.functional.cross_entropy(logits, tlabels, ignore_index=-100).backward()
                return logits

            torch_time = min(measure(torch_ce, repeat=3, min_time=0.0, clock=time.process_time))
            del source
        line = f"  {label:<60} zavra {fmt_time(ours)}"
        if torch_time is not None:
            line += f"   PyTorch {fmt_time(torch_time)} ({ours / torch_time:.2f}x, target <= 1.00x)"
        print(line)
        record(label, rounds, peers={"PyTorch": torch_time} if torch_time is not None else {})


if __name__ == "__main__":
    main()
