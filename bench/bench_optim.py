"""One Adam step over 1M float32 parameters: zavra.optim.Adam (fused C++ pass) against
torch.optim.Adam(foreach=True) and a NumPy in-place version, one thread."""

import numpy as np

from common import best_time, fmt_time, measure, record, try_torch
from zavra import nn, optim

# About 1M parameters in two layouts: one large array, and an MLP's weights and biases.
LAYOUTS = {
    "one array of 2^20": [(1 << 20,)],
    "MLP 1024-768-336-10, six arrays": [(1024, 768), (768,), (768, 336), (336,), (336, 10), (10,)],
}


def numpy_adam(params, grads, lr=1e-3, b1=0.9, b2=0.999, eps=1e-8):
    state = [(np.zeros_like(p), np.zeros_like(p), np.empty_like(p)) for p in params]
    t = [0]

    def step():
        t[0] += 1
        bc1, bc2 = 1 - b1 ** t[0], np.sqrt(1 - b2 ** t[0])
        for p, g, (m, v, tmp) in zip(params, grads, state):
            m *= b1
            m += (1 - b1) * g
            v *= b2
            np.multiply(g, g, out=tmp)
            tmp *= 1 - b2
            v += tmp
            np.sqrt(v, out=tmp)
            tmp /= bc2
            tmp += eps
            np.divide(m, tmp, out=tmp)
            tmp *= lr / bc1
            p -= tmp
    return step


def main():
    torch = try_torch()
    print("Adam step, ~2^20 float32 parameters, gradients already set, one thread")
    for label, shapes in LAYOUTS.items():
        rng = np.random.default_rng(0)
        data = [rng.standard_normal(s).astype(np.float32) for s in shapes]
        grads = [rng.standard_normal(s).astype(np.float32) for s in shapes]
        params = [nn.Parameter(d) for d in data]
        opt = optim.Adam(params, lr=1e-3)

        def zavra_step():
            for p, g in zip(params, grads):
                p.grad = g
            opt.step()

        rounds = measure(zavra_step, repeat=7)
        ours = min(rounds)
        np_time = best_time(numpy_adam([d.copy() for d in data], grads), repeat=7)
        peers = {"NumPy": np_time}
        print(f"  {label}")
        print(f"    zavra   {fmt_time(ours)}")
        print(f"    NumPy   {fmt_time(np_time)}   zavra/NumPy = {ours / np_time:.2f}x")
        if torch is None:
            print("    PyTorch not installed: no comparison")
            record(f"Adam step, {label}", rounds, peers=peers)
            continue
        tparams = [torch.nn.Parameter(torch.from_numpy(d.copy())) for d in data]
        for tp, g in zip(tparams, grads):
            tp.grad = torch.from_numpy(g.copy())
        topt = torch.optim.Adam(tparams, lr=1e-3, foreach=True)
        theirs = best_time(topt.step, repeat=7)
        record(f"Adam step, {label}", rounds, peers={**peers, "PyTorch": theirs})
        print(f"    PyTorch {fmt_time(theirs)}   zavra/PyTorch = {ours / theirs:.2f}x  (target <= 1.50x)")


if __name__ == "__main__":
    main()
