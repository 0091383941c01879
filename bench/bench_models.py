"""Training steps of the examples' models, one thread: the character-level GPT of
examples/train_gpt.py (4 layers, width 128, 4 heads, batch 32 x 128 tokens) and the CNN of
examples/train_cnn.py (batch 64), zavra against the same models in PyTorch (same weights,
same batches, AdamW, `torch.set_num_threads(1)`). A step: forward, cross-entropy, backward,
the optimizer's update. bfloat16: zavra computes in bf16 around float32 weights; PyTorch's
step runs under bf16 autocast."""

import os
import sys
import time

import numpy as np

from common import fmt_time, measure, record, try_torch

import zavra
from zavra import nn

EXAMPLES = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "examples")

# The ratio each case must reach against PyTorch's float32 step (zavra / PyTorch time).
TARGETS = {("gpt", "f32"): 0.9, ("cnn", "f32"): 1.0}


def rounds_of(fn, repeat=5):
    # CPU time: the machine may be shared, and CPU time leaves out other processes' turns.
    return measure(fn, repeat=repeat, min_time=0.5, clock=time.process_time)


def load(name):
    sys.path.insert(0, EXAMPLES)
    try:
        return __import__(name)
    finally:
        sys.path.remove(EXAMPLES)


def step_pair(torch, dtype, model, example, loss_of, torch_loss_of, batch):
    """One training step of `model` (forward, backward, the example's AdamW) and the same on
    its PyTorch twin (or None without PyTorch), both on `batch`."""
    opt, _ = example.optimizer_for(model, 1e-4, 1000)

    def ours():
        loss = loss_of(model, *batch)
        opt.zero_grad()
        loss.backward()
        opt.step()

    if torch is None:
        return ours, None
    twin = load("pytorch_twins").twin(model, dropout=0.0)
    t_opt, _ = example.optimizer_for(twin, 1e-4, 1000, optim=torch.optim)

    def theirs():
        with torch.autocast("cpu", dtype=torch.bfloat16, enabled=dtype == "bf16"):
            loss = torch_loss_of(twin, *batch)
        t_opt.zero_grad()
        loss.backward()
        t_opt.step()
    return ours, theirs


def gpt_case(torch, dtype):
    gpt = load("train_gpt")
    corpus = gpt.Corpus(gpt.load_corpus(1 << 20))
    zavra.manual_seed(0)
    model = gpt.GPT(corpus.vocab, dropout=0.0).to(dtype)
    batch = corpus.batch(np.random.default_rng(0), 32, model.context)
    return step_pair(torch, dtype, model, gpt, gpt.loss_of, torch and load("pytorch_twins").gpt_loss, batch)


def cnn_case(torch, dtype):
    cnn = load("train_cnn")
    zavra.manual_seed(0)
    model = cnn.DigitNet(dropout=0.0).to(dtype)
    rng = np.random.default_rng(0)
    batch = (rng.random((64, 1, 8, 8), dtype=np.float32), rng.integers(0, 10, 64))
    return step_pair(torch, dtype, model, cnn, lambda m, x, y: nn.functional.cross_entropy(m(x), y),
                     torch and load("pytorch_twins").cnn_loss, batch)


def main():
    torch = try_torch()
    print("Training steps of the examples' models (forward, backward, AdamW), one thread, CPU time per step")
    f32_theirs = {}
    for name, case in (("gpt", gpt_case), ("cnn", cnn_case)):
        for dtype in ("f32", "bf16"):
            ours, theirs = case(torch, dtype)
            ours()  # first step: workspaces and optimizer state
            rounds = rounds_of(ours)
            label = {"gpt": "GPT step (4 layers, width 128, batch 32 x 128)",
                     "cnn": "CNN step (digits, batch 64)"}[name] + f" {dtype}"
            line = f"  {label:<52} zavra {fmt_time(min(rounds))}"
            peers = {}
            if theirs is not None:
                theirs()
                theirs_time = min(rounds_of(theirs))
                peers["PyTorch"] = theirs_time
                if dtype == "f32":
                    f32_theirs[name] = theirs_time
                else:
                    peers["PyTorch f32"] = f32_theirs[name]
                target = TARGETS.get((name, dtype))
                goal = f", target <= {target:.2f}x" if target else ""
                line += f"   PyTorch {fmt_time(theirs_time)} ({min(rounds) / theirs_time:.2f}x{goal})"
                if dtype != "f32":
                    line += f"   PyTorch f32 ({min(rounds) / f32_theirs[name]:.2f}x)"
            print(line)
            record(label, rounds, peers=peers)
    if torch is None:
        print("  PyTorch not installed: no comparison")


if __name__ == "__main__":
    main()
