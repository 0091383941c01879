"""Train a character-level transformer on the Python standard library's own source with zavra.

A GPT as a PyTorch user writes one: token and position ``Embedding``s, blocks of
pre-norm ``LayerNorm``, causal self-attention (a fused q/k/v ``Linear`` split with
``chunk``, heads by ``reshape``/``transpose``, ``F.scaled_dot_product_attention``) and a
``GELU`` MLP, then a ``Linear`` head; AdamW with warm-up and a cosine decay, gradient
clipping, and at the end text sampled with a temperature under ``no_grad``. Every machine
has the corpus: the ``.py`` files of the interpreter's standard library.

`--dtype bf16` computes in bfloat16 around float32 master weights; `--threads N` splits
each batch across N threads, `--distributed` (under mpirun) across MPI ranks; `--save`
writes a checkpoint that `--resume` continues from.

    python examples/train_gpt.py [--steps N] [--dtype f32|bf16] [--threads N] [--save ckpt.npz]
"""

import argparse
import glob
import os
import sysconfig
import time

import numpy as np

import zavra
from zavra import nn, optim

import example_utils

F = nn.functional


class CausalSelfAttention(nn.Module):
    def __init__(self, width, heads, dropout):
        super().__init__()
        if width % heads:
            raise ValueError(f"width {width} is not a multiple of heads {heads}")
        self.heads, self.dropout = heads, dropout
        self.qkv = nn.Linear(width, 3 * width)
        self.proj = nn.Linear(width, width)
        self.resid_dropout = nn.Dropout(dropout)

    def forward(self, x):
        batch, time_, width = x.shape
        head = width // self.heads
        q, k, v = self.qkv(x).chunk(3, dim=-1)
        q, k, v = (t.view(batch, time_, self.heads, head).transpose(1, 2) for t in (q, k, v))
        y = F.scaled_dot_product_attention(q, k, v, is_causal=True,
                                           dropout_p=self.dropout if self.training else 0.0)
        y = y.transpose(1, 2).contiguous().view(batch, time_, width)
        return self.resid_dropout(self.proj(y))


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
        """Logits [batch, time, vocab] for token ids [batch, time] (NumPy integers)."""
        time_ = ids.shape[1]
        if time_ > self.context:
            raise ValueError(f"sequence of {time_} tokens is longer than the context of {self.context}")
        x = self.drop(self.tok_emb(ids) + self.pos_emb(np.arange(time_)))
        for block in self.blocks:
            x = block(x)
        return self.head(self.ln_f(x))


def loss_of(model, ids, targets):
    logits = model(ids)
    batch, time_, vocab = logits.shape
    return F.cross_entropy(logits.reshape([batch * time_, vocab]), targets.reshape(batch * time_))


def load_corpus(max_bytes=4 << 20):
    """The standard library's top-level .py files in name order (ASCII characters only), at
    most `max_bytes` of them: the same text on every machine with the same Python."""
    parts, size = [], 0
    for path in sorted(glob.glob(os.path.join(sysconfig.get_paths()["stdlib"], "*.py"))):
        with open(path, encoding="utf-8", errors="ignore") as f:
            text = f.read().encode("ascii", errors="ignore").decode("ascii")
        parts.append(text)
        size += len(text)
        if size >= max_bytes:
            break
    return "".join(parts)[:max_bytes]


class Corpus:
    def __init__(self, text, split=0.9):
        self.chars = sorted(set(text))
        self.index = {c: i for i, c in enumerate(self.chars)}
        ids = np.frombuffer(text.encode("ascii"), dtype=np.uint8)
        table = np.zeros(128, np.int64)
        table[[ord(c) for c in self.chars]] = np.arange(len(self.chars))
        self.ids = table[ids]
        cut = int(len(self.ids) * split)
        self.train, self.val = self.ids[:cut], self.ids[cut:]

    @property
    def vocab(self):
        return len(self.chars)

    def batch(self, rng, size, context, part="train"):
        data = self.train if part == "train" else self.val
        starts = rng.integers(0, len(data) - context - 1, size=size)
        rows = starts[:, None] + np.arange(context + 1)
        window = data[rows]
        return window[:, :-1], window[:, 1:]

    def encode(self, text):
        return np.array([self.index[c] for c in text if c in self.index], np.int64)

    def decode(self, ids):
        return "".join(self.chars[i] for i in ids)


def evaluate(model, corpus, rng, batches=4, batch_size=32):
    model.eval()
    with zavra.no_grad():
        losses = [loss_of(model, *corpus.batch(rng, batch_size, model.context, "val")).item()
                  for _ in range(batches)]
    model.train()
    return float(np.mean(losses))


def sample(model, corpus, prompt="def ", length=400, temperature=0.8, seed=0):
    """`length` characters after `prompt`, each drawn from softmax(logits / temperature)."""
    rng = np.random.default_rng(seed)
    ids = list(corpus.encode(prompt)) or [0]
    model.eval()
    with zavra.no_grad():
        for _ in range(length):
            window = np.array([ids[-model.context:]])
            logits = model(window)[0, -1].to_numpy().astype(np.float64) / temperature
            p = np.exp(logits - logits.max())
            ids.append(int(rng.choice(len(p), p=p / p.sum())))
    model.train()
    return corpus.decode(ids)


def optimizer_for(model, lr, steps, optim=optim):
    """AdamW without weight decay on biases, norms and embeddings (as is usual for
    transformers), a linear warm-up and a cosine decay. The names are PyTorch's: given
    ``torch.optim`` and a PyTorch model it builds the same for that model."""
    decay = [p for name, p in model.named_parameters() if name.endswith("weight") and "ln" not in name
             and "emb" not in name]
    rest = [p for name, p in model.named_parameters() if not any(p is q for q in decay)]
    opt = optim.AdamW([{"params": decay, "weight_decay": 0.1}, {"params": rest, "weight_decay": 0.0}],
                      lr=lr, betas=(0.9, 0.99))
    warmup = max(1, min(100, steps // 10))
    sched = optim.lr_scheduler.SequentialLR(opt, [
        optim.lr_scheduler.LinearLR(opt, start_factor=0.01, total_iters=warmup),
        optim.lr_scheduler.CosineAnnealingLR(opt, T_max=max(1, steps - warmup), eta_min=lr / 10),
    ], milestones=[warmup])
    return opt, sched


def train(dtype="f32", steps=2000, batch_size=32, context=128, width=128, layers=4, heads=4, lr=1e-3,
          dropout=0.1, seed=0, eval_every=100, corpus=None, progress=True, threads=1, save=None, resume=None,
          distributed=False, log=None, max_steps=None):
    """Trains and returns (model, corpus, record of step/train/val losses); `max_steps` stops
    early (after that many steps of this call), as an interrupted run would."""
    from tqdm import tqdm

    corpus = corpus or Corpus(load_corpus())
    zavra.manual_seed(seed)
    model = GPT(corpus.vocab, context, width, layers, heads, dropout).to(dtype)
    opt, sched = optimizer_for(model, lr, steps)
    state = example_utils.resume(resume, model, opt, sched) if resume else {"epoch": 0, "losses": [], "accuracies": []}
    trainer = example_utils.Trainer(model, opt, threads=threads, distributed=distributed)
    record = {"step": [], "train": [], "val": []}
    start = state["epoch"]
    bar = tqdm(range(start, steps), desc=f"training GPT ({dtype}, {trainer.where})", unit="step",
               disable=not (progress and trainer.is_main))
    try:
        recent = []
        for step in bar:
            rng = np.random.default_rng([seed, step])  # the batches of a step, also after --resume
            ids, targets = corpus.batch(rng, batch_size, context)
            zavra.manual_seed(seed * 1_000_003 + step)  # dropout masks, also after --resume
            loss = trainer.step(lambda x, y: loss_of(model, x, y), ids, targets,
                                clip=lambda params: nn.utils.clip_grad_norm_(params, 1.0))
            sched.step()
            recent.append(loss)
            if log is not None:
                log.append(loss)
            if (step + 1) % eval_every == 0 or step + 1 == steps:
                val = evaluate(model, corpus, np.random.default_rng([seed, 1 << 31]))
                record["step"].append(step + 1)
                record["train"].append(float(np.mean(recent)))
                record["val"].append(val)
                state["losses"].append(record["train"][-1])
                state["accuracies"].append(val)
                recent = []
                bar.set_postfix(train=f"{record['train'][-1]:.3f}", val=f"{val:.3f}")
                state["epoch"] = step + 1
                if save and trainer.is_main:
                    example_utils.save(save, model, opt, sched, state)
            if max_steps and step + 1 - start >= max_steps:
                break
    finally:
        trainer.close()
    return model, corpus, record


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--dtype", choices=["f32", "bf16"], default="f32")
    parser.add_argument("--steps", type=int, default=2000)
    parser.add_argument("--batch-size", type=int, default=32)
    parser.add_argument("--lr", type=float, default=1e-3)
    parser.add_argument("--seed", type=int, default=0)
    parser.add_argument("--temperature", type=float, default=0.8)
    example_utils.add_run_arguments(parser, "train_gpt")
    args = parser.parse_args()
    example_utils.launch(run, args)


def run(args):
    start = time.perf_counter()
    model, corpus, record = train(args.dtype, args.steps, args.batch_size, lr=args.lr, seed=args.seed,
                                  threads=args.threads, save=args.save, resume=args.resume,
                                  distributed=args.distributed)
    if not example_utils.is_main(args):
        return
    plot = args.plot or os.path.join(os.path.dirname(os.path.abspath(__file__)), f"train_gpt_{args.dtype}.png")
    example_utils.save_plot(plot, {"training loss": record["train"], "validation loss": record["val"]}, {},
                     f"zavra character-level GPT on the standard library ({args.dtype})",
                     x_label=f"evaluation (every {record['step'][0] if record['step'] else 0} steps)")
    print(f"trained {args.steps} steps in {time.perf_counter() - start:.1f} s; plot: {plot}")
    if record["val"]:
        print(f"validation loss: {record['val'][-1]:.4f}")
    print("sample (temperature {:.1f}):\n{}".format(args.temperature, sample(model, corpus,
                                                                            temperature=args.temperature)))


if __name__ == "__main__":
    main()
