"""What the examples share: their run options, checkpoints that resume, and the plot of
their curves. Nothing here is needed to use zavra; it keeps each example about its model."""

import os

import numpy as np

import zavra


def add_run_arguments(parser, name):
    parser.add_argument("--threads", type=int, default=1, help="threads sharing each batch (data-parallel)")
    parser.add_argument("--distributed", action="store_true",
                        help="data-parallel over MPI ranks (run under mpirun; needs zavra[mpi])")
    parser.add_argument("--save", default=None, help="write a checkpoint (.npz) after every epoch")
    parser.add_argument("--resume", default=None, help="continue from a checkpoint written by --save")
    parser.add_argument("--plot", default=None, help=f"PNG path (default: examples/{name}_<dtype>.png)")


def launch(run, args):
    """Runs `run(args)`, on every MPI rank under --distributed (a rank that raises stops the job)."""
    if args.threads < 1:
        raise SystemExit("--threads must be at least 1")
    if args.distributed:
        from zavra import distributed as dist

        dist.run(run, args)
    else:
        run(args)


def is_main(args):
    """Whether this process reports: always, except on the MPI ranks other than 0."""
    if not args.distributed:
        return True
    from zavra import distributed as dist

    return dist.world()[0] == 0


def save(path, model, opt, sched, state):
    """Model, optimizer and schedule state and the training record, in one checkpoint."""
    zavra.save(path, {
        "model": model.state_dict(),
        "optimizer": opt.state_dict(),
        "scheduler": sched.state_dict(),
        "record": {"epoch": state["epoch"], "losses": np.asarray(state["losses"], np.float64),
                   "accuracies": np.asarray(state.get("accuracies", []), np.float64)},
    })


def resume(path, model, opt, sched, loader=None):
    """Loads a checkpoint of `save` into the model, optimizer and schedule; the training record."""
    saved = zavra.load(path)
    model.load_state_dict(saved["model"])
    opt.load_state_dict(saved["optimizer"])
    sched.load_state_dict(saved["scheduler"])
    record = saved["record"]
    return {"epoch": int(record["epoch"]), "losses": [float(v) for v in np.atleast_1d(record["losses"])],
            "accuracies": [float(v) for v in np.atleast_1d(record.get("accuracies", []))]}


def save_plot(path, left_curves, right_curves, title, x_label):
    """Curves of the left axis (losses) and of the right axis (accuracies), one PNG."""
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    fig, left = plt.subplots(figsize=(7, 4))
    for (label, values), color in zip(left_curves.items(), ("tab:blue", "tab:green")):
        left.plot(np.arange(1, len(values) + 1), values, color=color, label=label)
    left.set_xlabel(x_label)
    left.set_ylabel(" / ".join(left_curves), color="tab:blue")
    if right_curves:
        right = left.twinx()
        for (label, values), color in zip(right_curves.items(), ("tab:orange", "tab:red")):
            right.plot(np.arange(1, len(values) + 1), values, color=color, label=label)
        right.set_ylabel(" / ".join(right_curves), color="tab:orange")
    left.set_title(title)
    fig.tight_layout()
    os.makedirs(os.path.dirname(os.path.abspath(path)), exist_ok=True)
    fig.savefig(path, dpi=100)
    plt.close(fig)


class Trainer:
    """One training step as PyTorch's loop writes it; with `threads` > 1 or `distributed`,
    ``zavra.parallel.DataParallel`` shares each batch out among threads and MPI ranks."""

    def __init__(self, model, opt, threads=1, distributed=False):
        self.model, self.opt = model, opt
        self.parallel = None
        where = f"{threads} thread{'s' * (threads > 1)}"
        self.is_main = True
        if threads > 1 or distributed:
            from zavra.parallel import DataParallel

            self.parallel = DataParallel(model, threads=threads, distributed=distributed)
            if distributed:
                rank, size = self.parallel.world
                self.is_main = rank == 0
                where = f"{size} ranks x {where}"
        self.where = where

    def step(self, loss_fn, x, y, clip=None):
        """Forward, backward, optional gradient clipping and the update; the loss as a float."""
        if self.parallel is None:
            loss = loss_fn(x, y)
            self.opt.zero_grad()
            loss.backward()
            if clip is not None:
                clip(self.model.parameters())
            self.opt.step()
            return loss.item()
        self.opt.zero_grad()
        loss = self.parallel.backward(loss_fn, x, y)
        if clip is not None:
            clip(self.model.parameters())
        self.parallel.update(self.opt)
        return loss

    def close(self):
        if self.parallel is not None:
            self.parallel.close()
