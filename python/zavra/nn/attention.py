"""MultiheadAttention, as torch.nn.MultiheadAttention, on scaled_dot_product_attention."""

import math
import operator

import numpy as np

from zavra_core import Tensor

from . import functional as F
from . import init
from .layers import Linear
from .module import Module, _dtype_name
from .parameter import Parameter

__all__ = ["MultiheadAttention"]


class NonDynamicallyQuantizableLinear(Linear):
    """The Linear of MultiheadAttention's ``out_proj``, under PyTorch's name (its repr and
    type name match PyTorch's)."""


def _array(mask, name):
    if isinstance(mask, Tensor):
        return mask.to_numpy()
    mask = np.asarray(mask)
    if mask.dtype.kind not in "bf" and mask.dtype.name != "bfloat16":
        raise TypeError(f"MultiheadAttention: {name} must be a bool or float mask, got dtype {mask.dtype}")
    return mask


def _additive(mask):
    """A bool mask (True: may not attend) as float32 0/-inf; a float mask as float32."""
    if mask.dtype == np.bool_:
        return np.where(mask, np.float32(-np.inf), np.float32(0.0))
    return mask.astype(np.float32, copy=False)


class MultiheadAttention(Module):
    """Attention of `num_heads` heads over `embed_dim` features, as
    torch.nn.MultiheadAttention, with PyTorch's parameters: ``in_proj_weight`` [3E, E] and
    ``in_proj_bias`` [3E] projecting query, key and value (``q_proj_weight``,
    ``k_proj_weight``, ``v_proj_weight`` instead when `kdim`/`vdim` differ from E), and
    ``out_proj`` (a Linear). Initialised as PyTorch's: ``xavier_uniform_`` projections, zero
    biases.

    ``forward(query, key, value, key_padding_mask=None, need_weights=True, attn_mask=None,
    average_attn_weights=True, is_causal=False)`` returns ``(output, weights)``. Inputs are
    [L, N, E] ([N, L, E] with `batch_first`) or unbatched [L, E]. `attn_mask` is [L, S] or
    [N * num_heads, L, S], `key_padding_mask` [N, S]: bool (True: may not attend) or float
    (added to the scores). `is_causal` without `attn_mask` applies the causal mask. With
    ``need_weights=False`` the heads run through ``scaled_dot_product_attention`` and the
    weights are None; otherwise the weights (after dropout, averaged over the heads unless
    `average_attn_weights` is False) are computed and returned as well.

    >>> mha = nn.MultiheadAttention(8, 2, batch_first=True)
    >>> [name for name, _ in mha.named_parameters()]
    ['in_proj_weight', 'in_proj_bias', 'out_proj.weight', 'out_proj.bias']
    """

    def __init__(self, embed_dim, num_heads, dropout=0.0, bias=True, add_bias_kv=False, add_zero_attn=False,
                 kdim=None, vdim=None, batch_first=False, dtype=None):
        super().__init__()
        embed_dim, num_heads = operator.index(embed_dim), operator.index(num_heads)
        if embed_dim <= 0 or num_heads <= 0:
            raise ValueError(f"MultiheadAttention: embed_dim and num_heads must be greater than 0, "
                             f"got embed_dim={embed_dim} and num_heads={num_heads} instead")
        if embed_dim % num_heads:
            raise ValueError(f"MultiheadAttention: embed_dim ({embed_dim}) must be divisible by num_heads ({num_heads})")
        if not 0 <= float(dropout) <= 1:
            raise ValueError(f"MultiheadAttention: dropout must be between 0 and 1, got {dropout}")
        if add_bias_kv or add_zero_attn:
            raise NotImplementedError("MultiheadAttention: add_bias_kv and add_zero_attn are not supported")
        self.embed_dim, self.num_heads = embed_dim, num_heads
        self.head_dim = embed_dim // num_heads
        self.kdim = embed_dim if kdim is None else operator.index(kdim)
        self.vdim = embed_dim if vdim is None else operator.index(vdim)
        self._qkv_same_embed_dim = self.kdim == embed_dim and self.vdim == embed_dim
        self.dropout = float(dropout)
        self.batch_first = bool(batch_first)
        if self._qkv_same_embed_dim:
            self.in_proj_weight = Parameter(np.empty((3 * embed_dim, embed_dim), np.float32))
            self.register_parameter("q_proj_weight", None)
            self.register_parameter("k_proj_weight", None)
            self.register_parameter("v_proj_weight", None)
        else:
            self.q_proj_weight = Parameter(np.empty((embed_dim, embed_dim), np.float32))
            self.k_proj_weight = Parameter(np.empty((embed_dim, self.kdim), np.float32))
            self.v_proj_weight = Parameter(np.empty((embed_dim, self.vdim), np.float32))
            self.register_parameter("in_proj_weight", None)
        if bias:
            self.in_proj_bias = Parameter(np.empty(3 * embed_dim, np.float32))
        else:
            self.register_parameter("in_proj_bias", None)
        self.out_proj = NonDynamicallyQuantizableLinear(embed_dim, embed_dim, bias=bias)
        self.bias_k = self.bias_v = None
        self.add_zero_attn = False
        if dtype is not None:
            self.to(dtype=_dtype_name(dtype))
        self._reset_parameters()

    def _reset_parameters(self):
        if self._qkv_same_embed_dim:
            init.xavier_uniform_(self.in_proj_weight)
        else:
            init.xavier_uniform_(self.q_proj_weight)
            init.xavier_uniform_(self.k_proj_weight)
            init.xavier_uniform_(self.v_proj_weight)
        if self.in_proj_bias is not None:
            init.zeros_(self.in_proj_bias)
            init.zeros_(self.out_proj.bias)

    def _projections(self, query, key, value):
        """q, k, v split into heads: [N, H, L or S, D]. One product for self-attention
        (query is key is value)."""
        params = self._parameters
        bias = params["in_proj_bias"]
        b = None if bias is None else self.param_tensor(bias)
        n, h, d = query.shape[0], self.num_heads, self.head_dim
        if self._qkv_same_embed_dim:
            w = self.param_tensor(params["in_proj_weight"])
            if query is key and key is value:
                qkv = query @ w.transpose(0, 1)
                if b is not None:
                    qkv = qkv + b
                # [N, L, 3E] -> [3, N, H, L, D]: views of the one product, no copy.
                qkv = qkv.reshape([n, qkv.shape[1], 3, h, d]).permute(2, 0, 3, 1, 4)
                return tuple(t.squeeze(0) for t in qkv.chunk(3, 0))
            ws = w.chunk(3, 0)
        else:
            ws = tuple(self.param_tensor(params[n]) for n in ("q_proj_weight", "k_proj_weight", "v_proj_weight"))
        bs = (None, None, None) if b is None else b.chunk(3, 0)
        out = []
        for x, wi, bi in zip((query, key, value), ws, bs):
            y = x @ wi.transpose(0, 1)
            y = y if bi is None else y + bi
            out.append(y.reshape([n, y.shape[1], h, d]).transpose(1, 2))
        return tuple(out)

    def _mask(self, attn_mask, key_padding_mask, is_causal, need_weights, n, length, source, dtype):
        """One additive float mask broadcasting against the scores [N, H, L, S], or None."""
        mask = None
        if attn_mask is not None:
            a = _additive(_array(attn_mask, "attn_mask"))
            if a.shape == (length, source):
                mask = a
            elif a.shape == (n * self.num_heads, length, source):
                mask = a.reshape(n, self.num_heads, length, source)
            else:
                raise ValueError(f"MultiheadAttention: attn_mask must have shape {[length, source]} or "
                                 f"{[n * self.num_heads, length, source]}, got {list(a.shape)}")
        elif is_causal and (need_weights or key_padding_mask is not None):
            mask = np.triu(np.full((length, source), -np.inf, np.float32), 1)
        if key_padding_mask is not None:
            k = _additive(_array(key_padding_mask, "key_padding_mask"))
            if k.shape != (n, source):
                raise ValueError(f"MultiheadAttention: key_padding_mask must have shape {[n, source]}, "
                                 f"got {list(k.shape)}")
            k = k.reshape(n, 1, 1, source)
            mask = k if mask is None else mask + k
        return None if mask is None else Tensor(mask, dtype=dtype)

    def forward(self, query, key, value, key_padding_mask=None, need_weights=True, attn_mask=None,
                average_attn_weights=True, is_causal=False):
        same = query is key and key is value
        query = self._input(query)
        key, value = (query, query) if same else (self._input(key), self._input(value))
        batched = query.ndim == 3
        if query.ndim not in (2, 3) or key.ndim != query.ndim or value.ndim != query.ndim:
            raise ValueError(f"MultiheadAttention: query, key and value must all be 3-d (batched) or 2-d "
                             f"(unbatched), got shapes {list(query.shape)}, {list(key.shape)}, {list(value.shape)}")
        if not batched:
            query, key, value = (t.unsqueeze(0) for t in (query, key, value))
            if key_padding_mask is not None:
                key_padding_mask = _array(key_padding_mask, "key_padding_mask").reshape(1, -1)
        elif not self.batch_first:
            query, key, value = (t.transpose(0, 1) for t in (query, key, value))
        if same:
            key = value = query
        n, length, e = query.shape
        source = key.shape[1]
        if e != self.embed_dim:
            raise ValueError(f"MultiheadAttention: expected query of {self.embed_dim} features, got {e}")
        if key.shape[0] != n or value.shape[:2] != key.shape[:2]:
            raise ValueError(f"MultiheadAttention: query, key and value disagree in batch or source length: "
                             f"{list(query.shape)}, {list(key.shape)}, {list(value.shape)}")
        q, k, v = self._projections(query, key, value)
        d = self.head_dim
        mask = self._mask(attn_mask, key_padding_mask, is_causal, need_weights, n, length, source, q.dtype)
        p = self.dropout if self.training else 0.0
        weights = None
        if need_weights:
            scores = q @ k.transpose(2, 3) * (1.0 / math.sqrt(d))
            if mask is not None:
                scores = scores + mask
            weights = F.softmax(scores, -1)
            if p > 0:
                weights = F.dropout(weights, p, True)
            y = weights @ v
            if average_attn_weights:
                weights = weights.mean(axis=1)
            if not batched:
                weights = weights.squeeze(0)
        elif mask is None and is_causal and attn_mask is None:
            # The causal mask alone: the attention kernel skips what it hides.
            y = F.scaled_dot_product_attention(q, k, v, dropout_p=p, is_causal=True)
        else:
            y = F.scaled_dot_product_attention(q, k, v, attn_mask=mask, dropout_p=p)
        y = y.transpose(1, 2).contiguous().reshape([n, length, self.embed_dim])
        y = self.out_proj(y)
        if not batched:
            y = y.squeeze(0)
        elif not self.batch_first:
            y = y.transpose(0, 1)
        return y, weights

    def extra_repr(self):
        return ""
