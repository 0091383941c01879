"""A 2-layer character transformer written the usual way, trained one step in zavra and in
PyTorch from the same weights: the loss and every weight's gradient agree in float32.

It strings together what single-operation tests do not: heads split with reshape and
transpose (the gradient reaching reshape has exchanged axes), merged back through
contiguous(), a causal mask broadcast over batch and heads, layer norms whose mean and
standard deviation are broadcast back over the features, and weights broadcast over the
batch by products and sums.
"""

import math

import numpy as np
import pytest

from conftest import sum_to
from zavra import Tensor, nn

B, T, C, H, V = 2, 8, 16, 2, 11
D = C // H
LAYERS = 2
EPS = 1e-5


def weights(seed=0):
    rng = np.random.default_rng(seed)

    def init(*shape, scale=None):
        scale = 1.0 / math.sqrt(shape[0]) if scale is None else scale
        return (rng.standard_normal(shape) * scale).astype(np.float32)

    w = {"embedding": init(V, C, scale=1.0), "position": init(T, C, scale=0.5)}
    for i in range(LAYERS):
        w |= {
            f"{i}.norm1.weight": 1.0 + init(C, scale=0.1), f"{i}.norm1.bias": init(C, scale=0.1),
            f"{i}.query": init(C, C), f"{i}.key": init(C, C), f"{i}.value": init(C, C),
            f"{i}.out": init(C, C), f"{i}.out.bias": init(C, scale=0.1),
            f"{i}.norm2.weight": 1.0 + init(C, scale=0.1), f"{i}.norm2.bias": init(C, scale=0.1),
            f"{i}.up": init(C, 4 * C), f"{i}.up.bias": init(4 * C, scale=0.1),
            f"{i}.down": init(4 * C, C), f"{i}.down.bias": init(C, scale=0.1),
        }
    w |= {"norm.weight": 1.0 + init(C, scale=0.1), "norm.bias": init(C, scale=0.1), "head": init(C, V)}
    return w


class Zavra:
    """The few calls that are spelled differently in the two libraries."""

    tensor = staticmethod(lambda a: Tensor(a))
    softmax = staticmethod(lambda x: nn.functional.softmax(x, axis=-1))
    relu = staticmethod(nn.functional.relu)
    cross_entropy = staticmethod(nn.functional.cross_entropy)
    mean = staticmethod(lambda x: x.mean(axis=-1, keepdims=True))


class Torch:
    def __init__(self, torch):
        self.tensor = torch.from_numpy
        self.softmax = lambda x: torch.softmax(x, dim=-1)
        self.relu = torch.relu
        self.cross_entropy = lambda logits, labels: torch.nn.functional.cross_entropy(logits, torch.from_numpy(labels))
        self.mean = lambda x: x.mean(dim=-1, keepdim=True)


def layer_norm(lib, x, weight, bias):
    centred = x - lib.mean(x)
    variance = lib.mean(centred * centred)
    return centred / (variance + EPS).sqrt() * weight + bias


def attention(lib, x, w, i, mask):
    def heads(t):  # [B, T, C] -> [B, H, T, D]
        return t.reshape([B, T, H, D]).transpose(1, 2)

    q, k, v = heads(x @ w[f"{i}.query"]), heads(x @ w[f"{i}.key"]), heads(x @ w[f"{i}.value"])
    scores = q @ k.transpose(2, 3) / math.sqrt(D) + mask
    y = lib.softmax(scores) @ v  # [B, H, T, D]
    y = y.transpose(1, 2).contiguous().reshape([B, T, C])
    return y @ w[f"{i}.out"] + w[f"{i}.out.bias"]


def loss_of(lib, w, tokens, targets):
    one_hot = np.eye(V, dtype=np.float32)[tokens]  # embedding lookup as a product, [B, T, V]
    mask = np.triu(np.full((T, T), -1e9, np.float32), k=1)  # position t sees positions <= t
    x = lib.tensor(one_hot) @ w["embedding"] + w["position"]
    mask = lib.tensor(mask)
    for i in range(LAYERS):
        x = x + attention(lib, layer_norm(lib, x, w[f"{i}.norm1.weight"], w[f"{i}.norm1.bias"]), w, i, mask)
        h = layer_norm(lib, x, w[f"{i}.norm2.weight"], w[f"{i}.norm2.bias"])
        x = x + lib.relu(h @ w[f"{i}.up"] + w[f"{i}.up.bias"]) @ w[f"{i}.down"] + w[f"{i}.down.bias"]
    logits = layer_norm(lib, x, w["norm.weight"], w["norm.bias"]) @ w["head"]
    return lib.cross_entropy(logits.reshape([B * T, V]), targets.reshape(B * T))


def test_loss_and_every_weight_gradient_match_torch():
    torch = pytest.importorskip("torch")
    values = weights()
    rng = np.random.default_rng(1)
    text = rng.integers(0, V, (B, T + 1))
    tokens, targets = text[:, :-1], text[:, 1:]

    ours = {name: Tensor(a, requires_grad=True) for name, a in values.items()}
    loss = loss_of(Zavra, ours, tokens, targets)
    loss.backward()

    theirs = {name: torch.from_numpy(a.copy()).requires_grad_(True) for name, a in values.items()}
    reference = loss_of(Torch(torch), theirs, tokens, targets)
    reference.backward()

    assert loss.shape == [] and loss.dtype == "f32"
    np.testing.assert_allclose(loss.to_numpy(), reference.item(), rtol=1e-6)
    for name, a in values.items():
        grad = ours[name].grad()
        assert grad is not None, name
        # Weights broadcast over the batch (biases, the position table, every matrix of a
        # batched product) keep the broadcast-shaped gradient: summed here to compare.
        np.testing.assert_allclose(sum_to(grad, a.shape), theirs[name].grad.numpy(), rtol=1e-5, atol=1e-7,
                                   err_msg=name)


# --- a transformer block as PyTorch code writes it ------------------------------------
# Modules and torch.nn.functional calls, in both libraries from one definition: a fused qkv
# Linear split with chunk, heads made with reshape/transpose, scaled_dot_product_attention,
# functional layer_norm, gelu and dropout. `use(module, p)` is how forward reads a weight.

def block_class(lib_nn, lib_f, param, use):
    class Block(lib_nn.Module):
        def __init__(self, dim, heads, dropout, causal):
            super().__init__()
            self.heads, self.dropout, self.causal = heads, dropout, causal
            self.ln_1_weight, self.ln_1_bias = param(np.ones(dim)), param(np.zeros(dim))
            self.qkv = lib_nn.Linear(dim, 3 * dim)
            self.proj = lib_nn.Linear(dim, dim)
            self.ln_2_weight, self.ln_2_bias = param(np.ones(dim)), param(np.zeros(dim))
            self.up = lib_nn.Linear(dim, 4 * dim)
            self.down = lib_nn.Linear(4 * dim, dim)

        def norm(self, x, weight, bias):
            return lib_f.layer_norm(x, (x.shape[-1],), use(self, weight), use(self, bias), 1e-5)

        def attention(self, x, mask):
            b, t, c = x.shape
            q, k, v = self.qkv(x).chunk(3, -1)
            q, k, v = (z.contiguous().reshape([b, t, self.heads, c // self.heads]).transpose(1, 2) for z in (q, k, v))
            p = self.dropout if self.training else 0.0
            y = lib_f.scaled_dot_product_attention(q, k, v, attn_mask=mask, dropout_p=p, is_causal=self.causal)
            y = y.transpose(1, 2).contiguous().reshape([b, t, c])
            return lib_f.dropout(self.proj(y), p=self.dropout, training=self.training)

        def forward(self, x, mask=None):
            x = x + self.attention(self.norm(x, self.ln_1_weight, self.ln_1_bias), mask)
            h = lib_f.gelu(self.up(self.norm(x, self.ln_2_weight, self.ln_2_bias)))
            return x + lib_f.dropout(self.down(h), p=self.dropout, training=self.training)

    return Block


@pytest.mark.parametrize("dropout, training", [(0.0, True), (0.2, False)], ids=["p=0 training", "eval"])
@pytest.mark.parametrize("causal, masked", [(True, False), (False, True), (False, False)],
                         ids=["causal", "key mask", "full"])
def test_a_pytorch_style_block_matches_torch_in_values_and_gradients(dropout, training, causal, masked):
    torch = pytest.importorskip("torch")
    from zavra.nn import functional as F

    missing = [n for n in ("layer_norm", "gelu", "dropout", "scaled_dot_product_attention") if not hasattr(F, n)]
    if missing:
        pytest.skip(f"zavra.nn.functional lacks {', '.join(missing)}")
    ours_cls = block_class(nn, F, nn.Parameter, lambda m, p: m.param_tensor(p))
    theirs_cls = block_class(torch.nn, torch.nn.functional, lambda a: torch.nn.Parameter(torch.tensor(a, dtype=torch.float32)),
                             lambda m, p: p)
    ours = nn.Sequential(*[ours_cls(C, H, dropout, causal) for _ in range(2)]).train(training)
    theirs = torch.nn.Sequential(*[theirs_cls(C, H, dropout, causal) for _ in range(2)]).train(training)
    assert list(ours.state_dict()) == list(theirs.state_dict())
    gen = torch.Generator().manual_seed(0)
    with torch.no_grad():
        for p in theirs.parameters():
            p.add_(torch.randn(p.shape, generator=gen) * 0.2)
    ours.load_state_dict({k: v.numpy() for k, v in theirs.state_dict().items()})

    rng = np.random.default_rng(2)
    x = rng.standard_normal((B, T, C)).astype(np.float32)
    mask = None
    if masked:  # True: the key takes part (scaled_dot_product_attention's bool mask)
        mask = rng.random((B, 1, T, T)) < 0.7
        mask[..., 0] = True
    g = rng.standard_normal((B, T, C)).astype(np.float32)

    def run(lib_tensor, model):
        xt = lib_tensor(x)
        h = xt
        for block in model:
            h = block(h, None if mask is None else lib_tensor(mask))
        return xt, h, (h * lib_tensor(g)).sum()

    x_ours, y_ours, loss = run(lambda a: Tensor(a, dtype="bool" if a.dtype == bool else "f32",
                                                requires_grad=a is x), ours)
    x_theirs, y_theirs, reference = run(lambda a: torch.from_numpy(a).requires_grad_(a is x), theirs)
    loss.backward()
    reference.backward()
    np.testing.assert_allclose(y_ours.to_numpy(), y_theirs.detach().numpy(), rtol=1e-5, atol=1e-5)
    np.testing.assert_allclose(x_ours.grad(), x_theirs.grad.numpy(), rtol=1e-4, atol=1e-5)
    for (name, p), (_, tp) in zip(ours.named_parameters(), theirs.named_parameters()):
        np.testing.assert_allclose(p.pull_grad(), tp.grad.numpy(), rtol=1e-4, atol=1e-5, err_msg=name)
