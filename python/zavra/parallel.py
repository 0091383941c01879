"""Data-parallel training of one model on several threads, and over MPI ranks: ``DataParallel``.

Each step splits the global batch into shares: first one per MPI rank (with
``distributed=True``, under ``mpirun``), then one per thread. Every thread runs the loss
of its share on its own tape and adds its gradient, weighted by the share's size, into the
parameters' ``grad``; the ranks then average their gradients (``zavra.distributed``) and
every thread updates its slice of the weights. A step gives the weights a single-thread
step on the whole batch gives, up to float32 rounding of the summed gradients::

    model = nn.Sequential(nn.Linear(64, 128), nn.ReLU(), nn.Linear(128, 10))
    opt = optim.Adam(model.parameters(), lr=1e-3)

    def loss_fn(xb, yb):                      # the mean loss of one share of the batch
        return F.cross_entropy(model(xb), yb)

    with zavra.parallel.DataParallel(model, threads=4) as trainer:
        for xb, yb in loader:
            loss = trainer.step(opt, loss_fn, xb, yb)     # mean loss over the batch

Unlike ``torch.nn.DataParallel`` it does not wrap the model's ``forward``: it runs the
whole training step, so the loss and backward pass run in parallel too.

Under MPI (``pip install zavra[mpi]``), every rank builds the same model and calls the same
steps on the same global batches; ``DataParallel(model, distributed=True)`` first copies
rank 0's weights to every rank. Wrap the program in ``zavra.distributed.run`` so that a rank
that raises ends the job instead of leaving the others waiting.
"""

import functools
import math
import os
import sys
import threading
import time

import numpy as np

from zavra_core import Tensor

from . import random as _random
from .nn.module import Module, _handed_out_params
from .nn.parameter import Parameter, pull_grads

__all__ = ["DataParallel", "Worker", "Signal", "split"]


def _free_threaded():
    return hasattr(sys, "_is_gil_enabled") and not sys._is_gil_enabled()


class Signal:
    """A wake-up from one thread to another, used in turns (set, then waited for, then set
    again). Waking a sleeping thread takes tens to hundreds of microseconds on a virtual
    machine, as long as a whole small step, so on the free-threaded build the waiting side
    first polls the flag for a short while (`poll` seconds), touching no lock (a lock still
    held by the setting side would put it to sleep). With the GIL it sleeps at once: polling
    would hold the GIL against the thread doing the work."""

    POLL = 0.002 if _free_threaded() else 0.0  # seconds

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
    """A thread that runs one job at a time: ``submit(fn, *args)``, then ``wait()`` for
    ``(True, value)`` or ``(False, exception)``; ``close()`` ends the thread."""

    def __init__(self, poll=None):
        self._go, self._done = Signal(poll), Signal(poll)
        self._job, self._outcome = None, None
        self._thread = threading.Thread(target=self._serve, daemon=True, name="zavra-worker")
        self._thread.start()

    def _serve(self):
        while True:
            self._go.wait()
            job = self._job
            if job is None:
                return
            try:
                self._outcome = (True, job())
            except BaseException as error:  # noqa: BLE001 - handed to wait()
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
        if self._thread.is_alive():
            self._job = None
            self._go.set()
            self._thread.join()


def split(count, parts):
    """`parts` slices covering range(count), sizes differing by at most one."""
    bounds = [count * i // parts for i in range(parts + 1)]
    return [slice(a, b) for a, b in zip(bounds[:-1], bounds[1:])]


def _parameters(params):
    if isinstance(params, Module):
        params = params.parameters()
    elif isinstance(params, Parameter):
        raise TypeError("DataParallel: params must be a Module or an iterable of Parameters, not one Parameter")
    params = list(params)
    for p in params:
        if not isinstance(p, Parameter):
            raise TypeError(f"DataParallel: params must hold zavra.nn.Parameter objects, got {type(p).__name__}")
    if not params:
        raise ValueError("DataParallel: no parameters to train")
    return params


def _arrays(batch):
    arrays = [b.to_numpy() if isinstance(b, Tensor) else b if hasattr(b, "__len__") and hasattr(b, "__getitem__")
              else np.asarray(b) for b in batch]
    if not arrays:
        raise ValueError("DataParallel: a step needs at least one array of examples")
    sizes = {len(a) for a in arrays}
    if len(sizes) != 1:
        raise ValueError(f"DataParallel: the batch's arrays differ in their first extent: {[len(a) for a in arrays]}")
    return arrays, sizes.pop()


def _share(loss_fn, arrays, rows, params, scale):
    """The loss of one share, on this thread's tape: its gradient times `scale` is added into
    the parameters' ``grad``. Returns the share's mean loss as a float."""
    Tensor.clear_graph()
    try:
        loss = loss_fn(*[a[rows] for a in arrays])
        if not isinstance(loss, Tensor):
            raise TypeError(f"DataParallel: loss_fn must return a Tensor, got {type(loss).__name__}")
        loss.backward()
        # Every Parameter the share handed out through a Module is collected too, as a
        # single-thread step collects it: nothing is lost to the tape's clearing.
        extra = [p for p in _handed_out_params() if id(p) not in params[1]]
        pull_grads(params[0] + extra, scale)
        return float(np.asarray(loss.to_numpy(), dtype=np.float64).sum())
    except BaseException:
        # The failed share's tensors leave nothing behind for this thread's next share.
        for p in params[0]:
            p._take_handed()
        _handed_out_params()
        raise
    finally:
        Tensor.clear_graph()


class DataParallel:
    """Trains `params` (a Module or an iterable of Parameters) on `threads` threads and, with
    `distributed`, over the MPI ranks of `comm` (MPI.COMM_WORLD by default).

    The calling thread is one of the `threads`: it computes the first share while
    ``threads - 1`` worker threads compute theirs. Close the workers with ``close()`` (or
    use the object as a context manager). With `distributed`, the constructor copies rank
    0's weights to every rank (a collective call: every rank constructs it). The workers'
    random generators are seeded from the constructing thread's (``zavra.manual_seed``).
    """

    # Below this many weights the update takes less than a hand-off to a worker; above it
    # the element-wise update is split across the threads.
    SPLIT_UPDATE = 1 << 16

    def __init__(self, params, threads=1, distributed=False, comm=None):
        self.params = _parameters(params)
        self._ids = {id(p) for p in self.params}
        if isinstance(threads, bool) or not isinstance(threads, int) or threads < 1:
            raise ValueError(f"DataParallel: threads must be a positive int, got {threads!r}")
        self.threads = threads
        self.comm = comm
        self.world = None
        if distributed:
            from . import distributed as dist

            self.world = dist.world(comm)
            dist.broadcast_parameters(self.params, comm=comm)  # every rank starts from rank 0's weights
        # Polling pays only while every thread has a core of its own: with more threads than
        # cores, a polling thread would take the core of one that has work.
        poll = None if threads <= (os.cpu_count() or 1) else 0.0
        self.workers = [Worker(poll) for _ in range(threads - 1)]
        # Each worker's generator (dropout masks, say) is seeded from the constructing thread's,
        # so that zavra.manual_seed before the constructor makes the training repeatable.
        seeds = _random.generator().integers(0, 1 << 63, size=len(self.workers)).tolist()
        for worker, seed in zip(self.workers, seeds):
            worker.submit(_random.manual_seed, seed)
        for worker in self.workers:
            worker.wait()
        self.split_update = sum(p.size for p in self.params) >= self.SPLIT_UPDATE

    def _together(self, jobs):
        """Runs jobs[0] here and the rest (at most one per worker) on the workers; their
        values, in order. A job that raises is re-raised here after every other job has
        finished: none may still be running when the next phase begins."""
        if not jobs:
            return []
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

    def backward(self, loss_fn, *batch):
        """Adds the gradient of the batch's mean loss into every parameter's ``grad`` and
        returns that loss (a float, over the global batch under MPI).

        ``loss_fn(*share)`` gets the same rows of each array of `batch` (NumPy arrays or
        tensors sharing their first extent) and returns the share's *mean* loss as a tensor.
        Under MPI each rank passes the whole global batch and computes its own share. Each
        thread's tape is cleared before and after its share (as ``optimizer.step()`` clears
        it), so a graph of the calling thread's does not outlive the call."""
        if self.workers is None:
            raise RuntimeError("DataParallel: used after close()")
        arrays, batch_size = _arrays(batch)
        ranks = 1
        if self.world is not None:
            rank, ranks = self.world
            mine = split(batch_size, ranks)[rank]
            arrays = [a[mine] for a in arrays]  # views, not copies
        local = len(arrays[0])
        chunks = [c for c in split(local, self.threads) if c.stop > c.start]
        # Each share's loss is a mean over the share: its gradient is weighted by the share's
        # size for the batch mean, and by the number of ranks, since their all-reduce averages.
        params = (self.params, self._ids)
        losses = self._together([
            functools.partial(_share, loss_fn, arrays, c, params, (c.stop - c.start) * ranks / batch_size)
            for c in chunks])
        total = math.fsum((c.stop - c.start) * value for c, value in zip(chunks, losses))
        if self.world is not None:
            from . import distributed as dist

            dist.allreduce_gradients(self.params, comm=self.comm)
            total = dist.allreduce_sum(total, comm=self.comm)
        return total / batch_size if batch_size else float("nan")

    def update(self, optimizer):
        """``optimizer.step()``, with the element-wise update shared by the threads (bit for
        bit the same weights)."""
        if self.workers is None:
            raise RuntimeError("DataParallel: used after close()")
        self._together(optimizer.step_parts(self.threads if self.split_update else 1))

    def step(self, optimizer, loss_fn, *batch):
        """One training step on `batch`: ``optimizer.zero_grad()``, ``backward(loss_fn,
        *batch)``, ``update(optimizer)``. Returns the batch's mean loss."""
        optimizer.zero_grad()
        loss = self.backward(loss_fn, *batch)
        self.update(optimizer)
        return loss

    def close(self):
        """Ends the worker threads (a closed DataParallel takes no more steps)."""
        for worker in self.workers or ():
            worker.close()
        self.workers = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False

    def __repr__(self):
        where = "" if self.world is None else f", ranks={self.world.size}"
        return f"DataParallel(threads={self.threads}{where}, parameters={len(self.params)})"
