"""Train a multilayer perceptron on scikit-learn's handwritten digits with zavra.

Softmax cross-entropy and Adam. The weights are zavra.nn.Parameter objects holding
float32 master weights; each step they hand out tensors of the training type
(`--dtype bf16` trains in mixed precision: bf16 compute, float32 weights and update).
`--threads N` trains data-parallel: each batch is split across N threads, each thread
builds its graph on its own tape and returns its gradients, and the main thread
averages them and steps the optimizer. `--distributed`, under mpirun, splits each batch
across MPI ranks the same way (zavra.distributed averages the gradients; rank 0 prints,
plots and saves).

    python examples/train_digits.py [--dtype f32|bf16|f16] [--epochs N] [--threads N]
    mpirun -n 2 python examples/train_digits.py --distributed
"""

import argparse
import functools
import os
import sys
import threading
import time

import numpy as np

import zavra
from zavra import Tensor, nn, optim

F = nn.functional


def load_data(seed, subset=None):
    from sklearn.datasets import load_digits
    from sklearn.model_selection import train_test_split

    digits = load_digits()
    x = (digits.data / 16.0).astype(np.float32)  # 8x8 images, pixels 0..16
    y = digits.target.astype(np.int64)
    if subset:
        x, y = x[:subset], y[:subset]
    return train_test_split(x, y, test_size=0.25, random_state=seed, stratify=y)


def init_params(rng, sizes):
    params = []
    for layer, (fan_in, fan_out) in enumerate(zip(sizes[:-1], sizes[1:])):
        w = rng.standard_normal((fan_in, fan_out)) * np.sqrt(2.0 / fan_in)
        params.append(nn.Parameter(w, name=f"w{layer}"))
        params.append(nn.Parameter(np.zeros(fan_out), name=f"b{layer}"))
    return params


def forward(x, tensors):
    """The network on a zavra tensor; returns the logits."""
    h = x
    for layer in range(0, len(tensors), 2):
        w, b = tensors[layer], tensors[layer + 1]
        h = h @ w + b  # b is broadcast over the batch axis
        if layer + 2 < len(tensors):
            h = F.relu(h)
    return h


def loss_and_grads(xb, yb, params, dtype, scale):
    """Forward and backward on this thread's tape; adds each parameter's gradient times
    `scale` into its ``grad`` (float32, summed over the broadcast batch axis) and returns
    the mean loss."""
    Tensor.clear_graph()
    tensors = [p.tensor(dtype) for p in params]
    loss = F.cross_entropy(forward(Tensor(xb, dtype=dtype), tensors), yb)
    loss.backward()
    nn.pull_grads(params, scale)  # threads pulling at once take the parameters in turn
    value = float(np.asarray(loss.to_numpy(), dtype=np.float32))
    Tensor.clear_graph()
    return value


def free_threaded():
    return hasattr(sys, "_is_gil_enabled") and not sys._is_gil_enabled()


class Signal:
    """A wake-up from one thread to another, used in turns (set, then waited for, then set
    again). Waking a sleeping thread takes tens to hundreds of microseconds on a virtual
    machine, as long as a whole small step, so on the free-threaded build the waiting side
    first polls the flag for a short while, touching no lock (a lock still held by the
    setting side would put it to sleep). With the GIL it sleeps at once: polling would
    hold the GIL against the thread doing the work."""

    POLL = 0.002 if free_threaded() else 0.0  # seconds

    def __init__(self, poll=None):
        self.poll = self.POLL if poll is None else poll
        self._flag = False
        self._cond = threading.Condition(threading.Lock())

    def set(self):
        self._flag = True
        with self._cond:  # after the flag: a waiter that saw it unset under the lock is woken
            self._cond.notify()

    def wait(self):
        if self.poll:
            deadline = time.perf_counter() + self.poll
            while not self._flag and time.perf_counter() < deadline:
                pass
        if not self._flag:
            with self._cond:
                while not self._flag:
                    self._cond.wait()
        self._flag = False


class Worker:
    """A thread that runs one job at a time for the training loop."""

    def __init__(self, poll=None):
        self._go, self._done = Signal(poll), Signal(poll)
        self._job, self._outcome = None, None
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    def _serve(self):
        while True:
            self._go.wait()
            job = self._job
            if job is None:
                return
            try:
                self._outcome = (True, job())
            except BaseException as error:  # noqa: BLE001 - raised again by result()
                self._outcome = (False, error)
            self._done.set()

    def submit(self, fn, *args):
        self._job = functools.partial(fn, *args)
        self._go.set()

    def wait(self):
        """(True, the job's value) or (False, the exception it raised)."""
        self._done.wait()
        outcome, self._job, self._outcome = self._outcome, None, None
        return outcome

    def close(self):
        self._job = None
        self._go.set()
        self._thread.join()


def split(count, parts):
    """`parts` slices covering range(count), sizes differing by at most one."""
    bounds = [count * i // parts for i in range(parts + 1)]
    return [slice(a, b) for a, b in zip(bounds[:-1], bounds[1:])]


class DataParallel:
    """Splits each batch across `threads` threads and averages their gradients; the threads
    then share the optimizer's update too. The main thread is one of them: it computes the
    first share while the workers compute theirs, so each phase costs one hand-off per worker
    and no thread waits idle for the others' start."""

    # Below this many weights the update takes less than a hand-off to a worker; above it
    # (Adam on the 512-wide layers, a sizeable part of a step) it is split across the threads.
    SPLIT_UPDATE = 1 << 16

    def __init__(self, params, dtype, threads, ranks=None):
        self.params, self.dtype = params, dtype
        # Polling pays only while every thread has a core of its own: with more threads than
        # cores, a polling thread would take the core of one that has work.
        poll = None if threads <= (os.cpu_count() or 1) else 0.0
        self.workers = [Worker(poll) for _ in range(threads - 1)]
        self.threads = threads
        self.split_update = sum(p.size for p in params) >= self.SPLIT_UPDATE
        # (rank, size) under MPI: each rank takes its share of the batch first.
        self.ranks = ranks

    def _together(self, jobs):
        """Runs jobs[0] here and the rest (at most one per worker) on the workers; their
        values, in order. A job that raises is re-raised here after every other job has
        finished: none may still be running when the next phase begins."""
        busy = self.workers[:len(jobs) - 1]
        for worker, job in zip(busy, jobs[1:]):
            worker.submit(job)
        try:
            values = [jobs[0]()]
        finally:
            outcomes = [worker.wait() for worker in busy]
        for ok, value in outcomes:
            if not ok:
                raise value
            values.append(value)
        return values

    def step(self, xb, yb, opt):
        opt.zero_grad()
        batch = len(xb)
        if self.ranks:
            rank, size = self.ranks
            share = split(batch, size)[rank]
            xb, yb = xb[share], yb[share]
        # Slices: each thread's share is a view of the batch, not a copy.
        chunks = [c for c in split(len(xb), self.threads) if c.stop > c.start]
        # Each share's loss is a mean over the share: its gradient is weighted by the share's
        # size for the batch mean (and by `size`, since the ranks' all-reduce averages). The
        # threads add their weighted gradients into the parameters themselves, in parallel.
        size = self.ranks[1] if self.ranks else 1
        losses = self._together([
            functools.partial(loss_and_grads, xb[c], yb[c], self.params, self.dtype, (c.stop - c.start) * size / batch)
            for c in chunks])
        loss = sum((c.stop - c.start) * value for c, value in zip(chunks, losses))
        if self.ranks:
            from zavra import distributed as dist

            dist.allreduce_gradients(self.params)
            loss = dist.allreduce_sum(loss)
        # The update is element-wise: each thread takes its share of every parameter's weights.
        self._together(opt.step_parts(self.threads if self.split_update else 1))
        return loss / batch

    def close(self):
        for worker in self.workers:
            worker.close()


def accuracy(x, y, params, dtype):
    # Plain tensors (no requires_grad): nothing is recorded.
    tensors = [Tensor(p.data, dtype=dtype) for p in params]
    out = forward(Tensor(x, dtype=dtype), tensors).to_numpy().astype(np.float32)
    return float((out.argmax(1) == y).mean())


def save_plot(path, losses, accuracies, dtype):
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    epochs = np.arange(1, len(losses) + 1)
    fig, left = plt.subplots(figsize=(7, 4))
    left.plot(epochs, losses, color="tab:blue", label="training loss")
    left.set_xlabel("epoch")
    left.set_ylabel("training loss (cross-entropy)", color="tab:blue")
    right = left.twinx()
    right.plot(epochs, accuracies, color="tab:orange", label="test accuracy")
    right.set_ylabel("test accuracy", color="tab:orange")
    right.set_ylim(0.0, 1.0)
    left.set_title(f"zavra MLP on scikit-learn digits ({dtype})")
    fig.tight_layout()
    fig.savefig(path, dpi=100)
    plt.close(fig)


def train(dtype="f32", epochs=30, batch_size=32, lr=3e-3, seed=0, subset=None, max_steps=None, progress=True,
          threads=1, stats=None, checkpoint=None, distributed=False, hidden=(128, 64)):
    """Trains and returns the per-epoch training losses and test accuracies. `stats`, if a
    dict, receives the training throughput; `checkpoint`, if a path, the final weights.
    `distributed`: run under mpirun, every rank calls this; rank 0 reports and saves.
    `hidden`: the widths of the hidden layers."""
    from tqdm import tqdm

    x_train, x_test, y_train, y_test = load_data(seed, subset)
    rng = np.random.default_rng(seed)
    params = init_params(rng, [64, *hidden, 10])
    ranks = None
    if distributed:
        from zavra import distributed as dist

        ranks = tuple(dist.world())
        dist.broadcast_parameters(params)  # every rank starts from rank 0's weights
        progress = progress and ranks[0] == 0
    opt = optim.Adam(params, lr=lr)
    trainer = DataParallel(params, dtype, threads, ranks)
    losses, accuracies = [], []
    steps, samples, busy = 0, 0, 0.0
    bar = tqdm(range(epochs), desc=f"training ({dtype}, {threads} thread{'s' * (threads > 1)})", unit="epoch",
               disable=not progress)
    try:
        for _ in bar:
            order = rng.permutation(len(x_train))
            total, seen = 0.0, 0
            start = time.perf_counter()
            for begin in range(0, len(order), batch_size):
                batch = order[begin:begin + batch_size]
                total += trainer.step(x_train[batch], y_train[batch], opt) * len(batch)
                seen += len(batch)
                steps += 1
                if max_steps and steps >= max_steps:
                    break
            busy += time.perf_counter() - start
            samples += seen
            losses.append(total / seen)
            accuracies.append(accuracy(x_test, y_test, params, dtype))
            bar.set_postfix(loss=f"{losses[-1]:.4f}", test_acc=f"{accuracies[-1]:.3f}")
            if max_steps and steps >= max_steps:
                break
    finally:
        trainer.close()
    if stats is not None:
        stats["samples_per_s"] = samples / busy if busy else float("nan")
    if checkpoint and (ranks is None or ranks[0] == 0):
        zavra.save(checkpoint, params)
    return losses, accuracies


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--dtype", choices=["f32", "bf16", "f16"], default="f32")
    parser.add_argument("--epochs", type=int, default=30)
    parser.add_argument("--batch-size", type=int, default=32)
    parser.add_argument("--lr", type=float, default=3e-3)
    parser.add_argument("--threads", type=int, default=1, help="worker threads sharing each batch")
    parser.add_argument("--seed", type=int, default=0)
    parser.add_argument("--save", default=None, help="write the trained weights to this .npz file")
    parser.add_argument("--plot", default=None, help="PNG path (default: examples/train_digits_<dtype>.png)")
    parser.add_argument("--hidden", default="128,64",
                        help="hidden layer widths, e.g. 512,512 (wide layers are what threads pay for)")
    parser.add_argument("--distributed", action="store_true",
                        help="data-parallel over MPI ranks (run under mpirun; needs zavra[mpi])")
    args = parser.parse_args()
    if args.distributed:
        from zavra import distributed as dist

        dist.run(run, args)  # a rank that raises stops the whole job
    else:
        run(args)


def parse_widths(text):
    try:
        widths = tuple(int(w) for w in text.split(","))
    except ValueError:
        widths = ()
    if not widths or min(widths) < 1:
        raise SystemExit(f"--hidden: expected positive widths separated by commas, got {text!r}")
    return widths


def run(args):
    if args.threads < 1:
        raise SystemExit("--threads must be at least 1")
    stats = {}
    start = time.perf_counter()
    losses, accuracies = train(args.dtype, args.epochs, args.batch_size, args.lr, seed=args.seed,
                               threads=args.threads, stats=stats, checkpoint=args.save,
                               distributed=args.distributed, hidden=parse_widths(args.hidden))
    elapsed = time.perf_counter() - start
    if args.distributed:
        from zavra import distributed as dist

        rank, size = dist.world()
        if rank != 0:
            return
        where = f"{size} ranks x {args.threads} thread{'s' * (args.threads > 1)}"
    else:
        where = f"{args.threads} thread{'s' * (args.threads > 1)}"
    plot = args.plot or os.path.join(os.path.dirname(os.path.abspath(__file__)), f"train_digits_{args.dtype}.png")
    save_plot(plot, losses, accuracies, args.dtype)
    print(f"trained {len(losses)} epochs in {elapsed:.1f} s ({stats['samples_per_s']:.0f} samples/s on {where}); "
          f"plot of loss and accuracy: {plot}")
    print(f"test accuracy: {accuracies[-1]:.4f}")


if __name__ == "__main__":
    main()
