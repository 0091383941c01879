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
