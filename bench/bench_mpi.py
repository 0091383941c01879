"""Data-parallel training throughput: 2 MPI ranks against 1, for zavra, PyTorch and NumPy.

One training step of a 784-512-256-10 ReLU MLP (squared error) at a global batch of 512: every
rank computes the gradients of its share of the batch, zavra.distributed averages them (one
flat float32 all-reduce) and every rank applies the same SGD update. Each rank keeps one
BLAS thread. The gradient engine is swapped (zavra, PyTorch with set_num_threads(1), hand-written
NumPy) while the communication stays the same, so the ratios show both the scaling and the engines.

    python bench/bench_mpi.py [--steps 20] [--rounds 3] [--alternations 3] [--engines zavra,torch,numpy]

Prints samples/s per engine and rank count, wall clock (best round) and CPU time (the busiest
rank's, best round; waiting ranks yield the processor, so on a loaded machine this estimates the
figure on idle cores), and the load average: other processes lower the 2-rank wall figure first.
Launches on 1 and on 2 ranks alternate, so a drift of the machine's speed falls on both alike;
beside each engine stand the machine's own two-core ratios, measured right after it, on work that
shares nothing (compute) and on copies through the shared memory (memory): on a virtual machine a
second core is not always a whole one, and two cores share one memory.
"""

import argparse
import json
import os
import shutil
import subprocess
import sys
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from common import machine_scaling  # noqa: E402

SIZES = [784, 512, 256, 10]
GLOBAL_BATCH = 512


def make_params(seed=0):
    rng = np.random.default_rng(seed)
    params = []
    for fan_in, fan_out in zip(SIZES[:-1], SIZES[1:]):
        params.append((rng.standard_normal((fan_in, fan_out)) * np.sqrt(2.0 / fan_in)).astype(np.float32))
        params.append(np.zeros(fan_out, np.float32))
    return params


def zavra_grads():
    from zavra import Tensor, nn

    parameters = []  # made on the first step

    def step(params, x, y):
        # As a zavra training loop runs: Parameters hand out a tensor of the weights each
        # step; their gradients stay pending until allreduce_gradients collects them
        # (straight into its buffer) and leaves the mean in p.grad. Their own arrays become
        # the benchmark's weights, so the shared update below lands in them.
        if not parameters:
            parameters.extend(nn.Parameter(p) for p in params)
            params[:] = [p.data for p in parameters]
        Tensor.clear_graph()
        for p in parameters:
            p.grad = None   # as an optimizer's zero_grad(): this step's gradients only
        tensors = [p.tensor() for p in parameters]
        h = Tensor(x)
        for i in range(0, len(tensors), 2):
            h = h @ tensors[i] + tensors[i + 1]
            if i + 2 < len(tensors):
                h = nn.functional.relu(h)
        diff = h - Tensor(y)
        (diff * diff).backward()
        return parameters
    return step


def torch_grads():
    import torch

    torch.set_num_threads(1)

    def step(params, x, y):
        tensors = [torch.from_numpy(p).requires_grad_() for p in params]
        h = torch.from_numpy(x)
        for i in range(0, len(tensors), 2):
            h = h @ tensors[i] + tensors[i + 1]
            if i + 2 < len(tensors):
                h = torch.relu(h)
        ((h - torch.from_numpy(y)) ** 2).sum().backward()
        return [t.grad.numpy() for t in tensors]
    return step


def numpy_grads():
    def step(params, x, y):
        activations = [x]
        h = x
        for i in range(0, len(params), 2):
            h = h @ params[i] + params[i + 1]
            if i + 2 < len(params):
                h = np.maximum(h, 0.0)
            activations.append(h)
        g = 2.0 * (h - y)
        grads = [None] * len(params)
        for i in range(len(params) - 2, -1, -2):
            grads[i] = activations[i // 2].T @ g
            grads[i + 1] = g.sum(axis=0)
            if i:
                g = (g @ params[i].T) * (activations[i // 2] > 0)
        return grads
    return step


ENGINES = {"zavra": zavra_grads, "torch": torch_grads, "numpy": numpy_grads}


def worker(engine, steps, rounds):
    """One rank: trains `rounds` x `steps` steps, prints rank 0's timings as JSON."""
    from threadpoolctl import threadpool_limits

    from zavra import distributed as dist

    threadpool_limits(1)
    from mpi4py import MPI

    comm = MPI.COMM_WORLD
    rank, size = dist.world()
    step = ENGINES[engine]()
    params = make_params()
    dist.broadcast_parameters(params)
    data = np.random.default_rng(1)
    x = data.standard_normal((GLOBAL_BATCH, SIZES[0])).astype(np.float32)
    y = data.standard_normal((GLOBAL_BATCH, SIZES[-1])).astype(np.float32)
    mine = np.array_split(np.arange(GLOBAL_BATCH), size)[rank]
    xb, yb = np.ascontiguousarray(x[mine]), np.ascontiguousarray(y[mine])
    lr = np.float32(1e-4 / GLOBAL_BATCH)

    def train(n):
        for _ in range(n):
            grads = step(params, xb, yb)
            dist.allreduce_gradients(grads)   # plain arrays averaged in place, or into each p.grad
            for p, g in zip(params, grads):
                g = g if isinstance(g, np.ndarray) else g.grad
                g *= lr * size   # in place: no temporary the size of the weights each step
                p -= g

    train(3)  # warm up caches and the communication paths
    walls, cpus = [], []
    for _ in range(rounds):
        comm.Barrier()
        wall, cpu = time.perf_counter(), time.process_time()
        train(steps)
        cpu = time.process_time() - cpu
        comm.Barrier()
        walls.append(time.perf_counter() - wall)
        cpus.append(comm.allreduce(cpu, op=MPI.MAX))
    if rank == 0:
        samples = steps * GLOBAL_BATCH
        print(json.dumps({"wall": samples / min(walls), "cpu": samples / min(cpus)}))


def launch(engine, ranks, steps, rounds, mpirun_args=()):
    env = dict(os.environ, OMPI_ALLOW_RUN_AS_ROOT="1", OMPI_ALLOW_RUN_AS_ROOT_CONFIRM="1",
               OPENBLAS_NUM_THREADS="1", OMP_NUM_THREADS="1", MKL_NUM_THREADS="1",
               PYTHONPATH=os.pathsep.join(sys.path))
    command = [shutil.which("mpirun"), "-n", str(ranks), "--oversubscribe", "--bind-to", "none",
               "--mca", "mpi_yield_when_idle", "1", *mpirun_args,
               sys.executable, os.path.abspath(__file__), "--worker", engine,
               "--steps", str(steps), "--rounds", str(rounds)]
    done = subprocess.run(command, env=env, stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=900)
    if done.returncode != 0:
        raise RuntimeError(f"{engine} on {ranks} ranks failed:\n{done.stderr}")
    return json.loads(done.stdout.strip().splitlines()[-1])


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--steps", type=int, default=20)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--alternations", type=int, default=3, help="launches on 1 and 2 ranks, alternating")
    parser.add_argument("--engines", default="zavra,torch,numpy")
    parser.add_argument("--mpirun-args", default="",
                        help="extra mpirun options, e.g. \"--mca btl_vader_single_copy_mechanism cma\" "
                             "(zavra.distributed sets none where it is unset)")
    parser.add_argument("--worker", help=argparse.SUPPRESS)
    args = parser.parse_args(argv)
    if args.worker:
        return worker(args.worker, args.steps, args.rounds)
    if shutil.which("mpirun") is None:
        print("mpirun not found: bash scripts/system-deps.sh mpi; pip install zavra[mpi]")
        return None
    engines = [e for e in args.engines.split(",") if e != "torch" or _has_torch()]
    print(f"MLP {'-'.join(map(str, SIZES))}, global batch {GLOBAL_BATCH}, one BLAS thread per rank, "
          f"{os.cpu_count()} CPUs, load average before: {os.getloadavg()[0]:.2f}"
          + (f", mpirun {args.mpirun_args}" if args.mpirun_args else ""))
    print(f"{'':8} {'wall clock, samples/s':^32}   {'CPU time, samples/s':^32}   {'machine, 2 / 1':>16}")
    print(f"{'engine':8} {'1 rank':>9} {'2 ranks':>9} {'speedup':>12}   {'1 rank':>9} {'2 ranks':>9} {'speedup':>12}"
          f"   {'compute':>8} {'memory':>7}")
    results = {}
    for engine in engines:
        one, two = {}, {}
        for _ in range(args.alternations):
            for best, ranks in ((one, 1), (two, 2)):
                got = launch(engine, ranks, args.steps, args.rounds, args.mpirun_args.split())
                for key, value in got.items():
                    best[key] = max(best.get(key, 0.0), value)
        results[engine] = (one, two)
        print(f"{engine:8} " + "   ".join(
            f"{one[k]:9.0f} {two[k]:9.0f} {two[k] / one[k]:11.2f}x" for k in ("wall", "cpu"))
            + "   {:7.2f}x {:6.2f}x".format(*machine_scaling()))
    for other in ("torch", "numpy"):
        if "zavra" in results and other in results:
            z, o = results["zavra"], results[other]
            print(f"zavra / {other} samples/s (higher is better): " + ", ".join(
                f"{k} {z[0][k] / o[0][k]:.2f} (1 rank), {z[1][k] / o[1][k]:.2f} (2 ranks)" for k in ("wall", "cpu")))
    print(f"load average after: {os.getloadavg()[0]:.2f}")
    return results


def _has_torch():
    try:
        import torch  # noqa: F401
    except ImportError:
        return False
    return True


if __name__ == "__main__":
    main()
