"""Train a small convolutional network on scikit-learn's handwritten digits with zavra.

Written as a PyTorch user writes it: an ``nn.Module`` of ``Conv2d``, ``MaxPool2d`` and
``Linear`` layers, ``F.cross_entropy``, AdamW with a one-cycle schedule, and the usual
loop over a ``DataLoader``. `--dtype bf16` computes in bfloat16 around float32 master
weights; `--threads N` splits each batch across N threads, `--distributed` (under
mpirun) across MPI ranks; `--save` writes a checkpoint that `--resume` continues from.

    python examples/train_cnn.py [--dtype f32|bf16] [--epochs N] [--threads N] [--save ckpt.npz]
    mpirun -n 2 python examples/train_cnn.py --distributed
"""

import argparse
import os
import time

import numpy as np

import zavra
from zavra import nn, optim

import example_utils

F = nn.functional


class DigitNet(nn.Module):
    """conv 1->16 3x3, conv 16->32 3x3, max-pool 2, conv 32->64 3x3 (all padded, ReLU after each),
    dropout, linear: 8x8 images in, 10 logits out."""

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
        h = self.features(x)
        return self.head(self.dropout(h.flatten(1)))


def load_data(seed, subset=None):
    from sklearn.datasets import load_digits
    from sklearn.model_selection import train_test_split

    digits = load_digits()
    x = (digits.images / 16.0).astype(np.float32)[:, None]  # [N, 1, 8, 8], pixels 0..1
    y = digits.target.astype(np.int64)
    if subset:
        x, y = x[:subset], y[:subset]
    return train_test_split(x, y, test_size=0.25, random_state=seed, stratify=y)


def shifted(x, rng):
    """Each image moved by up to one pixel in each direction (zeros fill in): the digits are
    few, and the shifts keep the network from learning their exact positions."""
    out = np.zeros_like(x)
    dy, dx = rng.integers(-1, 2, size=2)
    h, w = x.shape[-2:]
    out[..., max(dy, 0):h + min(dy, 0), max(dx, 0):w + min(dx, 0)] = \
        x[..., max(-dy, 0):h + min(-dy, 0), max(-dx, 0):w + min(-dx, 0)]
    return out


def accuracy(model, x, y):
    model.eval()
    with zavra.no_grad():
        logits = model(x).to_numpy().astype(np.float32)
    model.train()
    return float((logits.argmax(1) == y).mean())


def optimizer_for(model, lr, steps, optim=optim):
    """AdamW and a one-cycle schedule; with ``torch.optim`` and a PyTorch model, the same for it."""
    opt = optim.AdamW(model.parameters(), lr=lr, weight_decay=1e-4)
    return opt, optim.lr_scheduler.OneCycleLR(opt, max_lr=lr, total_steps=max(1, steps))


def train(dtype="f32", epochs=40, batch_size=64, lr=3e-3, seed=0, subset=None, max_steps=None, progress=True,
          threads=1, save=None, resume=None, distributed=False, log=None):
    """Trains and returns (per-epoch training losses, per-epoch test accuracies, model).
    `log`, if a list, receives each step's loss."""
    from tqdm import tqdm

    zavra.manual_seed(seed)
    x_train, x_test, y_train, y_test = load_data(seed, subset)
    model = DigitNet().to(dtype)
    loader = zavra.data.DataLoader(x_train, y_train, batch_size=batch_size, shuffle=True, seed=seed)
    opt, sched = optimizer_for(model, lr, epochs * len(loader))
    state = example_utils.resume(resume, model, opt, sched, loader) if resume else {"epoch": 0, "losses": [], "accuracies": []}
    trainer = example_utils.Trainer(model, opt, threads=threads, distributed=distributed)
    progress = progress and trainer.is_main
    steps = 0
    bar = tqdm(range(state["epoch"], epochs), desc=f"training CNN ({dtype}, {trainer.where})", unit="epoch",
               disable=not progress)
    try:
        for epoch in bar:
            loader.set_epoch(epoch)
            # The shifts and dropout masks of an epoch, also after --resume.
            rng = np.random.default_rng([seed, epoch])
            zavra.manual_seed(seed * 1_000_003 + epoch)
            total, seen = 0.0, 0
            for xb, yb in loader:
                loss = trainer.step(lambda x, y: F.cross_entropy(model(x), y), shifted(xb, rng), yb)
                sched.step()
                total += loss * len(yb)
                seen += len(yb)
                steps += 1
                if log is not None:
                    log.append(loss)
                if max_steps and steps >= max_steps:
                    break
            state["losses"].append(total / seen)
            state["accuracies"].append(accuracy(model, x_test, y_test))
            state["epoch"] = epoch + 1
            bar.set_postfix(loss=f"{state['losses'][-1]:.4f}", test_acc=f"{state['accuracies'][-1]:.4f}")
            if save and trainer.is_main:
                example_utils.save(save, model, opt, sched, state)
            if max_steps and steps >= max_steps:
                break
    finally:
        trainer.close()
    return state["losses"], state["accuracies"], model


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--dtype", choices=["f32", "bf16"], default="f32")
    parser.add_argument("--epochs", type=int, default=40)
    parser.add_argument("--batch-size", type=int, default=64)
    parser.add_argument("--lr", type=float, default=3e-3)
    parser.add_argument("--seed", type=int, default=0)
    example_utils.add_run_arguments(parser, "train_cnn")
    args = parser.parse_args()
    example_utils.launch(run, args)


def run(args):
    start = time.perf_counter()
    losses, accuracies, _ = train(args.dtype, args.epochs, args.batch_size, args.lr, seed=args.seed,
                                  threads=args.threads, save=args.save, resume=args.resume,
                                  distributed=args.distributed)
    if not example_utils.is_main(args):
        return
    plot = args.plot or os.path.join(os.path.dirname(os.path.abspath(__file__)), f"train_cnn_{args.dtype}.png")
    example_utils.save_plot(plot, {"training loss": losses}, {"test accuracy": accuracies},
                     f"zavra CNN on scikit-learn digits ({args.dtype})", x_label="epoch")
    print(f"trained {len(losses)} epochs in {time.perf_counter() - start:.1f} s; plot: {plot}")
    print(f"test accuracy: {accuracies[-1]:.4f}")


if __name__ == "__main__":
    main()
