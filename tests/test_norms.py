# nn.functional.layer_norm and rms_norm beyond the gradient harness: long rows, large
# offsets, mixed element types, empty inputs, PyTorch's eps default and the errors.
import numpy as np
import pytest

import zavra
from conftest import numpy_type, to_torch
from zavra import Tensor

F = zavra.nn.functional


def reference(torch, name, x, shape, w=None, b=None, eps=None):
    """PyTorch's result and gradients in float64, from the same values."""
    args = [torch.from_numpy(np.asarray(a, np.float64)).requires_grad_() if a is not None else None for a in (x, w, b)]
    if name == "layer_norm":
        out = torch.nn.functional.layer_norm(args[0], shape, args[1], args[2], eps=1e-5 if eps is None else eps)
    else:
        out = torch.nn.functional.rms_norm(args[0], shape, args[1], eps=eps)
    return out, args


@pytest.mark.parametrize("name", ["layer_norm", "rms_norm"])
@pytest.mark.parametrize("dtype", ["f32", "bf16"])
@pytest.mark.parametrize("shape, normalized", [((130, 771), (771,)), ((3, 5, 2, 9), (2, 9)), ((1, 1), (1,))])
def test_long_and_odd_rows_match_float64(name, dtype, shape, normalized):
    # Rows longer than a vector, lengths that leave a tail, batches longer than the
    # weight gradient's partial sums and rows of one element.
    torch = pytest.importorskip("torch")
    rng = np.random.default_rng(0)
    cast = lambda a: a.astype(np.float32).astype(numpy_type(dtype)).astype(np.float32)
    x, w, b, g = (cast(rng.standard_normal(s)) for s in (shape, normalized, normalized, shape))
    affine = (w, b) if name == "layer_norm" else (w,)
    leaves = [Tensor(a, dtype=dtype, requires_grad=True) for a in (x, *affine)]
    out = getattr(F, name)(leaves[0], normalized, *leaves[1:], eps=1e-5)
    (out * Tensor(g, dtype=dtype)).backward()
    want, args = reference(torch, name, x, normalized, *affine, eps=1e-5)
    (want * torch.from_numpy(g.astype(np.float64))).sum().backward()
    tol = {"f32": 2e-5, "bf16": 2e-2}[dtype]
    np.testing.assert_allclose(out.to_numpy().astype(np.float64), want.detach().numpy(), rtol=tol, atol=tol)
    for leaf, ref in zip(leaves, args):
        # Sums over the 130 rows of the weight and bias gradients: relative to their size.
        scale = max(1.0, np.abs(ref.grad.numpy()).max())
        np.testing.assert_allclose(leaf.grad().astype(np.float64), ref.grad.numpy(), rtol=tol, atol=tol * scale)


@pytest.mark.parametrize("name", ["layer_norm", "rms_norm"])
def test_rows_far_from_zero_keep_their_deviation(name):
    # A variance computed as mean(x^2) - mean(x)^2 in float32 loses every digit here.
    torch = pytest.importorskip("torch")
    rng = np.random.default_rng(1)
    x = (1e4 + rng.standard_normal((4, 256))).astype(np.float32)
    out = getattr(F, name)(Tensor(x), 256, eps=1e-5).to_numpy()
    want, _ = reference(torch, name, x, (256,), eps=1e-5)
    np.testing.assert_allclose(out, want.detach().numpy(), rtol=1e-4, atol=1e-3)


def test_constant_rows_normalise_to_the_bias():
    x = Tensor(np.full((2, 5), 3.0, np.float32), requires_grad=True)
    bias = Tensor(np.arange(5, dtype=np.float32), requires_grad=True)
    out = F.layer_norm(x, 5, bias=bias)
    np.testing.assert_array_equal(out.to_numpy(), np.tile(np.arange(5, dtype=np.float32), (2, 1)))
    out.backward()
    assert np.isfinite(x.grad()).all()
    np.testing.assert_array_equal(bias.grad(), np.full(5, 2.0, np.float32))


@pytest.mark.parametrize("dtype", ["f32", "f16", "bf16"])
def test_rms_norm_default_eps_is_the_types_machine_epsilon(dtype):
    # Small values: the default eps dominates mean(x^2), so a wrong default shows.
    torch = pytest.importorskip("torch")
    x = np.random.default_rng(2).uniform(1e-3, 4e-3, (3, 6)).astype(np.float32).astype(numpy_type(dtype))
    ours = F.rms_norm(Tensor(x.astype(np.float32), dtype=dtype), 6).to_numpy().astype(np.float32)
    t = to_torch(torch, x.astype(np.float32), dtype).float()
    want = t * torch.rsqrt(t.pow(2).mean(-1, keepdim=True) + torch.finfo(to_torch(torch, x[:1], dtype).dtype).eps)
    np.testing.assert_allclose(ours, want.numpy(), rtol={"f32": 1e-5, "f16": 2e-3, "bf16": 1.6e-2}[dtype])


def test_a_float32_weight_serves_a_bfloat16_input():
    # The mixed form PyTorch allows: the result has the input's type, each gradient its
    # operand's.
    rng = np.random.default_rng(3)
    x = Tensor(rng.standard_normal((4, 8)), dtype="bf16", requires_grad=True)
    w = Tensor(rng.standard_normal(8).astype(np.float32), requires_grad=True)
    out = F.layer_norm(x, 8, w)
    assert out.dtype == "bf16"
    out.backward()
    assert x.grad().dtype == numpy_type("bf16") and w.grad().dtype == np.float32
    same = F.layer_norm(Tensor(x.to_numpy().astype(np.float32)), 8, w).to_numpy()
    np.testing.assert_allclose(out.to_numpy().astype(np.float32), same, rtol=1e-2, atol=1e-2)


@pytest.mark.parametrize("shape, normalized", [((0, 4), (4,)), ((2, 0), (0,)), ((3, 4), ())])
def test_empty_rows_and_shapes(shape, normalized):
    # No row, rows of no element, and normalising nothing (every element its own row).
    x = Tensor(np.ones(shape, np.float32), requires_grad=True)
    w = Tensor(np.ones(normalized, np.float32), requires_grad=True)
    out = F.layer_norm(x, normalized, w)
    assert out.shape == list(shape)
    out.backward()
    assert x.grad().shape == shape and w.grad().shape == normalized
    np.testing.assert_array_equal(w.grad(), np.zeros(normalized, np.float32))


X = Tensor(np.ones((2, 3), np.float32))


@pytest.mark.parametrize(
    "call, error, match",
    [
        (lambda: F.layer_norm(X, 4), ValueError, r"normalized_shape \[4\] must be the last axes of input.*\[\*, 4\]"),
        (lambda: F.layer_norm(X, (2, 3, 1)), ValueError, "normalized_shape"),
        (lambda: F.rms_norm(X, [2]), ValueError, "normalized_shape"),
        (lambda: F.layer_norm(X, -3), ValueError, "normalized_shape"),
        (lambda: F.layer_norm(X, "3"), TypeError, "str"),
        (lambda: F.layer_norm(X, 3, Tensor(np.ones(4, np.float32))), ValueError, r"weight has shape \[4\]"),
        (lambda: F.layer_norm(X, 3, bias=Tensor(np.ones((1, 3), np.float32))), ValueError, "bias has shape"),
        (lambda: F.rms_norm(X, 3, np.ones(3)), TypeError, "Tensor"),
        (lambda: F.layer_norm(X, 3, Tensor(np.ones(3), dtype="bool")), TypeError, "weight must be a float tensor"),
        (lambda: F.layer_norm(Tensor(np.ones(3), dtype="bool"), 3), TypeError, "not supported"),
        (lambda: F.layer_norm(X, 3, eps="small"), TypeError, "eps"),
        (lambda: F.layer_norm([1.0, 2.0], 2), TypeError, "Tensor"),
    ],
)
def test_bad_arguments(call, error, match):
    with pytest.raises(error, match=match):
        call()
