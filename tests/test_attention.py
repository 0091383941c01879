"""nn.functional.scaled_dot_product_attention: PyTorch's semantics where rows see no key,
its errors, and large inputs in every float type against PyTorch. Small shapes of every
form (masks, causal, broadcasting, L != S, Ev != E, scale) are rows of test_gradients.py."""

import subprocess
import sys

import numpy as np
import pytest

import zavra
from conftest import FLOAT_TYPES, from_torch, numpy_type, to_torch, torch_type, ulp_tolerance
from zavra import Tensor

F = zavra.nn.functional


def rounded(rng, shape, dtype):
    return rng.standard_normal(shape).astype(np.float32).astype(numpy_type(dtype)).astype(np.float32)


def leaf(array, dtype):
    return Tensor(array, dtype=dtype, requires_grad=True)


# ---- rows that see no key ------------------------------------------------------------------

NO_KEY_MASKS = {
    "bool": lambda L, S: (np.arange(L)[:, None] != 1) & np.ones((L, S), dtype=bool),
    "float -inf": lambda L, S: np.where(np.arange(L)[:, None] == 1, -np.inf, 0.0) * np.ones((L, S)),
}


@pytest.mark.parametrize("dtype", FLOAT_TYPES)
@pytest.mark.parametrize("kind", list(NO_KEY_MASKS))
def test_a_row_without_keys_is_zero_with_zero_gradients(kind, dtype):
    torch = pytest.importorskip("torch")
    rng = np.random.default_rng(0)
    L, S = 3, 5
    q, k, v = rounded(rng, (2, L, 4), dtype), rounded(rng, (2, S, 4), dtype), rounded(rng, (2, S, 3), dtype)
    mask = NO_KEY_MASKS[kind](L, S)
    ours = [leaf(a, dtype) for a in (q, k, v)]
    z_mask = Tensor(mask, dtype="bool") if mask.dtype == bool else Tensor(mask, dtype=dtype)
    out = F.scaled_dot_product_attention(*ours, attn_mask=z_mask)
    out.sum().backward()
    theirs = [to_torch(torch, a, dtype, requires_grad=True) for a in (q, k, v)]
    t_mask = torch.from_numpy(mask) if mask.dtype == bool else to_torch(torch, mask, dtype)
    t_out = torch.nn.functional.scaled_dot_product_attention(*theirs, attn_mask=t_mask)
    t_out.sum().backward()

    values = out.to_numpy()
    assert np.all(np.isfinite(values))
    np.testing.assert_array_equal(values[:, 1], 0.0)
    np.testing.assert_array_equal(from_torch(t_out)[:, 1], 0.0)  # what PyTorch gives too
    np.testing.assert_array_equal(ours[0].grad()[:, 1], 0.0)
    for mine in ours:
        assert np.all(np.isfinite(mine.grad()))
    tol = ulp_tolerance(dtype) * 4
    np.testing.assert_allclose(values, from_torch(t_out), rtol=tol, atol=tol)


@pytest.mark.parametrize("shapes, expected", [
    # No keys at all: every row is zero (PyTorch's answer).
    (((2, 3, 4), (2, 0, 4), (2, 0, 5)), lambda q, k, v: np.zeros((2, 3, 5))),
    # No features: every score is 0, so each row is the mean of the values.
    (((2, 3, 0), (2, 4, 0), (2, 4, 5)), lambda q, k, v: np.broadcast_to(v.mean(axis=1, keepdims=True), (2, 3, 5))),
    # No queries.
    (((2, 0, 4), (2, 3, 4), (2, 3, 5)), lambda q, k, v: np.zeros((2, 0, 5))),
])
def test_empty_extents(shapes, expected):
    rng = np.random.default_rng(1)
    arrays = [rng.standard_normal(s).astype(np.float32) for s in shapes]
    ours = [leaf(a, "f32") for a in arrays]
    out = F.scaled_dot_product_attention(*ours)
    np.testing.assert_allclose(out.to_numpy(), expected(*arrays), rtol=1e-6, atol=1e-6)
    out.sum().backward()
    for mine, a in zip(ours, arrays):
        assert mine.grad().shape == a.shape
        assert np.all(np.isfinite(mine.grad()))



# (where the NaN is, causal): the rows that NaN reaches are NaN, the others stay finite;
# a causal row never reads the keys after it, so a NaN there does not reach it.
NAN_CASES = [
    ("query row 2", False, lambda L: np.arange(L) == 2),
    ("key 3", False, lambda L: np.ones(L, dtype=bool)),
    ("key 3", True, lambda L: np.arange(L) >= 3),
    ("every score of row 1", False, lambda L: np.arange(L) == 1),
]


@pytest.mark.parametrize("where, causal, reached", NAN_CASES)
def test_nan_reaches_the_rows_that_read_it(where, causal, reached):
    rng = np.random.default_rng(4)
    L = S = 6
    q, k, v = (rng.standard_normal((2, n, 4)).astype(np.float32) for n in (L, S, S))
    mask = None
    if where == "query row 2":
        q[:, 2, 0] = np.nan
    elif where == "key 3":
        k[:, 3, 1] = np.nan
    else:
        mask = Tensor(np.where(np.arange(L)[:, None] == 1, np.nan, 0.0) * np.ones((L, S)))
    out = F.scaled_dot_product_attention(Tensor(q), Tensor(k), Tensor(v), attn_mask=mask, is_causal=causal).to_numpy()
    rows = reached(L)
    assert np.all(np.isnan(out[:, rows])) and np.all(np.isfinite(out[:, ~rows]))


def test_an_operand_beyond_memory_is_a_memory_error():
    # A broadcast view: its extents claim far more than memory can hold.
    q = Tensor(np.ones((1, 1, 4), dtype=np.float32))
    k = Tensor(np.ones((1, 4), dtype=np.float32)).expand(2**40, 4)
    with pytest.raises(MemoryError, match="scaled_dot_product_attention"):
        F.scaled_dot_product_attention(q, k, k)


# Heads sized from this machine's speed so that the whole call would take about 20 s of
# CPU; SIGINT arrives after 0.3 s. The fraction of that CPU time spent is printed.
INTERRUPTED_CHILD = r"""
import os, signal, threading, time
import numpy as np
from zavra import Tensor, nn
x = Tensor(np.random.default_rng(0).standard_normal((1, 4096, 4), dtype=np.float32))
def call(heads):
    kv = x.expand(heads, 4096, 4)
    return nn.functional.scaled_dot_product_attention(x, kv, kv)
start = time.process_time()
call(4)
heads = max(8, int(20 / ((time.process_time() - start) / 4)))
threading.Timer(0.3, lambda: os.kill(os.getpid(), signal.SIGINT)).start()
start = time.process_time()
try:
    call(heads)
    print("finished")
except KeyboardInterrupt:
    print("interrupted", (time.process_time() - start) / 20)
"""


def test_a_long_call_stops_on_ctrl_c():
    done = subprocess.run([sys.executable, "-c", INTERRUPTED_CHILD], capture_output=True, text=True, timeout=300)
    words = done.stdout.split()
    assert words and words[0] == "interrupted", done.stdout + done.stderr
    assert float(words[1]) < 0.25

# ---- errors ------------------------------------------------------------------------------------

def t(*shape, dtype="f32"):
    return Tensor(np.ones(shape, dtype=np.float32), dtype=dtype)


@pytest.mark.parametrize("args, kwargs, error, match", [
    ((t(4), t(3, 4), t(3, 4)), {}, ValueError, "query must have at least 2 dimensions"),
    ((t(2, 4), t(3, 5), t(3, 4)), {}, ValueError, "key has 5 features per row but query has 4"),
    ((t(2, 4), t(3, 4), t(2, 4)), {}, ValueError, "value has 2 rows but key has 3"),
    ((t(2, 2, 4), t(3, 3, 4), t(3, 3, 4)), {}, ValueError, "do not broadcast"),
    ((t(2, 4), t(3, 4, dtype="bf16"), t(3, 4)), {}, ValueError, "one element type"),
    ((t(2, 4, dtype="bool"), t(3, 4), t(3, 4)), {}, TypeError, "not supported"),
    ((t(2, 4), t(3, 4), t(3, 4)), {"attn_mask": t(3, 2)}, ValueError, r"attn_mask of shape \[3, 2\]"),
    ((t(2, 4), t(3, 4), t(3, 4)), {"attn_mask": t(5, 2, 3)}, ValueError, "does not broadcast"),
    ((t(2, 4), t(3, 4), t(3, 4)), {"attn_mask": t(2, 3, dtype="f16")}, ValueError, "bool or of the query's"),
    ((t(2, 4), t(3, 4), t(3, 4)), {"attn_mask": t(2, 3), "is_causal": True}, ValueError, "is_causal"),
    ((t(2, 4), t(3, 4), t(3, 4)), {"dropout_p": 1.5}, ValueError, r"dropout_p must be in \[0, 1\]"),
    ((t(2, 4), t(3, 4), t(3, 4)), {"dropout_p": float("nan")}, ValueError, "dropout_p"),
    ((np.ones((2, 4)), t(3, 4), t(3, 4)), {}, TypeError, "query"),
    ((t(2, 4), t(3, 4), t(3, 4)), {"attn_mask": np.ones((2, 3))}, TypeError, "attn_mask"),
    ((t(2, 4), t(3, 4), t(3, 4)), {"scale": "big"}, TypeError, "scale"),
    ((t(2, 4), t(3, 4), t(3, 4)), {"is_causal": "yes"}, TypeError, "is_causal"),
    ((t(2, 4), t(3, 4)), {}, TypeError, "value"),
])
def test_bad_arguments(args, kwargs, error, match):
    with pytest.raises(error, match=match):
        F.scaled_dot_product_attention(*args, **kwargs)


# ---- large inputs against PyTorch ----------------------------------------------------------------

# (batch, L, S, E, Ev, causal, layout, mask): L and S not multiples of the block rows;
# "heads" passes q, k and v as the [B, H, L, E] views of [B, L, H, E] arrays (the layout
# of projected multi-head inputs), "keys transposed" k as the transpose of a [E, S] array.
# Few features against many keys make the backward pass recompute the probabilities
# rather than keep them: both ways are here.
LARGE = [
    ((2, 3), 300, 300, 64, 64, False, "dense", None),
    ((2, 3), 300, 300, 64, 64, True, "dense", None),
    ((2, 3), 200, 333, 32, 48, True, "dense", None),
    ((2, 3), 333, 200, 32, 48, True, "heads", None),
    ((4,), 257, 130, 16, 24, False, "keys transposed", None),
    ((2,), 400, 400, 8, 8, True, "dense", None),
    ((3,), 150, 260, 8, 8, False, "dense", "bool"),
    ((3,), 150, 260, 8, 8, False, "dense", "float"),
    ((3,), 150, 100, 32, 32, False, "dense", "float"),
]


def make_inputs(rng, batch, L, S, E, Ev, layout, dtype):
    if layout == "heads":
        b, h = batch
        arrays = [rounded(rng, (b, n, h, d), dtype) for n, d in ((L, E), (S, E), (S, Ev))]
        return arrays, lambda x: x.permute(0, 2, 1, 3)
    if layout == "keys transposed":
        arrays = [rounded(rng, (*batch, L, E), dtype), rounded(rng, (*batch, E, S), dtype),
                  rounded(rng, (*batch, S, Ev), dtype)]
        return arrays, lambda x: x
    arrays = [rounded(rng, (*batch, n, d), dtype) for n, d in ((L, E), (S, E), (S, Ev))]
    return arrays, lambda x: x


@pytest.mark.parametrize("dtype", FLOAT_TYPES)
@pytest.mark.parametrize("batch, L, S, E, Ev, causal, layout, mask", LARGE)
def test_large_inputs_match_pytorch(batch, L, S, E, Ev, causal, layout, mask, dtype):
    """Our error against PyTorch in float64 is within a few ulps, and no larger than PyTorch's
    own computation in the same type (which rounds intermediate products in 16-bit types)."""
    torch = pytest.importorskip("torch")
    rng = np.random.default_rng(2)
    arrays, view = make_inputs(rng, batch, L, S, E, Ev, layout, dtype)
    weights = rounded(rng, (*batch, L, Ev), dtype)
    keep = rng.random((L, S)) < 0.7
    bias = rounded(rng, (L, S), dtype)
    z_mask = {None: None, "bool": Tensor(keep, dtype="bool"), "float": Tensor(bias, dtype=dtype)}[mask]

    def operands(leaves):
        q, k, v = (view(x) for x in leaves)
        return q, (k.mT if layout == "keys transposed" else k), v

    ours = [leaf(a, dtype) for a in arrays]
    out = F.scaled_dot_product_attention(*operands(ours), attn_mask=z_mask, is_causal=causal)
    (out * Tensor(weights, dtype=dtype)).sum().backward()

    def torch_run(cast):
        leaves = [to_torch(torch, a, dtype).to(cast).requires_grad_(True) for a in arrays]
        t_mask = {None: None, "bool": torch.from_numpy(keep), "float": to_torch(torch, bias, dtype).to(cast)}[mask]
        result = torch.nn.functional.scaled_dot_product_attention(*operands(leaves), attn_mask=t_mask, is_causal=causal)
        (result * to_torch(torch, weights, dtype).to(cast)).sum().backward()
        return [result] + [x.grad for x in leaves]

    reference = [x.detach().double().numpy() for x in torch_run(torch.float64)]
    native = [from_torch(x.to(torch.float32)) for x in torch_run(torch_type(torch, dtype))]
    mine = [out.to_numpy()] + [x.grad() for x in ours]
    for name, m, n, r in zip(("result", "dq", "dk", "dv"), mine, native, reference):
        assert m.shape == r.shape, name
        scale = np.abs(r).max()
        ours_error = np.abs(m - r).max() / scale
        torch_error = np.abs(n - r).max() / scale
        # float32: PyTorch's order of sums, a rounding or two either way.
        assert ours_error <= max(2 * torch_error, 4 * ulp_tolerance(dtype)), \
            f"{name}: {ours_error} vs PyTorch {torch_error}"


# ---- dropout -------------------------------------------------------------------------------------

# (p, causal, (batch, L, S, E, Ev)): the second keeps the probabilities for the backward
# pass, the third recomputes them (few features, many keys).
DROPOUT = [
    (0.3, False, ((2,), 5, 7, 4, 3)),
    (0.5, True, ((2, 3), 70, 70, 16, 16)),
    (0.2, True, ((2,), 200, 150, 4, 4)),
    (1.0, False, ((2,), 5, 7, 4, 3)),
]


@pytest.mark.parametrize("dtype", FLOAT_TYPES)
@pytest.mark.parametrize("p, causal, sizes", DROPOUT)
def test_dropout_draws_from_the_thread_generator(p, causal, sizes, dtype):
    """The pattern is one float32 uniform per score from the thread's generator, kept where
    >= p; values and gradients match the explicit formula in PyTorch (float64)."""
    torch = pytest.importorskip("torch")
    batch, L, S, E, Ev = sizes
    rng = np.random.default_rng(3)
    arrays = [rounded(rng, (*batch, n, d), dtype) for n, d in ((L, E), (S, E), (S, Ev))]
    weights = rounded(rng, (*batch, L, Ev), dtype)
    ours = [leaf(a, dtype) for a in arrays]
    zavra.manual_seed(7)
    out = F.scaled_dot_product_attention(*ours, dropout_p=p, is_causal=causal)
    (out * Tensor(weights, dtype=dtype)).sum().backward()

    u = np.random.Generator(np.random.Philox(7)).random(int(np.prod(batch)) * L * S, dtype=np.float32)
    keep = torch.from_numpy((u >= np.float32(p)).reshape(*batch, L, S))
    q, k, v = (torch.from_numpy(a).double().requires_grad_(True) for a in arrays)
    scores = q @ k.mT / np.sqrt(E)
    if causal:
        scores = scores.masked_fill(~torch.ones(L, S, dtype=torch.bool).tril(), float("-inf"))
    dropped = torch.softmax(scores, -1) * keep * (1 / (1 - p) if p < 1 else 0.0)
    expected = dropped @ v
    (expected * torch.from_numpy(weights).double()).sum().backward()
    tol = ulp_tolerance(dtype) * 4
    for name, mine, theirs in zip(("result", "dq", "dk", "dv"), [out.to_numpy()] + [x.grad() for x in ours],
                                  [expected.detach()] + [x.grad for x in (q, k, v)]):
        theirs = theirs.numpy()
        scale = max(np.abs(theirs).max(), 1e-30)
        assert np.abs(np.asarray(mine, dtype=np.float64) - theirs).max() <= tol * scale, name


def test_dropout_draws_anew_each_call():
    zavra.manual_seed(0)
    q = Tensor(np.ones((1, 8, 4), dtype=np.float32))
    kv = Tensor(np.arange(64, dtype=np.float32).reshape(1, 16, 4))
    first = F.scaled_dot_product_attention(q, kv, kv, dropout_p=0.5).to_numpy()
    second = F.scaled_dot_product_attention(q, kv, kv, dropout_p=0.5).to_numpy()
    assert not np.array_equal(first, second)
    zavra.manual_seed(0)
    np.testing.assert_array_equal(F.scaled_dot_product_attention(q, kv, kv, dropout_p=0.5).to_numpy(), first)
