"""Data-parallel training of the digits MLP over MPI ranks (`pip install zavra[mpi]`).

Every rank holds the whole model, computes the gradients of its share of each global batch and
averages them with the other ranks (zavra.distributed), so all ranks take the same optimizer
step and stay identical. Rank 0 prints progress, writes the plot and saves the checkpoint.

    mpirun -n 2 python examples/train_digits.py --distributed
    mpirun -n 2 python examples/train_digits_mpi.py [--dtype f32|bf16|f16] [--epochs N] [--batch-size GLOBAL]
"""

import argparse
import os
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
SIZES = [64, 128, 64, 10]


def load_digits(seed, subset=None):
    from sklearn.datasets import load_digits as digits_data
    from sklearn.model_selection import train_test_split

    digits = digits_data()
    x = (digits.data / 16.0).astype(np.float32)
    y = np.eye(10, dtype=np.float32)[digits.target]
    if subset:
        x, y = x[:subset], y[:subset]
    return train_test_split(x, y, test_size=0.25, random_state=seed, stratify=y.argmax(1))


def make_params(seed):
    from zavra import nn

    rng = np.random.default_rng(seed)
    params = []
    for layer, (fan_in, fan_out) in enumerate(zip(SIZES[:-1], SIZES[1:])):
        w = (rng.standard_normal((fan_in, fan_out)) * np.sqrt(2.0 / fan_in)).astype(np.float32)
        params.append(nn.Parameter(w, name=f"w{layer}"))
        params.append(nn.Parameter(np.zeros(fan_out, np.float32), name=f"b{layer}"))
    return params


def forward(x, tensors):
    from zavra import nn

    h = x
    for layer in range(0, len(tensors), 2):
        h = h @ tensors[layer] + tensors[layer + 1]
        if layer + 2 < len(tensors):
            h = nn.functional.relu(h)
    return h


def accuracy(x, y, params, dtype):
    from zavra import Tensor

    out = forward(Tensor(x, dtype=dtype), [Tensor(p.data, dtype=dtype) for p in params])
    return float((out.to_numpy().astype(np.float32).argmax(1) == y.argmax(1)).mean())


def train_distributed(dtype="f32", epochs=40, batch_size=32, lr=0.01, momentum=0.9, seed=0, subset=None,
                      max_steps=None, plot=None, checkpoint=None, progress=True):
    """Trains on every rank; batch_size is the global batch, split evenly across the ranks.

    Returns (losses, accuracies) per epoch, the same on every rank: the loss is the mean squared
    error per example over the whole epoch (all ranks), the accuracy that on the test split.
    """
    from mpi4py import MPI

    import zavra
    from zavra import Tensor, distributed as dist, optim

    comm = MPI.COMM_WORLD
    rank, size = dist.world()
    x_train, x_test, y_train, y_test = load_digits(seed, subset)
    params = make_params(seed + rank)   # rank 0's weights reach every rank below
    dist.broadcast_parameters(params)
    opt = optim.SGD(params, lr=lr, momentum=momentum)
    rng = np.random.default_rng(seed)   # same seed on every rank: the same batches everywhere
    bar = None
    if rank == 0 and progress:
        from tqdm import tqdm

        bar = tqdm(total=epochs, desc=f"training ({dtype}, {size} ranks)", unit="epoch")
    losses, accuracies = [], []
    steps = 0
    for _ in range(epochs):
        order = rng.permutation(len(x_train))
        epoch_loss, seen = np.zeros(1), 0
        for start in range(0, len(order), batch_size):
            batch = order[start:start + batch_size]
            seen += len(batch)
            mine = np.array_split(batch, size)[rank]
            opt.zero_grad()
            Tensor.clear_graph()
            if len(mine):   # a short last batch may leave a rank without examples
                tensors = [p.tensor(dtype) for p in params]
                diff = forward(Tensor(x_train[mine], dtype=dtype), tensors) - Tensor(y_train[mine], dtype=dtype)
                loss = diff * diff
                loss.backward()
                epoch_loss += loss.to_numpy().astype(np.float64).sum()
                for p in params:
                    grad = p.pull_grad()
                    # The squared error's gradient is summed over this rank's examples; scaled so
                    # that the mean over ranks is the gradient of the mean over the global batch.
                    if grad is not None:
                        p.grad = grad * np.float32(size / len(batch))
            dist.allreduce_gradients(params)
            opt.step()
            steps += 1
            if max_steps and steps >= max_steps:
                break
        comm.Allreduce(MPI.IN_PLACE, epoch_loss, op=MPI.SUM)
        losses.append(float(epoch_loss[0]) / seen)
        accuracies.append(accuracy(x_test, y_test, params, dtype))
        if bar is not None:
            bar.update(1)
            bar.set_postfix(loss=f"{losses[-1]:.4f}", test_acc=f"{accuracies[-1]:.3f}")
        if max_steps and steps >= max_steps:
            break
    if bar is not None:
        bar.close()
    Tensor.clear_graph()
    if rank == 0:
        if plot:
            save_plot(plot, losses, accuracies, f"{dtype}, {size} MPI ranks")
        if checkpoint:
            zavra.save(checkpoint, {p.name: p.data for p in params})
    return losses, accuracies


def save_plot(path, losses, accuracies, title):
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    epochs = np.arange(1, len(losses) + 1)
    fig, left = plt.subplots(figsize=(7, 4))
    left.plot(epochs, losses, color="tab:blue")
    left.set_xlabel("epoch")
    left.set_ylabel("training loss (squared error per example)", color="tab:blue")
    right = left.twinx()
    right.plot(epochs, accuracies, color="tab:orange")
    right.set_ylabel("test accuracy", color="tab:orange")
    right.set_ylim(0.0, 1.0)
    left.set_title(f"zavra MLP on scikit-learn digits ({title})")
    fig.tight_layout()
    fig.savefig(path, dpi=100)
    plt.close(fig)


def main(argv=None):
    from zavra import distributed as dist

    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--dtype", choices=["f32", "bf16", "f16"], default="f32")
    parser.add_argument("--epochs", type=int, default=40)
    parser.add_argument("--batch-size", type=int, default=32, help="global batch, split across the ranks")
    parser.add_argument("--lr", type=float, default=0.01)
    parser.add_argument("--seed", type=int, default=0)
    parser.add_argument("--plot", default=None, help="PNG path (default: examples/train_digits_<dtype>_mpi.png)")
    parser.add_argument("--checkpoint", default=None,
                        help="weights file, .npz (default: examples/train_digits_<dtype>_mpi.npz)")
    args = parser.parse_args(argv)

    def run():
        rank, size = dist.world()
        plot = args.plot or os.path.join(HERE, f"train_digits_{args.dtype}_mpi.png")
        checkpoint = args.checkpoint or os.path.join(HERE, f"train_digits_{args.dtype}_mpi.npz")
        start = time.perf_counter()
        losses, accuracies = train_distributed(args.dtype, args.epochs, args.batch_size, args.lr, seed=args.seed,
                                               plot=plot, checkpoint=checkpoint)
        if rank == 0:
            print(f"trained {len(losses)} epochs on {size} ranks in {time.perf_counter() - start:.1f} s; "
                  f"plot: {plot}; checkpoint: {checkpoint}")
            print(f"test accuracy: {accuracies[-1]:.4f}")

    dist.run(run)


if __name__ == "__main__":
    main()
