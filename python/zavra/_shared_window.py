"""The sum over ranks through an MPI shared-memory window, for zavra.distributed.

MPI's Allreduce copies each rank's buffer through shared-memory queues and back. Here every
rank of a machine writes its buffer into its own slot of one window once, and sums its own
slice of the buffer across all slots into the window's sum area (in rank order, so every rank
reads the very same sums). With several machines, the first rank of each then adds the
machines' sums with Allreduce. A step costs two barriers among the ranks of a machine (three
with several machines). The window is this module's alone: callers copy the sums out, so no
array handed to the user ever refers to MPI's memory.
"""

import atexit
import threading

import numpy as np

_local = threading.local()

# Every live window, in the order the ranks made them (collectively): freed in that order
# before MPI shuts down, at exit or in MPI.Finalize() called by the program.
_windows = []


def _mpi():
    from mpi4py import MPI
    return MPI


def _node_comm(comm):
    """The ranks of `comm` that share this machine's memory."""
    return comm.Split_type(_mpi().COMM_TYPE_SHARED, key=comm.Get_rank())


class SharedSum:
    """Sums a flat float32 buffer of up to `elements` over the ranks of `comm`. Made
    collectively; `ok` is False on every rank where some rank could not map a window."""

    def __init__(self, comm, elements):
        MPI = _mpi()
        self.elements, self.win, self.locked = elements, None, False
        self.node = _node_comm(comm)
        local, self.local_rank = self.node.Get_size(), self.node.Get_rank()
        first = self.local_rank == 0
        self.machines = comm.allreduce(int(first), op=MPI.SUM)
        self.leaders = comm.Split(0 if first else MPI.UNDEFINED, key=comm.Get_rank())
        # One segment, allocated by the machine's first rank and mapped by all: a slot per
        # rank, then the sum where there is more than one slot to add.
        words = (local + (local > 1)) * elements
        whole = None
        try:
            self.win = MPI.Win.Allocate_shared(words * 4 if first else 0, 4, comm=self.node)
            memory, _ = self.win.Shared_query(0)
            whole = np.frombuffer(memory, np.float32, count=words)
            self.win.Lock_all(MPI.MODE_NOCHECK)
            self.locked = True
        except MPI.Exception:
            whole = None
        # Every rank takes the same path, or the collectives would not match.
        self.ok = comm.allreduce(int(whole is not None), op=MPI.MIN) == 1
        if not self.ok:
            self.free()
            return
        self.slots = [whole[r * elements:(r + 1) * elements] for r in range(local)]
        self.total = whole[local * elements:] if local > 1 else self.slots[0]
        _register(self)

    def buffer(self, n):
        """This rank's slot: write the buffer to be summed here."""
        return self.slots[self.local_rank][:n]

    def _together(self):
        # Writes made before the barrier are seen after it by every rank of the machine.
        self.win.Sync()
        self.node.Barrier()
        self.win.Sync()

    def sum(self, n):
        """The buffer(n) of all ranks added; valid until the next sum."""
        MPI = _mpi()
        local = len(self.slots)
        out = self.total   # a machine of one rank: its buffer is the machine's sum
        self._together()
        if local > 1:
            part = slice(n * self.local_rank // local, n * (self.local_rank + 1) // local)
            np.add(self.slots[0][part], self.slots[1][part], out=out[part])
            for other in self.slots[2:]:
                np.add(out[part], other[part], out=out[part])
            self._together()
        if self.machines > 1:
            if self.leaders != MPI.COMM_NULL:
                self.leaders.Allreduce(MPI.IN_PLACE, out[:n], op=MPI.SUM)
            self._together()
        return out[:n]

    def free(self):
        """Frees the window and its communicators (collectively)."""
        self.ok = False
        self.slots = self.total = None
        MPI = _mpi()
        if self.win is not None:
            if self.locked:
                self.win.Unlock_all()
            self.win.Free()
            self.win, self.locked = None, False
        for comm in (self.node, self.leaders):
            if comm != MPI.COMM_NULL:
                comm.Free()
        self.node = self.leaders = MPI.COMM_NULL


def shared_sum(comm, elements):
    """The calling thread's SharedSum for `comm` with room for `elements`, made (collectively:
    every rank calls with the same size) on first use or when a larger one is needed; None
    where the machine offers no shared window, and the caller uses Allreduce instead."""
    sums = _local.__dict__.setdefault("sums", {})
    key = comm.py2f()
    current = sums.get(key)
    if current is not None and (not current.ok or current.elements >= elements):
        return current if current.ok else None
    if current is not None:
        _windows.remove(current)
        current.free()
    made = SharedSum(comm, elements)
    sums[key] = made
    return made if made.ok else None


def _free_windows(*_):
    while _windows:
        _windows.pop(0).free()


# Windows are freed before MPI shuts down: at interpreter exit (this handler runs before
# mpi4py finalizes MPI) or, where the program calls MPI.Finalize() itself, in the callback
# MPI runs first thing in MPI_Finalize, when COMM_SELF's attributes are deleted.
atexit.register(lambda: _free_windows() if _windows and not _mpi().Is_finalized() else None)
_hooked = []


def _register(window):
    if not _hooked:
        MPI = _mpi()
        keyval = MPI.Comm.Create_keyval(delete_fn=_free_windows)
        MPI.COMM_SELF.Set_attr(keyval, None)
        _hooked.append(keyval)
    _windows.append(window)
