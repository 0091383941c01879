"""nn.Module, the containers and layers against torch.nn: names, state dicts, outputs, training."""

import re
from collections import OrderedDict

import numpy as np
import pytest

import zavra
from zavra import Tensor, nn, optim
from zavra.nn import Parameter

F = nn.functional


def build(lib, param, use):
    """The same model in zavra.nn or torch.nn: nested modules, every container, a bias-free
    layer and a Parameter of the top module. `param(array)` makes a parameter, `use(module, p)`
    is what forward computes with."""

    class Block(lib.Module):
        def __init__(self):
            super().__init__()
            self.fc = lib.Linear(4, 4)
            self.act = lib.Tanh()

        def forward(self, x):
            return self.act(self.fc(x))

    class Net(lib.Module):
        def __init__(self):
            super().__init__()
            self.stem = lib.Sequential(lib.Flatten(), lib.Linear(6, 4), lib.ReLU())
            self.blocks = lib.ModuleList([Block(), Block()])
            self.heads = lib.ModuleDict({"main": lib.Linear(4, 3), "aux": lib.Linear(4, 3, bias=False)})
            self.scale = param(np.linspace(0.5, 1.5, 3, dtype=np.float32))

        def forward(self, x):
            h = self.stem(x)
            for block in self.blocks:
                h = block(h)
            return (self.heads["main"](h) + lib.Sigmoid()(self.heads["aux"](h))) * use(self, self.scale)

    return Net()


def zavra_net():
    return build(nn, Parameter, lambda m, p: m.param_tensor(p))


def torch_net(torch):
    return build(torch.nn, lambda a: torch.nn.Parameter(torch.from_numpy(a)), lambda m, p: p)


def to_torch_state(state):
    import torch

    return {k: torch.from_numpy(v) for k, v in state.items()}


def test_names_and_repr_match_torch():
    torch = pytest.importorskip("torch")
    ours, theirs = zavra_net(), torch_net(torch)
    assert list(ours.state_dict()) == list(theirs.state_dict())
    assert [n for n, _ in ours.named_parameters()] == [n for n, _ in theirs.named_parameters()]
    assert [n for n, _ in ours.named_modules()] == [n for n, _ in theirs.named_modules()]
    assert [n for n, _ in ours.named_children()] == [n for n, _ in theirs.named_children()]
    block = [n for n, _ in ours.blocks[1].named_parameters(prefix="blocks.1")]
    assert block == ["blocks.1.fc.weight", "blocks.1.fc.bias"]
    assert repr(ours) == repr(theirs)
    assert repr(nn.ModuleList([nn.ReLU(), nn.ReLU(), nn.Tanh()])) == repr(
        torch.nn.ModuleList([torch.nn.ReLU(), torch.nn.ReLU(), torch.nn.Tanh()]))
    # Parameters built bottom-up carry their dotted names (what zavra.save writes).
    assert [p.name for p in ours.parameters()] == [n for n, _ in ours.named_parameters()]
    for (_, p), (_, tp) in zip(ours.named_parameters(), theirs.named_parameters()):
        assert p.shape == tuple(tp.shape)


@pytest.mark.parametrize("direction", ["zavra to torch", "torch to zavra"])
def test_state_dict_round_trip_gives_torchs_outputs(direction):
    torch = pytest.importorskip("torch")
    ours, theirs = zavra_net(), torch_net(torch)
    if direction == "zavra to torch":
        state = ours.state_dict()
        assert all(v.dtype == np.float32 for v in state.values())
        theirs.load_state_dict(to_torch_state(state))
    else:
        assert repr(ours.load_state_dict(theirs.state_dict())) == "<All keys matched successfully>"
    x = np.random.default_rng(0).standard_normal((5, 2, 3)).astype(np.float32)
    with zavra.no_grad():
        got = ours(x).to_numpy()
    np.testing.assert_allclose(got, theirs(torch.from_numpy(x)).detach().numpy(), rtol=1e-5, atol=1e-6)
    # state_dict() hands out copies.
    state = ours.state_dict()
    state["scale"][...] = 0
    assert ours.scale.data.any()


def test_shared_parameters_are_listed_once_and_saved_under_each_key():
    torch = pytest.importorskip("torch")
    ours = nn.Sequential(nn.Linear(3, 3), nn.Linear(3, 3))
    ours[1].weight = ours[0].weight
    theirs = torch.nn.Sequential(torch.nn.Linear(3, 3), torch.nn.Linear(3, 3))
    theirs[1].weight = theirs[0].weight
    assert [n for n, _ in ours.named_parameters()] == [n for n, _ in theirs.named_parameters()]
    assert list(ours.state_dict()) == list(theirs.state_dict())
    assert ours[1].weight.name == "0.weight"  # named where it was first registered


def test_load_state_dict_reports_as_torch_and_loads_nothing_on_error():
    torch = pytest.importorskip("torch")
    ours, theirs = nn.Linear(2, 3), torch.nn.Linear(2, 3)
    before = ours.state_dict()
    bad = {"weight": np.zeros(3, np.float32), "extra": np.zeros(1, np.float32)}
    with pytest.raises(RuntimeError) as torch_error:
        theirs.load_state_dict(to_torch_state(bad))
    with pytest.raises(nn.StateDictError) as error:
        ours.load_state_dict(bad)
    assert isinstance(error.value, ValueError)
    assert str(error.value) == re.sub(r"torch\.Size\((\[[\d, ]*\])\)", r"\1", str(torch_error.value))
    for key, value in ours.state_dict().items():
        np.testing.assert_array_equal(value, before[key])
    # Not strict: the keys are returned, what fits is loaded.
    partial = {"weight": np.ones((3, 2)), "x": np.zeros(1)}
    assert repr(ours.load_state_dict(partial, strict=False)) == repr(
        theirs.load_state_dict(to_torch_state({k: v.astype(np.float32) for k, v in partial.items()}), strict=False))
    np.testing.assert_array_equal(ours.weight.data, 1.0)


@pytest.mark.parametrize("value, match", [
    (np.zeros((1, 3)), r"size mismatch for bias: copying a param with shape \[1, 3\]"),  # never broadcast
    (np.zeros(()), r"shape \[\] from checkpoint"),
    (np.array(["a", "b", "c"]), "expected a numeric array"),
    (object(), "expected a numeric array"),
])
def test_load_state_dict_refuses_what_does_not_fit(value, match):
    lin = nn.Linear(2, 3)
    bias = lin.bias.data.copy()
    with pytest.raises(nn.StateDictError, match=match):
        lin.load_state_dict({"weight": np.zeros((3, 2)), "bias": value})
    np.testing.assert_array_equal(lin.bias.data, bias)
    with pytest.raises(TypeError, match="dict-like"):
        lin.load_state_dict([("weight", np.zeros((3, 2)))])


def test_loads_tensors_parameters_and_checkpoints(tmp_path):
    src, dst = nn.Sequential(nn.Linear(2, 2)), nn.Sequential(nn.Linear(2, 2))
    zavra.save(tmp_path / "model.npz", src.state_dict())
    dst.load_state_dict(zavra.load(tmp_path / "model.npz"))
    np.testing.assert_array_equal(dst[0].weight.data, src[0].weight.data)
    dst.load_state_dict({"0.weight": Tensor(np.eye(2)), "0.bias": Parameter(np.ones(2))})
    np.testing.assert_array_equal(dst[0].weight.data, np.eye(2))
    np.testing.assert_array_equal(dst[0].bias.data, 1.0)


@pytest.mark.parametrize("shape", [(4,), (5, 4), (2, 3, 4)])
@pytest.mark.parametrize("bias", [True, False])
def test_linear_matches_torch_forward_and_gradients(shape, bias):
    torch = pytest.importorskip("torch")
    ours, theirs = nn.Linear(4, 3, bias=bias), torch.nn.Linear(4, 3, bias=bias)
    theirs.load_state_dict(to_torch_state(ours.state_dict()))
    x = np.random.default_rng(1).standard_normal(shape).astype(np.float32)
    y = ours(x)
    ty = theirs(torch.from_numpy(x))
    assert y.shape == list(ty.shape)
    np.testing.assert_allclose(y.to_numpy(), ty.detach().numpy(), rtol=1e-5, atol=1e-6)
    (y * y).sum().backward()
    (ty * ty).sum().backward()
    for p, tp in zip(ours.parameters(), theirs.parameters()):
        np.testing.assert_allclose(p.pull_grad(), tp.grad.numpy(), rtol=1e-5, atol=1e-5)


@pytest.mark.parametrize("shape, start, end, swap", [
    ((2, 3, 4), 1, -1, None), ((2, 3, 4), 0, -1, None), ((2, 3, 4, 5), 1, 2, None), ((2, 3), 1, 1, None),
    ((2, 3, 4), -2, -1, None), ((), 0, -1, None),
    ((2, 3, 4), 1, -1, (1, 2)),  # a transposed view is read in its logical order
])
def test_flatten_matches_torch(shape, start, end, swap):
    torch = pytest.importorskip("torch")
    x = np.arange(int(np.prod(shape)), dtype=np.float32).reshape(shape)
    ours, theirs = Tensor(x, requires_grad=True), torch.from_numpy(x).requires_grad_(True)
    got = nn.Flatten(start, end)(ours.transpose(*swap) if swap else ours)
    want = torch.nn.Flatten(start, end)(theirs.transpose(*swap) if swap else theirs)
    np.testing.assert_array_equal(got.to_numpy(), want.detach().numpy())
    (got * Tensor(np.arange(want.numel(), dtype=np.float32).reshape(want.shape))).sum().backward()
    (want * torch.arange(want.numel(), dtype=torch.float32).reshape(want.shape)).sum().backward()
    np.testing.assert_array_equal(ours.grad(), theirs.grad.numpy())


@pytest.mark.parametrize("layer, shape, match", [
    (nn.Flatten(), (3,), r"start_dim=1 is out of range"),
    (nn.Flatten(2, 0), (2, 3, 4), "comes after"),
    (nn.Linear(4, 2), (3, 5), "last axis has 4 elements"),
    (nn.Linear(4, 2), (), "last axis has 4 elements"),
])
def test_layers_name_a_bad_input(layer, shape, match):
    with pytest.raises(ValueError, match=match):
        layer(np.zeros(shape, np.float32))


@pytest.mark.parametrize("name", ["ReLU", "Tanh", "Sigmoid", "Identity"])
def test_activations_match_torch(name):
    torch = pytest.importorskip("torch")
    x = np.linspace(-3, 3, 12, dtype=np.float32).reshape(3, 4)
    got = getattr(nn, name)()(Tensor(x))
    got_from_numpy = getattr(nn, name)()(x)
    want = getattr(torch.nn, name)()(torch.from_numpy(x)).numpy()
    np.testing.assert_allclose(got.to_numpy(), want, rtol=1e-6, atol=1e-7)
    if name != "Identity":  # Identity hands back what it got
        np.testing.assert_array_equal(got_from_numpy.to_numpy(), got.to_numpy())


@pytest.mark.parametrize("dtype", ["bf16", "f16"])
def test_to_dtype_computes_in_that_type_and_keeps_float32_weights(dtype):
    model = nn.Sequential(nn.Linear(3, 4), nn.ReLU(), nn.Linear(4, 2))
    assert model.to(dtype) is model and all(m.dtype == dtype for m in model.modules())
    y = model(np.ones((2, 3)))
    assert y.dtype == dtype
    y.sum().backward()
    assert all(p.data.dtype == np.float32 and p.pull_grad().dtype == np.float32 for p in model.parameters())
    # A plain float32 tensor is converted; one that requires gradients is left to the operation.
    assert model(Tensor(np.ones((2, 3)))).dtype == dtype
    assert model.float().dtype == "f32" and model.to(np.float16).dtype == "f16"
    assert model.to(Tensor([1.0], dtype=dtype), non_blocking=True).dtype == dtype  # a tensor's type
    assert nn.Linear(2, 2, dtype="bfloat16").dtype == "bf16"


@pytest.mark.parametrize("call, error, match", [
    (lambda m: m.to("int8"), ValueError, "dtype"),
    (lambda m: m.to("bool"), ValueError, "float type"),
    (lambda m: m.to("cuda"), ValueError, "dtype"),
    (lambda m: m.to(device="cuda"), ValueError, "only 'cpu'"),
    (lambda m: m.train("yes"), ValueError, "boolean"),
    (lambda m: setattr(m, "weight", np.zeros((2, 2))), TypeError, "cannot assign 'ndarray' as parameter 'weight'"),
    (lambda m: setattr(m, "sub", None) or setattr(m, "sub", nn.ReLU()) or setattr(m, "sub", 3), TypeError,
     "as child module 'sub'"),
    (lambda m: m.register_parameter("a.b", Parameter(np.zeros(1))), ValueError, "can't contain"),
    (lambda m: m.register_parameter("forward", Parameter(np.zeros(1))), ValueError, "already exists"),
    (lambda m: m.add_module("x", np.zeros(1)), TypeError, "not a Module subclass"),
    (lambda m: m.missing, AttributeError, "'Linear' object has no attribute 'missing'"),
    (lambda m: nn.Sequential(m)[3], IndexError, "out of range"),
    (lambda m: nn.ModuleList([m])(1), NotImplementedError, "forward"),
    (lambda m: nn.Linear(-1, 2), ValueError, "in_features must be non-negative"),
])
def test_bad_use_is_named(call, error, match):
    with pytest.raises(error, match=match):
        call(nn.Linear(2, 2))


def test_assignment_before_init_is_refused():
    class Broken(nn.Module):
        def __init__(self):
            self.w = Parameter(np.zeros(1))

    with pytest.raises(AttributeError, match="before Module.__init__"):
        Broken()


def test_train_eval_and_freezing_reach_every_module():
    model = nn.Sequential(nn.Linear(2, 2), nn.Sequential(nn.ReLU(), nn.Linear(2, 1)))
    assert model.eval() is model and not any(m.training for m in model.modules())
    model.train()
    assert all(m.training for m in model.modules())
    model[0].requires_grad_(False)
    model(np.ones((1, 2))).sum().backward()
    assert model[0].weight.pull_grad() is None  # frozen: computed with a plain copy
    assert model[1][1].weight.pull_grad() is not None


def test_no_grad_forward_records_nothing_and_hands_out_nothing():
    model = nn.Linear(3, 2)
    with zavra.no_grad():
        y = model(np.ones((4, 3)))
    assert not y.requires_grad
    assert not getattr(model.weight._local, "tensors", None)


@pytest.mark.parametrize("copy_of", [
    lambda m: __import__("copy").deepcopy(m),
    lambda m: __import__("pickle").loads(__import__("pickle").dumps(m)),
], ids=["deepcopy", "pickle"])
def test_a_copied_model_is_independent_and_keeps_its_settings(copy_of):
    net = nn.Sequential(nn.Linear(3, 4), nn.Tanh(), nn.Linear(4, 2))
    model = nn.ModuleList([net, net[0]]).to("bf16").eval()  # the first layer in two places
    net[2].weight.grad = np.ones((2, 4))
    net(np.ones((1, 3))).sum().backward()  # pending hand-outs stay with the original
    twin = copy_of(model)
    assert repr(twin) == repr(model) and twin.dtype == "bf16" and not twin.training
    assert twin[1] is twin[0][0] and list(twin.state_dict()) == list(model.state_dict())
    assert [p.name for p in twin.parameters()] == [p.name for p in model.parameters()]
    np.testing.assert_array_equal(twin[0][2].weight.grad, np.ones((2, 4)))
    assert twin[1].weight.pull_grad() is None
    # Training the copy leaves the original's weights and gradients alone.
    before = model.state_dict()
    opt = optim.SGD(twin.parameters(), lr=1.0)
    twin[0](np.ones((1, 3))).sum().backward()
    opt.step()
    for key, value in model.state_dict().items():
        np.testing.assert_array_equal(value, before[key])
        assert not np.array_equal(twin.state_dict()[key], value)
    assert net[0].weight.pull_grad() is not None


def test_containers_behave_as_torchs():
    a, b, c = nn.Linear(1, 1), nn.ReLU(), nn.Tanh()
    seq = nn.Sequential(a, b)
    seq.append(c)
    assert list(seq) == [a, b, c] and seq[-1] is c and list(seq[1:]) == [b, c]
    del seq[0]
    assert list(seq._modules) == ["0", "1"] and seq[0] is b  # renumbered, as PyTorch does
    seq.insert(0, a)
    assert list(seq) == [a, b, c] and a.weight.name == "0.weight"
    named = nn.Sequential(OrderedDict(first=nn.Linear(1, 2), act=nn.ReLU()))
    assert [n for n, _ in named.named_parameters()] == ["first.weight", "first.bias"]

    layers = nn.ModuleList([a])
    layers += [b]
    layers.extend(nn.ModuleList([c]))
    layers.insert(1, nn.Identity())
    assert len(layers) == 4 and isinstance(layers[1], nn.Identity) and layers[2] is b
    assert isinstance(layers[:2], nn.ModuleList) and layers.pop(1) is not b and len(layers) == 3

    heads = nn.ModuleDict([("x", a), ("y", b)])
    heads["z"] = c
    assert list(heads) == ["x", "y", "z"] and "y" in heads and heads.pop("y") is b
    assert list(heads.keys()) == ["x", "z"] and len(heads) == 2
    with pytest.raises(ValueError, match="already exists"):
        heads["update"] = nn.ReLU()


def test_named_parameters_without_recursion_and_lookups():
    model = zavra_net()
    assert [n for n, _ in model.named_parameters(recurse=False)] == ["scale"]
    assert model.get_submodule("blocks.1.fc") is model.blocks[1].fc
    assert model.get_parameter("heads.main.bias") is model.heads["main"].bias
    with pytest.raises(AttributeError, match="no submodule `nope`"):
        model.get_submodule("blocks.nope")
    seen = []
    model.apply(lambda m: seen.append(type(m).__name__))
    assert seen[-1] == "Net" and seen.count("Linear") == 5


def test_forward_hooks_and_buffers():
    lin = nn.Linear(2, 2)
    calls = []
    handle = lin.register_forward_hook(lambda m, args, out: calls.append(out.shape) or out * 2.0)
    pre = lin.register_forward_pre_hook(lambda m, args: (np.zeros((3, 2)),))
    assert lin(np.ones((1, 2))).shape == [3, 2] and calls == [[3, 2]]
    handle.remove()
    pre.remove()
    assert lin(np.ones((1, 2))).shape == [1, 2] and len(calls) == 1
    lin.register_buffer("running", np.arange(2.0))
    lin.register_buffer("scratch", np.zeros(1), persistent=False)
    assert list(lin.state_dict()) == ["weight", "bias", "running"]
    lin.load_state_dict({**lin.state_dict(), "running": np.array([5.0, 6.0])})
    np.testing.assert_array_equal(lin.running, [5.0, 6.0])


# --- the training loop -----------------------------------------------------------------

def mlp_pair(torch, seed=0):
    zavra.manual_seed(seed)
    ours = nn.Sequential(nn.Linear(8, 16), nn.ReLU(), nn.Linear(16, 4))
    theirs = torch.nn.Sequential(torch.nn.Linear(8, 16), torch.nn.ReLU(), torch.nn.Linear(16, 4))
    theirs.load_state_dict(to_torch_state(ours.state_dict()))
    return ours, theirs


def batches(count=6, size=10, seed=1):
    rng = np.random.default_rng(seed)
    return [(rng.standard_normal((size, 8)).astype(np.float32), rng.integers(0, 4, size)) for _ in range(count)]


def torch_losses(torch, model, opt, data):
    losses = []
    for x, y in data:
        loss = torch.nn.functional.cross_entropy(model(torch.from_numpy(x)), torch.from_numpy(y))
        opt.zero_grad()
        loss.backward()
        opt.step()
        losses.append(loss.item())
    return losses


@pytest.mark.parametrize("name, kwargs", [("SGD", dict(lr=0.1, momentum=0.9)), ("Adam", dict(lr=0.01)),
                                          ("AdamW", dict(lr=0.01, weight_decay=0.1))])
@pytest.mark.parametrize("zero_grad_first", [False, True], ids=["torch's order", "zero_grad first"])
def test_training_loop_as_written_matches_torch(name, kwargs, zero_grad_first):
    torch = pytest.importorskip("torch")
    ours, theirs = mlp_pair(torch)
    opt = getattr(optim, name)(ours.parameters(), **kwargs)
    data = batches(2) * 3  # two batches, three epochs
    losses = []
    for x, y in data:
        if zero_grad_first:
            opt.zero_grad()
        loss = F.cross_entropy(ours(x), y)
        if not zero_grad_first:
            opt.zero_grad()  # after the forward pass: its gradients must still reach the step
        loss.backward()
        opt.step()
        losses.append(float(loss.to_numpy()))  # the step's tensors keep their values
    want = torch_losses(torch, theirs, getattr(torch.optim, name)(theirs.parameters(), **kwargs), data)
    np.testing.assert_allclose(losses, want, rtol=1e-5)
    assert losses[4] < losses[2] < losses[0]  # the first batch, epoch by epoch
    for key, value in ours.state_dict().items():
        np.testing.assert_allclose(value, theirs.state_dict()[key].numpy(), rtol=1e-4, atol=1e-5)


def test_step_clears_the_tape_after_collecting_every_gradient():
    torch = pytest.importorskip("torch")
    ours, theirs = mlp_pair(torch)
    # Two optimizers over the two layers, stepped one after the other after one backward():
    # the first step's clearing must not lose the second one's gradients.
    first, second = optim.SGD(ours[0].parameters(), lr=0.1), optim.Adam(ours[2].parameters(), lr=0.01)
    tfirst, tsecond = torch.optim.SGD(theirs[0].parameters(), lr=0.1), torch.optim.Adam(theirs[2].parameters(), lr=0.01)
    for x, y in batches(3):
        loss = F.cross_entropy(ours(x), y)
        first.zero_grad()
        second.zero_grad()
        loss.backward()
        first.step()
        second.step()
        with pytest.raises(RuntimeError):
            loss.backward()  # the step's graph is gone
        tloss = torch.nn.functional.cross_entropy(theirs(torch.from_numpy(x)), torch.from_numpy(y))
        tfirst.zero_grad()
        tsecond.zero_grad()
        tloss.backward()
        tfirst.step()
        tsecond.step()
        np.testing.assert_allclose(float(loss.to_numpy()), tloss.item(), rtol=1e-5)
    for key, value in ours.state_dict().items():
        np.testing.assert_allclose(value, theirs.state_dict()[key].numpy(), rtol=1e-4, atol=1e-5)


def test_layers_no_optimizer_holds_keep_their_gradient_as_in_torch():
    torch = pytest.importorskip("torch")
    ours, theirs = mlp_pair(torch)
    opt, topt = optim.SGD(ours[2].parameters(), lr=0.1), torch.optim.SGD(theirs[2].parameters(), lr=0.1)
    for x, y in batches(2):
        F.cross_entropy(ours(x), y).backward()
        opt.step()
        torch.nn.functional.cross_entropy(theirs(torch.from_numpy(x)), torch.from_numpy(y)).backward()
        topt.step()
    # Collected into grad (and summed over the steps, as PyTorch's .grad) before the tape was cleared.
    np.testing.assert_allclose(ours[0].weight.grad, theirs[0].weight.grad.numpy(), rtol=1e-4, atol=1e-6)
    assert not getattr(ours[0].weight._local, "tensors", None)


def test_accumulation_and_a_skipped_step():
    torch = pytest.importorskip("torch")
    ours, theirs = mlp_pair(torch)
    opt, topt = optim.Adam(ours.parameters(), lr=0.01), torch.optim.Adam(theirs.parameters(), lr=0.01)
    (x1, y1), (x2, y2), (x3, y3) = batches(3)
    # A step skipped after its backward(): zero_grad() drops that gradient.
    F.cross_entropy(ours(x3), y3).backward()
    opt.zero_grad()
    # Two backward() passes add up before one step.
    opt.zero_grad()
    (F.cross_entropy(ours(x1), y1) * 0.5).backward()
    (F.cross_entropy(ours(x2), y2) * 0.5).backward()
    opt.step()
    topt.zero_grad()
    for x, y in [(x1, y1), (x2, y2)]:
        (torch.nn.functional.cross_entropy(theirs(torch.from_numpy(x)), torch.from_numpy(y)) * 0.5).backward()
    topt.step()
    for p, tp in zip(ours.parameters(), theirs.parameters()):
        np.testing.assert_allclose(p.grad, tp.grad.numpy(), rtol=1e-5, atol=1e-7)
        np.testing.assert_allclose(p.data, tp.detach().numpy(), rtol=1e-5, atol=1e-6)
    ours.zero_grad(set_to_none=False)
    assert all(p.grad is not None and not p.grad.any() for p in ours.parameters())


def test_threads_share_a_module_for_data_parallel_steps():
    # Each thread hands out its own tensors of the shared weights and adds its share's
    # gradient; one step on the main thread then equals the step on the whole batch.
    from concurrent.futures import ThreadPoolExecutor

    zavra.manual_seed(0)
    model = nn.Sequential(nn.Linear(8, 16), nn.Tanh(), nn.Linear(16, 4))
    twin = nn.Sequential(nn.Linear(8, 16), nn.Tanh(), nn.Linear(16, 4))
    twin.load_state_dict(model.state_dict())
    (x, y), = batches(1, size=12)
    opt, twin_opt = optim.SGD(model.parameters(), lr=0.5), optim.SGD(twin.parameters(), lr=0.5)

    def share(rows):
        F.cross_entropy(model(x[rows]), y[rows]).backward()
        nn.pull_grads(model.parameters(), scale=0.5)
        Tensor.clear_graph()

    with ThreadPoolExecutor(2) as pool:
        list(pool.map(share, [slice(0, 6), slice(6, 12)]))
    opt.step()
    F.cross_entropy(twin(x), y).backward()
    twin_opt.step()
    for key, value in model.state_dict().items():
        np.testing.assert_allclose(value, twin.state_dict()[key], rtol=1e-5, atol=1e-6)
