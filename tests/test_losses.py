"""nn.functional softmax, log_softmax, cross_entropy and mse_loss: values and gradients
against PyTorch (float64 on the same inputs), errors, and how they record on the tape."""

import doctest

import ml_dtypes
import numpy as np
import pytest

from conftest import run_in_thread
from zavra import Tensor, nn

F = nn.functional
DTYPES = {"f32": np.float32, "f16": np.float16, "bf16": ml_dtypes.bfloat16}
# One rounding of a float32 result (plus the float32 work before it), relative.
RTOL = {"f32": 2e-6, "f16": 1.5e-3, "bf16": 1e-2}


def rounded(values, dtype):
    """The values as the element type holds them, back in float64."""
    return np.asarray(values, dtype=np.float32).astype(DTYPES[dtype]).astype(np.float64)


def close(actual, expected, dtype, scale=1.0):
    """Within the type's rounding of the expected value, plus an absolute floor that
    follows the magnitude of the inputs (cancellation in x - logsumexp)."""
    actual = np.asarray(actual).astype(np.float64)
    np.testing.assert_allclose(actual, expected, rtol=RTOL[dtype], atol=RTOL[dtype] * scale, equal_nan=True)


def torch64(torch, values, requires_grad=False):
    return torch.tensor(np.asarray(values, dtype=np.float64), requires_grad=requires_grad)


ROW_CASES = [
    ((4, 7), -1),
    ((4, 7), 0),
    ((2, 3, 5), 1),
    ((2, 3, 5), -3),
    ((3, 1), -1),
    ((6,), 0),
    ((3, 20), -1),  # rows longer than one vector block
    ((0, 4), -1),
    ((4, 0), -1),
]


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("shape,axis", ROW_CASES)
@pytest.mark.parametrize("name", ["softmax", "log_softmax"])
def test_softmax_values_and_gradients_match_torch(name, shape, axis, dtype):
    torch = pytest.importorskip("torch")
    rng = np.random.default_rng(len(shape) * 10 + axis)
    x = rounded(rng.standard_normal(shape) * 3, dtype)
    g = rounded(rng.standard_normal(shape), dtype)

    t = Tensor(x, dtype=dtype, requires_grad=True)
    y = getattr(F, name)(t, axis=axis)
    assert y.dtype == dtype and y.shape == list(shape)
    (y * Tensor(g, dtype=dtype)).backward()

    tx = torch64(torch, x, requires_grad=True)
    ty = getattr(torch, name)(tx, dim=axis)
    (ty * torch64(torch, g)).sum().backward()

    close(y.to_numpy(), ty.detach().numpy(), dtype, scale=8.0 if name == "log_softmax" else 1.0)
    close(t.grad(), tx.grad.numpy(), dtype, scale=4.0)
    assert t.grad().shape == shape


@pytest.mark.parametrize("name", ["softmax", "log_softmax"])
def test_softmax_of_transposed_input_and_its_result_reshape(name):
    torch = pytest.importorskip("torch")
    x = np.random.default_rng(3).standard_normal((5, 4)).astype(np.float32)
    t = Tensor(x.T.copy(), requires_grad=True).transpose(0, 1)  # strided [5, 4] view
    y = getattr(F, name)(t, axis=0)
    flat = y.reshape([20])  # results are row-major whatever the axis
    flat.backward()
    tx = torch64(torch, x, requires_grad=True)
    ty = getattr(torch, name)(tx, dim=0)
    ty.sum().backward()
    close(flat.to_numpy(), ty.detach().numpy().reshape(20), "f32", scale=4.0)


# Rows that must not overflow, and rows whose result PyTorch defines as NaN or +-inf.
SPECIAL_ROWS = {
    "huge": [1e30, 0.0, -1e30],
    "large-equal": [1000.0, 1000.0, 1000.0],
    "near-max-float": [3e38, 3e38, -3e38],
    "nan": [np.nan, 1.0, 2.0],
    "plus-inf": [np.inf, 1.0, 2.0],
    "minus-inf": [-np.inf, 1.0, 2.0],
    "all-minus-inf": [-np.inf, -np.inf, -np.inf],
    "tiny-tail": [0.0, -100.0, -200.0],
}


@pytest.mark.parametrize("row", SPECIAL_ROWS)
@pytest.mark.parametrize("name", ["softmax", "log_softmax"])
def test_softmax_special_values_like_torch(name, row):
    torch = pytest.importorskip("torch")
    x = np.array([SPECIAL_ROWS[row]], dtype=np.float32)
    ours = getattr(F, name)(Tensor(x)).to_numpy()
    theirs = getattr(torch, name)(torch.from_numpy(x), dim=-1).numpy()
    assert np.array_equal(np.isnan(ours), np.isnan(theirs))
    np.testing.assert_allclose(ours, theirs, rtol=1e-6, atol=1e-30, equal_nan=True)


LABEL_FORMS = {
    "int64-array": lambda y: np.asarray(y, dtype=np.int64),
    "int32-array": lambda y: np.asarray(y, dtype=np.int32),
    "uint8-array": lambda y: np.asarray(y, dtype=np.uint8),
    "uint64-array": lambda y: np.asarray(y, dtype=np.uint64),
    "list": list,
    "tuple": tuple,
    "strided-array": lambda y: np.repeat(np.asarray(y), 2)[::2],
    "float-tensor": lambda y: Tensor(np.asarray(y, dtype=np.float32)),  # whole numbers: zavra has no integer type
}


@pytest.mark.parametrize("form", LABEL_FORMS)
@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("rows,classes,scale", [(8, 5, 1.0), (256, 10, 4.0), (3, 1, 1.0), (2, 40, 1e4)])
def test_cross_entropy_matches_torch(rows, classes, scale, dtype, form):
    torch = pytest.importorskip("torch")
    rng = np.random.default_rng(rows + classes)
    x = rounded(rng.standard_normal((rows, classes)) * scale, dtype)
    y = [int(v) for v in rng.integers(0, classes, rows)]

    t = Tensor(x, dtype=dtype, requires_grad=True)
    loss = F.cross_entropy(t, LABEL_FORMS[form](y))
    assert loss.shape == [] and loss.dtype == dtype
    loss.backward()

    tx = torch64(torch, x, requires_grad=True)
    ref = torch.nn.functional.cross_entropy(tx, torch.tensor(y))
    ref.backward()
    close(loss.to_numpy(), ref.item(), dtype, scale=scale)
    close(t.grad(), tx.grad.numpy(), dtype, scale=1.0 / rows)


@pytest.mark.parametrize("row", SPECIAL_ROWS)
@pytest.mark.parametrize("label", [0, 1])
def test_cross_entropy_special_values_like_torch(row, label):
    torch = pytest.importorskip("torch")
    x = np.array([SPECIAL_ROWS[row], [0.5, 0.25, 0.0]], dtype=np.float32)
    t = Tensor(x, requires_grad=True)
    loss = F.cross_entropy(t, [label, 2])
    loss.backward()
    tx = torch.tensor(x, requires_grad=True)
    ref = torch.nn.functional.cross_entropy(tx, torch.tensor([label, 2]))
    ref.backward()
    np.testing.assert_allclose(loss.to_numpy(), ref.item(), rtol=1e-6, equal_nan=True)
    np.testing.assert_allclose(t.grad(), tx.grad.numpy(), rtol=1e-6, atol=1e-7, equal_nan=True)


def torch_class_loss(torch, name, x, labels, kwargs):
    tx = torch64(torch, x, requires_grad=True)
    extra = {k: torch64(torch, v) if k == "weight" else v for k, v in kwargs.items()}
    ref = getattr(torch.nn.functional, name)(tx, torch.from_numpy(np.asarray(labels)), **extra)
    return tx, ref


# Shapes that reach every path of the row kernels: rows longer than one block of
# exponentials (1024), many short rows sharing a block, 16-bit batches widened a group of
# rows at a time (65536 values), and classes on axis 1 of a spatial input (a strided copy).
CLASS_SHAPES = [(50, 3000), (700, 3), (2, 3, 5, 4), (3, 1)]
CLASS_OPTIONS = {
    "plain": {},
    "sum": {"reduction": "sum"},
    "none-weighted": {"reduction": "none", "weight": True},
    "smoothed": {"label_smoothing": 0.25},
    "smoothed-weighted-ignore-0": {"label_smoothing": 0.1, "weight": True, "ignore_index": 0},
    "nll-weighted": {"weight": True, "nll": True},
}


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("options", CLASS_OPTIONS)
@pytest.mark.parametrize("shape", CLASS_SHAPES, ids=str)
def test_class_losses_match_torch(shape, options, dtype):
    torch = pytest.importorskip("torch")
    kwargs = dict(CLASS_OPTIONS[options])
    name = "nll_loss" if kwargs.pop("nll", False) else "cross_entropy"
    rng = np.random.default_rng(sum(shape))
    classes = shape[1]
    x = rounded(rng.standard_normal(shape) * 3, dtype)
    labels = rng.integers(0, classes, (shape[0], *shape[2:]))
    labels.flat[::7] = kwargs.get("ignore_index", -100)  # some ignored
    if kwargs.pop("weight", False):
        kwargs["weight"] = rounded(rng.uniform(0.25, 2.0, classes), dtype)
    t = Tensor(x, dtype=dtype, requires_grad=True)
    ours = getattr(F, name)(t, labels, **{k: Tensor(v, dtype=dtype) if k == "weight" else v for k, v in kwargs.items()})
    assert ours.dtype == dtype and ours.shape == (list(labels.shape) if kwargs.get("reduction") == "none" else [])
    g = rounded(rng.standard_normal(ours.shape), dtype)
    (ours * Tensor(g, dtype=dtype)).sum().backward()
    tx, ref = torch_class_loss(torch, name, x, labels, kwargs)
    (ref * torch64(torch, g)).sum().backward()
    scale = 8.0 if kwargs.get("reduction") == "sum" else 1.0
    close(ours.to_numpy(), ref.detach().numpy(), dtype, scale=scale * (classes if kwargs.get("reduction") == "sum" else 1))
    # The gradient p * a - c cancels where p is near 1: its error follows the size of the terms.
    close(t.grad(), tx.grad.numpy(), dtype, scale=4.0 * (np.abs(g).max() if kwargs.get("reduction") else 1.0 / labels.size))


@pytest.mark.parametrize("weighted", [False, True])
@pytest.mark.parametrize("reduction", ["mean", "sum", "none"])
@pytest.mark.parametrize("name", ["cross_entropy", "nll_loss"])
def test_all_targets_ignored_like_torch(name, reduction, weighted):
    torch = pytest.importorskip("torch")
    x = np.random.default_rng(1).standard_normal((3, 4)).astype(np.float32)
    labels = np.array([-100, -100, -100])
    kwargs = {"reduction": reduction, **({"weight": np.arange(1, 5, dtype=np.float32)} if weighted else {})}
    t = Tensor(x, requires_grad=True)
    loss = getattr(F, name)(t, labels, **{k: Tensor(v) if k == "weight" else v for k, v in kwargs.items()})
    loss.sum().backward() if reduction == "none" else loss.backward()
    tx, ref = torch_class_loss(torch, name, x, labels, kwargs)
    ref.sum().backward()
    # mean: 0 / 0 is NaN, as PyTorch gives; the gradient is zero either way.
    np.testing.assert_array_equal(loss.to_numpy(), ref.detach().numpy().astype(np.float32))
    np.testing.assert_array_equal(t.grad(), np.zeros((3, 4), np.float32))
    np.testing.assert_array_equal(tx.grad.numpy(), 0.0)


def test_language_model_logits_reshaped():
    """[N, T, V] logits with padding ignored, as a language model computes its loss."""
    torch = pytest.importorskip("torch")
    rng = np.random.default_rng(2)
    x = rng.standard_normal((2, 5, 11)).astype(np.float32)
    y = rng.integers(0, 11, (2, 5))
    y[1, 3:] = -100  # padding
    t = Tensor(x, requires_grad=True)
    F.cross_entropy(t.reshape([10, 11]), y.reshape(10), label_smoothing=0.1).backward()
    tx = torch.tensor(x, requires_grad=True)
    torch.nn.functional.cross_entropy(tx.reshape(10, 11), torch.from_numpy(y.reshape(10)), label_smoothing=0.1).backward()
    np.testing.assert_allclose(t.grad(), tx.grad.numpy(), rtol=1e-5, atol=1e-7)
    assert not t.grad()[1, 3:].any()


POINTWISE = {
    "mse": ("mse_loss", {}),
    "mse-weighted": ("mse_loss", {"weight": "full"}),
    "l1-weighted": ("l1_loss", {"weight": "full"}),
    "smooth_l1": ("smooth_l1_loss", {"beta": 0.5}),
    "smooth_l1-beta-0": ("smooth_l1_loss", {"beta": 0.0}),
    "huber-weighted": ("huber_loss", {"delta": 0.7, "weight": "full"}),
    "bce-logits": ("binary_cross_entropy_with_logits", {}),
    "bce-logits-pos-weight": ("binary_cross_entropy_with_logits", {"weight": "row", "pos_weight": "class"}),
    "bce": ("binary_cross_entropy", {"weight": "row"}),
}


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("reduction", ["mean", "sum", "none"])
@pytest.mark.parametrize("case", POINTWISE)
def test_pointwise_losses_match_torch(case, reduction, dtype):
    torch = pytest.importorskip("torch")
    name, options = POINTWISE[case]
    rng = np.random.default_rng(len(case))
    shape = (6, 4)
    x = rng.standard_normal(shape) * 2
    if name == "binary_cross_entropy":
        x = 1.0 / (1.0 + np.exp(-x))
    x, q = rounded(x, dtype), rounded(rng.uniform(0, 1, shape), dtype)
    weights = {"full": rng.uniform(0.5, 2, shape), "row": rng.uniform(0.5, 2, (6, 1)), "class": rng.uniform(0.5, 3, 4)}
    kwargs = {k: rounded(weights[v], dtype) if isinstance(v, str) else v for k, v in options.items()}
    a, b = Tensor(x, dtype=dtype, requires_grad=True), Tensor(q, dtype=dtype, requires_grad=True)
    loss = getattr(F, name)(a, b, reduction=reduction,
                            **{k: Tensor(v, dtype=dtype) if isinstance(v, np.ndarray) else v for k, v in kwargs.items()})
    assert loss.dtype == dtype and loss.shape == (list(shape) if reduction == "none" else [])
    loss.sum().backward() if reduction == "none" else loss.backward()
    ta, tb = torch64(torch, x, requires_grad=True), torch64(torch, q, requires_grad=True)
    ref = getattr(torch.nn.functional, name)(ta, tb, reduction=reduction,
                                             **{k: torch64(torch, v) if isinstance(v, np.ndarray) else v
                                                for k, v in kwargs.items()})
    ref.sum().backward()
    scale = 24.0 if reduction == "sum" else 4.0
    close(loss.to_numpy(), ref.detach().numpy(), dtype, scale=scale)
    close(a.grad(), ta.grad.numpy(), dtype, scale=4.0)
    close(b.grad(), tb.grad.numpy(), dtype, scale=4.0)


@pytest.mark.parametrize("pos_weight", [None, 3.0])
def test_bce_with_logits_stable_for_extreme_logits(pos_weight):
    torch = pytest.importorskip("torch")
    x = np.array([1e4, -1e4, 100.0, -100.0, 20.0, -20.0, 0.0, 1e-30], np.float32)
    for target in (0.0, 0.3, 1.0):
        q = np.full_like(x, target)
        extra = {} if pos_weight is None else {"pos_weight": np.full_like(x, pos_weight)}
        a, b = Tensor(x, requires_grad=True), Tensor(q, requires_grad=True)
        loss = F.binary_cross_entropy_with_logits(a, b, reduction="none", **{k: Tensor(v) for k, v in extra.items()})
        loss.sum().backward()
        ta, tb = torch64(torch, x, requires_grad=True), torch64(torch, q, requires_grad=True)
        ref = torch.nn.functional.binary_cross_entropy_with_logits(ta, tb, reduction="none",
                                                                   **{k: torch64(torch, v) for k, v in extra.items()})
        ref.sum().backward()
        assert np.isfinite(loss.to_numpy()).all() and np.isfinite(a.grad()).all()
        np.testing.assert_allclose(loss.to_numpy(), ref.detach().numpy(), rtol=1e-6, atol=1e-7)
        np.testing.assert_allclose(a.grad(), ta.grad.numpy(), rtol=1e-6, atol=1e-7)
        np.testing.assert_allclose(b.grad(), tb.grad.numpy().astype(np.float32), rtol=1e-6, atol=1e-7)


# The deprecated pair maps to reduction as PyTorch maps it.
LEGACY = [({"size_average": False}, "sum"), ({"reduce": False}, "none"), ({"size_average": True, "reduce": True}, "mean"),
          ({"size_average": False, "reduce": False}, "none")]


@pytest.mark.parametrize("legacy,reduction", LEGACY)
def test_size_average_and_reduce_map_to_reduction(legacy, reduction):
    x = np.random.default_rng(4).standard_normal((3, 4)).astype(np.float32)
    with pytest.warns(DeprecationWarning, match="use reduction"):
        old = F.cross_entropy(Tensor(x), [0, 1, 2], **legacy)
    np.testing.assert_array_equal(old.to_numpy(), F.cross_entropy(Tensor(x), [0, 1, 2], reduction=reduction).to_numpy())
    with pytest.warns(DeprecationWarning):
        old = F.l1_loss(Tensor(x), Tensor(x * 2), **legacy)
    np.testing.assert_array_equal(old.to_numpy(), F.l1_loss(Tensor(x), Tensor(x * 2), reduction=reduction).to_numpy())


def test_older_argument_names_still_work():
    x = np.random.default_rng(5).standard_normal((3, 4)).astype(np.float32)
    expected = F.cross_entropy(Tensor(x), [0, 1, 2]).to_numpy()
    assert F.cross_entropy(logits=Tensor(x), labels=[0, 1, 2]).to_numpy() == expected
    assert F.mse_loss(prediction=Tensor(x), target=Tensor(x)).to_numpy() == 0.0


MSE_CASES = [((5,), "prediction"), ((3, 4), "both"), ((2, 3, 2), "target"), ((), "prediction")]


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("shape,wants", MSE_CASES)
def test_mse_loss_matches_torch(shape, wants, dtype):
    torch = pytest.importorskip("torch")
    rng = np.random.default_rng(7)
    p = rounded(rng.standard_normal(shape), dtype)
    q = rounded(rng.standard_normal(shape), dtype)
    tp = Tensor(p, dtype=dtype, requires_grad=wants in ("prediction", "both"))
    tq = Tensor(q, dtype=dtype, requires_grad=wants in ("target", "both"))
    loss = F.mse_loss(tp, tq)
    assert loss.shape == [] and loss.dtype == dtype
    loss.backward()

    rp = torch64(torch, p, requires_grad=True)
    rq = torch64(torch, q, requires_grad=True)
    ref = torch.nn.functional.mse_loss(rp, rq)
    ref.backward()
    close(loss.to_numpy(), ref.item(), dtype)
    for ours, theirs, wanted in ((tp, rp, "prediction"), (tq, rq, "target")):
        if wants in (wanted, "both"):
            close(ours.grad(), theirs.grad.numpy(), dtype, scale=1e-3)
        else:
            assert ours.grad() is None


def test_mse_loss_of_strided_operands():
    a = np.arange(6, dtype=np.float32).reshape(2, 3)
    p = Tensor(a, requires_grad=True).transpose(0, 1)
    target = Tensor(np.zeros((3, 2), np.float32))
    loss = F.mse_loss(p, target)
    loss.backward()
    assert float(loss.to_numpy()) == pytest.approx((a**2).mean())


def test_mse_loss_special_values():
    loss = F.mse_loss(Tensor([np.inf, 1.0]), Tensor([np.inf, 1.0]))  # inf - inf
    assert np.isnan(loss.to_numpy())
    loss = F.mse_loss(Tensor([3e38, 0.0]), Tensor([-3e38, 0.0]))  # (6e38)^2 overflows float32
    assert np.isinf(loss.to_numpy())


def test_empty_batches_give_nan_like_torch():
    torch = pytest.importorskip("torch")
    empty = np.zeros((0, 3), np.float32)
    with np.errstate(all="ignore"):
        ce = F.cross_entropy(Tensor(empty), np.zeros(0, np.int64)).to_numpy()
        mse = F.mse_loss(Tensor(empty), Tensor(empty)).to_numpy()
    assert np.isnan(ce) and np.isnan(torch.nn.functional.cross_entropy(torch.zeros(0, 3), torch.zeros(0).long()).item())
    assert np.isnan(mse)
    assert F.cross_entropy(Tensor(empty), []).shape == []


def test_classifier_step_through_matmul_matches_torch():
    torch = pytest.importorskip("torch")
    rng = np.random.default_rng(5)
    x = rng.standard_normal((16, 8)).astype(np.float32)
    w = (rng.standard_normal((8, 4)) * 0.3).astype(np.float32)
    labels = rng.integers(0, 4, 16)
    tw = Tensor(w, requires_grad=True)
    F.cross_entropy(F.log_softmax(Tensor(x) @ tw), labels).backward()  # log_softmax is idempotent here
    rw = torch.tensor(w, requires_grad=True)
    torch.nn.functional.cross_entropy(torch.log_softmax(torch.from_numpy(x) @ rw, -1), torch.from_numpy(labels)).backward()
    np.testing.assert_allclose(tw.grad(), rw.grad.numpy(), rtol=1e-5, atol=1e-6)


def test_recording_follows_requires_grad():
    x = np.ones((2, 3), np.float32)
    plain = [F.softmax(Tensor(x)), F.log_softmax(Tensor(x)), F.cross_entropy(Tensor(x), [0, 1]),
             F.mse_loss(Tensor(x), Tensor(x))]
    assert not any(t.requires_grad for t in plain)
    with pytest.raises(ValueError, match="does not require grad"):
        plain[2].backward()
    assert F.mse_loss(Tensor(x), Tensor(x, requires_grad=True)).requires_grad


def test_each_thread_records_on_its_own_tape():
    x = np.arange(12, dtype=np.float32).reshape(3, 4) / 4

    def step():
        t = Tensor(x, requires_grad=True)
        F.cross_entropy(F.log_softmax(t, axis=0), [0, 1, 2]).backward()
        return t.grad()

    here = step()
    Tensor.clear_graph()
    np.testing.assert_array_equal(run_in_thread(step), here)


LOGITS = np.zeros((3, 4), np.float32)
BOOLS = np.ones((3, 4), bool)
ERRORS = {
    "softmax-bool": (lambda: F.softmax(Tensor(BOOLS, dtype="bool")), TypeError, "not supported for this operation: softmax", None),
    "log-softmax-bool": (lambda: F.log_softmax(Tensor(BOOLS, dtype="bool")), TypeError, "operation: log_softmax", None),
    "axis-too-large": (lambda: F.softmax(Tensor(LOGITS), axis=2), ValueError,
                       "axis 2 is out of bounds for array of dimension 2", None),
    "axis-too-negative": (lambda: F.log_softmax(Tensor(LOGITS), -3), ValueError, "axis -3 is out of bounds", None),
    "axis-of-0d": (lambda: F.softmax(Tensor(np.float32(1.0))), ValueError, "dimension 0", None),
    "axis-str": (lambda: F.softmax(Tensor(LOGITS), axis="1"), TypeError, "str", "axis"),
    "axis-bool": (lambda: F.softmax(Tensor(LOGITS), axis=True), TypeError, "not bool", "axis"),
    "softmax-array": (lambda: F.softmax(LOGITS), TypeError, "is not an instance of 'Tensor'", "input"),
    "label-too-large": (lambda: F.cross_entropy(Tensor(LOGITS), [0, 4, 1]), ValueError,
                        "label 4 at position 1 is out of range for 4 classes", None),
    "label-negative": (lambda: F.cross_entropy(Tensor(LOGITS), np.array([0, 1, -1])), ValueError,
                       "label -1 at position 2", None),
    "label-huge-unsigned": (lambda: F.cross_entropy(Tensor(LOGITS), np.array([0, 1, 2**64 - 1], np.uint64)),
                            ValueError, "out of range", "target"),
    "labels-too-few": (lambda: F.cross_entropy(Tensor(LOGITS), [0, 1]), ValueError, "2 labels for a batch of 3", None),
    "labels-too-many": (lambda: F.cross_entropy(Tensor(LOGITS), [0, 1, 2, 3]), ValueError, "4 labels", None),
    "labels-float": (lambda: F.cross_entropy(Tensor(LOGITS), np.array([0.0, 1.0, 2.0])), TypeError,
                     "integer dtype, got float64", "target"),
    "labels-float-list": (lambda: F.cross_entropy(Tensor(LOGITS), [0, 1.5, 2]), TypeError, "integer dtype", "target"),
    "labels-bool": (lambda: F.cross_entropy(Tensor(LOGITS), np.array([True, False, True])), TypeError,
                    "integer dtype, got bool", "target"),
    "labels-2d": (lambda: F.cross_entropy(Tensor(LOGITS), np.zeros((3, 1), np.int64)), ValueError,
                  r"one-dimensional, got shape \[3, 1\]", "target"),
    "labels-tensor-fraction": (lambda: F.cross_entropy(Tensor(LOGITS), Tensor([0.0, 1.5, 2.0])), ValueError,
                               "whole numbers, got 1.5 at position 1", "target"),
    "labels-tensor-nan": (lambda: F.nll_loss(Tensor(LOGITS), Tensor([0.0, np.nan, 2.0])), ValueError,
                          "whole numbers, got nan", "target"),
    "labels-tensor-huge": (lambda: F.cross_entropy(Tensor(LOGITS), Tensor([0.0, 1e20, 2.0])), ValueError,
                           "label 1e\\+20 at position 1 is out of range", "target"),
    "labels-tensor-bool": (lambda: F.cross_entropy(Tensor(LOGITS), Tensor(np.ones(3, bool), dtype="bool")), TypeError,
                           "not bool", "target"),
    "labels-none": (lambda: F.cross_entropy(Tensor(LOGITS), None), TypeError, "integer dtype", "target"),
    "logits-1d": (lambda: F.cross_entropy(Tensor(np.zeros(4, np.float32)), [0]), ValueError,
                  r"logits of shape \[batch, classes\], got \[4\]", None),
    "logits-3d-flat-target": (lambda: F.cross_entropy(Tensor(np.zeros((2, 3, 4), np.float32)), [0, 1]), ValueError,
                              r"target of shape \[2\] does not match input of shape \[2, 3, 4\] "
                              r"\(expected target shape \[2, 4\]\)", None),
    "logits-bool": (lambda: F.cross_entropy(Tensor(BOOLS, dtype="bool"), [0, 1, 2]), TypeError, "operation: cross_entropy", None),
    "mse-shapes": (lambda: F.mse_loss(Tensor(np.zeros((4, 1), np.float32)), Tensor(np.zeros(4, np.float32))),
                   ValueError, r"one shape, got \[4, 1\] and \[4\]", None),
    "mse-dtypes": (lambda: F.mse_loss(Tensor(LOGITS), Tensor(LOGITS, dtype="f16")), ValueError,
                   "Cannot operate between F32 and F16", None),
    "mse-bool": (lambda: F.mse_loss(Tensor(BOOLS, dtype="bool"), Tensor(BOOLS, dtype="bool")), TypeError, "operation: mse_loss", None),
    "mse-number": (lambda: F.mse_loss(Tensor(LOGITS), 0.0), TypeError, "is not an instance of 'Tensor'", "target"),
    "mse-missing": (lambda: F.mse_loss(Tensor(LOGITS)), TypeError, "missing 1 required positional argument: .target.", None),
    "label-out-of-range-spatial": (lambda: F.cross_entropy(Tensor(np.zeros((2, 3, 4), np.float32)),
                                                           np.array([[0, 1, 2, 3], [0, 0, 0, 0]])), ValueError,
                                   "label 3 at position 3 is out of range for 3 classes", None),
    "label-not-ignored": (lambda: F.nll_loss(Tensor(LOGITS), [0, -100, 1], ignore_index=-1), ValueError,
                          "label -100 at position 1 is out of range for 4 classes", None),
    "reduction-unknown": (lambda: F.cross_entropy(Tensor(LOGITS), [0, 1, 2], reduction="avg"), ValueError,
                          "reduction must be 'mean', 'sum' or 'none', got 'avg'", None),
    "reduction-unknown-bce": (lambda: F.binary_cross_entropy_with_logits(Tensor(LOGITS), Tensor(LOGITS),
                                                                         reduction="elementwise_mean"),
                              ValueError, "binary_cross_entropy_with_logits: reduction must be .* got 'elementwise_mean'",
                              None),
    "reduction-not-str": (lambda: F.l1_loss(Tensor(LOGITS), Tensor(LOGITS), reduction=None), TypeError,
                          "is not an instance of 'str'", "reduction"),
    "weight-wrong-classes": (lambda: F.cross_entropy(Tensor(LOGITS), [0, 1, 2], weight=Tensor(np.ones(3, np.float32))),
                             ValueError, r"weight of shape \[3\] for 4 classes \(expected \[4\]\)", None),
    "weight-not-tensor": (lambda: F.nll_loss(Tensor(LOGITS), [0, 1, 2], weight=np.ones(4)), TypeError,
                          "is not an instance of 'Tensor'", "weight"),
    "label-smoothing-range": (lambda: F.cross_entropy(Tensor(LOGITS), [0, 1, 2], label_smoothing=1.5), ValueError,
                              "between 0.0 and 1.0, got 1.5", None),
    "ignore-index-float": (lambda: F.cross_entropy(Tensor(LOGITS), [0, 1, 2], ignore_index=1.5), TypeError, "float",
                           "ignore_index"),
    "soft-target-dtype": (lambda: F.cross_entropy(Tensor(LOGITS), Tensor(LOGITS, dtype="f16")), ValueError,
                          "Cannot operate between F32 and F16", None),
    "bce-logits-shapes": (lambda: F.binary_cross_entropy_with_logits(Tensor(np.zeros((4, 1), np.float32)),
                                                                     Tensor(np.zeros(4, np.float32))),
                          ValueError, r"one shape, got \[4, 1\] and \[4\]", None),
    "pos-weight-broadcast": (lambda: F.binary_cross_entropy_with_logits(Tensor(LOGITS), Tensor(LOGITS),
                                                                        pos_weight=Tensor(np.ones(3, np.float32))),
                             ValueError, r"pos_weight of shape \[3\] does not broadcast to the input's shape \[3, 4\]",
                             None),
    "bce-not-probability": (lambda: F.binary_cross_entropy(Tensor([0.5, 1.5]), Tensor([1.0, 0.0])), ValueError,
                            "between 0 and 1, got 1.5 at position 1", None),
    "smooth-l1-negative-beta": (lambda: F.smooth_l1_loss(Tensor(LOGITS), Tensor(LOGITS), beta=-1.0), ValueError,
                                "beta must be >= 0, got -1", None),
    "huber-zero-delta": (lambda: F.huber_loss(Tensor(LOGITS), Tensor(LOGITS), delta=0.0), ValueError,
                         "delta must be > 0, got 0", None),
    "input-and-logits": (lambda: F.cross_entropy(Tensor(LOGITS), [0, 1, 2], logits=Tensor(LOGITS)), TypeError,
                         "multiple values for argument 'input'", None),
    "ce-missing-target": (lambda: F.cross_entropy(Tensor(LOGITS)), TypeError,
                          "missing 1 required positional argument: 'target'", None),
    "ce-too-many-positional": (lambda: F.cross_entropy(Tensor(LOGITS), [0, 1, 2], None, None, -100, None, "mean", 0.0, 1),
                               TypeError, "takes from 2 to 8 positional arguments but 9 were given", None),
}


@pytest.mark.parametrize("case", ERRORS)
def test_errors(case):
    call, kind, message, parameter = ERRORS[case]
    with pytest.raises(kind, match=message) as info:
        call()
    if parameter:
        assert f"while processing '{parameter}'" in getattr(info.value, "__notes__", [])


def test_failed_calls_record_nothing():
    t = Tensor(LOGITS, requires_grad=True)
    with pytest.raises(ValueError):
        F.cross_entropy(t, [0, 9, 1])
    loss = F.cross_entropy(t, [0, 1, 2])
    loss.backward()
    assert t.grad().shape == (3, 4)


@pytest.mark.parametrize("name", ["softmax", "log_softmax", "cross_entropy", "mse_loss", "nll_loss",
                                  "binary_cross_entropy_with_logits", "binary_cross_entropy", "l1_loss",
                                  "smooth_l1_loss", "huber_loss"])
def test_docstring_examples_run(name):
    function = getattr(F, name)
    assert name in F.__all__
    test = doctest.DocTestParser().get_doctest(function.__doc__, {}, name, None, 0)
    runner = doctest.DocTestRunner()
    runner.run(test)
    assert test.examples and runner.summarize(verbose=False).failed == 0
