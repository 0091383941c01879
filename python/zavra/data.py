"""Mini-batches of NumPy arrays for training loops: ``DataLoader``.

The loader yields NumPy arrays, not tensors: layers convert their input to the element
type they compute in (``model.to("bf16")``), and ``nn.functional.cross_entropy`` takes NumPy
labels, so PyTorch's loop works as written:

    loader = zavra.data.DataLoader(x, y, batch_size=64, shuffle=True, seed=0)
    for xb, yb in loader:
        loss = F.cross_entropy(model(xb), yb)
        opt.zero_grad(); loss.backward(); opt.step()
"""

import operator

import numpy as np

from zavra_core import Tensor

from . import random as _random

__all__ = ["DataLoader"]


class DataLoader:
    """Iterates over mini-batches of `arrays` (NumPy arrays, or anything NumPy reads, sharing
    their first axis; also one tuple of arrays): each batch is the tuple of the
    arrays' slices along that axis, or the slice itself when one array was given.

    `batch_size` rows per batch; the last batch is smaller unless `drop_last` leaves it out.
    Without `shuffle` the batches are views of the arrays, in order. With `shuffle` each
    epoch (each ``iter()``) takes a new permutation of the rows and each batch is a copy of
    its rows: with `seed` the permutation of epoch e comes from
    ``numpy.random.Generator(numpy.random.Philox(numpy.random.SeedSequence([seed, e])))``,
    the same on every machine and for every loader with that seed (``set_epoch`` chooses
    the epoch, to resume); without it from the calling thread's generator
    (``zavra.manual_seed``).

    >>> x, y = np.arange(10.0).reshape(5, 2), np.arange(5)
    >>> loader = zavra.data.DataLoader(x, y, batch_size=2)
    >>> len(loader), [yb.tolist() for _, yb in loader]
    (3, [[0, 1], [2, 3], [4]])
    """

    def __init__(self, *arrays, batch_size=1, shuffle=False, drop_last=False, seed=None):
        if len(arrays) == 1 and isinstance(arrays[0], tuple) and arrays[0] and \
                all(isinstance(a, (np.ndarray, Tensor)) for a in arrays[0]):
            arrays = arrays[0]  # DataLoader((x, y)): a tuple of arrays, not one array
            self._single = False
        else:
            self._single = len(arrays) == 1
        if not arrays:
            raise ValueError("DataLoader needs at least one array")
        converted = []
        for number, array in enumerate(arrays):
            if isinstance(array, Tensor):
                array = array.to_numpy()
            array = np.asarray(array)
            if array.ndim == 0:
                raise ValueError(f"DataLoader: array {number} is 0-d; batches are taken along the first axis")
            if array.dtype == object:
                raise TypeError(f"DataLoader: array {number} holds Python objects, not numbers")
            converted.append(array)
        length = len(converted[0])
        for number, array in enumerate(converted):
            if len(array) != length:
                raise ValueError(f"DataLoader: the arrays must share their first axis: array 0 has {length} "
                                 f"rows, array {number} has {len(array)}")
        self.arrays = tuple(converted)
        if isinstance(batch_size, bool):
            raise TypeError("batch_size must be an int, got bool")
        try:
            self.batch_size = operator.index(batch_size)
        except TypeError:
            raise TypeError(f"batch_size must be an int, got {type(batch_size).__name__}") from None
        if self.batch_size <= 0:
            raise ValueError(f"batch_size should be a positive integer value, but got batch_size={self.batch_size}")
        self.shuffle, self.drop_last = bool(shuffle), bool(drop_last)
        if seed is not None:
            if isinstance(seed, bool):
                raise TypeError("seed must be an int or None, got bool")
            seed = operator.index(seed)
            if seed < 0:
                raise ValueError(f"seed must be non-negative, got {seed}")
        self.seed = seed
        self.epoch = 0

    def __len__(self):
        rows = len(self.arrays[0])
        return rows // self.batch_size if self.drop_last else -(-rows // self.batch_size)

    def set_epoch(self, epoch):
        """The epoch the next ``iter()`` is (epochs count from 0; each ``iter()`` advances it)."""
        epoch = operator.index(epoch)
        if epoch < 0:
            raise ValueError(f"epoch must be non-negative, got {epoch}")
        self.epoch = epoch

    def _order(self):
        rows = len(self.arrays[0])
        if self.seed is None:
            gen = _random.generator()
        else:
            gen = np.random.Generator(np.random.Philox(np.random.SeedSequence([self.seed, self.epoch])))
        return gen.permutation(rows)

    def __iter__(self):
        order = self._order() if self.shuffle else None
        self.epoch += 1
        rows, size = len(self.arrays[0]), self.batch_size
        stop = rows - rows % size if self.drop_last else rows
        for start in range(0, stop, size):
            if order is None:
                batch = tuple(array[start:start + size] for array in self.arrays)
            else:
                index = order[start:start + size]
                batch = tuple(np.take(array, index, axis=0) for array in self.arrays)
            yield batch[0] if self._single else batch

    def __repr__(self):
        shapes = ", ".join(str(list(a.shape)) for a in self.arrays)
        return (f"DataLoader({shapes}, batch_size={self.batch_size}, shuffle={self.shuffle}, "
                f"drop_last={self.drop_last}, seed={self.seed})")
