"""Train a multilayer perceptron on scikit-learn's handwritten digits with zavra.

Softmax cross-entropy and Adam. The weights are zavra.nn.Parameter objects holding
float32 master weights; each step they hand out tensors of the training type
(`--dtype bf16` trains in mixed precision: bf16 compute, float32 weights and update).
`--threads N` trains data-parallel with zavra.parallel.DataParallel: each batch is split
across N threads, each builds its graph on its own tape and adds its weighted gradient,
and the threads share the optimizer's update. `--distributed`, under mpirun, splits each
batch across MPI ranks first (the ranks average their gradients; rank 0 prints, plots and
saves).

    python examples/train_digits.py [--dtype f32|bf16|f16] [--epochs N] [--threads N]
    mpirun -n 2 python examples/train_digits.py --distributed
"""

import argparse
import os
import time

import numpy as np

import zavra
from zavra import Tensor, nn, optim
from zavra.parallel import DataParallel

F = nn.functional


def load_data(seed, subset=None):
    from sklearn.datasets import load_digits
    from sklearn.model_selection import train_test_split

    digits = load_digits()
    x = (digits.data / 16.0).astype(np.float32)  # 8x8 images, pixels 0..16
    y = digits.target.astype(np.int64)
    if subset:
        x, y = x[:subset], y[:subset]
    return train_test_split(x, y, test_size=0.25, random_state=seed, stratify=y)


def init_params(rng, sizes):
    params = []
    for layer, (fan_in, fan_out) in enumerate(zip(sizes[:-1], sizes[1:])):
        w = rng.standard_normal((fan_in, fan_out)) * np.sqrt(2.0 / fan_in)
        params.append(nn.Parameter(w, name=f"w{layer}"))
        params.append(nn.Parameter(np.zeros(fan_out), name=f"b{layer}"))
    return params


def forward(x, tensors):
    """The network on a zavra tensor; returns the logits."""
    h = x
    for layer in range(0, len(tensors), 2):
        w, b = tensors[layer], tensors[layer + 1]
        h = h @ w + b  # b is broadcast over the batch axis
        if layer + 2 < len(tensors):
            h = F.relu(h)
    return h


def loss_fn(params, dtype):
    """The mean cross-entropy of a share of the batch, computed with tensors handed out by
    the parameters (each thread gets its own)."""
    def loss(xb, yb):
        tensors = [p.tensor(dtype) for p in params]
        return F.cross_entropy(forward(Tensor(xb, dtype=dtype), tensors), yb)

    return loss


def accuracy(x, y, params, dtype):
    # Plain tensors (no requires_grad): nothing is recorded.
    tensors = [Tensor(p.data, dtype=dtype) for p in params]
    out = forward(Tensor(x, dtype=dtype), tensors).to_numpy().astype(np.float32)
    return float((out.argmax(1) == y).mean())


def save_plot(path, losses, accuracies, dtype):
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    epochs = np.arange(1, len(losses) + 1)
    fig, left = plt.subplots(figsize=(7, 4))
    left.plot(epochs, losses, color="tab:blue", label="training loss")
    left.set_xlabel("epoch")
    left.set_ylabel("training loss (cross-entropy)", color="tab:blue")
    right = left.twinx()
    right.plot(epochs, accuracies, color="tab:orange", label="test accuracy")
    right.set_ylabel("test accuracy", color="tab:orange")
    right.set_ylim(0.0, 1.0)
    left.set_title(f"zavra MLP on scikit-learn digits ({dtype})")
    fig.tight_layout()
    fig.savefig(path, dpi=100)
    plt.close(fig)


def train(dtype="f32", epochs=30, batch_size=32, lr=3e-3, seed=0, subset=None, max_steps=None, progress=True,
          threads=1, stats=None, checkpoint=None, distributed=False, hidden=(128, 64)):
    """Trains and returns the per-epoch training losses and test accuracies. `stats`, if a
    dict, receives the training throughput; `checkpoint`, if a path, the final weights.
    `distributed`: run under mpirun, every rank calls this; rank 0 reports and saves.
    `hidden`: the widths of the hidden layers."""
    from tqdm import tqdm

    x_train, x_test, y_train, y_test = load_data(seed, subset)
    rng = np.random.default_rng(seed)
    params = init_params(rng, [64, *hidden, 10])
    # Under MPI every rank starts from rank 0's weights (the trainer copies them).
    trainer = DataParallel(params, threads, distributed=distributed)
    rank = trainer.world.rank if distributed else 0
    progress = progress and rank == 0
    opt = optim.Adam(params, lr=lr)
    loss = loss_fn(params, dtype)
    losses, accuracies = [], []
    steps, samples, busy = 0, 0, 0.0
    bar = tqdm(range(epochs), desc=f"training ({dtype}, {threads} thread{'s' * (threads > 1)})", unit="epoch",
               disable=not progress)
    try:
        for _ in bar:
            order = rng.permutation(len(x_train))
            total, seen = 0.0, 0
            start = time.perf_counter()
            for begin in range(0, len(order), batch_size):
                batch = order[begin:begin + batch_size]
                total += trainer.step(opt, loss, x_train[batch], y_train[batch]) * len(batch)
                seen += len(batch)
                steps += 1
                if max_steps and steps >= max_steps:
                    break
            busy += time.perf_counter() - start
            samples += seen
            losses.append(total / seen)
            accuracies.append(accuracy(x_test, y_test, params, dtype))
            bar.set_postfix(loss=f"{losses[-1]:.4f}", test_acc=f"{accuracies[-1]:.3f}")
            if max_steps and steps >= max_steps:
                break
    finally:
        trainer.close()
    if stats is not None:
        stats["samples_per_s"] = samples / busy if busy else float("nan")
    if checkpoint and rank == 0:
        zavra.save(checkpoint, params)
    return losses, accuracies


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--dtype", choices=["f32", "bf16", "f16"], default="f32")
    parser.add_argument("--epochs", type=int, default=30)
    parser.add_argument("--batch-size", type=int, default=32)
    parser.add_argument("--lr", type=float, default=3e-3)
    parser.add_argument("--threads", type=int, default=1, help="worker threads sharing each batch")
    parser.add_argument("--seed", type=int, default=0)
    parser.add_argument("--save", default=None, help="write the trained weights to this .npz file")
    parser.add_argument("--plot", default=None, help="PNG path (default: examples/train_digits_<dtype>.png)")
    parser.add_argument("--hidden", default="128,64",
                        help="hidden layer widths, e.g. 512,512 (wide layers are what threads pay for)")
    parser.add_argument("--distributed", action="store_true",
                        help="data-parallel over MPI ranks (run under mpirun; needs zavra[mpi])")
    args = parser.parse_args()
    if args.distributed:
        from zavra import distributed as dist

        dist.run(run, args)  # a rank that raises stops the whole job
    else:
        run(args)


def parse_widths(text):
    try:
        widths = tuple(int(w) for w in text.split(","))
    except ValueError:
        widths = ()
    if not widths or min(widths) < 1:
        raise SystemExit(f"--hidden: expected positive widths separated by commas, got {text!r}")
    return widths


def run(args):
    if args.threads < 1:
        raise SystemExit("--threads must be at least 1")
    stats = {}
    start = time.perf_counter()
    losses, accuracies = train(args.dtype, args.epochs, args.batch_size, args.lr, seed=args.seed,
                               threads=args.threads, stats=stats, checkpoint=args.save,
                               distributed=args.distributed, hidden=parse_widths(args.hidden))
    elapsed = time.perf_counter() - start
    if args.distributed:
        from zavra import distributed as dist

        rank, size = dist.world()
        if rank != 0:
            return
        where = f"{size} ranks x {args.threads} thread{'s' * (args.threads > 1)}"
    else:
        where = f"{args.threads} thread{'s' * (args.threads > 1)}"
    plot = args.plot or os.path.join(os.path.dirname(os.path.abspath(__file__)), f"train_digits_{args.dtype}.png")
    save_plot(plot, losses, accuracies, args.dtype)
    print(f"trained {len(losses)} epochs in {elapsed:.1f} s ({stats['samples_per_s']:.0f} samples/s on {where}); "
          f"plot of loss and accuracy: {plot}")
    print(f"test accuracy: {accuracies[-1]:.4f}")


if __name__ == "__main__":
    main()
