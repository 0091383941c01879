"""Parameter: float32 master weights that hand out a tensor per step and collect its gradient."""

import threading

import numpy as np

from zavra_core import Tensor, _collect_grad, _hand_out

__all__ = ["Parameter", "pull_grads"]


def pull_grads(params, scale=1.0):
    """``p.pull_grad(scale)`` for every parameter, in an order that keeps threads pulling
    the same parameters at once from queueing behind each other: each first takes the
    parameters no other thread is adding into and waits only when all it has left are busy.
    (Pulled in the same order, the second thread would wait out the first one's pull of
    every parameter.)"""
    scale = float(np.float32(scale))
    waiting = list(params)
    while waiting:
        busy = [p for p in waiting if not p._pull(scale, False)]
        if busy and len(busy) == len(waiting):
            busy.pop(0)._pull(scale, True)
        waiting = busy


def _real_numbers(value):
    """`value` as an array of real numbers (bool, integer or floating point), or TypeError
    naming what it is: casting to float32 would turn None into NaN, a string into the number
    it spells and a complex number into its real part."""
    if isinstance(value, Tensor):
        return value.to_numpy()
    array = value if isinstance(value, np.ndarray) else np.asarray(value)
    dtype = array.dtype
    # ml_dtypes' 16- and 8-bit floats (bfloat16 among them) are 'V' to NumPy.
    if dtype.kind in "biuf" or (dtype.kind == "V" and np.can_cast(dtype, np.float32)):
        return array
    if isinstance(value, np.ndarray):
        got = f"an array of dtype {dtype}"
    elif value is None:
        got = "None"
    elif array.ndim == 0:
        got = f"a {type(value).__name__}"
    else:
        got = f"a {type(value).__name__} of {dtype} values"
    raise TypeError(f"Parameter: data must be real numbers (bool, integer or floating point), got {got}")


class Parameter:
    """Trainable float32 weights (``data``) with their accumulated gradient (``grad``).

    Each step, ``tensor(dtype)`` hands out a fresh leaf tensor rounded once from the
    weights; after ``backward()``, ``pull_grad()`` (called by the optimizers' ``step``)
    sums the gradients of the tensors handed out on the calling thread down to the
    parameter's shape and adds them into ``grad``. Hand-outs are remembered per thread,
    so threads that each run their own graph never see each other's tensors.
    """

    __slots__ = ("_data", "_grad", "name", "_local", "_lock", "__weakref__")

    def __init__(self, data, name=None):
        self.data = data
        self._grad = None
        self.name = None if name is None else str(name)
        self._local = threading.local()
        self._lock = threading.Lock()

    # --- weights and gradient -------------------------------------------------
    @property
    def data(self):
        """The float32 master weights (C-contiguous); optimizers update them in place."""
        return self._data

    @data.setter
    def data(self, value):
        array = np.array(_real_numbers(value), dtype=np.float32, order="C", copy=True)
        if hasattr(self, "_data") and array.shape != self._data.shape:
            raise ValueError(f"Parameter.data: expected shape {list(self._data.shape)}, got {list(array.shape)}")
        self._data = array

    @property
    def shape(self):
        return self._data.shape

    @property
    def ndim(self):
        return self._data.ndim

    @property
    def size(self):
        return self._data.size

    @property
    def grad(self):
        """float32 array of the parameter's shape, or None when nothing was accumulated."""
        return self._grad

    @grad.setter
    def grad(self, value):
        if value is None:
            self._grad = None
            return
        # A copy: gradients are accumulated into it in place. Keeps 0-d arrays 0-d.
        array = np.array(value, dtype=np.float32, order="C", copy=True)
        if array.shape != self._data.shape:
            raise ValueError(f"Parameter.grad: expected shape {list(self._data.shape)}, got {list(array.shape)}")
        self._grad = array

    # --- hand-out and collection ---------------------------------------------
    def _handed(self):
        handed = getattr(self._local, "tensors", None)
        if handed is None:
            handed = self._local.tensors = []
        return handed

    def tensor(self, dtype="float32"):
        """A new leaf tensor of `dtype` (f32, f16 or bf16) with requires_grad=True, rounded
        once from the master weights; remembered for this thread until pulled or zeroed."""
        t = _hand_out(self._data, dtype)  # one pass over the weights, as Tensor(data, dtype) rounds them
        self._handed().append(t)
        return t

    def _take_handed(self):
        handed = getattr(self._local, "tensors", None)
        if handed:
            self._local.tensors = []
        return handed

    def take_grad(self):
        """The summed float32 gradient of the tensors handed out on this thread (None if none
        received one); forgets them. Leaves ``grad`` alone: for worker threads that return
        their gradients to a thread that combines them."""
        handed = self._take_handed()
        if not handed:
            return None
        # Tensors that took no part in the last backward (or whose graph was cleared) have
        # no gradient and contribute nothing. Gradients broadcast to a larger shape are
        # summed back down to the weights' (in float64, rounded once).
        return _collect_grad(handed, self._data.shape, 1.0, None)

    def pull_grad(self, scale=1.0):
        """Adds this thread's pending gradients, times `scale`, into ``grad`` and returns
        ``grad``. Several threads may pull at once (each its own share of a batch, scaled by
        its share's weight): every contribution is added exactly once."""
        self._pull(float(np.float32(scale)), True)
        return self._grad

    def _pull(self, scale, blocking):
        """pull_grad(scale); False, nothing done, when not `blocking` and another thread is
        adding into ``grad``."""
        if not getattr(self._local, "tensors", None):
            return True
        if not self._lock.acquire(blocking):
            return False
        try:
            handed = self._take_handed()
            # One pass per gradient, straight into ``grad``: no copy, scaling or addition
            # of weight-sized temporaries per step.
            total = _collect_grad(handed, self._data.shape, scale, self._grad)
            if total is not None:
                self._grad = total
        finally:
            self._lock.release()
        return True

    # --- gradient exchange -------------------------------------------------------
    # What an all-reduce (zavra.distributed) needs of a Parameter, and all it uses of one
    # besides ``shape`` and ``grad = None``: the rank's gradient written into its
    # communication buffer, and the array the averaged gradient is to be written into. The
    # Parameter keeps owning ``grad``: the all-reduce writes into it, never replaces it with
    # memory of its own.
    def _pull_grad_into(self, out):
        """Writes ``grad`` plus this thread's pending gradients into `out` (a float32 array of
        this shape) and returns True; False, `out` untouched, when there are neither. Spares
        the all-reduce a copy of every gradient into its buffer."""
        handed = self._take_handed()
        with self._lock:
            if self._grad is not None:
                np.copyto(out, self._grad)
                if handed:
                    _collect_grad(handed, self._data.shape, 1.0, out)
                return True
            return bool(handed) and _collect_grad(handed, self._data.shape, 1.0, out, False) is not None

    def _grad_out(self):
        """The array to write the averaged gradient into, which is then ``grad``: the one
        ``grad`` holds (so it stays the same array across steps), else a new, unwritten one."""
        with self._lock:
            if self._grad is None:
                self._grad = np.empty(self._data.shape, np.float32)
            return self._grad

    def zero_grad(self):
        """Sets ``grad`` to None and forgets the tensors handed out on this thread."""
        self._grad = None
        self._local.tensors = []

    # --- copies ------------------------------------------------------------------
    # The weights, gradient and name are the state; the tensors handed out belong to the
    # threads' graphs and the lock to this object, so a copy (copy.deepcopy of a model,
    # pickle) starts with neither pending.
    def __getstate__(self):
        return {"data": self._data, "grad": self._grad, "name": self.name}

    def __setstate__(self, state):
        self._data = np.array(state["data"], dtype=np.float32, order="C", copy=True)
        self._grad = None
        self.grad = state["grad"]
        self.name = state["name"]
        self._local = threading.local()
        self._lock = threading.Lock()

    def __repr__(self):
        name = "" if self.name is None else f"{self.name!r}, "
        return f"Parameter({name}shape={list(self.shape)})"
