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


@pytest.mark.parametrize("name, kwargs", [("SGD", dict(lr=0.1, momentum=0.9)), ("Adam", dict(lr=0.1)),
                                          ("AdamW", dict(lr=0.1))])
def test_state_dict_round_trip(name, kwargs, tmp_path):
    import zavra

    rng = np.random.default_rng(3)
    data = [rng.standard_normal((4, 3)).astype(np.float32), rng.standard_normal(3).astype(np.float32)]
    grads = [[rng.standard_normal(d.shape).astype(np.float32) for d in data] for _ in range(5)]
    params = [Parameter(d) for d in data]
    opt = getattr(optim, name)(params, **kwargs)
    run_steps(opt, params, grads[:3])
    snapshot = opt.state_dict()
    zavra.save(tmp_path / "opt.npz", snapshot)
    zavra.save(tmp_path / "params.npz", params)

    for source in (snapshot, zavra.load(tmp_path / "opt.npz")):
        loaded = zavra.load(tmp_path / "params.npz")
        copies = [Parameter(loaded[str(i)]) for i in range(len(data))]
        other = getattr(optim, name)(copies, lr=123.0)
        other.load_state_dict(source)
        assert other.lr == kwargs["lr"]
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
