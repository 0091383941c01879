"""Convolutional networks, one thread, forward plus backward: a LeNet-style network on
28x28 images (batch 64) and a ResNet basic block (64 channels, 56x56, batch 8, without
batch norm), in float32 and bfloat16, zavra against PyTorch."""

import time

import numpy as np

from common import fmt_time, measure, record, report_targets, try_torch
from zavra import Tensor, nn

F = nn.functional
REPEAT = 5
TARGET = 1.0  # float32: zavra's time over PyTorch's at most this


def rounds_of(fn, repeat=REPEAT):
    """CPU seconds per call in each round: the machine may be shared, and CPU time does
    not count the time other processes hold the cores."""
    return measure(fn, repeat=repeat, min_time=0.05 * repeat, clock=time.process_time)


def lenet_arrays(rng):
    def init(*shape):
        fan_in = int(np.prod(shape[1:])) if len(shape) > 1 else shape[0]
        return (rng.standard_normal(shape) / np.sqrt(fan_in)).astype(np.float32)

    params = {
        "w1": init(32, 1, 3, 3), "b1": np.zeros(32, np.float32),
        "w2": init(64, 32, 3, 3), "b2": np.zeros(64, np.float32),
        "w3": init(128, 1600), "b3": np.zeros(128, np.float32),
        "w4": init(10, 128), "b4": np.zeros(10, np.float32),
    }
    x = rng.standard_normal((64, 1, 28, 28)).astype(np.float32)
    labels = rng.integers(0, 10, 64)
    return params, x, labels


def zavra_lenet(params, x, labels, dtype):
    arrays = {k: v.T.copy() if k in ("w3", "w4") else v for k, v in params.items()}
    xt = Tensor(x, dtype=dtype)

    def step():
        # Leaves live on the tape, which each step clears: made again from the weights.
        Tensor.clear_graph()
        p = {k: Tensor(v, dtype=dtype, requires_grad=True) for k, v in arrays.items()}
        h = F.max_pool2d(F.relu(F.conv2d(xt, p["w1"], p["b1"])), 2)
        h = F.max_pool2d(F.relu(F.conv2d(h, p["w2"], p["b2"])), 2)
        h = F.relu(h.reshape([64, 1600]) @ p["w3"] + p["b3"])
        F.cross_entropy(h @ p["w4"] + p["b4"], labels).backward()
        return p["w1"].grad()

    return step


def torch_lenet(torch, params, x, labels, dtype):
    p = {k: torch.tensor(v, dtype=dtype, requires_grad=True) for k, v in params.items()}
    xt = torch.tensor(x, dtype=dtype)
    tl = torch.from_numpy(labels)
    f = torch.nn.functional

    def step():
        for v in p.values():
            v.grad = None
        h = f.max_pool2d(f.relu(f.conv2d(xt, p["w1"], p["b1"])), 2)
        h = f.max_pool2d(f.relu(f.conv2d(h, p["w2"], p["b2"])), 2)
        h = f.relu(f.linear(h.reshape(64, 1600), p["w3"], p["b3"]))
        f.cross_entropy(f.linear(h, p["w4"], p["b4"]), tl).backward()
        return p["w1"].grad.float().numpy()

    return step


def block_arrays(rng):
    w = [(rng.standard_normal((64, 64, 3, 3)) / 24.0).astype(np.float32) for _ in range(2)]
    x = rng.standard_normal((8, 64, 56, 56)).astype(np.float32)
    return w, x


def zavra_block(w, x, dtype):
    def step():
        Tensor.clear_graph()
        w1, w2 = (Tensor(a, dtype=dtype, requires_grad=True) for a in w)
        xt = Tensor(x, dtype=dtype, requires_grad=True)
        h = F.relu(F.conv2d(xt, w1, padding=1))
        F.relu(F.conv2d(h, w2, padding=1) + xt).mean().backward()
        return w1.grad()

    return step


def torch_block(torch, w, x, dtype):
    w1, w2 = (torch.tensor(a, dtype=dtype, requires_grad=True) for a in w)
    xt = torch.tensor(x, dtype=dtype, requires_grad=True)
    f = torch.nn.functional

    def step():
        for v in (w1, w2, xt):
            v.grad = None
        h = f.relu(f.conv2d(xt, w1, padding=1))
        f.relu(f.conv2d(h, w2, padding=1) + xt).mean().backward()
        return w1.grad.float().numpy()

    return step


def main():
    rng = np.random.default_rng(0)
    torch = try_torch()
    print("convolutional networks, forward + backward, one thread, CPU time per step (best round)")
    missed = []
    lenet = lenet_arrays(rng)
    block = block_arrays(rng)
    cases = [
        ("LeNet [64, 1, 28, 28]", lambda d: zavra_lenet(*lenet, d),
         lambda d: torch_lenet(torch, *lenet, d)),
        ("ResNet block [8, 64, 56, 56]", lambda d: zavra_block(*block, d),
         lambda d: torch_block(torch, *block, d)),
    ]
    for label, ours_of, theirs_of in cases:
        for dtype in ("f32", "bf16"):
            name = f"{label} fwd+bwd {dtype}"
            repeat = REPEAT if dtype == "f32" else 3
            rounds = rounds_of(ours_of(dtype), repeat)
            peers = {}
            if torch is not None:
                tdtype = torch.float32 if dtype == "f32" else torch.bfloat16
                peers["PyTorch"] = min(rounds_of(theirs_of(tdtype), repeat))
                rounds += rounds_of(ours_of(dtype), repeat)  # again, after PyTorch: damps drift
            ours = min(rounds)
            line = f"  {name:<44} zavra {fmt_time(ours)}"
            if peers:
                ratio = ours / peers["PyTorch"]
                goal = f", target <= {TARGET:.2f}x" if dtype == "f32" else ""
                line += f"   PyTorch {fmt_time(peers['PyTorch'])} ({ratio:.2f}x{goal})"
                if dtype == "f32" and ratio > TARGET:
                    missed.append(f"{name}: {ratio:.2f}x PyTorch (target {TARGET:.2f}x)")
            print(line)
            record(name, rounds, peers=peers)
    report_targets(missed, torch)


if __name__ == "__main__":
    main()
