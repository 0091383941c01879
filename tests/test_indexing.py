"""Indexing (t[key]), index_select, gather, take_along_axis and embedding: NumPy's and
PyTorch's semantics, views where the layout allows, gradients that add up at repeated
indices, and the errors. The gradients against PyTorch in every float type are rows of
test_gradients.py."""

import numpy as np
import pytest

import zavra
from zavra import Tensor

F = zavra.nn.functional


def arange(*shape, **kwargs):
    return Tensor(np.arange(np.prod(shape), dtype=np.float32).reshape(shape), **kwargs)


MASK = np.array([[True, False, True, False, True], [False, False, False, False, False],
                 [True, True, False, False, True], [False, True, True, True, False]])

def mask(lib, m):
    """A boolean mask for zavra (a bool tensor) or NumPy."""
    return Tensor(m, dtype="bool") if lib is Tensor else m


# Index expressions, each applied to zavra and NumPy alike (key() makes the key for one
# library: `lib` is Tensor for zavra index tensors, np.asarray for NumPy).
KEYS = [
    lambda lib: 2,
    lambda lib: -1,
    lambda lib: (1, -2),
    lambda lib: (1, 2, 3),
    lambda lib: slice(1, 3),
    lambda lib: (slice(None), slice(None, None, 2)),
    lambda lib: (slice(None, None, -1),),
    lambda lib: (slice(-1, 0, -2), slice(4, None, -3)),
    lambda lib: (slice(-100, 100), slice(3, 1)),  # clipped bounds; an empty slice
    lambda lib: (Ellipsis, 1),
    lambda lib: (None, 1, Ellipsis, None),
    lambda lib: (1, None, slice(None, None, -1)),
    lambda lib: (Ellipsis,),
    lambda lib: True,
    lambda lib: [3, 0, 3, -1],  # repeated and negative
    lambda lib: [[0, 1], [3, 3]],
    lambda lib: (slice(None), [4, 0, 4]),
    lambda lib: ([0, 2], slice(1, 4), [1, 3]),  # separated by a slice: index axes first
    lambda lib: (slice(None), [0, 2], [[1], [3]]),  # adjacent, broadcast together: kept in place
    lambda lib: (1, slice(None), [0, 4]),  # an integer counts as an index array there
    lambda lib: ([1, 2], Ellipsis, 0),
    lambda lib: lib([2.0, 0.0, 2.0]) if lib is Tensor else np.array([2, 0, 2]),
    lambda lib: np.array([1, 3], dtype=np.uint8),
    lambda lib: mask(lib, MASK),
    lambda lib: mask(lib, MASK[:, 0]),
    lambda lib: (slice(None), mask(lib, MASK[0])),
    lambda lib: (mask(lib, MASK[:, 1]), 1),
    lambda lib: [],
]


@pytest.mark.parametrize("key", KEYS)
@pytest.mark.parametrize("layout", ["row-major", "transposed"])
def test_indexing_matches_numpy(key, layout):
    a = np.arange(4 * 5 * 6, dtype=np.float32).reshape(4, 5, 6)
    t = Tensor(a)
    if layout == "transposed":  # the same values stored with exchanged axes
        t = Tensor(np.ascontiguousarray(a.transpose(2, 1, 0))).permute(2, 1, 0)
    want = a[key(np.asarray)]
    got = t[key(Tensor)]
    assert got.shape == list(want.shape)
    np.testing.assert_array_equal(got.to_numpy(), want)


@pytest.mark.parametrize("key, strides", [
    (lambda: (1,), [6, 1]),
    (lambda: (slice(None), 2), [30, 1]),
    (lambda: (slice(1, None, 2), slice(None, None, -1)), [60, -6, 1]),
    (lambda: (None, Ellipsis, slice(None, None, -2)), [0, 30, 6, -2]),
])
def test_basic_indexing_gives_views(key, strides):
    t = arange(4, 5, 6)
    assert t[key()].strides == strides


@pytest.mark.parametrize("dtype", ["float16", "bfloat16", "bool"])
def test_indexing_keeps_the_element_type(dtype):
    a = (np.arange(12).reshape(3, 4) % 3).astype(np.float32)
    t = Tensor(a, dtype=dtype)
    ref = a.astype(bool) if dtype == "bool" else a  # the values each type holds
    for key in ((1, slice(None, None, -1)), ([2, 0, 2],), (a > 1,)):
        got = t[key]
        assert got.dtype == t.dtype
        np.testing.assert_array_equal(got.to_numpy().astype(np.float32), ref[key].astype(np.float32))


def test_gradients_of_basic_and_advanced_indexing_add_into_the_input():
    x = arange(3, 4, requires_grad=True)
    (x[::-1, 1] * 2.0).sum().backward()
    np.testing.assert_array_equal(x.grad(), [[0, 2, 0, 0]] * 3)
    Tensor.clear_graph()
    x = arange(3, 4, requires_grad=True)
    x[[0, 2, 0, 0], 1:3].sum().backward()  # row 0 taken three times
    np.testing.assert_array_equal(x.grad(), [[0, 3, 3, 0], [0, 0, 0, 0], [0, 1, 1, 0]])
    Tensor.clear_graph()
    x = arange(3, 4, requires_grad=True)
    x[Tensor(MASK[:3, :4], dtype="bool")].sum().backward()
    np.testing.assert_array_equal(x.grad(), MASK[:3, :4].astype(np.float32))


@pytest.mark.parametrize("dtype", ["float16", "bfloat16"])
def test_repeated_indices_sum_in_float32_and_round_once(dtype):
    # 1 + 2^-9 (x 256) added in 16-bit steps would stop growing at once; in float32 the
    # sum is 1.5, which both types hold exactly.
    rows = np.full((257, 3), 2.0**-9, dtype=np.float32)
    rows[0] = 1.0
    g = Tensor(rows, dtype=dtype)
    for grad_of in (
        lambda w: (F.embedding(np.zeros(257, dtype=np.int64), w) * g).sum(),
        lambda w: (w.index_select(0, [0] * 257) * g).sum(),
        lambda w: (w[[0] * 257] * g).sum(),
    ):
        w = Tensor(np.ones((2, 3), dtype=np.float32), dtype=dtype, requires_grad=True)
        grad_of(w).backward()
        np.testing.assert_array_equal(w.grad(), [[1.5] * 3, [0.0] * 3])
        Tensor.clear_graph()


def test_index_select_gather_and_take_along_axis_match_their_references():
    a = np.arange(24, dtype=np.float32).reshape(2, 3, 4)
    t = Tensor(a)
    np.testing.assert_array_equal(t.index_select(dim=1, index=[2, -3, 2]).to_numpy(), a[:, [2, 0, 2]])
    np.testing.assert_array_equal(t.index_select(-1, Tensor([3.0])).to_numpy(), a[..., [3]])
    index = np.array([[[0, 2], [1, 1]], [[2, 0], [0, 0]]])
    got = t.gather(1, index).to_numpy()
    np.testing.assert_array_equal(got, np.array([[[a[i, index[i, j, k], k] for k in range(2)] for j in range(2)]
                                                 for i in range(2)]))
    assert got.shape == index.shape
    order = np.argsort(a[..., ::-1], axis=-1)
    np.testing.assert_array_equal(zavra.take_along_axis(t, order, axis=-1).to_numpy(),
                                  np.take_along_axis(a, order, axis=-1))
    # Indices broadcast against the tensor (and the tensor against them) off the axis.
    np.testing.assert_array_equal(t.take_along_axis([[[1]], [[0]]], dim=2).to_numpy(),
                                  np.take_along_axis(a, np.array([[[1]], [[0]]]), axis=2))
    np.testing.assert_array_equal(Tensor(a[:, :1]).take_along_axis(np.zeros((2, 3, 1), dtype=int), 1).to_numpy(),
                                  np.take_along_axis(a[:, :1], np.zeros((2, 3, 1), dtype=int), axis=1))


def test_embedding_rows_and_gradient():
    w = arange(5, 3, requires_grad=True)
    ids = Tensor([[4.0, 1.0], [4.0, 0.0]])
    out = F.embedding(ids, w, padding_idx=0)
    assert out.shape == [2, 2, 3]
    np.testing.assert_array_equal(out.to_numpy(), np.arange(15, dtype=np.float32).reshape(5, 3)[[[4, 1], [4, 0]]])
    out.sum().backward()
    # Row 4 is used twice; the padding row 0 gets nothing.
    np.testing.assert_array_equal(w.grad()[:, 0], [0, 1, 0, 0, 2])


@pytest.mark.parametrize("call, error, match", [
    (lambda t: t[3], IndexError, "index 3 is out of bounds for axis 0 with size 3"),
    (lambda t: t[:, -5], IndexError, "index -5 is out of bounds for axis 1 with size 4"),
    (lambda t: t[[0, 7]], IndexError, "index 7 is out of bounds for axis 0 with size 3"),
    (lambda t: t[Tensor([1.0, 3.0]), :], IndexError, "out of bounds for axis 0"),
    (lambda t: t[1, 2, 3], IndexError, "too many indices"),
    (lambda t: t[np.array([2**64 - 1], dtype=np.uint64)], IndexError, "index 18446744073709551615 is out of bounds"),
    (lambda t: t[..., 1, ...], IndexError, "single ellipsis"),
    (lambda t: t[[0, 1], [0, 1, 2]], IndexError, "could not be broadcast"),
    (lambda t: t[np.ones((2, 4), dtype=bool)], IndexError, "boolean index did not match"),
    (lambda t: t["a"], TypeError, "'str' is not a valid index"),
    (lambda t: t[1.5], TypeError, "'float' is not a valid index"),
    (lambda t: t[np.array([0.5])], TypeError, "integers or bools"),
    (lambda t: t[Tensor([0.5])], ValueError, "whole numbers"),
    (lambda t: t.index_select(0, [[0]]), ValueError, "0-d or 1-d"),
    (lambda t: t.index_select(2, [0]), ValueError, "out of range"),
    (lambda t: t.index_select(1, [4]), IndexError, "index 4 is out of bounds for axis 1 with size 4"),
    (lambda t: t.index_select(0, "a"), TypeError, "index must be"),
    (lambda t: t.gather(0, [0, 1]), ValueError, "index has 1 axes"),
    (lambda t: t.gather(0, [[0, 1, 0, 1, 0]]), ValueError, "larger"),
    (lambda t: t.gather(1, [[4]]), IndexError, "out of bounds"),
    (lambda t: zavra.take_along_axis(t, [[0, 1, 2], [0, 1, 2]], 0), ValueError, "do not broadcast"),
    (lambda t: zavra.take_along_axis(t, [0], axis=0), ValueError, "must be equal"),
    (lambda t: zavra.take_along_axis(t, [[0]]), TypeError, "axis"),
    (lambda t: F.embedding([0, 3], t), IndexError, "id 3 is out of range for a table of 3 rows"),
    (lambda t: F.embedding([-1], t), IndexError, "id -1 is out of range"),
    (lambda t: F.embedding([0], t, padding_idx=3), ValueError, "padding_idx 3"),
    (lambda t: F.embedding([0], t[0]), ValueError, "2-d"),
    (lambda t: F.embedding([0.5], t), TypeError, "integers"),
])
def test_indexing_errors(call, error, match):
    with pytest.raises(error, match=match):
        call(arange(3, 4))


@pytest.mark.parametrize("statement", [
    lambda t: t.__setitem__(0, 1.0),
    lambda t: t.__setitem__((slice(None), 1), Tensor([1.0, 2.0, 3.0])),
    lambda t: t.__delitem__(0),
])
def test_item_assignment_is_refused(statement):
    t = arange(3, 4)
    with pytest.raises(TypeError, match="immutable"):
        statement(t)
    np.testing.assert_array_equal(t.to_numpy(), np.arange(12).reshape(3, 4))


def test_assignment_message_names_the_alternatives():
    with pytest.raises(TypeError, match="where.*masked_fill"):
        arange(2)[0] = 5.0
