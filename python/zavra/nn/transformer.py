"""The transformer encoder layer and stack of torch.nn, on MultiheadAttention, LayerNorm,
Linear and Dropout: the same submodules, names and computation."""

import copy
import operator

from . import functional as F
from .activation import GELU
from .attention import MultiheadAttention
from .layers import Dropout, LayerNorm, Linear, ReLU
from .module import Module, ModuleList

__all__ = ["TransformerEncoderLayer", "TransformerEncoder"]


def _activation(value):
    if value == "relu":
        return F.relu
    if value == "gelu":
        return F.gelu
    if isinstance(value, str):
        raise ValueError(f"TransformerEncoderLayer: activation should be relu/gelu, not {value}")
    if not callable(value):
        raise TypeError(f"TransformerEncoderLayer: activation must be 'relu', 'gelu' or a callable, "
                        f"got {type(value).__name__}")
    return value


class TransformerEncoderLayer(Module):
    """Self-attention and a feed-forward block, each with a residual connection and a layer
    norm, as torch.nn.TransformerEncoderLayer: submodules ``self_attn``, ``linear1``,
    ``dropout``, ``linear2``, ``norm1``, ``norm2``, ``dropout1``, ``dropout2``. With
    `norm_first` the norms come before each block (pre-norm), else after the residual sum.
    `activation` is "relu", "gelu" or a callable (a Module is registered as ``activation``).

    ``forward(src, src_mask=None, src_key_padding_mask=None, is_causal=False)`` takes the
    masks of ``MultiheadAttention.forward``.

    >>> layer = nn.TransformerEncoderLayer(8, 2, dim_feedforward=16, batch_first=True)
    >>> [name for name, _ in layer.named_children()][:4]
    ['self_attn', 'linear1', 'dropout', 'linear2']
    """

    def __init__(self, d_model, nhead, dim_feedforward=2048, dropout=0.1, activation="relu", layer_norm_eps=1e-5,
                 batch_first=False, norm_first=False, bias=True, dtype=None):
        super().__init__()
        self.self_attn = MultiheadAttention(d_model, nhead, dropout=dropout, bias=bias, batch_first=batch_first)
        self.linear1 = Linear(d_model, dim_feedforward, bias=bias)
        self.dropout = Dropout(dropout)
        self.linear2 = Linear(dim_feedforward, d_model, bias=bias)
        self.norm_first = bool(norm_first)
        self.norm1 = LayerNorm(d_model, eps=layer_norm_eps, bias=bias)
        self.norm2 = LayerNorm(d_model, eps=layer_norm_eps, bias=bias)
        self.dropout1 = Dropout(dropout)
        self.dropout2 = Dropout(dropout)
        activation = _activation(activation)
        self.activation_relu_or_gelu = (1 if activation is F.relu or isinstance(activation, ReLU) else
                                        2 if activation is F.gelu or isinstance(activation, GELU) else 0)
        self.activation = activation
        if dtype is not None:
            self.to(dtype=dtype)

    def forward(self, src, src_mask=None, src_key_padding_mask=None, is_causal=False):
        x = self._input(src)
        if self.norm_first:
            x = x + self._sa_block(self.norm1(x), src_mask, src_key_padding_mask, is_causal)
            return x + self._ff_block(self.norm2(x))
        x = self.norm1(x + self._sa_block(x, src_mask, src_key_padding_mask, is_causal))
        return self.norm2(x + self._ff_block(x))

    def _sa_block(self, x, attn_mask, key_padding_mask, is_causal):
        x = self.self_attn(x, x, x, attn_mask=attn_mask, key_padding_mask=key_padding_mask, need_weights=False,
                           is_causal=is_causal)[0]
        return self.dropout1(x)

    def _ff_block(self, x):
        return self.dropout2(self.linear2(self.dropout(self.activation(self.linear1(x)))))


class TransformerEncoder(Module):
    """`num_layers` copies of `encoder_layer` (``layers``, a ModuleList of deep copies, each
    with its own weights) and an optional final `norm`, as torch.nn.TransformerEncoder.

    ``forward(src, mask=None, src_key_padding_mask=None, is_causal=None)``.

    >>> layer = nn.TransformerEncoderLayer(8, 2, dim_feedforward=16)
    >>> len(nn.TransformerEncoder(layer, 3).layers)
    3
    """

    def __init__(self, encoder_layer, num_layers, norm=None, enable_nested_tensor=True, mask_check=True):
        super().__init__()
        num_layers = operator.index(num_layers)
        if num_layers < 0:
            raise ValueError(f"TransformerEncoder: num_layers must be non-negative, got {num_layers}")
        self.layers = ModuleList([copy.deepcopy(encoder_layer) for _ in range(num_layers)])
        self.num_layers = num_layers
        self.norm = norm
        self.enable_nested_tensor = bool(enable_nested_tensor)
        self.mask_check = bool(mask_check)

    def forward(self, src, mask=None, src_key_padding_mask=None, is_causal=None):
        x = src
        for layer in self.layers:
            x = layer(x, src_mask=mask, src_key_padding_mask=src_key_padding_mask, is_causal=bool(is_causal))
        return x if self.norm is None else self.norm(x)
