"""Data-parallel training over MPI: ranks launched with mpirun agree with one process.

Each case runs a small worker script under `mpirun -n 2` (and directly, as one rank) and
compares what the ranks saved. Skips without mpirun or mpi4py (pip install zavra[mpi]).
"""

import json
import os
import pathlib
import shutil
import subprocess
import sys
import textwrap
import time

import numpy as np
import pytest

from conftest import bits

pytest.importorskip("mpi4py")
MPIRUN = shutil.which("mpirun")
pytestmark = [pytest.mark.slow, pytest.mark.mpi,
              pytest.mark.skipif(MPIRUN is None, reason="mpirun not found (scripts/system-deps.sh mpi)")]

ROOT = pathlib.Path(__file__).resolve().parent.parent

# A stand-in for zavra.nn.Parameter: float32 master weights, tensors handed out per step,
# pull_grad() sums their gradients down to the parameter's shape.
WORKER = textwrap.dedent('''
    import sys
    import numpy as np
    from mpi4py import MPI
    from zavra import Tensor, nn, distributed as dist, _shared_window

    class Param:
        def __init__(self, data):
            self.data, self.grad, self.shape, self.handed = data, None, data.shape, []

        def tensor(self, dtype):
            t = Tensor(self.data, dtype=dtype, requires_grad=True)
            self.handed.append(t)
            return t

        def pull_grad(self):
            for t in self.handed:
                g = t.grad().astype(np.float32)
                while g.ndim > self.data.ndim:
                    g = g.sum(axis=0)
                self.grad = g if self.grad is None else self.grad + g
            self.handed = []
            return self.grad

    def main(out, dtype, steps, fail_rank, unused, kind):
        rank, size = dist.world()
        data = np.random.default_rng(0)
        x = data.standard_normal((96, 12)).astype(np.float32)
        y = data.standard_normal((96, 4)).astype(np.float32)
        # Each rank starts from different weights: the broadcast must make them rank 0's.
        init = np.random.default_rng(rank)
        make = nn.Parameter if kind == "parameter" else Param
        params = [make((init.standard_normal(shape) * 0.3).astype(np.float32))
                  for shape in [(12, 16), (16,), (16, 4), (4,), (3, 3)]]
        dist.broadcast_parameters(params)
        losses = []
        for step in range(steps):
            if rank == fail_rank and step == 2:
                raise RuntimeError("injected failure on this rank")
            Tensor.clear_graph()
            batch = np.arange(step * 32, step * 32 + 32) % len(x)   # global batch of 32
            mine = np.array_split(batch, size)[rank]
            scale = np.float32(size / len(batch))   # average over ranks = mean over the batch
            local = np.zeros(1)
            # zavra Parameters take their share in pieces of 8 rows (the same pieces on one
            # rank as on two, so 16-bit roundings match): all but the last piece's gradients
            # are pulled into grad, the last's are left for allreduce_gradients to add.
            pieces = np.array_split(mine, len(mine) // 8) if kind == "parameter" else [mine]
            for piece, rows in enumerate(pieces):
                w1, b1, w2, b2, extra = [p.tensor(dtype) for p in params]
                h = nn.functional.relu(Tensor(x[rows], dtype=dtype) @ w1 + b1)
                diff = h @ w2 + b2 - Tensor(y[rows], dtype=dtype)
                loss = diff * diff
                local += loss.to_numpy().astype(np.float64).sum()
                if kind == "parameter":
                    (loss * float(scale)).backward()
                    if piece < len(pieces) - 1:
                        for p in params[:4]:
                            p.pull_grad()
                else:
                    loss.backward()
                    for p in params[:4]:
                        p.pull_grad()
                        p.grad *= scale
            if unused and rank == 0:
                (extra * extra * float(scale)).backward()   # only rank 0 has a gradient for `extra`
                if kind != "parameter":
                    params[4].pull_grad()
            if kind != "parameter":
                params[4].handed = []
            dist.allreduce_gradients(params)
            MPI.COMM_WORLD.Allreduce(MPI.IN_PLACE, local)
            losses.append(local[0] / len(batch))
            for p in params:
                if p.grad is not None:
                    p.data -= np.float32(0.05) * p.grad
                    p.grad = None
        np.savez(f"{out}{rank}.npz", losses=np.array(losses), *[p.data for p in params])

    # How the gradients are summed: "machines=N" pretends the ranks sit on N machines (a
    # shared window per group, Allreduce between them); "allreduce" uses MPI's Allreduce in
    # small buckets, as for models too large for the window.
    route = sys.argv[6] if len(sys.argv) > 6 else ""
    if route.startswith("machines="):
        machines = int(route.split("=")[1])
        _shared_window._node_comm = lambda comm: comm.Split(comm.Get_rank() * machines // comm.Get_size(),
                                                            comm.Get_rank())
    elif route == "allreduce":
        dist.SHARED_ELEMENTS, dist.BUCKET_ELEMENTS = 0, 7
    kind = sys.argv[7] if len(sys.argv) > 7 else "stand-in"
    dist.run(main, sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), sys.argv[5] == "1", kind)
''')


def mpi_env():
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(sys.path)
    env.update(OMPI_ALLOW_RUN_AS_ROOT="1", OMPI_ALLOW_RUN_AS_ROOT_CONFIRM="1", OPENBLAS_NUM_THREADS="1",
               OMP_NUM_THREADS="1", OMPI_MCA_rmaps_base_oversubscribe="1")
    return env


def launch(tmp_path, ranks, *args, timeout=120):
    script = tmp_path / "worker.py"
    script.write_text(WORKER)
    command = [sys.executable, str(script), *map(str, args)]
    if ranks > 1:
        command = [MPIRUN, "-n", str(ranks), "--oversubscribe", *command]
    return subprocess.run(command, env=mpi_env(), stdin=subprocess.DEVNULL, capture_output=True, text=True,
                          timeout=timeout, cwd=tmp_path)


def run_ok(tmp_path, ranks, name, dtype, steps=5, unused=False, route="", kind="stand-in"):
    done = launch(tmp_path, ranks, tmp_path / name, dtype, steps, -1, int(unused), route, kind)
    assert done.returncode == 0, done.stderr
    return [np.load(tmp_path / f"{name}{rank}.npz") for rank in range(ranks)]


# "stand-in": duck-typed parameters holding pulled gradients; "parameter": zavra Parameters
# holding a pulled gradient and pending ones, collected by allreduce_gradients itself.
@pytest.mark.parametrize("kind", ["stand-in", "parameter"])
@pytest.mark.parametrize("dtype, rtol", [("f32", 1e-5), ("bf16", 3e-2)])
@pytest.mark.parametrize("unused", [False, True])
def test_two_ranks_agree_with_one_process(tmp_path, dtype, rtol, unused, kind):
    one = run_ok(tmp_path, 1, "one", dtype, unused=unused, kind=kind)[0]
    rank0, rank1 = run_ok(tmp_path, 2, "two", dtype, unused=unused, kind=kind)
    names = [k for k in rank0.files if k != "losses"]
    for name in names:
        np.testing.assert_array_equal(bits(rank0[name]), bits(rank1[name]))  # bit-identical replicas
        np.testing.assert_allclose(rank0[name], one[name], rtol=rtol, atol=rtol * 1e-2)
    np.testing.assert_array_equal(rank0["losses"], rank1["losses"])
    np.testing.assert_allclose(rank0["losses"], one["losses"], rtol=rtol)
    assert rank0["losses"][-1] < rank0["losses"][0]


@pytest.mark.parametrize("ranks, route, kind", [
    (3, "", "stand-in"), (4, "machines=2", "stand-in"), (3, "machines=3", "stand-in"), (2, "allreduce", "stand-in"),
    (3, "", "parameter"), (2, "allreduce", "parameter"),
], ids=["one_machine_of_three", "two_machines_of_two", "three_machines_of_one", "allreduce_buckets",
        "one_machine_of_three_parameters", "allreduce_buckets_parameters"])
def test_every_way_of_summing_agrees_with_one_process(tmp_path, ranks, route, kind):
    one = run_ok(tmp_path, 1, "one", "f32", unused=True, kind=kind)[0]
    replicas = run_ok(tmp_path, ranks, "many", "f32", unused=True, route=route, kind=kind)
    for name in one.files:
        for replica in replicas[1:]:
            np.testing.assert_array_equal(replica[name].view(np.uint8), replicas[0][name].view(np.uint8))
        np.testing.assert_allclose(replicas[0][name], one[name], rtol=1e-5, atol=1e-7)


def test_a_rank_that_raises_ends_the_job_on_every_rank(tmp_path):
    start = time.monotonic()
    done = launch(tmp_path, 2, tmp_path / "fail", "f32", 50, 1, 0, timeout=60)
    elapsed = time.monotonic() - start
    assert done.returncode != 0
    assert "[rank 1]" in done.stderr and "injected failure on this rank" in done.stderr
    assert elapsed < 30, f"the job took {elapsed:.1f} s to end"
    assert not (tmp_path / "fail0.npz").exists()   # rank 0 did not run on past the failure


CHECKS = textwrap.dedent('''
    import json
    import sys
    import ml_dtypes
    import numpy as np
    from zavra import Tensor, nn, distributed as dist

    def outcome(fn):
        try:
            fn()
            return "ok"
        except (TypeError, ValueError) as error:
            return f"{type(error).__name__}: {error}"

    class Param:
        def __init__(self, data, grad):
            self.data, self.grad = data, grad

    rank, size = dist.world()
    results = {
        "sizes": outcome(lambda: dist.broadcast_parameters([np.zeros(3 + rank, np.float32)])),
        "float64": outcome(lambda: dist.broadcast_parameters([np.zeros(3)])),
        "grad shape": outcome(lambda: dist.allreduce_gradients([Param(np.zeros(3, np.float32), np.zeros(4, np.float32))])),
    }

    # Lists that differ per rank in order or shape, but not in total size (as a set of
    # Parameters iterates differently in every process): nothing may be exchanged.
    def named(rank_weight):
        return [nn.Parameter(np.full(shape, rank_weight + i, np.float32), name=name)
                for i, (name, shape) in enumerate([("w", (2, 3)), ("b", (3, 2)), ("c", (6,))])]

    params = named(10.0 * rank)
    order = [0, 2, 1] if rank == 1 else [0, 1, 2]
    results["broadcast order"] = outcome(lambda: dist.broadcast_parameters([params[i] for i in order]))
    results["weights kept"] = [float(p.data.ravel()[0]) for p in params]
    shapes = [(2, 3), (3, 2)] if rank == 0 else [(3, 2), (2, 3)]
    results["allreduce shapes"] = outcome(lambda: dist.allreduce_gradients([np.ones(s, np.float32) for s in shapes]))
    results["allreduce longer"] = outcome(
        lambda: dist.allreduce_gradients([np.ones(6, np.float32)] + [np.ones(1, np.float32)] * rank))

    # The lists agree on the first call and a rank swaps two of the same size later.
    twins = [nn.Parameter(np.zeros(4, np.float32), name=name) for name in ("left", "right")]

    def step(order):
        Tensor.clear_graph()
        for p, scale in zip(twins, (1.0, 2.0)):
            (p.tensor() * scale).backward()
        dist.allreduce_gradients([twins[i] for i in order])

    step([0, 1])
    results["twins first"] = [p.grad.tolist() for p in twins]
    results["twins swapped"] = outcome(lambda: step([1, 0] if rank == 1 else [0, 1]))
    results["twins after"] = [p.grad.tolist() for p in twins]

    bf16 = np.array([rank + 1.0, 3.0], ml_dtypes.bfloat16)
    dist.allreduce_gradients([bf16])
    results["bf16"] = [str(bf16.dtype), bf16.astype(np.float32).tolist()]
    weights = np.full(2, rank + 5.0, np.float32)
    dist.broadcast_parameters([weights], root=1)
    results["root 1"] = weights.tolist()
    with open(f"{sys.argv[1]}{rank}.json", "w") as out:   # rank outputs would interleave on stdout
        json.dump(results, out)
''')


def test_misuse_is_reported_on_every_rank_and_arrays_are_reduced_in_place(tmp_path):
    script = tmp_path / "checks.py"
    script.write_text(CHECKS)
    command = [MPIRUN, "-n", "2", "--oversubscribe", sys.executable, str(script), str(tmp_path / "checks")]
    done = subprocess.run(command, env=mpi_env(), stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    ranks = [json.loads((tmp_path / f"checks{rank}.json").read_text()) for rank in range(2)]
    lists_differ = {
        "sizes": "broadcast_parameters: the ranks' parameter lists differ at entry 0: rank 0 has an unnamed "
                 "ndarray float32 of shape (3,), rank 1 has an unnamed ndarray float32 of shape (4,)",
        "broadcast order": "broadcast_parameters: the ranks' parameter lists differ at entry 1: rank 0 has "
                           "'b' Parameter float32 of shape (3, 2), rank 1 has 'c' Parameter float32 of shape (6,)",
        "allreduce shapes": "allreduce_gradients: the ranks' parameter lists differ at entry 0: rank 0 has "
                            "an unnamed ndarray float32 of shape (2, 3), rank 1 has an unnamed ndarray "
                            "float32 of shape (3, 2)",
        "allreduce longer": "allreduce_gradients: the ranks' parameter lists differ at entry 1: rank 0 has no "
                            "entry 1 (its list has 1), rank 1 has an unnamed ndarray float32 of shape (1,)",
        "twins swapped": "allreduce_gradients: the ranks' parameter lists differ at entry 0: rank 0 has 'left' "
                         "Parameter float32 of shape (4,), rank 1 has 'right' Parameter float32 of shape (4,)",
    }
    for rank, result in enumerate(ranks):
        for case, message in lists_differ.items():
            assert result[case].startswith(f"ValueError: {message}; every rank must pass"), (case, result[case])
        assert result["weights kept"] == [10.0 * rank, 10.0 * rank + 1, 10.0 * rank + 2]   # none swapped
        assert result["twins first"] == [[1.0] * 4, [2.0] * 4]
        assert result["twins after"] == result["twins first"]   # the failed call wrote no gradient
        assert result["float64"].startswith("TypeError")
        assert result["grad shape"].startswith("ValueError")
        assert result["bf16"] == ["bfloat16", [1.5, 3.0]]
        assert result["root 1"] == [6.0, 6.0]


# A Parameter's averaged gradient is the rank's own: what the caller keeps of it (the array, a
# view of it), or changes in it, must survive later steps and MPI's shutdown and not reach the
# other ranks; a held gradient stays the same array, as in one process.
GRADS = textwrap.dedent('''
    import json
    import sys
    import numpy as np
    from mpi4py import MPI
    from zavra import Tensor, nn, distributed as dist

    rank, size = dist.world()
    params = [nn.Parameter(np.zeros(shape, np.float32)) for shape in [(5, 3), (3,), (4,)]]
    problems = []

    def gradient(step, r, p):   # rank r's gradient for p at `step`
        seed = step * 100 + r * 10 + params.index(p)
        return np.random.default_rng(seed).standard_normal(p.shape).astype(np.float32)

    def backward(step, chosen):
        Tensor.clear_graph()
        for p in chosen:
            (p.tensor() * Tensor(gradient(step, rank, p))).sum().backward()

    def mean(step, p, held=None):   # as the ranks add: (held + own) per rank, in rank order
        parts = [gradient(step, r, p) + (0 if held is None else held) for r in range(size)]
        total = parts[0]
        for part in parts[1:]:
            total = total + part
        return total / np.float32(size)

    def check(what, got, want):
        if got is None or got.shape != want.shape or not np.array_equal(got, want):
            problems.append(what)

    def step(k, chosen=params, zero=True, held=None):
        if zero:
            for p in chosen:
                p.zero_grad()
        backward(k, chosen)
        dist.allreduce_gradients(chosen)
        for i, p in enumerate(chosen):
            check(f"step {k} grad {i}", p.grad, mean(k, p, None if held is None else held[i]))

    # Kept arrays and views of them, from every step: both lent slots end up in use.
    kept = []
    for k in range(6):
        step(k)
        if rank == 0:
            for p in params:
                p.grad *= 3.0   # this rank's own gradient: the other ranks must not see it
        MPI.COMM_WORLD.Barrier()
        if rank != 0:
            for i, p in enumerate(params):
                check(f"step {k} grad {i} after rank 0 scaled its own", p.grad, mean(k, p))
        kept += [(g, g.reshape(-1)[:2], g.copy()) for g in (p.grad for p in params)]
    for n, (array, view, copy) in enumerate(kept):
        check(f"kept array {n}", array, copy)
        check(f"kept view {n}", view, copy.reshape(-1)[:2])
    del kept, array, view

    # A held gradient is accumulated into in place, also when the list of parameters changes
    # (and with it where each gradient sits) or grows beyond the shared memory made so far.
    step(10)
    held = [p.grad.copy() for p in params]
    before = [p.grad for p in params]
    step(11, zero=False, held=held)
    if any(p.grad is not b for p, b in zip(params, before)):
        problems.append("a held grad was replaced instead of accumulated into")
    held = [p.grad.copy() for p in params]
    step(12, params[2:], zero=False, held=held[2:])
    for i in (0, 1):
        check(f"grad {i} left out of a later call", params[i].grad, held[i])
    params.append(nn.Parameter(np.zeros((64, 64), np.float32)))
    held = [p.grad.copy() for p in params[:3]] + [None]
    params[3].zero_grad()
    step(13, zero=False, held=held)

    # A held gradient zeroed in place each step (as zero_grad(set_to_none=False) does) stays
    # the same array, also while the caller keeps another parameter's gradient of a step before.
    for p in params:
        p.zero_grad()
    step(20)
    same = [p.grad for p in params]
    for k in range(21, 25):
        kept = params[k % 4].grad.copy() if k % 2 else params[k % 4].grad   # kept, then dropped
        params[k % 4].zero_grad()
        for p in params:
            if p.grad is not None:
                p.grad[...] = 0.0
        step(k, zero=False)
        changed = [i for i, (p, g) in enumerate(zip(params, same)) if i != k % 4 and p.grad is not g]
        if changed:
            problems.append(f"step {k}: held grads {changed} replaced")
        same[k % 4] = params[k % 4].grad
        del kept

    # Gradients stay readable after MPI shuts down.
    kept = [(p.grad, p.grad.copy()) for p in params]
    MPI.Finalize()
    for n, (array, copy) in enumerate(kept):
        check(f"grad {n} after MPI.Finalize", array, copy)
        check(f"p.grad {n} after MPI.Finalize", params[n].grad, copy)
    with open(f"{sys.argv[1]}{rank}.json", "w") as out:
        json.dump(problems, out)
''')


@pytest.mark.parametrize("ranks", [2, 3])
def test_averaged_gradients_kept_or_changed_by_a_rank_stay_its_own(tmp_path, ranks):
    script = tmp_path / "grads.py"
    script.write_text(GRADS)
    command = [MPIRUN, "-n", str(ranks), "--oversubscribe", sys.executable, str(script), str(tmp_path / "grads")]
    done = subprocess.run(command, env=mpi_env(), stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    for rank in range(ranks):
        assert json.loads((tmp_path / f"grads{rank}.json").read_text()) == []


TRANSPORT = textwrap.dedent('''
    import json
    import os
    import sys
    if sys.argv[2] == "mpi4py first":
        from mpi4py import MPI
    from zavra import distributed as dist

    dist.world()
    setting = {k: v for k, v in os.environ.items() if k.endswith("single_copy_mechanism")}
    with open(f"{sys.argv[1]}{dist.world().rank}.json", "w") as out:
        json.dump(setting, out)
''')


# Ranks on one machine exchange messages through Open MPI's shared-memory queues rather than
# its single-copy path, unless the user chose (or MPI was initialised before zavra was used).
@pytest.mark.parametrize("args, file, order, want", [
    ([], None, "zavra first", {"OMPI_MCA_btl_vader_single_copy_mechanism": "none"}),
    (["--mca", "btl_vader_single_copy_mechanism", "cma"], None, "zavra first",
     {"OMPI_MCA_btl_vader_single_copy_mechanism": "cma"}),
    ([], "btl_vader_single_copy_mechanism = cma\n", "zavra first", {}),
    ([], None, "mpi4py first", {}),
], ids=["unset", "set_with_mca", "set_in_a_parameter_file", "mpi_initialised_first"])
def test_ranks_use_shared_memory_queues_unless_the_user_chose(tmp_path, args, file, order, want):
    script = tmp_path / "transport.py"
    script.write_text(TRANSPORT)
    env = mpi_env()
    if file is not None:
        (tmp_path / "mca.conf").write_text(file)
        env["OMPI_MCA_mca_base_param_files"] = str(tmp_path / "mca.conf")
    command = [MPIRUN, "-n", "2", "--oversubscribe", *args, sys.executable, str(script), str(tmp_path / "out"), order]
    done = subprocess.run(command, env=env, stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    for rank in range(2):
        assert json.loads((tmp_path / f"out{rank}.json").read_text()) == want


def test_missing_mpi4py_names_the_extra(tmp_path):
    code = "import sys; sys.modules['mpi4py'] = None\nfrom zavra import distributed\ndistributed.world()"
    done = subprocess.run([sys.executable, "-c", code], env=mpi_env(), stdin=subprocess.DEVNULL,
                          capture_output=True, text=True, timeout=60)
    assert done.returncode != 0 and "pip install zavra[mpi]" in done.stderr


EXAMPLE = textwrap.dedent('''
    import sys
    import numpy as np
    sys.path.insert(0, sys.argv[2])
    import train_digits as example
    from zavra import distributed as dist

    def main(out):
        losses, accuracies = example.train(
            epochs=2, batch_size=48, subset=400, progress=False,
            checkpoint=f"{out}.npz", distributed=True)
        rank = dist.world().rank
        if rank == 0:
            example.save_plot(f"{out}.png", losses, accuracies, "f32")
        np.save(f"{out}-losses{rank}.npy", np.array(losses + accuracies))

    dist.run(main, sys.argv[1])
''')


@pytest.fixture
def toolkit():
    import zavra

    if not hasattr(zavra.nn, "Parameter") or not hasattr(zavra, "save"):
        pytest.skip("zavra.nn.Parameter, zavra.optim and zavra.save are not available")
    pytest.importorskip("zavra.optim")
    pytest.importorskip("sklearn")
    pytest.importorskip("matplotlib")


def test_example_on_two_ranks_matches_one_process(tmp_path, toolkit):
    script = tmp_path / "example.py"
    script.write_text(EXAMPLE)
    outputs = {}
    for ranks in (1, 2):
        out = tmp_path / f"run{ranks}"
        command = [sys.executable, str(script), str(out), str(ROOT / "examples")]
        if ranks > 1:
            command = [MPIRUN, "-n", "2", "--oversubscribe", *command]
        done = subprocess.run(command, env=mpi_env(), stdin=subprocess.DEVNULL, capture_output=True, text=True,
                              timeout=300, cwd=tmp_path)
        assert done.returncode == 0, done.stderr
        assert (tmp_path / f"run{ranks}.png").read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"   # written by rank 0
        outputs[ranks] = [np.load(tmp_path / f"run{ranks}-losses{rank}.npy") for rank in range(ranks)]
        outputs[ranks, "weights"] = np.load(tmp_path / f"run{ranks}.npz")
    (one,), (rank0, rank1) = outputs[1], outputs[2]
    np.testing.assert_array_equal(rank0, rank1)
    np.testing.assert_allclose(rank0, one, rtol=1e-5)
    assert set(outputs[1, "weights"].files) == set(outputs[2, "weights"].files)
    for name in outputs[1, "weights"].files:
        np.testing.assert_allclose(outputs[2, "weights"][name], outputs[1, "weights"][name], rtol=1e-4, atol=1e-6)


# A Module trained through zavra.parallel.DataParallel: ranks start from different weights
# (the trainer copies rank 0's), each takes its share of every global batch on `threads`
# threads, and all take the same steps.
MODULE_WORKER = textwrap.dedent('''
    import sys
    import numpy as np
    import zavra
    from zavra import nn, optim, distributed as dist
    from zavra.parallel import DataParallel

    def main(out, threads, steps):
        zavra.manual_seed(dist.world().rank)
        model = nn.Sequential(nn.Linear(12, 16), nn.Tanh(), nn.Linear(16, 4))
        opt = optim.Adam(model.parameters(), lr=0.02)
        rng = np.random.default_rng(0)
        x = rng.standard_normal((steps, 30, 12)).astype(np.float32)
        y = rng.integers(0, 4, (steps, 30))
        loss_fn = lambda xb, yb: nn.functional.cross_entropy(model(xb), yb)
        with DataParallel(model, threads=threads, distributed=True) as trainer:
            losses = [trainer.step(opt, loss_fn, x[k], y[k]) for k in range(steps)]
        np.savez(f"{out}{trainer.world.rank}.npz", losses=np.array(losses), **model.state_dict())

    dist.run(main, sys.argv[1], int(sys.argv[2]), int(sys.argv[3]))
''')


@pytest.mark.parametrize("ranks, threads", [(2, 1), (2, 2), (3, 2)])
def test_a_module_trains_on_ranks_and_threads_as_in_one_process(tmp_path, ranks, threads):
    script = tmp_path / "module_worker.py"
    script.write_text(MODULE_WORKER)

    def run(count, name, threads):
        command = [sys.executable, str(script), str(tmp_path / name), str(threads), "6"]
        if count > 1:
            command = [MPIRUN, "-n", str(count), "--oversubscribe", *command]
        done = subprocess.run(command, env=mpi_env(), stdin=subprocess.DEVNULL, capture_output=True, text=True,
                              timeout=120, cwd=tmp_path)
        assert done.returncode == 0, done.stderr
        return [np.load(tmp_path / f"{name}{rank}.npz") for rank in range(count)]

    one = run(1, "one", 1)[0]
    replicas = run(ranks, "many", threads)
    for key in one.files:
        for replica in replicas[1:]:
            np.testing.assert_array_equal(replica[key].view(np.uint8), replicas[0][key].view(np.uint8))  # bit-identical
        np.testing.assert_allclose(replicas[0][key], one[key], rtol=1e-4, atol=1e-6, err_msg=key)
    assert one["losses"][-1] < one["losses"][0]
