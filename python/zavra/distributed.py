"""Data-parallel training over MPI processes (``pip install zavra[mpi]``, run under ``mpirun``).

Every rank holds the whole model and computes gradients on its share of the global batch;
``allreduce_gradients`` then averages them so that every rank takes the same optimizer step::

    from zavra import distributed as dist

    def main():
        rank, size = dist.world()
        dist.broadcast_parameters(params)          # every rank starts from rank 0's weights
        for xb, yb in batches:                     # this rank's share of each global batch
            ...forward, backward...
            dist.allreduce_gradients(params)       # p.grad = mean over ranks
            opt.step()

    dist.run(main)                                 # a rank that raises stops the whole job

Parameters are duck-typed: objects with ``data`` (float32 master weights) and ``grad`` (and
``pull_grad()``, which is called first when present), as ``zavra.nn.Parameter`` has. Plain NumPy
arrays are accepted too: ``broadcast_parameters`` overwrites them in place and
``allreduce_gradients`` averages them in place (as gradients).

mpi4py is imported on first use, so importing this module never needs MPI.
"""

import atexit
import collections
import math
import sys
import threading
import traceback
import weakref

import numpy as np

__all__ = ["World", "world", "broadcast_parameters", "allreduce_gradients", "allreduce_sum", "run"]

World = collections.namedtuple("World", ["rank", "size"])

# Elements per MPI call: each call stays well below MPI's 32-bit count limit, and a 64 MiB
# bucket is large enough that per-call latency does not matter.
BUCKET_ELEMENTS = 1 << 24

# The shared-memory sum (below) serves gradient buffers up to this many elements; larger
# ones go through MPI's Allreduce in buckets. Its window holds three buffers per rank of a
# machine (one per rank and one for the sum where ranks sit on several machines): 4 MiB
# elements is at most 48 MiB per rank.
SHARED_ELEMENTS = 1 << 22

_local = threading.local()


def _mpi():
    try:
        from mpi4py import MPI
    except ImportError as error:
        raise ImportError(
            "zavra.distributed needs mpi4py and an MPI library: pip install zavra[mpi] "
            "(Open MPI on Debian: scripts/system-deps.sh mpi)") from error
    return MPI


def _comm(comm):
    return _mpi().COMM_WORLD if comm is None else comm


def world(comm=None):
    """This process's rank and the number of ranks, as World(rank, size)."""
    comm = _comm(comm)
    return World(comm.Get_rank(), comm.Get_size())


def allreduce_sum(value, comm=None):
    """The sum of a Python number over all ranks (a loss or a count, for reporting)."""
    return _comm(comm).allreduce(value)


def _flat_buffer(elements):
    # One float32 buffer per thread, reused across steps: no allocation or page faults per step.
    buffer = getattr(_local, "buffer", None)
    if buffer is None or buffer.size < elements:
        buffer = np.empty(max(elements, 1), np.float32)
        _local.buffer = buffer
    return buffer[:elements]


def _buckets(buffer):
    for start in range(0, buffer.size, BUCKET_ELEMENTS):
        yield buffer[start:start + BUCKET_ELEMENTS]


def _weights(param):
    data = param if isinstance(param, np.ndarray) else param.data
    if not isinstance(data, np.ndarray):
        raise TypeError(f"parameter data must be a NumPy array, got {type(data).__name__}")
    if data.dtype.name not in ("float32", "float16", "bfloat16"):
        # The flat buffer is float32: wider weights would reach the other ranks rounded while
        # the root kept its own, and the replicas would start out different.
        raise TypeError(f"parameter data must be float32 (or float16/bfloat16), got {data.dtype}")
    if not data.flags.writeable:
        raise ValueError("parameter data is read-only: it cannot receive the broadcast weights")
    return data


def broadcast_parameters(params, root=0, comm=None):
    """Overwrites every parameter's data in place with root's, in one flat buffer.

    Every rank must pass parameters of the same shapes in the same order; a mismatch in the
    total size is detected and raised on every rank instead of corrupting weights.
    """
    comm = _comm(comm)
    arrays = [_weights(p) for p in params]
    total = sum(a.size for a in arrays)
    _check_same_size(comm, total, "broadcast_parameters")
    buffer = _flat_buffer(total)
    rank = comm.Get_rank()
    if rank == root:
        _pack(arrays, buffer)
    for bucket in _buckets(buffer):
        comm.Bcast(bucket, root=root)
    if rank != root:
        _unpack(buffer, arrays)


def _gradient_of(param):
    if hasattr(param, "pull_grad"):
        return param.pull_grad()
    return param.grad


def _parameter_type():
    from zavra.nn import Parameter
    return Parameter


# Stands for a zavra Parameter's gradient, which is collected straight into the buffer.
_PULLED = object()


def allreduce_gradients(params, comm=None):
    """Averages every parameter's gradient over the ranks, in place, with one flat float32 buffer.

    Gradients are pulled first (``p.pull_grad()``; a ``zavra.nn.Parameter``'s straight into the
    buffer), widened to float32 (bfloat16 and float16 gradients are summed in float32), summed
    over the ranks and divided by their number. A rank with no gradient for a parameter
    contributes zeros; a parameter no rank has a gradient for keeps ``grad = None`` on every
    rank, so optimizers skip it everywhere alike.

    With several ranks on one machine, a ``zavra.nn.Parameter``'s new ``grad`` is its part of
    the memory the ranks summed in, not a copy of it: the rank's own (changing it changes no
    other rank's) and never written by a later call while anything else refers to it.
    """
    comm = _comm(comm)
    params = list(params)
    ranks = comm.Get_size()
    parameter = _parameter_type()
    grads, shapes = [], []
    for p in params:
        if isinstance(p, np.ndarray):
            shape, g = p.shape, p
        elif ranks > 1 and isinstance(p, parameter):
            shape, g = p.shape, _PULLED
        else:
            shape, g = np.shape(p.data), _gradient_of(p)
            if g is not None and np.shape(g) != shape:
                raise ValueError(f"gradient of shape {np.shape(g)} for a parameter of shape {shape}")
        grads.append(g)
        shapes.append(shape)
    if ranks == 1:
        # The mean over one rank is the gradient itself: no copies, no communication.
        for p, g in zip(params, grads):
            if not isinstance(p, np.ndarray) and g is not None and g is not p.grad:
                p.grad = g
        return params
    sizes = [math.prod(shape) for shape in shapes]
    total = sum(sizes)
    # The buffer ends with one presence count per parameter, so ranks agree on which gradients
    # exist without a second collective.
    elements = total + len(params)
    # Checked on the first call with a layout only, so a step costs one collective per bucket.
    checked = _local.__dict__.setdefault("checked", set())
    layout = (comm.py2f(), elements)
    if layout not in checked:
        _check_same_size(comm, elements, "allreduce_gradients")
        checked.add(layout)
    shared = _shared_sum(comm, elements) if elements <= SHARED_ELEMENTS else None
    slot = shared.pick(params, grads, sizes) if shared else None
    buffer = shared.buffer(elements, slot) if shared else _flat_buffer(elements)
    present = []
    offset = 0
    for p, g, shape, n in zip(params, grads, shapes, sizes):
        part = buffer[offset:offset + n]
        offset += n
        if g is _PULLED:
            present.append(p._pull_grad_into(part.reshape(shape)))
        elif g is None:
            present.append(False)
        else:
            np.copyto(part, np.ravel(g), casting="unsafe")
            present.append(True)
        if not present[-1]:
            part.fill(0.0)
    buffer[total:] = present
    if shared:
        buffer, divided = shared.sum(elements, slot, total, ranks)
    else:
        MPI = _mpi()
        for bucket in _buckets(buffer):
            comm.Allreduce(MPI.IN_PLACE, bucket, op=MPI.SUM)
        divided = False
    counts = buffer[total:].tolist()
    # The mean is written straight into the destinations: one pass over the sum (none where
    # the buffer already holds it, or where a Parameter keeps its part of the buffer).
    size = np.float32(1 if divided else ranks)
    offset = 0
    for p, g, shape, n, count in zip(params, grads, shapes, sizes, counts):
        chunk = buffer[offset:offset + n].reshape(shape)
        offset += n
        if isinstance(p, np.ndarray):
            if p.dtype == np.float32:
                np.divide(chunk, size, out=p)
            else:   # rounded once, from the float32 mean
                np.copyto(p, chunk / size, casting="unsafe")
        elif count == 0:
            p.grad = None
        elif g is _PULLED:
            if not shared or not shared.lend(p, slot, offset - n, shape):
                np.divide(chunk, size, out=p._grad_out())
        elif isinstance(g, np.ndarray) and g.dtype == np.float32 and g.flags.writeable and g.shape == shape:
            np.divide(chunk, size, out=g)
            if g is not p.grad:  # pull_grad() returned the parameter's own array
                p.grad = g
        else:
            p.grad = chunk / size
    return params


def _node_comm(comm):
    """The ranks of `comm` that share this machine's memory."""
    return comm.Split_type(_mpi().COMM_TYPE_SHARED, key=comm.Get_rank())


class _SharedSum:
    """Sums a flat float32 buffer over the ranks of a communicator, the ranks of each machine
    through one MPI shared-memory window. MPI's Allreduce copies each rank's buffer through
    shared-memory queues and back; here every rank writes its gradients into its own slot of
    the window once, each rank sums its own slice of the buffer across the slots (in rank
    order: every rank reads the very same sums). With several machines, the sums of the
    machines' first ranks are then added with Allreduce, and every rank reads the whole sum
    back from the window. A step costs two barriers among the ranks of a machine (three with
    several machines).

    On one machine of several ranks the slice's owner divides its sums by the number of ranks
    and writes the mean into every rank's slot, so each rank finds the whole mean in its own
    slot, and a zavra Parameter keeps its part of the slot as ``grad`` instead of a copy. Such
    memory is only written again once nothing refers to it any more (or only the Parameter's
    ``grad``, which a held gradient is accumulated into in place anyway): each rank has two
    such slots, used as they come free, and a third, never lent, for the steps where both
    are still in use."""

    LENT = 2   # slots per rank whose memory Parameters may keep; slot LENT is never lent

    def __init__(self, comm, elements):
        MPI = _mpi()
        self.elements, self.win, self.locked = elements, None, False
        self.node = _node_comm(comm)
        local, self.local_rank = self.node.Get_size(), self.node.Get_rank()
        first = self.local_rank == 0
        self.machines = comm.allreduce(int(first), op=MPI.SUM)
        self.leaders = comm.Split(0 if first else MPI.UNDEFINED, key=comm.Get_rank())
        self.lending = self.machines == 1 and local > 1
        # One segment, allocated by the machine's first rank and mapped by all. Lending: each
        # rank's slots, then a word per rank naming the slot it wrote. Otherwise: a slot per
        # rank and one for the sum where there is more than one slot to add.
        per_rank = self.LENT + 1 if self.lending else 1
        words = local * per_rank * elements + (local if self.lending else (elements if local > 1 else 0))
        whole = None
        try:
            self.win = MPI.Win.Allocate_shared(words * 4 if first else 0, 4, comm=self.node)
            memory, _ = self.win.Shared_query(0)
            self.memory = memoryview(memory)
            whole = np.frombuffer(self.memory, np.float32, count=words)
            self.win.Lock_all(MPI.MODE_NOCHECK)
            self.locked = True
        except MPI.Exception:
            whole = None
        # Every rank takes the same path, or the collectives would not match.
        self.ok = comm.allreduce(int(whole is not None), op=MPI.MIN) == 1
        if not self.ok:
            self.free()
            return
        self.slots = [[whole[(r * per_rank + k) * elements:(r * per_rank + k + 1) * elements]
                       for k in range(per_rank)] for r in range(local)]
        rest = whole[local * per_rank * elements:]
        self.chosen, self.total = (rest, None) if self.lending else (None, rest if local > 1 else self.slots[0][0])
        # Per lent slot: (parameter, its array, that array's memory owner, offset), weakly held.
        self.loans = [[] for _ in range(self.LENT)]
        self.kept = set()
        _windows.append(self)

    def pick(self, params, grads, sizes):
        """The slot this rank writes its buffer into: a lent slot nothing else refers to
        (preferably one whose memory Parameters hold as ``grad`` at these places), else the
        slot never lent. None without lending."""
        if not self.lending:
            return None
        offsets = {}
        offset = 0
        for p, g, n in zip(params, grads, sizes):
            if g is _PULLED:
                offsets[id(p)] = offset
            offset += n
        free, held = [], [set() for _ in self.loans]
        for k, loans in enumerate(self.loans):
            live, usable = [], True
            for loan in loans:
                param, array, owner = (ref() for ref in loan[:3])
                if owner is None:
                    continue   # nothing refers to that memory any more
                live.append(loan)
                if param is not None and array is not None and param._grad is array \
                        and offsets.get(id(param)) == loan[3]:
                    held[k].add(id(param))   # accumulated into in place, as a held grad is
                else:
                    usable = False   # somebody keeps that memory: it must not change
            loans[:] = live
            if usable:
                free.append(k)
        slot = max(free, key=lambda k: len(held[k])) if free else self.LENT
        self.kept = held[slot] if free else set()
        return slot

    def buffer(self, n, slot=None):
        """This rank's slot: write the buffer to be summed here."""
        return self.slots[self.local_rank][slot or 0][:n]

    def _together(self):
        # Writes made before the barrier are seen after it by every rank of the machine.
        self.win.Sync()
        self.node.Barrier()
        self.win.Sync()

    def sum(self, n, slot, total, ranks):
        """(sums, False) or, lending, (means, True): the buffer(n) of all ranks added (its
        first `total` elements divided by `ranks` where lending); valid until this rank next
        writes its buffer."""
        MPI = _mpi()
        local = len(self.slots)
        if self.lending:
            self.chosen[self.local_rank] = slot
        self._together()
        part = slice(n * self.local_rank // local, n * (self.local_rank + 1) // local)
        if self.lending:
            slots = [self.slots[r][int(k)][:n] for r, k in enumerate(self.chosen.tolist())]
            # a + b == b + a exactly, so the first two may be added into either one's slot.
            mine = min(self.local_rank, 1)
            into = slots[mine][part]
            np.add(slots[0][part], slots[1][part], out=into)
            for other in slots[2:]:
                np.add(into, other[part], out=into)
            means = into[:max(0, min(part.stop, total) - part.start)]
            np.divide(means, np.float32(ranks), out=means)
            for r, other in enumerate(slots):
                if r != mine:
                    np.copyto(other[part], into)
            self._together()
            return slots[self.local_rank], True
        out = self.total   # a machine of one rank: its buffer is the machine's sum
        if local > 1:
            np.add(self.slots[0][0][part], self.slots[1][0][part], out=out[part])
            for other in self.slots[2:]:
                np.add(out[part], other[0][part], out=out[part])
        self._together()
        if self.machines > 1:
            if self.leaders != MPI.COMM_NULL:
                self.leaders.Allreduce(MPI.IN_PLACE, out[:n], op=MPI.SUM)
            self._together()
        return out[:n], False

    def lend(self, param, slot, offset, shape):
        """Makes the Parameter's part of this rank's lent slot its ``grad``; False (nothing
        done) where the slot is not lent."""
        if slot is None or slot >= self.LENT:
            return False
        if id(param) in self.kept:
            return True   # it holds this memory already, now with the mean in it
        start = (self.local_rank * (self.LENT + 1) + slot) * self.elements + offset
        flat = np.frombuffer(self.memory, np.float32, count=math.prod(shape), offset=start * 4)
        owner = flat.base
        if owner is self.memory:
            return False   # no owner of its own to watch: cannot tell when it is free again
        array = flat.reshape(shape)
        self.loans[slot].append((weakref.ref(param), weakref.ref(array), weakref.ref(owner), offset))
        param._adopt_grad(array)
        return True

    def lent(self):
        """Whether something on this rank still refers to the window's memory."""
        return any(loan[2]() is not None for loans in self.loans for loan in loans)

    def free(self):
        if self.win is not None:
            if self.locked:
                self.win.Unlock_all()
            self.win.Free()
            self.win, self.locked = None, False
        MPI = _mpi()
        for comm in (self.node, self.leaders):
            if comm != MPI.COMM_NULL:
                comm.Free()
        self.node = self.leaders = MPI.COMM_NULL

    def release(self):
        """Frees the window (collectively) unless a rank still refers to its memory; such a
        window stays mapped, and MPI_Finalize takes it down."""
        if self.ok and self.lending and self.node.allreduce(int(self.lent()), op=_mpi().MAX):
            return False
        self.free()
        return True


# Windows are freed before MPI shuts down (mpi4py registered its own exit handler earlier,
# on import, so this one runs first), except those whose memory is still some grad's.
_windows = []


@atexit.register
def _free_windows():
    if _windows and _mpi().Is_finalized():
        return  # the program shut MPI down itself: nothing can be freed any more
    while _windows:
        _windows.pop().release()


def _shared_sum(comm, elements):
    """The calling thread's _SharedSum for `comm` with room for `elements`, made (collectively,
    every rank calls with the same size) on first use; None where the machine offers no
    shared window, and the caller uses Allreduce instead."""
    sums = _local.__dict__.setdefault("sums", {})
    key = comm.py2f()
    current = sums.get(key)
    if current is not None and (not current.ok or current.elements >= elements):
        return current if current.ok else None
    if current is not None and current.release():
        _windows.remove(current)   # else kept until exit: Parameters hold its memory
    made = _SharedSum(comm, elements)
    sums[key] = made
    return made if made.ok else None


def _check_same_size(comm, elements, where):
    # Ranks disagreeing on the model would otherwise exchange mismatched buffers (hang or
    # silently mixed weights); a two-number reduction catches it on every rank.
    MPI = _mpi()
    low_high = np.array([elements, -elements], np.int64)
    comm.Allreduce(MPI.IN_PLACE, low_high, op=MPI.MIN)
    if low_high[0] != -low_high[1]:
        raise ValueError(f"{where}: ranks hold parameters of different total sizes "
                         f"({low_high[0]} to {-low_high[1]} elements); every rank must build the same model")


def _pack(arrays, buffer):
    offset = 0
    for a in arrays:
        np.copyto(buffer[offset:offset + a.size], np.ravel(a), casting="unsafe")
        offset += a.size


def _unpack(buffer, arrays):
    offset = 0
    for a in arrays:
        np.copyto(a, buffer[offset:offset + a.size].reshape(a.shape), casting="unsafe")
        offset += a.size


def run(fn, *args, **kwargs):
    """Calls fn(*args, **kwargs); if it raises on this rank, prints the error and aborts the job.

    Without this, the other ranks would wait forever in their next collective call. Abort makes
    mpirun end every rank within seconds; the job's exit status is 1.
    """
    try:
        return fn(*args, **kwargs)
    except SystemExit as stop:
        if stop.code in (None, 0):
            raise
        _abort(stop)
    except BaseException as error:  # noqa: BLE001 - any failure must end the whole job
        _abort(error)


def _abort(error):
    try:
        comm = _comm(None)
    except ImportError:
        raise error from None  # no MPI at all: nothing to abort, the error speaks for itself
    rank = comm.Get_rank()
    text = "".join(traceback.format_exception(error))
    sys.stdout.flush()
    sys.stderr.write(f"[rank {rank}] {text}[rank {rank}] aborting the MPI job (all ranks)\n")
    sys.stderr.flush()
    comm.Abort(1)
