"""SGD, Adam and AdamW against torch.optim, step by step; their state and the fused kernel."""

from concurrent.futures import ThreadPoolExecutor

import numpy as np
import pytest

import zavra_core
from zavra import Tensor, optim
from zavra.nn import Parameter

SHAPES = [(7, 5), (5,), (), (70000,)]  # the last is large enough for the kernel to release the GIL

CASES = [
    ("SGD", dict(lr=0.1)),
    ("SGD", dict(lr=0.05, momentum=0.9)),
    ("SGD", dict(lr=0.05, momentum=0.9, weight_decay=0.01)),
    ("Adam", dict()),
    ("Adam", dict(lr=0.01, betas=(0.8, 0.99), eps=1e-6, weight_decay=0.1)),
    ("AdamW", dict(lr=0.01)),
    ("AdamW", dict(lr=0.02, betas=(0.5, 0.9), weight_decay=0.3)),
]


def case_id(case):
    name, kwargs = case
    return name + "".join(f"-{k}={v}" for k, v in kwargs.items())


@pytest.mark.parametrize("case", CASES, ids=case_id)
def test_steps_match_torch(case):
    torch = pytest.importorskip("torch")
    name, kwargs = case
    rng = np.random.default_rng(1)
    data = [rng.standard_normal(s).astype(np.float32) for s in SHAPES]
    params = [Parameter(d) for d in data]
    tparams = [torch.nn.Parameter(torch.tensor(d)) for d in data]
    opt = getattr(optim, name)(params, **kwargs)
    topt = getattr(torch.optim, name)(tparams, **kwargs, foreach=False)
    for step in range(6):
        for index, (p, tp) in enumerate(zip(params, tparams)):
            # Parameter 1 gets no gradient on step 2: both skip it (its step count lags).
            if step == 2 and index == 1:
                p.grad, tp.grad = None, None
                continue
            g = rng.standard_normal(p.shape).astype(np.float32)
            p.grad, tp.grad = g, torch.tensor(g)
        opt.step()
        topt.step()
        for p, tp in zip(params, tparams):
            np.testing.assert_allclose(p.data, tp.detach().numpy(), rtol=2e-6, atol=2e-7)


@pytest.mark.parametrize("dtype", ["f32", "bf16"])
def test_step_pulls_the_gradient_of_the_handed_out_tensors(dtype):
    torch = pytest.importorskip("torch")
    w0, b0 = np.full((3, 2), 0.5, np.float32), np.array([0.25, -0.5], np.float32)
    x = np.arange(12, dtype=np.float32).reshape(4, 3) / 8
    w, b = Parameter(w0), Parameter(b0)
    opt = optim.Adam([w, b], lr=0.1)
    tw, tb = torch.nn.Parameter(torch.tensor(w0)), torch.nn.Parameter(torch.tensor(b0))
    topt = torch.optim.Adam([tw, tb], lr=0.1)
    for _ in range(3):
        opt.zero_grad()
        y = Tensor(x, dtype=dtype) @ w.tensor(dtype) + b.tensor(dtype)
        (y * y).backward()
        opt.step()
        Tensor.clear_graph()
        topt.zero_grad()
        ty = torch.tensor(x) @ tw + tb
        (ty * ty).sum().backward()
        topt.step()
    tol = 1e-6 if dtype == "f32" else 2e-2
    np.testing.assert_allclose(w.data, tw.detach().numpy(), rtol=tol, atol=tol)
    np.testing.assert_allclose(b.data, tb.detach().numpy(), rtol=tol, atol=tol)


def run_steps(opt, params, grads):
    for g in grads:
        for p, gp in zip(params, g):
            p.grad = gp
        opt.step()


@pytest.mark.parametrize("grouped", [False, True], ids=["one group", "two groups"])
@pytest.mark.parametrize("name, kwargs", [("SGD", dict(lr=0.1, momentum=0.9)), ("Adam", dict(lr=0.1)),
                                          ("AdamW", dict(lr=0.1))])
def test_state_dict_round_trip(name, kwargs, grouped, tmp_path):
    import zavra

    rng = np.random.default_rng(3)
    data = [rng.standard_normal((4, 3)).astype(np.float32), rng.standard_normal(3).astype(np.float32)]
    grads = [[rng.standard_normal(d.shape).astype(np.float32) for d in data] for _ in range(5)]
    params = [Parameter(d) for d in data]

    def groups(ps):  # the second group with its own rate and no decay
        return [{"params": ps[:1]}, {"params": ps[1:], "lr": 0.03, "weight_decay": 0.0}] if grouped else ps

    opt = getattr(optim, name)(groups(params), **kwargs)
    run_steps(opt, params, grads[:3])
    snapshot = opt.state_dict()
    zavra.save(tmp_path / "opt.npz", snapshot)
    zavra.save(tmp_path / "params.npz", params)

    for source in (snapshot, zavra.load(tmp_path / "opt.npz")):
        loaded = zavra.load(tmp_path / "params.npz")
        copies = [Parameter(loaded[str(i)]) for i in range(len(data))]
        other = getattr(optim, name)(groups(copies), lr=123.0)
        other.load_state_dict(source)
        assert [g["lr"] for g in other.param_groups] == [g["lr"] for g in opt.param_groups]
        assert other.param_groups[0]["lr"] == kwargs["lr"]
        run_steps(other, copies, grads[3:])
        if source is snapshot:
            run_steps(opt, params, grads[3:])
        for p, q in zip(params, copies):
            np.testing.assert_array_equal(p.data, q.data)
    # The snapshot is a copy: later steps did not change it.
    if name != "SGD":
        assert snapshot["state"][0]["step"] == 3


@pytest.mark.parametrize(
    "make, error, match",
    [
        (lambda p: optim.SGD(p, lr=-0.1), ValueError, "Invalid learning rate"),
        (lambda p: optim.SGD(p, lr=0.1, momentum=-1), ValueError, "Invalid momentum"),
        (lambda p: optim.Adam(p, betas=(0.9, 1.0)), ValueError, "Invalid beta parameter at index 1"),
        (lambda p: optim.Adam(p, eps=float("nan")), ValueError, "Invalid epsilon"),
        (lambda p: optim.AdamW(p, weight_decay=-1e-2), ValueError, "Invalid weight_decay"),
        (lambda p: optim.Adam([]), ValueError, "empty parameter list"),
        (lambda p: optim.Adam(p + p), ValueError, "more than once"),
        (lambda p: optim.Adam([np.zeros(3)]), TypeError, "zavra.nn.Parameter"),
        (lambda p: optim.Adam(p[0]), TypeError, "single Parameter"),
    ],
)
def test_bad_arguments(make, error, match):
    with pytest.raises(error, match=match):
        make([Parameter(np.zeros(3))])


@pytest.mark.parametrize(
    "edit, match",
    [
        (lambda s: s["param_groups"][0].update(params=[0]), "holds 1 parameters"),
        (lambda s: s["state"][0].update(exp_avg=np.zeros(4)), r"shape \[4\], expected \[3\]"),
        (lambda s: s["state"][0].update(momentum_buffer=np.zeros(3)), "unexpected optimizer state"),
        (lambda s: s["param_groups"][0].pop("eps"), "lacks the hyperparameter 'eps'"),
        (lambda s: s.pop("param_groups"), "not an optimizer state dict"),
        (lambda s: s["param_groups"].append(dict(s["param_groups"][0])), "has 2 parameter groups"),
        # Checked as the constructor checks them: each of these stepped into NaN weights,
        # a climb up the gradient, or a KeyError in the next step().
        (lambda s: s["param_groups"][0].update(lr=float("nan")), "Invalid learning rate: nan"),
        (lambda s: s["param_groups"][0].update(lr=-5), "Invalid learning rate: -5"),
        (lambda s: s["param_groups"][0].update(betas=(1, 1)), "Invalid beta parameter at index 0"),
        (lambda s: s["param_groups"][0].update(eps=float("inf")), "Invalid epsilon value"),
        (lambda s: s["state"].update({0: {"step": 1}}), "parameter 0 lacks 'exp_avg'"),
        (lambda s: s["state"][1].pop("exp_avg_sq"), "parameter 1 lacks 'exp_avg_sq'"),
        (lambda s: s["state"][1].update(step=-1), "must be a non-negative integer"),
        (lambda s: s["state"][1].update(step=2.5), "must be a non-negative integer"),
        (lambda s: s["state"][0].update(exp_avg_sq=-np.ones(3)), "negative entries"),
        (lambda s: s["state"].update({5: {}}), "names parameter 5, which is in no group"),
    ],
)
def test_load_state_dict_refuses_a_mismatch(edit, match):
    params = [Parameter(np.zeros(3)), Parameter(np.zeros(2))]
    opt = optim.Adam(params)
    for p in params:
        p.grad = np.ones(p.shape)
    opt.step()
    state = opt.state_dict()
    edit(state)
    before = opt.state_dict()
    with pytest.raises(ValueError, match=match):
        opt.load_state_dict(state)
    np.testing.assert_array_equal(opt.state[0]["exp_avg"], before["state"][0]["exp_avg"])
    assert opt.param_groups[0]["lr"] == before["param_groups"][0]["lr"]


GROUP_CASES = [
    ("SGD", dict(lr=0.1, momentum=0.9, weight_decay=0.01), [dict(lr=0.02, momentum=0.5), dict(weight_decay=0.0)]),
    ("Adam", dict(lr=0.01, weight_decay=0.1), [dict(betas=(0.8, 0.9)), dict(lr=0.1, weight_decay=0.0, eps=1e-3)]),
    ("AdamW", dict(lr=0.02), [dict(weight_decay=0.0), dict(lr=0.05, weight_decay=0.3)]),
]


@pytest.mark.parametrize("name, defaults, overrides", GROUP_CASES, ids=[c[0] for c in GROUP_CASES])
def test_param_groups_match_torch(name, defaults, overrides):
    torch = pytest.importorskip("torch")
    rng = np.random.default_rng(2)
    data = [rng.standard_normal(s).astype(np.float32) for s in SHAPES]
    params = [Parameter(d) for d in data]
    tparams = [torch.nn.Parameter(torch.tensor(d)) for d in data]
    split = [[0, 2], [1, 3]]
    opt = getattr(optim, name)([dict(o, params=[params[i] for i in idx]) for o, idx in zip(overrides, split)],
                               **defaults)
    topt = getattr(torch.optim, name)([dict(o, params=[tparams[i] for i in idx]) for o, idx in zip(overrides, split)],
                                      **defaults, foreach=False)
    for ours, theirs in zip(opt.param_groups, topt.param_groups):
        for key in opt.defaults:
            assert ours[key] == pytest.approx(theirs[key])
    for _ in range(4):
        for p, tp in zip(params, tparams):
            g = rng.standard_normal(p.shape).astype(np.float32)
            p.grad, tp.grad = g, torch.tensor(g)
        opt.step()
        topt.step()
    for p, tp in zip(params, tparams):
        np.testing.assert_allclose(p.data, tp.detach().numpy(), rtol=2e-6, atol=2e-7)
    # The snapshot numbers parameters across the groups, as PyTorch's.
    assert [g["params"] for g in opt.state_dict()["param_groups"]] == [[0, 1], [2, 3]]


@pytest.mark.parametrize("make, error, match", [
    (lambda p: optim.SGD([{"params": p}, {"params": p[:1]}]), ValueError, "more than one parameter group"),
    (lambda p: optim.SGD([{"params": set(p)}]), TypeError, "ordered collections"),
    (lambda p: optim.SGD([{"params": p, "lr": float("nan")}]), ValueError, "Invalid learning rate"),
    (lambda p: optim.Adam([{"params": p, "betas": (0.9,)}]), ValueError, "betas must be a pair"),
    (lambda p: optim.Adam([{"weight_decay": 0.1}]), ValueError, "must have 'params'"),
    (lambda p: optim.SGD(p, lr="0.1"), TypeError, "learning rate must be a real number"),
    (lambda p: optim.SGD(p, lr=float("inf")), ValueError, "Invalid learning rate: inf"),
    (lambda p: optim.SGD(p).add_param_group(p[0]), TypeError, "param_group must be a dict"),
])
def test_bad_groups(make, error, match):
    with pytest.raises(error, match=match):
        make([Parameter(np.zeros(3)), Parameter(np.zeros(2))])


def test_lr_of_several_groups():
    from zavra import nn

    p, q = Parameter(np.zeros(1)), Parameter(np.zeros(1))
    opt = optim.SGD([{"params": [p]}, {"params": [q], "lr": 0.5}], lr=0.1)
    with pytest.raises(ValueError, match="different learning rates"):
        opt.lr
    opt.lr = 0.2  # sets every group's
    assert opt.lr == 0.2 and [g["lr"] for g in opt.param_groups] == [0.2, 0.2]
    opt.add_param_group({"params": Parameter(np.zeros(2)), "momentum": 0.9})
    assert opt.param_groups[2]["lr"] == 0.1 and len(opt.state) == 3  # the defaults fill the rest
    named = optim.SGD(nn.Linear(2, 2).named_parameters())
    assert [p.shape for p in named.params] == [(2, 2), (2,)]


@pytest.mark.parametrize("norm_type", [2.0, 1.0, 3.0, float("inf")])
@pytest.mark.parametrize("max_norm", [0.5, 1e6])
def test_clip_grad_norm_matches_torch(norm_type, max_norm):
    torch = pytest.importorskip("torch")
    from zavra import nn

    rng = np.random.default_rng(6)
    data = [rng.standard_normal(s).astype(np.float32) for s in [(7, 5), (5,), (70000,)]]
    params = [Parameter(d) for d in data]
    tparams = [torch.nn.Parameter(torch.tensor(d)) for d in data]
    # The gradients wait in hand-outs: clipping collects them first.
    x = [rng.standard_normal(d.shape).astype(np.float32) for d in data]
    sum((p.tensor() * Tensor(xi)).sum() for p, xi in zip(params, x)).backward()
    sum((tp * torch.tensor(xi)).sum() for tp, xi in zip(tparams, x)).backward()
    total = nn.utils.clip_grad_norm_(params, max_norm, norm_type)
    want = torch.nn.utils.clip_grad_norm_(tparams, max_norm, norm_type, foreach=False)
    assert isinstance(total, np.float32)
    np.testing.assert_allclose(total, want.item(), rtol=1e-5)
    for p, tp in zip(params, tparams):
        np.testing.assert_allclose(p.grad, tp.grad.numpy(), rtol=2e-5, atol=1e-7)
    opt = optim.SGD(params, lr=1.0)
    before = [p.data.copy() for p in params]
    opt.step()  # updates with the clipped gradients
    for p, b in zip(params, before):
        np.testing.assert_allclose(p.data, b - p.grad, rtol=1e-6, atol=1e-6)


def test_clip_grad_value_and_nonfinite_norms():
    torch = pytest.importorskip("torch")
    from zavra import nn

    g = np.array([-3.0, -0.5, 0.0, 0.25, 7.0], np.float32)
    p, tp = Parameter(np.zeros(5)), torch.nn.Parameter(torch.zeros(5))
    p.grad, tp.grad = g, torch.tensor(g)
    assert nn.utils.clip_grad_value_(p, 0.5) is None
    torch.nn.utils.clip_grad_value_(tp, 0.5)
    np.testing.assert_array_equal(p.grad, tp.grad.numpy())
    p.grad = np.array([np.inf, 1.0, 0, 0, 0])
    with pytest.raises(RuntimeError, match="non-finite"):
        nn.utils.clip_grad_norm_(p, 1.0, error_if_nonfinite=True)
    np.testing.assert_array_equal(p.grad[1], 1.0)  # left alone
    assert nn.utils.clip_grad_norm_([Parameter(np.zeros(2))], 1.0) == 0.0  # no gradients: norm 0
    with pytest.raises(ValueError, match="norm_type must be positive"):
        nn.utils.clip_grad_norm_(p, 1.0, norm_type=0)
    with pytest.raises(TypeError, match="zavra.nn.Parameter"):
        nn.utils.clip_grad_value_([np.zeros(2)], 1.0)


def test_zero_grad_clears_every_gradient():
    params = [Parameter(np.zeros(2)), Parameter(np.zeros(3))]
    opt = optim.SGD(params, lr=1.0)
    (params[0].tensor() * 2.0).backward()
    params[1].grad = np.ones(3)
    opt.zero_grad()
    opt.step()  # nothing pending, nothing to do
    assert all(p.grad is None and not p.data.any() for p in params)


@pytest.mark.parametrize("count", [2, 7])
@pytest.mark.parametrize("case", CASES, ids=case_id)
def test_step_parts_on_threads_equal_one_step(case, count):
    # Parts run at once and in reverse order; more parts than a small parameter has
    # elements leave some parts empty there. Three steps cover the first momentum step.
    name, kwargs = case
    rng = np.random.default_rng(4)
    data = [rng.standard_normal(s).astype(np.float32) for s in SHAPES]
    whole, split = ([Parameter(d) for d in data] for _ in range(2))
    opt_whole, opt_split = (getattr(optim, name)(ps, **kwargs) for ps in (whole, split))
    with ThreadPoolExecutor(count) as pool:
        for _ in range(3):
            for p, q in zip(whole, split):
                p.grad = q.grad = rng.standard_normal(p.shape).astype(np.float32)
            opt_whole.step()
            for done in [pool.submit(part) for part in reversed(opt_split.step_parts(count))]:
                done.result()
    for p, q in zip(whole, split):
        np.testing.assert_array_equal(p.data, q.data)
    for a, b in zip(opt_whole.state, opt_split.state):
        assert a.keys() == b.keys()
        for key in a:
            np.testing.assert_array_equal(a[key], b[key])


@pytest.mark.parametrize("count, error", [(0, ValueError), (-1, ValueError), (1.5, TypeError)])
def test_step_parts_refuses_a_bad_count(count, error):
    p = Parameter(np.zeros(3))
    p.grad = np.ones(3)
    with pytest.raises(error):
        optim.SGD([p], lr=1.0).step_parts(count)
    assert p.grad is not None and not p.data.any()  # refused before anything was pulled


def kernel_args(n=8):
    arrays = [np.ones(n, np.float32) for _ in range(4)]
    return arrays + [0.1, 0.9, 0.999, 1e-8, 0.0, 1, False]


@pytest.mark.parametrize(
    "position, value, error, match",
    [
        (0, np.ones(8, np.float64), TypeError, "float32"),
        (1, np.ones(16, np.float32)[::2], ValueError, "contiguous"),
        (2, np.ones(9, np.float32), ValueError, "same size"),
        (9, 0, ValueError, "step counts from 1"),
        (4, "0.1", TypeError, None),
    ],
)
def test_fused_kernel_rejects_bad_buffers(position, value, error, match):
    args = kernel_args()
    args[position] = value
    with pytest.raises(error, match=match):
        zavra_core._adam_step(*args)


def test_fused_kernel_rejects_read_only_and_shared_buffers():
    args = kernel_args()
    args[0] = np.ones(8, np.float32)
    args[0].setflags(write=False)
    with pytest.raises((TypeError, ValueError, BufferError)) as info:
        zavra_core._adam_step(*args)
    assert "param" in "".join(getattr(info.value, "__notes__", []))
    args = kernel_args()
    args[3] = args[2]
    with pytest.raises(ValueError, match="must not share memory"):
        zavra_core._adam_step(*args)
    assert "_adam_step" not in zavra_core.__all__
