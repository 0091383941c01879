"""Conversions (item, float/int/bool, len, iteration, tolist, __array__, detach, numel,
size), views (permute, T, mT, swapaxes, unsqueeze, squeeze, flatten, expand,
broadcast_to), joins (cat, stack) and splits (split, chunk): layouts, sharing and errors.
Values and gradients against PyTorch are rows of tests/test_gradients.py."""

import ml_dtypes
import numpy as np
import pytest

import zavra
from zavra import Tensor


def arange(*shape, dtype="float32", requires_grad=False):
    return Tensor(np.arange(np.prod(shape), dtype=np.float32).reshape(shape), dtype=dtype, requires_grad=requires_grad)


# ---- conversions --------------------------------------------------------------------


@pytest.mark.parametrize("t, value", [
    (Tensor(2.5), 2.5),
    (Tensor([[[-1.5]]]), -1.5),
    (Tensor([3.0], dtype="bfloat16"), 3.0),
    (Tensor([0.1], dtype="float16"), float(np.float16(0.1))),
    (Tensor([True], dtype="bool"), True),
])
def test_item_and_number_conversions(t, value):
    assert t.item() == value and type(t.item()) is type(value)
    assert float(t) == float(value) and int(t) == int(value) and bool(t) is bool(value)


@pytest.mark.parametrize("convert", [lambda t: t.item(), float, int, bool])
@pytest.mark.parametrize("shape", [(2,), (0,), (1, 2)])
def test_conversions_need_one_element(convert, shape):
    with pytest.raises(ValueError, match=r"shape \[" + ", ".join(map(str, shape))):
        convert(Tensor(np.zeros(shape, np.float32)))


def test_int_of_nan_and_inf():
    with pytest.raises(ValueError):
        int(Tensor(np.nan))
    with pytest.raises(OverflowError):
        int(Tensor(np.inf))
    assert int(Tensor(-2.7)) == -2


def test_len_size_numel():
    t = arange(2, 3, 4)
    assert len(t) == 2 and t.numel() == 24 and t.size() == (2, 3, 4)
    assert t.size(-1) == 4 and t.size(dim=1) == 3 and t.size(axis=0) == 2
    assert Tensor(1.0).size() == () and Tensor(1.0).numel() == 1
    with pytest.raises(TypeError, match="0-d"):
        len(Tensor(1.0))
    with pytest.raises(ValueError, match="out of range"):
        t.size(3)
    with pytest.raises(TypeError, match="axis and dim"):
        t.size(axis=0, dim=0)


def test_tolist_and_array():
    t = arange(2, 2, dtype="bfloat16")
    assert t.tolist() == [[0.0, 1.0], [2.0, 3.0]] and type(t.tolist()[0][0]) is float
    assert Tensor(1.5).tolist() == 1.5
    a = np.asarray(arange(2, 3).T)
    assert a.dtype == np.float32 and a.shape == (3, 2)
    np.testing.assert_array_equal(a, np.arange(6).reshape(2, 3).T)
    assert np.asarray(t).dtype == ml_dtypes.bfloat16
    assert np.asarray(arange(3), dtype=np.float64).dtype == np.float64
    with pytest.raises(ValueError, match="copy=False"):
        np.asarray(arange(3), copy=False)


def test_iteration_yields_rows_whose_gradients_reach_their_rows():
    x = arange(3, 2, requires_grad=True)
    rows = list(x)
    assert [r.shape for r in rows] == [[2]] * 3
    assert [r.tolist() for r in rows] == [[0.0, 1.0], [2.0, 3.0], [4.0, 5.0]]
    (rows[0] * 2.0 + rows[2]).sum().backward()
    np.testing.assert_array_equal(x.grad(), [[2.0, 2.0], [0.0, 0.0], [1.0, 1.0]])
    with pytest.raises(TypeError, match="0-d"):
        iter(Tensor(1.0))


def test_detach_shares_data_and_drops_the_graph():
    x = arange(2, 2, requires_grad=True)
    d = (x * 2.0).detach()
    assert not d.requires_grad and d.tolist() == [[0.0, 2.0], [4.0, 6.0]]
    with pytest.raises(ValueError, match="does not require grad"):
        d.backward()


# ---- views --------------------------------------------------------------------------


# (view, its NumPy counterpart, strides of the view; None where a copy may be made)
@pytest.mark.parametrize("view, numpy, strides", [
    (lambda t: t.permute(2, 0, 1), lambda a: a.transpose(2, 0, 1), [1, 12, 4]),
    (lambda t: t.permute((1, 2, 0)), lambda a: a.transpose(1, 2, 0), [4, 1, 12]),
    (lambda t: t.permute(axes=[0, -1, 1]), lambda a: a.transpose(0, 2, 1), [12, 1, 4]),
    (lambda t: t.T, lambda a: a.T, [1, 4, 12]),
    (lambda t: t.mT, lambda a: a.swapaxes(-1, -2), [12, 1, 4]),
    (lambda t: t.swapaxes(-1, 0), lambda a: a.swapaxes(-1, 0), [1, 4, 12]),
    (lambda t: t.unsqueeze(0), lambda a: a[None], None),
    (lambda t: t.unsqueeze(-1), lambda a: a[..., None], None),
    (lambda t: t.flatten(), lambda a: a.reshape(-1), [1]),
    (lambda t: t.flatten(0, 1), lambda a: a.reshape(6, 4), [4, 1]),
    (lambda t: t.flatten(start_dim=1), lambda a: a.reshape(2, 12), [12, 1]),
    # Axes 0 and 2 are not adjacent in memory: a copy.
    (lambda t: t.permute(1, 0, 2).flatten(1), lambda a: a.transpose(1, 0, 2).reshape(3, 8), None),
    (lambda t: t.view(6, -1), lambda a: a.reshape(6, 4), [4, 1]),
    (lambda t: t.view((2, 3, 2, 2)), lambda a: a.reshape(2, 3, 2, 2), [12, 4, 2, 1]),
    # Heads split off a chunk of a fused projection: evenly strided, so still a view.
    (lambda t: t.chunk(2, -1)[1].view(2, 3, 2, 1), lambda a: a[..., 2:].reshape(2, 3, 2, 1), [12, 4, 1, 1]),
    (lambda t: t.transpose(1, 2).view(2, 2, 2, 3), lambda a: a.transpose(0, 2, 1).reshape(2, 2, 2, 3),
     [12, 2, 1, 4]),
    (lambda t: t.expand(5, 2, 3, 4), lambda a: np.broadcast_to(a, (5, 2, 3, 4)), [0, 12, 4, 1]),
    (lambda t: t.broadcast_to([5, -1, 3, 4]), lambda a: np.broadcast_to(a, (5, 2, 3, 4)), [0, 12, 4, 1]),
])
def test_views(view, numpy, strides):
    t = arange(2, 3, 4)
    v = view(t)
    want = numpy(t.to_numpy())
    assert v.shape == list(want.shape)
    if strides is not None:
        assert v.strides == strides
    np.testing.assert_array_equal(v.to_numpy(), want)


def test_views_of_transposed_and_broadcast_layouts_need_no_copy():
    t = arange(3, 1, 2).permute(2, 1, 0)  # [2, 1, 3] with exchanged strides
    s = t.squeeze(1)
    assert s.shape == [2, 3] and s.strides == [1, 2]
    u = s.unsqueeze(0)
    assert u.strides[1:] == [1, 2]
    e = Tensor([[1.0], [2.0]]).expand(-1, 3)
    assert e.strides == [1, 0] and e.unsqueeze(1).strides[2] == 0
    np.testing.assert_array_equal(e.flatten().to_numpy(), [1, 1, 1, 2, 2, 2])


def test_squeeze_keeps_named_axes_of_other_extents():
    t = Tensor(np.zeros((1, 3, 1), np.float32))
    assert t.squeeze().shape == [3]
    assert t.squeeze(0).shape == [3, 1] and t.squeeze(dim=1).shape == [1, 3, 1]
    assert t.squeeze((0, -1)).shape == [3]
    assert Tensor(np.zeros((1, 1), np.float32)).squeeze().shape == []
    assert Tensor(2.0).flatten().shape == [1]


def test_expand_gradient_sums_the_stretched_axes():
    x = Tensor([[1.0], [2.0]], requires_grad=True)
    (x.expand(4, 2, 3) * 1.0).sum().backward()
    np.testing.assert_array_equal(x.grad(), [[12.0], [12.0]])


@pytest.mark.parametrize("call, error, match", [
    (lambda t: t.permute(0, 1), ValueError, "names 2 axes"),
    (lambda t: t.permute(0, 1, 1), ValueError, "named twice"),
    (lambda t: t.permute(0, 1, 3), ValueError, "out of range"),
    (lambda t: t.swapaxes(0, 3), ValueError, "axis1 3 is out of range"),
    (lambda t: t.unsqueeze(4), ValueError, "expected -4 to 3"),
    (lambda t: t.unsqueeze(-5), ValueError, "out of range"),
    (lambda t: t.unsqueeze(), TypeError, "missing required argument"),
    (lambda t: t.unsqueeze(0, dim=0), TypeError, "axis and dim"),
    (lambda t: t.squeeze(3), ValueError, "out of range"),
    (lambda t: t.flatten(2, 1), ValueError, "comes after"),
    (lambda t: t.flatten(0, 5), ValueError, "end 5 is out of range"),
    (lambda t: t.flatten(start=0, start_dim=0), TypeError, "aliases"),
    (lambda t: t.expand(2, 5, 4), ValueError, r"shape \[2, 3, 4\] cannot be expanded to \[2, 5, 4\]"),
    (lambda t: t.expand(3, 4), ValueError, "fewer axes"),
    (lambda t: t.expand(-1, 2, 3, 4), ValueError, "new leading axis"),
    (lambda t: t.broadcast_to(7), TypeError, "shape"),
    (lambda t: t.permute("ab"), TypeError, "integer"),
    (lambda t: Tensor([1.0]).mT, ValueError, "at least 2 axes"),
    (lambda t: t.view(5, -1), ValueError, "cannot hold the 24 elements"),
    (lambda t: t.view(2, 3, 5), ValueError, "does not hold the 24 elements"),
    (lambda t: t.view(-1, -1), ValueError, "only one -1"),
    (lambda t: t.transpose(1, 2).view(24), ValueError, "no view of shape"),
])
def test_view_errors(call, error, match):
    with pytest.raises(error, match=match):
        call(arange(2, 3, 4))


def test_existing_transpose_and_reshape_still_refuse_negative_axes():
    t = arange(2, 3)
    with pytest.raises((ValueError, TypeError, OverflowError)):
        t.transpose(-1, 0)
    with pytest.raises((ValueError, TypeError, OverflowError)):
        t.reshape([-1, 2])


# ---- joins and splits ----------------------------------------------------------------


def test_cat_and_stack_of_strided_inputs():
    a = arange(3, 2).T  # [2, 3], exchanged strides
    b = arange(2, 1).expand(2, 2)  # zero strides
    c = zavra.cat([a, b], dim=-1)
    np.testing.assert_array_equal(c.to_numpy(), np.concatenate([np.asarray(a), np.asarray(b)], axis=-1))
    s = zavra.stack((a, a * 2.0), axis=-1)
    assert s.shape == [2, 3, 2]
    np.testing.assert_array_equal(s.to_numpy(), np.stack([np.asarray(a), np.asarray(a) * 2], axis=-1))
    assert zavra.cat([Tensor(np.zeros((0, 3), np.float32)), arange(1, 3)]).shape == [1, 3]


@pytest.mark.parametrize("call, error, match", [
    (lambda: zavra.cat([]), ValueError, "non-empty"),
    (lambda: zavra.cat([arange(2), [1.0]]), TypeError, r"tensors\[1\]"),
    (lambda: zavra.cat(arange(2)), TypeError, "sequence of Tensors"),
    (lambda: zavra.cat([Tensor(1.0), Tensor(2.0)]), ValueError, "0-d"),
    (lambda: zavra.cat([arange(2, 3), arange(2, 3, dtype="float16")]), ValueError, "DType mismatch"),
    (lambda: zavra.cat([arange(2, 3), arange(2, 3), arange(3, 3)], axis=1), ValueError,
     r"tensors\[2\] has shape \[3, 3\] where tensors\[0\] has \[2, 3\]"),
    (lambda: zavra.cat([arange(2, 3), arange(2)]), ValueError, r"tensors\[1\] has shape \[2\]"),
    (lambda: zavra.cat([arange(2, 3)], axis=2), ValueError, "out of range"),
    (lambda: zavra.stack([arange(2, 3), arange(2, 4)]), ValueError, "must be equal"),
    (lambda: zavra.stack([arange(2, 3)], axis=3), ValueError, "out of range"),
    (lambda: zavra.stack([arange(2)], axis=0, dim=0), TypeError, "axis and dim"),
])
def test_join_errors(call, error, match):
    with pytest.raises(error, match=match):
        call()


@pytest.mark.parametrize("call, sizes", [
    (lambda t: t.split(2), [2, 2, 1]),
    (lambda t: t.split(5), [5]),
    (lambda t: t.split(7), [5]),
    (lambda t: t.split([0, 4, 1]), [0, 4, 1]),
    (lambda t: t.chunk(2), [3, 2]),
    (lambda t: t.chunk(5), [1, 1, 1, 1, 1]),
    (lambda t: t.chunk(4), [2, 2, 1]),  # ceil(5 / 4) = 2: fewer pieces, as in PyTorch
])
def test_split_and_chunk_pieces(call, sizes):
    t = arange(5, 3)
    pieces = call(t)
    assert isinstance(pieces, tuple) and [p.shape[0] for p in pieces] == sizes
    np.testing.assert_array_equal(np.concatenate([np.asarray(p) for p in pieces]), np.asarray(t))


def test_split_pieces_are_views_along_any_axis():
    t = arange(2, 6).T  # [6, 2] with exchanged strides
    first, second = t.split(3, dim=0)
    assert second.strides == t.strides and second.tolist() == t.to_numpy()[3:].tolist()
    left, right = arange(2, 6).chunk(2, axis=-1)
    assert right.tolist() == [[3.0, 4.0, 5.0], [9.0, 10.0, 11.0]]


@pytest.mark.parametrize("call, error, match", [
    (lambda t: t.split(0), ValueError, "positive"),
    (lambda t: t.split([2, 2]), ValueError, "add up to the extent 5"),
    (lambda t: t.split([3, 3]), ValueError, "add up"),
    (lambda t: t.split([1, -1, 5]), ValueError, "0 or more"),
    (lambda t: t.split(2, axis=2), ValueError, "out of range"),
    (lambda t: t.chunk(0), ValueError, "positive"),
    (lambda t: t.chunk(2, dim=-3), ValueError, "out of range"),
    (lambda t: Tensor(1.0).split(1), ValueError, "0-d"),
    (lambda t: Tensor(1.0).chunk(1), ValueError, "0-d"),
])
def test_split_errors(call, error, match):
    with pytest.raises(error, match=match):
        call(arange(5, 3))
