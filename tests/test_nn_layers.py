"""The layers of CNNs and transformers against torch.nn: state-dict names, repr, outputs and
gradients with PyTorch's weights loaded, default initialisation, dropout's modes, errors."""

import math

import numpy as np
import pytest

import zavra
from zavra import Tensor, nn

torch = pytest.importorskip("torch")
F = nn.functional


def needs(*names):
    """Skips while an operation the layer computes with is not in zavra.nn.functional yet."""
    missing = [n for n in names if not hasattr(F, n)]
    if missing:
        pytest.skip(f"zavra.nn.functional lacks {', '.join(missing)}")


def randomize(module, seed=0):
    """Draws every torch parameter anew, so that ones/zeros defaults do not hide a mix-up."""
    gen = torch.Generator().manual_seed(seed)
    with torch.no_grad():
        for p in module.parameters():
            p.copy_(torch.randn(p.shape, generator=gen) * 0.5 + (1.0 if p.ndim == 1 else 0.0))


def load_from_torch(ours, theirs):
    ours.load_state_dict({k: v.detach().numpy() for k, v in theirs.state_dict().items()})


def float_input(shape, seed=1):
    return np.random.default_rng(seed).standard_normal(shape).astype(np.float32)


# (zavra layer, torch layer, input, functional operations it needs)
IMAGE = (2, 4, 7, 9)
LAYERS = [
    ("Embedding(10, 4, padding_idx=2)", "indices", ["embedding"]),
    ("Embedding(10, 4, max_norm=1.0)", "indices", ["embedding"]),
    ("LayerNorm(8)", (2, 3, 8), ["layer_norm"]),
    ("LayerNorm([3, 8], eps=1e-3)", (2, 3, 8), ["layer_norm"]),
    ("LayerNorm(8, bias=False)", (2, 3, 8), ["layer_norm"]),
    ("LayerNorm(8, elementwise_affine=False)", (5, 8), ["layer_norm"]),
    ("RMSNorm(8)", (2, 3, 8), ["rms_norm"]),
    ("RMSNorm([3, 8], eps=1e-4)", (2, 3, 8), ["rms_norm"]),
    ("GELU()", (4, 6), ["gelu"]),
    ("GELU(approximate='tanh')", (4, 6), ["gelu"]),
    ("SiLU()", (4, 6), []),
    ("LeakyReLU(0.2)", (4, 6), []),
    ("ELU(alpha=0.5)", (4, 6), []),
    ("Softplus(beta=2.0, threshold=5.0)", (4, 6), []),
    ("Softmax(dim=1)", (3, 5, 2), []),
    ("Softmax()", (2, 3, 4, 5), []),
    ("LogSoftmax(dim=-1)", (3, 5), []),
    ("Dropout(0.3).eval()", (4, 6), []),
    ("Conv2d(4, 6, 3)", IMAGE, ["conv2d"]),
    ("Conv2d(4, 6, (3, 2), stride=2, padding=1, dilation=(1, 2), groups=2, bias=False)", IMAGE, ["conv2d"]),
    ("Conv2d(4, 4, 3, padding='same', groups=4)", IMAGE, ["conv2d"]),
    ("Conv2d(4, 6, 3)", IMAGE[1:], ["conv2d"]),
    ("Conv1d(4, 6, 3, stride=2, padding=1)", (2, 4, 11), ["conv2d"]),
    ("Conv1d(4, 4, 3, dilation=2, padding='same', groups=2)", (4, 11), ["conv2d"]),
    ("MaxPool2d(2)", IMAGE, ["max_pool2d"]),
    ("MaxPool2d(3, stride=2, padding=1)", IMAGE, ["max_pool2d"]),
    ("AvgPool2d(2)", IMAGE, ["avg_pool2d"]),
    ("AvgPool2d(3, stride=2, padding=1)", IMAGE, ["avg_pool2d"]),
    ("AvgPool2d(3, stride=2, padding=1, count_include_pad=False)", IMAGE, ["avg_pool2d"]),
    ("AdaptiveAvgPool2d((3, 4))", IMAGE, []),
    ("AdaptiveAvgPool2d(1)", IMAGE, []),
    ("AdaptiveAvgPool2d((None, 2))", IMAGE[1:], []),
]


@pytest.mark.filterwarnings("ignore:Implicit dimension choice")
@pytest.mark.parametrize("expr, input, ops", LAYERS, ids=[case[0] for case in LAYERS])
def test_layer_matches_torch_with_torchs_weights(expr, input, ops):
    ours, theirs = eval("nn." + expr), eval("torch.nn." + expr)
    assert repr(ours) == repr(theirs)
    assert list(ours.state_dict()) == list(theirs.state_dict())
    assert [n for n, _ in ours.named_parameters()] == [n for n, _ in theirs.named_parameters()]
    needs(*ops)
    randomize(theirs)
    if isinstance(ours, nn.Embedding):
        with torch.no_grad():
            theirs.weight[2] *= 4.0  # rows over max_norm, and the padding row's gradient is tested
        load_from_torch(ours, theirs)
        x = np.random.default_rng(1).integers(0, 10, (3, 5))
        x[0, :2] = 2
        y, want = ours(x), theirs(torch.from_numpy(x))
    else:
        load_from_torch(ours, theirs)
        x = float_input(input)
        xt = torch.from_numpy(x).requires_grad_()
        x = Tensor(x, requires_grad=True)
        y, want = ours(x), theirs(xt)
    assert y.shape == list(want.shape)
    np.testing.assert_allclose(y.to_numpy(), want.detach().numpy(), rtol=1e-5, atol=1e-5)
    # Gradients of a weighted sum (a plain sum's gradient vanishes through a softmax or norm).
    g = float_input(want.shape, seed=2)
    (y * Tensor(g)).sum().backward()
    (want * torch.from_numpy(g)).sum().backward()
    if isinstance(x, Tensor):
        np.testing.assert_allclose(x.grad(), xt.grad.numpy(), rtol=1e-4, atol=1e-5)
    for (name, p), tp in zip(ours.named_parameters(), theirs.parameters()):
        np.testing.assert_allclose(p.pull_grad(), tp.grad.numpy(), rtol=1e-4, atol=1e-5, err_msg=name)
    # Weights changed in place by the lookup (max_norm) change alike.
    for key, value in theirs.state_dict().items():
        np.testing.assert_allclose(ours.state_dict()[key], value.numpy(), rtol=1e-6, atol=1e-6)


# (layer, parameter, check of its default values, given the torch layer's parameter)
def bound(limit):
    return lambda w, t: np.abs(w).max() <= limit and np.abs(w).max() > 0.8 * limit and abs(w.mean()) < limit / 4


def standard_normal(w, t):
    return abs(w.mean()) < 0.15 and abs(w.std() - 1.0) < 0.1


def equal_to_torch(w, t):
    return np.array_equal(w, t)


INITS = [
    ("Embedding(30, 20)", "weight", standard_normal),
    ("Embedding(30, 20, padding_idx=3)", "weight", lambda w, t: not w[3].any() and standard_normal(np.delete(w, 3, 0), t)),
    ("LayerNorm(6)", "weight", equal_to_torch),
    ("LayerNorm(6)", "bias", equal_to_torch),
    ("RMSNorm(6)", "weight", equal_to_torch),
    ("Conv2d(6, 32, 3)", "weight", bound(1 / math.sqrt(54))),
    ("Conv2d(6, 33, 3, groups=3)", "weight", bound(1 / math.sqrt(18))),
    ("Conv2d(6, 300, 3)", "bias", bound(1 / math.sqrt(54))),
    ("Conv1d(8, 64, 5)", "weight", bound(1 / math.sqrt(40))),
    ("MultiheadAttention(32, 4)", "in_proj_weight", bound(math.sqrt(6 / 128))),
    ("MultiheadAttention(32, 4)", "in_proj_bias", equal_to_torch),
    ("MultiheadAttention(32, 4)", "out_proj.bias", equal_to_torch),
    ("MultiheadAttention(32, 4)", "out_proj.weight", bound(1 / math.sqrt(32))),
    ("MultiheadAttention(32, 4, kdim=16, vdim=8)", "k_proj_weight", bound(math.sqrt(6 / 48))),
]


@pytest.mark.parametrize("expr, name, check", INITS, ids=[f"{e}.{n}" for e, n, _ in INITS])
def test_default_initialisation_draws_as_torch(expr, name, check):
    zavra.manual_seed(0)
    ours = eval("nn." + expr)
    w = ours.get_parameter(name).data
    theirs = eval("torch.nn." + expr).get_parameter(name).detach().numpy()
    assert w.shape == theirs.shape and check(w, theirs)
    zavra.manual_seed(0)
    np.testing.assert_array_equal(eval("nn." + expr).get_parameter(name).data, w)  # seeded


@pytest.mark.parametrize("p", [0.0, 0.25, 0.75, 1.0])
def test_dropout_zeroes_and_rescales_in_training_only(p):
    if p not in (0.0,):
        needs("dropout")
    model = nn.Sequential(nn.Linear(4, 4), nn.Sequential(nn.Dropout(p)))
    x = Tensor(np.ones((400, 50), np.float32), requires_grad=True)
    drop = model[1][0]
    zavra.manual_seed(3)
    y = drop(x).to_numpy()
    kept = y != 0
    if p < 1:
        np.testing.assert_allclose(y[kept], 1 / (1 - p), rtol=1e-6)
    assert abs((1 - kept.mean()) - p) < 0.02
    zavra.manual_seed(3)
    again = drop(x)
    np.testing.assert_array_equal(again.to_numpy(), y)  # the seeded generator draws the same mask
    again.sum().backward()
    np.testing.assert_array_equal(x.grad(), y)  # the gradient goes through the kept elements only
    model.eval()
    assert drop(x) is x  # evaluation passes the input through
    model.train()
    assert drop.training


def test_multihead_attention_names_and_modes_follow_torch():
    ours, theirs = nn.MultiheadAttention(8, 2, kdim=4, vdim=6, bias=False), \
        torch.nn.MultiheadAttention(8, 2, kdim=4, vdim=6, bias=False)
    assert list(ours.state_dict()) == list(theirs.state_dict()) and repr(ours) == repr(theirs)
    assert list(nn.MultiheadAttention(8, 2).state_dict()) == list(torch.nn.MultiheadAttention(8, 2).state_dict())
    assert ours.head_dim == 4 and ours.out_proj.bias is None


# Masks: bool (True: may not attend) or float (added), [L, S] or [N * heads, L, S]; a padding
# mask [N, S]. "causal" gives torch its mask (it needs one) and zavra only is_causal.
def masks(kind, n, heads, length, source, rng):
    attn, padding = None, None
    if kind in ("bool", "both"):
        attn = rng.random((length, source)) < 0.3
        attn[:, 0] = False  # every query keeps a key: a row of -inf is NaN in both libraries
    if kind == "float":
        attn = rng.standard_normal((n * heads, length, source)).astype(np.float32)
    if kind in ("padding", "both"):
        padding = np.zeros((n, source), bool)
        padding[:, -2:] = True
    if kind == "causal":
        attn = np.triu(np.ones((length, source), bool), 1)
    return attn, padding


MHA_CASES = [
    # batch_first, need_weights, mask kind, kdim/vdim, self-attention, batched, bias, average
    (True, False, None, None, True, True, True, True),
    (False, False, "bool", None, True, True, True, True),
    (True, False, "float", None, True, True, True, True),
    (True, False, "padding", None, False, True, True, True),
    (True, False, "causal", None, True, True, True, True),
    (False, True, "causal", None, True, True, True, False),
    (False, True, "both", None, True, True, True, True),
    (True, True, "float", None, False, True, False, False),
    (True, True, None, (5, 3), False, True, True, True),
    (True, False, "bool", (5, 3), False, False, True, True),
    (False, True, "padding", None, True, False, True, False),
]


@pytest.mark.parametrize("batch_first, need_weights, mask, kvdim, self_attention, batched, bias, average", MHA_CASES)
def test_multihead_attention_matches_torch(batch_first, need_weights, mask, kvdim, self_attention, batched, bias,
                                           average):
    if not need_weights:
        needs("scaled_dot_product_attention")
    n, length, source, e, heads = 2, 5, 5 if self_attention else 7, 8, 2
    kdim, vdim = kvdim or (None, None)
    ours = nn.MultiheadAttention(e, heads, bias=bias, kdim=kdim, vdim=vdim, batch_first=batch_first)
    theirs = torch.nn.MultiheadAttention(e, heads, bias=bias, kdim=kdim, vdim=vdim, batch_first=batch_first)
    randomize(theirs)
    load_from_torch(ours, theirs)
    rng = np.random.default_rng(4)

    def data(length, features):
        shape = (n, length, features) if batch_first else (length, n, features)
        return rng.standard_normal(shape if batched else (length, features)).astype(np.float32)

    q = data(length, e)
    k, v = (q, q) if self_attention else (data(source, kdim or e), data(source, vdim or e))
    attn, padding = masks(mask, n, heads, length, source, rng)
    if not batched and padding is not None:
        padding = padding[0]
    if not batched and attn is not None and attn.ndim == 3:
        attn = attn[:heads]
    inputs = [Tensor(a, requires_grad=True) for a in ({id(q): q, id(k): k, id(v): v}.values())]
    tinputs = [torch.from_numpy(a).requires_grad_() for a in ({id(q): q, id(k): k, id(v): v}.values())]
    tq, tk, tv = (tinputs * 3)[:3] if self_attention else tinputs
    zq, zk, zv = (inputs * 3)[:3] if self_attention else inputs
    y, w = ours(zq, zk, zv, key_padding_mask=padding, need_weights=need_weights, attn_mask=None
                if mask == "causal" else attn, average_attn_weights=average, is_causal=mask == "causal")
    ty, tw = theirs(tq, tk, tv, key_padding_mask=None if padding is None else torch.from_numpy(padding),
                    need_weights=need_weights, attn_mask=None if attn is None else torch.from_numpy(attn),
                    average_attn_weights=average, is_causal=mask == "causal")
    np.testing.assert_allclose(y.to_numpy(), ty.detach().numpy(), rtol=1e-5, atol=1e-5)
    if need_weights:
        np.testing.assert_allclose(w.to_numpy(), tw.detach().numpy(), rtol=1e-5, atol=1e-6)
    else:
        assert w is None and tw is None
    g = rng.standard_normal(ty.shape).astype(np.float32)
    (y * Tensor(g)).sum().backward()
    (ty * torch.from_numpy(g)).sum().backward()
    for ours_in, theirs_in in zip(inputs, tinputs):
        np.testing.assert_allclose(ours_in.grad(), theirs_in.grad.numpy(), rtol=1e-4, atol=1e-5)
    for (name, p), tp in zip(ours.named_parameters(), theirs.parameters()):
        np.testing.assert_allclose(p.pull_grad(), tp.grad.numpy(), rtol=1e-4, atol=1e-5, err_msg=name)


def test_a_transformer_layer_stack_computes_in_bfloat16_after_to():
    needs("embedding", "layer_norm", "gelu")
    zavra.manual_seed(0)
    model = nn.Sequential(nn.Embedding(12, 16), nn.LayerNorm(16), nn.Linear(16, 32), nn.GELU(), nn.Linear(32, 12))
    tokens = np.arange(24).reshape(2, 12) % 12
    full = model(tokens).to_numpy()
    half = model.to("bf16")(tokens)
    assert half.dtype == "bf16" and all(p.data.dtype == np.float32 for p in model.parameters())
    np.testing.assert_allclose(half.to_numpy().astype(np.float32), full, rtol=0.05, atol=0.05)


@pytest.mark.parametrize("make, error, match", [
    (lambda: nn.Embedding(5, 3, padding_idx=5), ValueError, "padding_idx"),
    (lambda: nn.LayerNorm(4, eps=-1.0), ValueError, "eps"),
    (lambda: nn.LayerNorm("4"), TypeError, "normalized_shape"),
    (lambda: nn.Dropout(1.5), ValueError, "between 0 and 1"),
    (lambda: nn.GELU("fast"), ValueError, "approximate"),
    (lambda: nn.LeakyReLU("x"), TypeError, "negative_slope"),
    (lambda: nn.Conv2d(3, 4, 3, groups=2), ValueError, "in_channels .3. must be divisible by groups"),
    (lambda: nn.Conv2d(4, 6, 3, groups=4), ValueError, "out_channels .6. must be divisible by groups"),
    (lambda: nn.Conv2d(4, 6, (3, 3, 3)), ValueError, "kernel_size"),
    (lambda: nn.Conv2d(4, 6, 0), ValueError, "kernel_size"),
    (lambda: nn.Conv2d(4, 6, 3, padding="full"), ValueError, "padding"),
    (lambda: nn.Conv2d(4, 6, 3, stride=2, padding="same"), ValueError, "strided"),
    (lambda: nn.Conv2d(4, 6, 3, padding_mode="mirror"), ValueError, "padding_mode"),
    (lambda: nn.Conv2d(4, 6, 3, padding_mode="reflect"), NotImplementedError, "F.pad"),
    (lambda: nn.AdaptiveAvgPool2d(0), ValueError, "output_size"),
    (lambda: nn.MultiheadAttention(10, 3), ValueError, "divisible by num_heads"),
    (lambda: nn.MultiheadAttention(8, 2)(np.ones((3, 2, 6)), np.ones((3, 2, 6)), np.ones((3, 2, 6))), ValueError,
     "8 features"),
    (lambda: nn.MultiheadAttention(8, 2)(*[np.ones((3, 2, 8))] * 3, attn_mask=np.ones((2, 2), bool)), ValueError,
     "attn_mask must have shape"),
    (lambda: nn.MultiheadAttention(8, 2)(*[np.ones((3, 2, 8))] * 3, key_padding_mask=np.ones((3, 3), bool)),
     ValueError, "key_padding_mask must have shape"),
    (lambda: nn.AdaptiveAvgPool2d(2)(np.ones((4, 4))), ValueError, "3-d or 4-d"),
])
def test_bad_settings_and_inputs_are_named(make, error, match):
    with pytest.raises(error, match=match):
        make()


@pytest.mark.parametrize("norm_first, activation, mask, training", [
    (False, "relu", None, True),
    (True, "gelu", "causal", True),
    (False, "gelu", "padding", True),
    (True, "relu", "both", False),
])
def test_transformer_encoder_matches_torch(norm_first, activation, mask, training):
    needs("layer_norm", "scaled_dot_product_attention", *(["gelu"] if activation == "gelu" else []))
    # Dropout 0 while training, 0.1 in evaluation: either way no element is dropped.
    p = 0.0 if training else 0.1
    ours = nn.TransformerEncoder(nn.TransformerEncoderLayer(8, 2, 16, p, activation, batch_first=True,
                                                            norm_first=norm_first), 2, norm=nn.LayerNorm(8))
    theirs = torch.nn.TransformerEncoder(
        torch.nn.TransformerEncoderLayer(8, 2, 16, p, activation, batch_first=True, norm_first=norm_first), 2,
        norm=torch.nn.LayerNorm(8), enable_nested_tensor=False)
    ours.train(training)
    theirs.train(training)
    assert repr(ours) == repr(theirs) and list(ours.state_dict()) == list(theirs.state_dict())
    randomize(theirs)
    load_from_torch(ours, theirs)
    rng = np.random.default_rng(5)
    x = rng.standard_normal((3, 6, 8)).astype(np.float32)
    attn, padding = masks(mask, 3, 2, 6, 6, rng)
    causal = mask == "causal"
    xt = torch.from_numpy(x).requires_grad_()
    want = theirs(xt, mask=None if attn is None else torch.from_numpy(attn), is_causal=causal,
                  src_key_padding_mask=None if padding is None else torch.from_numpy(padding))
    xz = Tensor(x, requires_grad=True)
    y = ours(xz, mask=None if causal else attn, src_key_padding_mask=padding, is_causal=causal)
    np.testing.assert_allclose(y.to_numpy(), want.detach().numpy(), rtol=1e-4, atol=1e-5)
    g = rng.standard_normal(x.shape).astype(np.float32)
    (y * Tensor(g)).sum().backward()
    (want * torch.from_numpy(g)).sum().backward()
    np.testing.assert_allclose(xz.grad(), xt.grad.numpy(), rtol=1e-4, atol=1e-5)
    for (name, q), tq in zip(ours.named_parameters(), theirs.parameters()):
        np.testing.assert_allclose(q.pull_grad(), tq.grad.numpy(), rtol=1e-4, atol=1e-5, err_msg=name)
    # The stack's layers are copies: each has weights of its own.
    assert ours.layers[0].linear1.weight is not ours.layers[1].linear1.weight
