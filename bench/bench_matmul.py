"""Matrix product throughput (GFLOPS), zavra against NumPy and PyTorch, all on one thread.

Run as `python bench/bench_matmul.py` with zavra importable. NumPy's BLAS is limited to one
thread with threadpoolctl; PyTorch, when installed, with torch.set_num_threads(1). Times are
the calling thread's CPU time (best of several rounds), so other load on the machine counts
less; the 16-bit rows also give their ratio to our own float32 product of the same shape.
OPENBLAS_CORETYPE and OPENBLAS_L2_SIZE change which kernel NumPy's OpenBLAS runs: leave
them unset for a fair comparison (env -u OPENBLAS_CORETYPE -u OPENBLAS_L2_SIZE ...).
"""

import os
import time

import ml_dtypes
import numpy as np

import zavra_core
from common import measure as common_measure
from common import record, try_torch
from zavra import Tensor, nn

# name, batch shape, m, k, n, dtype, transpose the left operand
CASES = [
    ("f32 n=64", (), 64, 64, 64, "f32", False),
    ("f32 n=256", (), 256, 256, 256, "f32", False),
    ("f32 n=1024", (), 1024, 1024, 1024, "f32", False),
    ("f32 n=2048", (), 2048, 2048, 2048, "f32", False),
    ("f32 [64,256]x[256,128]", (), 64, 256, 128, "f32", False),
    ("f32 [512,32,32] batched", (512,), 32, 32, 32, "f32", False),
    ("f32 n=1024, A transposed", (), 1024, 1024, 1024, "f32", True),
    ("f16 n=256", (), 256, 256, 256, "f16", False),
    ("f16 n=1024", (), 1024, 1024, 1024, "f16", False),
    ("bf16 n=256", (), 256, 256, 256, "bf16", False),
    ("bf16 n=1024", (), 1024, 1024, 1024, "bf16", False),
    ("bf16 n=1024, A transposed", (), 1024, 1024, 1024, "bf16", True),
    ("bf16 [512,32,32] batched", (512,), 32, 32, 32, "bf16", False),
]

# 16-bit rows run once more on each unit this processor has, forced (float16 through the
# exact bf16 split, which the automatic choice may leave on float32), and once on the
# float32 path.
FORCED = {"f16 n=1024", "bf16 n=1024"}


def measure(fn, **options):
    """CPU seconds of the calling thread per call, in each of several rounds."""
    return common_measure(fn, clock=time.thread_time, **options)


def best_time(fn, **options):
    """CPU seconds of the calling thread per call: the best of several rounds."""
    return min(measure(fn, **options))


def with_path(path, fn):
    def call():
        zavra_core._set_matmul_path(path)
        try:
            return fn()
        finally:
            zavra_core._set_matmul_path("auto")

    return call

NUMPY_TYPES = {"f32": np.float32, "f16": np.float16, "bf16": ml_dtypes.bfloat16}


def operands(batch, m, k, n, dtype, transposed, seed=0):
    rng = np.random.default_rng(seed)
    a = rng.standard_normal((*batch, m, k)).astype(np.float32)
    b = rng.standard_normal((*batch, k, n)).astype(np.float32)
    if transposed:
        # Stored as A^T in row-major order; the product reads it through swapped strides.
        a = np.ascontiguousarray(np.swapaxes(a, -1, -2))
    return a.astype(NUMPY_TYPES[dtype]), b.astype(NUMPY_TYPES[dtype])


def zavra_call(a, b, transposed):
    dtype = {np.dtype(v): k for k, v in NUMPY_TYPES.items()}[a.dtype]
    ta, tb = Tensor(a, dtype=dtype), Tensor(b, dtype=dtype)
    if transposed:
        ta = ta.transpose(ta.ndim - 2, ta.ndim - 1)
    return lambda: ta @ tb


def numpy_call(a, b, dtype, transposed):
    if transposed:
        a = np.swapaxes(a, -1, -2)
    if dtype == "f32":
        return lambda: a @ b, "NumPy"
    # NumPy has no BLAS for 16-bit floats; its fair counterpart of our path is
    # widen, single-precision product, round once.
    target = NUMPY_TYPES[dtype]
    return (lambda: (a.astype(np.float32) @ b.astype(np.float32)).astype(target)), "NumPy widen+sgemm+round"


def torch_call(torch, a, b, dtype, transposed):
    kind = {"f32": torch.float32, "f16": torch.float16, "bf16": torch.bfloat16}[dtype]
    ta = torch.from_numpy(a.astype(np.float32)).to(kind)
    tb = torch.from_numpy(b.astype(np.float32)).to(kind)
    if transposed:
        ta = ta.transpose(-1, -2)
    return lambda: ta @ tb


def numpy_blas_note():
    """NumPy's BLAS and the kernel it runs here, as threadpoolctl reports them."""
    try:
        from threadpoolctl import threadpool_info
    except ImportError:
        return "threadpoolctl not installed"
    parts = []
    for pool in threadpool_info():
        if pool.get("user_api") != "blas":
            continue
        owner = "NumPy" if "numpy" in pool.get("filepath", "") else "zavra (own AVX-512 kernels when available)"
        parts.append(
            f"{owner}: {pool.get('internal_api')} {pool.get('version')}, kernel {pool.get('architecture')}"
        )
    return "; ".join(parts) or "no BLAS found"


def run(torch):
    rows = []
    f32_same = {}  # our float32 GFLOPS per shape
    for name, batch, m, k, n, dtype, transposed in CASES:
        a, b = operands(batch, m, k, n, dtype, transposed)
        flops = 2.0 * m * n * k * int(np.prod(batch, dtype=np.int64))
        rounds = measure(zavra_call(a, b, transposed))
        ours = flops / min(rounds) / 1e9
        shape = (batch, m, k, n, transposed)
        if dtype == "f32":
            f32_same[shape] = ours
        elif shape not in f32_same:
            fa, fb = operands(batch, m, k, n, "f32", transposed)
            f32_same[shape] = flops / best_time(zavra_call(fa, fb, transposed)) / 1e9
        fn, label = numpy_call(a, b, dtype, transposed)
        peer_times = {label: best_time(fn, repeat=3)}
        if torch is not None:
            peer_times["PyTorch"] = best_time(torch_call(torch, a, b, dtype, transposed))
        peers = [(lib, flops / t / 1e9) for lib, t in peer_times.items()]
        rows.append((name, dtype, ours, peers, f32_same.get(shape)))
        # NumPy has no 16-bit product: its counterpart (widen, sgemm, round) counts as NumPy.
        record(name, rounds, peers={("NumPy" if lib.startswith("NumPy") else lib): t for lib, t in peer_times.items()},
               metrics=gflops_metrics(ours, dtype, f32_same.get(shape)))
        if name in FORCED:
            paths = [(unit, unit) for unit in zavra_core._matmul_units()] + [("f32", "f32 path")]
            for path, label in paths:
                forced = measure(with_path(path, zavra_call(a, b, transposed)))
                gflops = flops / min(forced) / 1e9
                rows.append((f"{name} ({label})", dtype, gflops, [], f32_same[shape]))
                record(f"{name} ({label})", forced, metrics=gflops_metrics(gflops, dtype, f32_same[shape]))
    return rows


def gflops_metrics(gflops, dtype, f32):
    metrics = {"GFLOPS": gflops}
    if dtype != "f32" and f32:
        metrics["of zavra f32"] = gflops / f32
    return metrics


def mlp_step(torch, dtype="bf16", batch=256, sizes=(784, 512, 256, 10)):
    """Seconds per training step (forward, backward from a ones seed) of a ReLU network."""
    rng = np.random.default_rng(0)
    x = rng.standard_normal((batch, sizes[0])).astype(np.float32)
    layers = [
        (
            (rng.standard_normal((i, o)) / np.sqrt(i)).astype(np.float32),
            (rng.standard_normal(o) * 0.1).astype(np.float32),
        )
        for i, o in zip(sizes[:-1], sizes[1:])
    ]

    values = [v.astype(NUMPY_TYPES[dtype]) for w_b in layers for v in w_b]
    tx = Tensor(x, dtype=dtype)

    def ours():
        # Leaves live on one tape: built anew each step (a copy of 0.5 M elements).
        leaves = [Tensor(v, dtype=dtype, requires_grad=True) for v in values]
        h = tx
        for i in range(0, len(leaves), 2):
            h = h @ leaves[i] + leaves[i + 1]
            if i + 2 < len(leaves):
                h = nn.functional.relu(h)
        h.backward()
        grads = [leaf.grad() for leaf in leaves]
        Tensor.clear_graph()
        return grads

    rounds = measure(ours, repeat=3)
    result = [("zavra", min(rounds))]
    if torch is not None:
        kind = {"f32": torch.float32, "bf16": torch.bfloat16}[dtype]
        t_leaves = [torch.tensor(v).to(kind).requires_grad_() for w_b in layers for v in w_b]
        t_x = torch.tensor(x).to(kind)

        def theirs():
            for leaf in t_leaves:
                leaf.grad = None
            h = t_x
            for i in range(0, len(t_leaves), 2):
                h = h @ t_leaves[i] + t_leaves[i + 1]
                if i + 2 < len(t_leaves):
                    h = torch.relu(h)
            h.backward(torch.ones_like(h))
            return [leaf.grad for leaf in t_leaves]

        result.append(("PyTorch", best_time(theirs, repeat=3)))
    record(f"MLP training step {dtype}, batch {batch}, {'-'.join(map(str, sizes))}", rounds, peers=dict(result[1:]))
    return result


def main():
    torch = try_torch()
    print("Matrix product, one thread, GFLOPS (higher is better); ratio = zavra / peer")
    print(f"  BLAS libraries: {numpy_blas_note()}")
    for var in ("OPENBLAS_CORETYPE", "OPENBLAS_L2_SIZE"):
        if var in os.environ:
            print(f"  note: {var}={os.environ[var]} is set and may slow NumPy's OpenBLAS")
    if torch is None:
        print("  PyTorch not installed: NumPy only")
    try:
        from threadpoolctl import threadpool_limits
    except ImportError:
        threadpool_limits = None
    if threadpool_limits is not None:
        with threadpool_limits(limits=1):
            rows = run(torch)
    else:
        rows = run(torch)
    units = ", ".join(zavra_core._matmul_units()) or "none (float32 path)"
    print(f"  16-bit matrix units, best first: {units}")
    for name, dtype, ours, peers, f32 in rows:
        line = f"  {name:44s} zavra {ours:7.1f}"
        for label, theirs in peers:
            line += f" | {label} {theirs:7.1f} ({ours / theirs:4.2f}x)"
        if dtype != "f32" and f32:
            line += f" | of zavra f32 same shape: {ours / f32:4.2f}x"
        print(line)
    print("MLP training step (forward + backward), batch 256, 784-512-256-10, one thread, CPU ms;")
    print("  time ratio = zavra time / peer time (lower is better)")
    for dtype in ("f32", "bf16"):
        times = mlp_step(torch, dtype)
        line = f"  {dtype:5s}" + "".join(f" | {label} {t * 1e3:7.2f} ms" for label, t in times)
        if len(times) == 2:
            line += f" | zavra/PyTorch {times[0][1] / times[1][1]:4.2f}"
        print(line)


if __name__ == "__main__":
    main()
