"""optim.lr_scheduler against torch.optim.lr_scheduler, step by step, and its snapshots."""

import math

import numpy as np
import pytest

import zavra
from zavra import optim
from zavra.nn import Parameter

SCHEDULES = {
    "LambdaLR": lambda m, o: m.LambdaLR(o, [lambda e: 0.9 ** e, lambda e: 1 / (e + 1)]),
    "StepLR": lambda m, o: m.StepLR(o, step_size=4, gamma=0.5),
    "LinearLR": lambda m, o: m.LinearLR(o, start_factor=0.1, end_factor=0.9, total_iters=12),
    "CosineAnnealingLR": lambda m, o: m.CosineAnnealingLR(o, T_max=15, eta_min=1e-3),  # runs past T_max
    "SequentialLR": lambda m, o: m.SequentialLR(
        o, [m.LinearLR(o, start_factor=0.01, total_iters=5), m.CosineAnnealingLR(o, T_max=20, eta_min=1e-4),
            m.StepLR(o, step_size=3)], milestones=[5, 25]),
    "OneCycleLR": lambda m, o: m.OneCycleLR(o, max_lr=[1.0, 0.3], total_steps=40),
    "OneCycleLR-linear-three-phase": lambda m, o: m.OneCycleLR(
        o, max_lr=0.5, epochs=4, steps_per_epoch=10, pct_start=0.25, anneal_strategy="linear", three_phase=True,
        base_momentum=[0.8, 0.7], max_momentum=0.9),
    "OneCycleLR-no-momentum": lambda m, o: m.OneCycleLR(o, max_lr=0.2, total_steps=40, cycle_momentum=False),
}


def optimizers(torch, name):
    """The same two parameter groups in zavra and torch."""
    kwargs = dict(lr=0.1, momentum=0.9) if name == "SGD" else dict(lr=0.1)
    ours = getattr(optim, name)([{"params": [Parameter(np.zeros(2))]},
                                 {"params": [Parameter(np.zeros(3))], "lr": 0.05}], **kwargs)
    theirs = getattr(torch.optim, name)([{"params": [torch.nn.Parameter(torch.zeros(2))]},
                                         {"params": [torch.nn.Parameter(torch.zeros(3))], "lr": 0.05}], **kwargs)
    return ours, theirs


def settings(opt):
    """What a schedule sets in each group: the rate, and the momentum or beta1 it may cycle."""
    values = []
    for g in opt.param_groups:
        values += [g["lr"], g["momentum"]] if "momentum" in g else [g["lr"], g["betas"][0]]
    return values


def run(opt, sched, steps):
    seen = []
    for _ in range(steps):
        opt.step()
        sched.step()
        seen.append((sched.get_last_lr(), settings(opt)))
    return seen


@pytest.mark.parametrize("optimizer", ["SGD", "Adam"])
@pytest.mark.parametrize("schedule", sorted(SCHEDULES))
def test_values_match_torch_step_by_step(schedule, optimizer):
    torch = pytest.importorskip("torch")
    ours, theirs = optimizers(torch, optimizer)
    sched = SCHEDULES[schedule](optim.lr_scheduler, ours)
    tsched = SCHEDULES[schedule](torch.optim.lr_scheduler, theirs)
    assert sched.get_last_lr() == pytest.approx(tsched.get_last_lr(), rel=1e-14)
    steps = 40
    for (lrs, got), (tlrs, want) in zip(run(ours, sched, steps), run(theirs, tsched, steps)):
        assert lrs == pytest.approx(tlrs, rel=1e-12, abs=1e-15)
        assert got == pytest.approx(want, rel=1e-12, abs=1e-15)
    if schedule.startswith("OneCycleLR"):  # past its total steps, as PyTorch
        with pytest.raises(ValueError, match="Tried to step 41 times"):
            sched.step()


@pytest.mark.parametrize("schedule", sorted(SCHEDULES))
def test_snapshot_resumes_the_schedule(schedule, tmp_path):
    def fresh():
        opt = optim.SGD([{"params": [Parameter(np.zeros(2))]}, {"params": [Parameter(np.zeros(3))], "lr": 0.05}],
                        lr=0.1, momentum=0.9)
        return opt, SCHEDULES[schedule](optim.lr_scheduler, opt)

    opt, sched = fresh()
    run(opt, sched, 17)
    state = {"opt": opt.state_dict(), "sched": sched.state_dict()}
    zavra.save(tmp_path / "state.npz", state)
    restored = []
    for source in (state, zavra.load(tmp_path / "state.npz")):
        other_opt, other = fresh()
        run(other_opt, other, 3)  # elsewhere in the schedule before loading
        other_opt.load_state_dict(source["opt"])
        other.load_state_dict(source["sched"])
        assert other.get_last_lr() == sched.get_last_lr()
        restored.append((other_opt, other))
    want = run(opt, sched, 20)
    for other_opt, other in restored:
        assert run(other_opt, other, 20) == want


def test_resuming_with_last_epoch_needs_initial_lr():
    opt = optim.SGD([Parameter(np.zeros(1))], lr=0.1)
    with pytest.raises(KeyError, match="initial_lr"):
        optim.lr_scheduler.StepLR(opt, step_size=2, last_epoch=3)
    optim.lr_scheduler.StepLR(opt, step_size=2)
    resumed = optim.lr_scheduler.StepLR(opt, step_size=2, last_epoch=3)  # the groups hold it now
    assert resumed.last_epoch == 4


@pytest.mark.parametrize("make, error, match", [
    (lambda m, o: m.StepLR(o, step_size=0), ValueError, "step_size must be a positive integer"),
    (lambda m, o: m.StepLR(o, step_size=2.5), TypeError, "step_size must be an int"),
    (lambda m, o: m.CosineAnnealingLR(o, T_max=0), ValueError, "T_max"),
    (lambda m, o: m.LinearLR(o, start_factor=0.0), ValueError, "Starting multiplicative factor"),
    (lambda m, o: m.LinearLR(o, end_factor=1.5), ValueError, "Ending multiplicative factor"),
    (lambda m, o: m.LambdaLR(o, [lambda e: 1.0, lambda e: 1.0]), ValueError, "Expected 1 lr_lambdas"),
    (lambda m, o: m.LambdaLR(o, 0.5), TypeError, "callable"),
    (lambda m, o: m.StepLR("opt", step_size=1), TypeError, "is not an Optimizer"),
    (lambda m, o: m.SequentialLR(o, [], milestones=[]), ValueError, "at least one scheduler"),
    (lambda m, o: m.SequentialLR(o, [m.StepLR(o, 1), m.StepLR(o, 2)], milestones=[]), ValueError,
     "one more than the number of milestone"),
    (lambda m, o: m.SequentialLR(o, [m.StepLR(optim.SGD([Parameter(np.zeros(1))]), 1)], milestones=[]),
     ValueError, "same optimizer"),
    (lambda m, o: m.OneCycleLR(o, max_lr=1.0), ValueError, "total_steps OR"),
    (lambda m, o: m.OneCycleLR(o, max_lr=1.0, total_steps=0), ValueError, "total_steps must be a positive"),
    (lambda m, o: m.OneCycleLR(o, max_lr=1.0, total_steps=10, pct_start=1.5), ValueError, "pct_start"),
    (lambda m, o: m.OneCycleLR(o, max_lr=1.0, total_steps=10, anneal_strategy="exp"), ValueError, "anneal_strategy"),
    (lambda m, o: m.OneCycleLR(o, max_lr=[1.0, 2.0], total_steps=10), ValueError, "same length"),
    (lambda m, o: m.OneCycleLR(o, max_lr=math.nan, total_steps=10), ValueError, "max_lr must be finite"),
])
def test_bad_arguments(make, error, match):
    opt = optim.SGD([Parameter(np.zeros(1))], lr=0.1)
    with pytest.raises(error, match=match):
        make(optim.lr_scheduler, opt)


def test_one_cycle_with_a_one_step_warm_up():
    # pct_start * total_steps = 1: the rise is over at step 0 (PyTorch divides 0 by 0 there).
    opt = optim.SGD([Parameter(np.zeros(1))], lr=0.1, momentum=0.9)
    sched = optim.lr_scheduler.OneCycleLR(opt, max_lr=1.0, total_steps=10, pct_start=0.1)
    assert sched.get_last_lr() == [1.0] and opt.param_groups[0]["momentum"] == 0.85
