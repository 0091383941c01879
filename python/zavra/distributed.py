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
``pull_grad()``, which is called first when present), as ``zavra.nn.Parameter`` has; a
``name`` attribute, where present, names them in errors. Plain NumPy arrays are accepted too:
``broadcast_parameters`` overwrites them in place and ``allreduce_gradients`` averages them in
place (as gradients). Every rank must pass the same parameters (names, shapes, types) in the
same order: both functions compare the ranks' lists and raise ``ValueError`` on every rank
where they differ.

mpi4py is imported on first use, so importing this module never needs MPI.
"""

import collections
import hashlib
import math
import os
import re
import sys
import threading
import traceback
import weakref

import numpy as np

from zavra import _shared_window

__all__ = ["World", "world", "broadcast_parameters", "allreduce_gradients", "allreduce_sum", "run"]

World = collections.namedtuple("World", ["rank", "size"])

# Elements per MPI call: each call stays well below MPI's 32-bit count limit, and a 64 MiB
# bucket is large enough that per-call latency does not matter.
BUCKET_ELEMENTS = 1 << 24

# The shared-window sum serves gradient buffers up to this many elements; larger ones go
# through MPI's Allreduce in buckets. Its window holds a buffer per rank of a machine and
# one for the sum: 4 Mi elements is at most 32 MiB per rank.
SHARED_ELEMENTS = 1 << 22

# Bits of the parameter list's digest that travel with every all-reduce (as 0/1 elements,
# whose sums are 0 or the number of ranks exactly where all ranks agree).
DIGEST_BITS = 64

_local = threading.local()

# Open MPI moves large messages between the ranks of one machine either through its
# shared-memory queues or by reading the other process's memory directly (CMA). The direct
# path needs ptrace rights over the other rank, which containers often deny (every large
# message then fails); the queues work everywhere. So ranks use the queues unless the user
# chose otherwise. It must be set before MPI initialises: mpi4py.MPI initialises it on import.
_SINGLE_COPY = ("btl_vader_single_copy_mechanism", "btl_sm_single_copy_mechanism")   # Open MPI 4, 5
_SINGLE_COPY_SET = re.compile(r"^\s*btl_(vader|sm)_single_copy_mechanism\s*=", re.M)


def _mca_files(environ):
    listed = environ.get("OMPI_MCA_mca_base_param_files")
    if listed:
        return listed.split(os.pathsep)
    return [os.path.join(os.path.expanduser("~"), ".openmpi", "mca-params.conf"),
            "/etc/openmpi/openmpi-mca-params.conf"]


def _use_shared_memory_queues(environ=os.environ):
    """Sets Open MPI's single-copy mechanism to "none" for this rank, where the rank runs
    under Open MPI's launcher, MPI is not initialised yet, and the user has not set it (in
    the environment, with mpirun's --mca, or in an MCA parameter file)."""
    if "mpi4py.MPI" in sys.modules or "OMPI_COMM_WORLD_SIZE" not in environ:
        return
    if any(f"OMPI_MCA_{name}" in environ for name in _SINGLE_COPY):
        return
    for path in _mca_files(environ):
        try:
            with open(path, encoding="utf-8", errors="replace") as file:
                if _SINGLE_COPY_SET.search(file.read()):
                    return
        except OSError:
            continue
    # Open MPI 4's launcher (ORTE) passes its own orte_* parameters; Open MPI 5 has none.
    version4 = any(key.startswith("OMPI_MCA_orte_") for key in environ)
    environ[f"OMPI_MCA_{_SINGLE_COPY[0 if version4 else 1]}"] = "none"


_use_shared_memory_queues()


def _mpi():
    _use_shared_memory_queues()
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


# --- the ranks' parameter lists must match --------------------------------------------
def _entry(param, shape):
    """(name, shape, type) of a parameter: what the ranks' lists are compared by."""
    if isinstance(param, np.ndarray):
        return None, tuple(shape), f"ndarray {param.dtype}"
    name = getattr(param, "name", None)
    dtype = getattr(getattr(param, "data", None), "dtype", None)
    return (None if name is None else str(name)), tuple(shape), f"{type(param).__name__} {dtype}"


def _digest(entries):
    return hashlib.blake2b(repr(entries).encode(), digest_size=DIGEST_BITS // 8).digest()


def _described(params, shapes):
    """The list's entries and its digest as DIGEST_BITS float32 bits, remembered for the last
    few lists of this thread, so that a step spends next to no time on them."""
    key = tuple((p.dtype, shape) if isinstance(p, np.ndarray) else (id(p), getattr(p, "name", None), shape)
                for p, shape in zip(params, shapes))
    seen = _local.__dict__.setdefault("described", collections.OrderedDict())
    found = seen.get(key)
    objects = [p for p in params if not isinstance(p, np.ndarray)]
    # An id names the same object only while that object lives: held weakly, checked here.
    if found is not None and all(ref() is p for ref, p in zip(found[0], objects)):
        seen.move_to_end(key)
        return found[1], found[2]
    entries = [_entry(p, shape) for p, shape in zip(params, shapes)]
    bits = np.unpackbits(np.frombuffer(_digest(entries), np.uint8)).astype(np.float32)
    try:
        seen[key] = ([weakref.ref(p) for p in objects], entries, bits)
    except TypeError:   # an object that cannot be referred to weakly: described every call
        return entries, bits
    while len(seen) > 8:
        seen.popitem(last=False)
    return entries, bits


def _describe(entries, index):
    if index >= len(entries):
        return f"no entry {index} (its list has {len(entries)})"
    name, shape, kind = entries[index]
    return f"{'an unnamed' if name is None else repr(name)} {kind} of shape {shape}"


def _raise_mismatch(comm, entries, where, root):
    """Raises the same ValueError on every rank, naming the first entry in which some rank's
    list differs from root's (collective: every rank calls it)."""
    lists = comm.allgather(entries)
    want = lists[root]
    for rank, got in enumerate(lists):
        if got != want:
            index = next(i for i in range(max(len(got), len(want)) + 1)
                         if i >= len(got) or i >= len(want) or got[i] != want[i])
            raise ValueError(
                f"{where}: the ranks' parameter lists differ at entry {index}: rank {root} has "
                f"{_describe(want, index)}, rank {rank} has {_describe(got, index)}; every rank must "
                "pass the same parameters (names, shapes, types) in the same order")
    raise ValueError(f"{where}: the ranks' parameter lists have different digests")   # a hash collision


def _check_same_list(comm, entries, where, root=0):
    # Ranks disagreeing on the model would otherwise exchange mismatched buffers (a hang or
    # silently swapped weights): one reduction of the lists' digests catches it on every rank.
    MPI = _mpi()
    word = np.frombuffer(_digest(entries), np.int64)
    low = np.concatenate([word, ~word])
    comm.Allreduce(MPI.IN_PLACE, low, op=MPI.MIN)
    if not np.array_equal(low[:word.size], ~low[word.size:]):
        _raise_mismatch(comm, entries, where, root)


def broadcast_parameters(params, root=0, comm=None):
    """Overwrites every parameter's data in place with root's, in one flat buffer.

    Every rank must pass the same parameters (names, shapes, types) in the same order;
    ranks whose lists differ raise ValueError, all of them, before any weight changes.
    """
    comm = _comm(comm)
    params = list(params)
    arrays = [_weights(p) for p in params]
    _check_same_list(comm, [_entry(p, a.shape) for p, a in zip(params, arrays)], "broadcast_parameters", root)
    total = sum(a.size for a in arrays)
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
    rank, so optimizers skip it everywhere alike. A ``zavra.nn.Parameter`` that holds a
    gradient receives the mean in that same array.

    Every rank must pass the same parameters (names, shapes, types) in the same order: the
    lists are compared on the first call with a list of that size and, through a digest
    summed with the gradients, on every call; where they differ every rank raises ValueError
    and no gradient is written.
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
    entries, bits = _described(params, shapes)
    sizes = [math.prod(shape) for shape in shapes]
    total = sum(sizes)
    # After the gradients: one presence count per parameter, so ranks agree on which
    # gradients exist, and the digest's bits; neither needs a collective of its own.
    elements = total + len(params) + DIGEST_BITS
    # The full comparison (which also keeps ranks of different buffer sizes out of the sum)
    # runs on the first call with a size only, so a step costs one collective per bucket.
    checked = _local.__dict__.setdefault("checked", set())
    layout = (comm.py2f(), elements)
    if layout not in checked:
        _check_same_list(comm, entries, "allreduce_gradients")
        checked.add(layout)
    shared = _shared_window.shared_sum(comm, elements) if elements <= SHARED_ELEMENTS else None
    buffer = shared.buffer(elements) if shared else _flat_buffer(elements)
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
    buffer[total:total + len(params)] = present
    buffer[total + len(params):] = bits
    if shared:
        buffer = shared.sum(elements)
    else:
        MPI = _mpi()
        for bucket in _buckets(buffer):
            comm.Allreduce(MPI.IN_PLACE, bucket, op=MPI.SUM)
    summed = buffer[total + len(params):]
    if not np.all((summed == 0) | (summed == ranks)):
        _raise_mismatch(comm, entries, "allreduce_gradients", 0)
    counts = buffer[total:total + len(params)].tolist()
    # The mean is written straight into the destinations: one pass over the sum.
    size = np.float32(ranks)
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
            np.divide(chunk, size, out=p._grad_out())
        elif isinstance(g, np.ndarray) and g.dtype == np.float32 and g.flags.writeable and g.shape == shape:
            np.divide(chunk, size, out=g)
            if g is not p.grad:  # pull_grad() returned the parameter's own array
                p.grad = g
        else:
            p.grad = chunk / size
    return params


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
    """Calls ``fn(*args, **kwargs)``; if it raises on this rank, prints the error and aborts the job.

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
