"""The examples' models written in PyTorch, layer for layer, with the same parameter names:
``twin(model)`` builds the PyTorch model and loads the zavra model's weights into it. The
tests check the examples against these, and the benchmarks time both on the same batches."""

import numpy as np
import torch
from torch import nn
from torch.nn import functional as F


class CausalSelfAttention(nn.Module):
    def __init__(self, width, heads, dropout):
        super().__init__()
        self.heads, self.dropout = heads, dropout
        self.qkv = nn.Linear(width, 3 * width)
        self.proj = nn.Linear(width, width)
        self.resid_dropout = nn.Dropout(dropout)

    def forward(self, x):
        batch, time_, width = x.shape
        q, k, v = self.qkv(x).chunk(3, dim=-1)
        q, k, v = (t.view(batch, time_, self.heads, width // self.heads).transpose(1, 2) for t in (q, k, v))
        y = F.scaled_dot_product_attention(q, k, v, is_causal=True, dropout_p=self.dropout if self.training else 0.0)
        return self.resid_dropout(self.proj(y.transpose(1, 2).contiguous().view(batch, time_, width)))


class Block(nn.Module):
    def __init__(self, width, heads, dropout):
        super().__init__()
        self.ln_1 = nn.LayerNorm(width)
        self.attn = CausalSelfAttention(width, heads, dropout)
        self.ln_2 = nn.LayerNorm(width)
        self.mlp = nn.Sequential(nn.Linear(width, 4 * width), nn.GELU(), nn.Linear(4 * width, width),
                                 nn.Dropout(dropout))

    def forward(self, x):
        x = x + self.attn(self.ln_1(x))
        return x + self.mlp(self.ln_2(x))


class GPT(nn.Module):
    def __init__(self, vocab, context=128, width=128, layers=4, heads=4, dropout=0.1):
        super().__init__()
        self.context = context
        self.tok_emb = nn.Embedding(vocab, width)
        self.pos_emb = nn.Embedding(context, width)
        self.drop = nn.Dropout(dropout)
        self.blocks = nn.ModuleList(Block(width, heads, dropout) for _ in range(layers))
        self.ln_f = nn.LayerNorm(width)
        self.head = nn.Linear(width, vocab, bias=False)

    def forward(self, ids):
        x = self.drop(self.tok_emb(ids) + self.pos_emb(torch.arange(ids.shape[1])))
        for block in self.blocks:
            x = block(x)
        return self.head(self.ln_f(x))


def gpt_loss(model, ids, targets):
    logits = model(torch.as_tensor(ids))
    return F.cross_entropy(logits.reshape(-1, logits.shape[-1]), torch.as_tensor(targets).reshape(-1))


class DigitNet(nn.Module):
    def __init__(self, classes=10, dropout=0.1):
        super().__init__()
        self.features = nn.Sequential(
            nn.Conv2d(1, 16, 3, padding=1), nn.ReLU(),
            nn.Conv2d(16, 32, 3, padding=1), nn.ReLU(),
            nn.MaxPool2d(2),
            nn.Conv2d(32, 64, 3, padding=1), nn.ReLU(),
        )
        self.dropout = nn.Dropout(dropout)
        self.head = nn.Linear(64 * 4 * 4, classes)

    def forward(self, x):
        return self.head(self.dropout(self.features(x).flatten(1)))


def cnn_loss(model, x, y):
    return F.cross_entropy(model(torch.as_tensor(x)), torch.as_tensor(y))


def twin(model, dropout=None):
    """The PyTorch model of the same architecture as the zavra `model` (an example's GPT or
    DigitNet), holding the same float32 weights; `dropout` overrides the rate."""
    name = type(model).__name__
    if name == "GPT":
        block = model.blocks[0]
        width = model.tok_emb.embedding_dim
        ours = GPT(model.tok_emb.num_embeddings, model.context, width, len(model.blocks), block.attn.heads,
                   block.attn.dropout if dropout is None else dropout)
    elif name == "DigitNet":
        ours = DigitNet(model.head.out_features, model.dropout.p if dropout is None else dropout)
    else:
        raise TypeError(f"no PyTorch twin for {name}")
    state = {key: torch.from_numpy(np.array(value, dtype=np.float32)) for key, value in model.state_dict().items()}
    ours.load_state_dict(state)
    return ours
