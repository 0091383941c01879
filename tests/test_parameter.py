"""Parameter: tensors handed out per thread and gradients summed down to the parameter."""

import threading

import numpy as np
import pytest

from conftest import bits, run_in_thread, run_on_threads, sum_to
from zavra import Tensor
from zavra.nn import Parameter, pull_grads


def rand(shape, seed=0):
    return np.random.default_rng(seed).standard_normal(shape).astype(np.float32)


@pytest.mark.parametrize(
    "param_shape, other_shape",
    [
        ((3,), (4, 3)),          # a bias broadcast over the batch
        ((1, 3), (4, 3)),        # a kept unit axis
        ((4, 1), (4, 3)),
        ((), (2, 3)),            # a scalar
        ((2, 1, 3), (5, 2, 4, 3)),
        ((2, 3), (2, 3)),        # no broadcasting
    ],
)
def test_broadcast_gradient_is_summed_to_the_parameter_shape(param_shape, other_shape):
    p = Parameter(rand(param_shape, 1))
    x = rand(other_shape, 2)
    (p.tensor() * Tensor(x)).backward()
    grad = p.pull_grad()
    assert grad.dtype == np.float32 and grad.shape == param_shape
    np.testing.assert_allclose(grad, sum_to(x, param_shape), rtol=1e-5, atol=1e-5)
    assert p.grad is grad


def test_gradient_through_a_transposed_view_steps_the_optimizer():
    from zavra import optim

    p = Parameter(np.ones((3, 4)))
    x = np.arange(12.0).reshape(4, 3)
    (p.tensor().transpose(0, 1) * Tensor(x)).backward()
    optim.Adam([p], lr=0.5).step()  # the fused kernel needs a contiguous gradient
    assert p.grad.flags.c_contiguous
    np.testing.assert_array_equal(p.grad, x.T)
    np.testing.assert_array_equal(p.data[0, 0], 1.0)  # its gradient was 0: no step
    np.testing.assert_allclose(p.data.ravel()[1:], 0.5, rtol=1e-6)  # first Adam step: lr * sign(g)


# Bit patterns where rounding to 16 bits is easy to get wrong: signed zeros, float32 and
# float16 subnormals, ties to even in both formats, overflow, infinities, NaN payloads.
HARD_BITS = [
    0x00000000, 0x80000000, 0x00000001, 0x007FFFFF, 0x33800000, 0x33000000, 0x33C00000, 0x38800000,
    0x477FE000, 0x477FF000, 0x3F808000, 0x3F818000, 0x3F801000, 0x3F803000, 0x7F7FFFFF, 0x7F800000,
    0xFF800000, 0x7FC00000, 0x7F800001, 0xFFA00001, 0x3F800FFF,
]


@pytest.mark.parametrize("dtype", ["f32", "float16", "bf16"])
def test_tensor_is_rounded_once_from_the_master_weights(dtype):
    # As the constructor rounds them, in the vector loop and its tail alike.
    hard = np.array(HARD_BITS, np.uint32).view(np.float32)
    data = np.concatenate([rand(64 - hard.size), hard]).reshape(8, 8)
    p = Parameter(data)
    t = p.tensor(dtype)
    assert t.requires_grad and list(t.shape) == [8, 8]
    with np.errstate(over="ignore", invalid="ignore"):  # NumPy warns of what it rounds to inf or NaN
        want = Tensor(data, dtype=dtype).to_numpy()
    got = t.to_numpy()
    nan = np.isnan(data)
    assert bits(got[~nan]).tolist() == bits(want[~nan]).tolist()
    # NaN payloads follow the vector kernels (quiet, as every computed 16-bit result),
    # where NumPy's casts may keep a signalling one; the sign is kept either way.
    assert np.isnan(got[nan].astype(np.float32)).all()
    assert (np.signbit(got[nan].astype(np.float32)) == np.signbit(data[nan])).all()
    (t * Tensor(np.ones((2, 8, 8)), dtype=dtype)).backward()
    grad = p.pull_grad()
    assert grad.dtype == np.float32
    np.testing.assert_array_equal(grad, np.full((8, 8), 2.0, np.float32))


@pytest.mark.parametrize("dtype, error, match", [
    ("bool", TypeError, "float type"),
    ("int8", ValueError, "Unsupported or invalid data type: 'int8'"),
])
def test_hand_out_of_a_type_it_cannot_hold_is_refused(dtype, error, match):
    p = Parameter([1.0])
    with pytest.raises(error, match=match):
        p.tensor(dtype)
    assert p.take_grad() is None  # nothing was handed out


@pytest.mark.parametrize("dtype", [np.float32, "f16", np.dtype("bfloat16") if hasattr(np, "bfloat16") else "bf16"])
def test_hand_out_takes_dtype_objects_as_the_constructor_does(dtype):
    assert Parameter([1.5]).tensor(dtype).dtype == Tensor([1.5], dtype=dtype).dtype


def test_weights_and_gradient_are_the_parameters_own():
    data = rand((2, 2))
    p = Parameter(data, name="w")
    data[:] = 0  # the caller's array is copied
    assert p.data.any() and p.data.flags.c_contiguous and p.name == "w" and p.shape == (2, 2)
    t, before = p.tensor(), p.data.copy()
    p.data += 1.0  # an optimizer's in-place update leaves handed-out tensors alone
    np.testing.assert_array_equal(t.to_numpy(), before)
    p.grad = np.ones((2, 2), np.float64)
    assert p.grad.dtype == np.float32
    mine = np.ones((2, 2), np.float32)
    p.grad = mine  # copied: pulls then add into the parameter's own array in place
    (p.tensor() * 2.0).backward()
    np.testing.assert_array_equal(p.pull_grad(), 3.0)
    np.testing.assert_array_equal(mine, 1.0)
    for bad in (np.ones(3), np.ones((2, 2, 1))):
        with pytest.raises(ValueError, match=r"expected shape \[2, 2\]"):
            p.grad = bad
    with pytest.raises(ValueError, match="expected shape"):
        p.data = np.ones(5)


@pytest.mark.parametrize("value, got", [
    (None, "None"),                                   # was a 0-d NaN weight
    ("1.5", "a str"),                                 # was the number it spells
    (b"12", "a bytes"),
    (1 + 2j, "a complex"),
    (np.array([1 + 1j], np.complex64), "an array of dtype complex64"),   # lost its imaginary part
    ([1.0, 2j], "a list of complex128 values"),
    (np.array([None, 1.0]), "an array of dtype object"),
    ([1.0, "a"], "a list of <U32 values"),
    (np.datetime64("2020-01-01"), "a datetime64"),
])
def test_data_that_are_not_real_numbers_are_refused(value, got):
    with pytest.raises(TypeError, match=r"real numbers \(bool, integer or floating point\), got " + got + "$"):
        Parameter(value)
    p = Parameter(np.zeros(2))
    with pytest.raises(TypeError, match="got " + got):
        p.data = value
    np.testing.assert_array_equal(p.data, [0.0, 0.0])


@pytest.mark.parametrize("value, want", [
    ([True, False], [1.0, 0.0]),
    (np.array([3, -2], np.int64), [3.0, -2.0]),
    (np.array([1.5, -2.0], np.float64), [1.5, -2.0]),
    (np.array([1.5, -2.0], np.float32).astype("bfloat16"), [1.5, -2.0]),
    (Tensor([1.5, -2.0], dtype="bf16"), [1.5, -2.0]),   # a tensor's values, as torch.nn.Parameter takes one
])
def test_real_data_become_float32_weights(value, want):
    p = Parameter(value)
    assert p.data.dtype == np.float32 and p.data.flags.c_contiguous
    np.testing.assert_array_equal(p.data, want)


def test_pull_adds_every_hand_out_into_the_existing_gradient():
    p = Parameter(rand((3,)))
    assert p.pull_grad() is None  # nothing handed out, no gradient yet
    x, z = rand((4, 3), 3), rand((3,), 4)
    unused = p.tensor()  # takes no part in the backward pass: contributes nothing
    (p.tensor() * Tensor(x) + p.tensor() * Tensor(z)).backward()
    p.grad = np.ones(3, np.float32)
    grad = p.pull_grad()
    # b * z is broadcast over x's 4 rows by the addition.
    np.testing.assert_allclose(grad, 1.0 + x.sum(0) + 4.0 * z, rtol=1e-5)
    assert unused.grad() is None
    # The hand-outs were forgotten: pulling again adds nothing.
    np.testing.assert_array_equal(p.pull_grad(), grad)


def test_pull_scales_only_its_own_contribution():
    # How a worker adds its share of a batch: the weight applies to what it pulls, not to
    # what is already accumulated.
    p = Parameter(rand((3,)))
    x = rand((4, 3), 5)
    (p.tensor() * Tensor(x)).backward()
    p.grad = np.ones(3, np.float32)
    np.testing.assert_allclose(p.pull_grad(0.25), 1.0 + 0.25 * x.sum(0), rtol=1e-6)


@pytest.mark.parametrize("into", [False, True], ids=["new_grad", "into_grad"])
@pytest.mark.parametrize("scale", [1.0, 0.3])
@pytest.mark.parametrize("dtype", ["f32", "f16", "bf16"])
def test_pull_rounds_as_scaling_then_adding_in_float32(dtype, scale, into):
    # 3050 elements: more than one chunk of the widened 16-bit values.
    x = rand((50, 61), 7) * 3.0
    grad = Tensor(x, dtype=dtype).to_numpy().astype(np.float32)  # d(p * x)/dp
    p = Parameter(rand((50, 61), 8))
    (p.tensor(dtype) * Tensor(x, dtype=dtype)).backward()
    want = grad if scale == 1.0 else grad * np.float32(scale)
    if into:
        p.grad = rand((50, 61), 9)
        want = p.grad + want
    assert bits(p.pull_grad(scale)).tolist() == bits(want).tolist()


@pytest.mark.parametrize("held", [False, True], ids=["no_grad", "with_grad"])
@pytest.mark.parametrize("rows", [(), (2,)], ids=["own_shape", "broadcast"])
@pytest.mark.parametrize("dtype", ["f32", "bf16"])
def test_pulling_into_a_buffer_writes_what_pull_grad_would_hold(dtype, rows, held):
    # zavra.distributed collects a Parameter's gradient straight into its own buffer: the
    # buffer must receive, bit for bit, what pull_grad() would leave in grad, whatever it
    # held before, and the pending gradients are consumed as a pull consumes them.
    def prepared():
        p = Parameter(rand((50, 61), 8))
        if held:
            p.grad = rand((50, 61), 9)
        (p.tensor(dtype) * Tensor(rand((*rows, 50, 61), 7), dtype=dtype)).backward()
        return p

    want = prepared().pull_grad()
    p = prepared()
    out = np.full((50, 61), np.nan, np.float32)
    assert p._pull_grad_into(out)
    assert bits(out).tolist() == bits(want).tolist()
    again = np.full((50, 61), np.nan, np.float32)
    assert p._pull_grad_into(again) is held   # nothing pending any more
    assert np.isnan(again).all() != held


def test_gradients_are_summed_once_in_float64():
    # Added one by one in float32, every 1 would vanish against 2^24; summed once, the 17
    # of them count (2^24 + 17 rounds to 2^24 + 16).
    p = Parameter(np.zeros(3, np.float32))
    x = np.ones((9, 3), np.float32)
    x[0] = 2.0**24
    (p.tensor() * Tensor(x) + p.tensor() * Tensor(np.ones(3, np.float32))).backward()
    want = np.float32(x.astype(np.float64).sum(0) + 9.0)
    assert bits(p.take_grad()).tolist() == bits(want).tolist() == bits(np.full(3, 2.0**24 + 16, np.float32)).tolist()


@pytest.mark.parametrize("tensors, shape, into, error, match", [
    ("t", [3], np.zeros(3), TypeError, "writable, aligned, C-contiguous float32 array of the parameter's shape"),
    ("t", [3], np.zeros((3, 2), np.float32)[:, 0], TypeError, "C-contiguous float32"),
    ("t", [3], "read-only", TypeError, "C-contiguous float32"),
    ("t", [3], np.zeros(4, np.float32), TypeError, "of the parameter's shape"),
    ([1.0], [3], np.zeros(3, np.float32), TypeError, "Tensor"),
    (5, [3], np.zeros(3, np.float32), TypeError, "sequence"),
    ("t", [4], np.zeros(4, np.float32), RuntimeError, r"shape \[3\] cannot be summed down to the parameter's shape \[4\]"),
    ("t", [4], None, RuntimeError, r"shape \[3\] cannot be summed down"),
], ids=["float64", "strided", "read_only", "other_shape", "not_a_tensor", "not_a_sequence", "unreducible", "unreducible_new"])
def test_collecting_into_an_unfit_array_is_refused_and_writes_nothing(tensors, shape, into, error, match):
    from zavra_core import _collect_grad

    t = Tensor(np.ones(3, np.float32), requires_grad=True)
    (t * 2.0).backward()
    if isinstance(into, str):
        into = np.zeros(3, np.float32)
        into.flags.writeable = False
    before = None if into is None else into.copy()
    with pytest.raises(error, match=match):
        _collect_grad([t] if tensors == "t" else tensors, shape, 1.0, into)
    if into is not None:
        np.testing.assert_array_equal(into, before)


def test_take_grad_leaves_the_accumulated_gradient_alone():
    p = Parameter(np.zeros(2, np.float32))
    p.grad = np.full(2, 7.0, np.float32)
    (p.tensor() * 3.0).backward()
    np.testing.assert_array_equal(p.take_grad(), [3.0, 3.0])
    np.testing.assert_array_equal(p.grad, [7.0, 7.0])
    assert p.take_grad() is None


def test_zero_grad_forgets_this_threads_hand_outs():
    p = Parameter(np.ones(2, np.float32))
    (p.tensor() * 2.0).backward()
    p.grad = np.ones(2, np.float32)
    p.zero_grad()
    assert p.grad is None
    assert p.pull_grad() is None


def test_hand_outs_are_per_thread():
    p = Parameter(np.ones(3, np.float32))

    def worker():
        (p.tensor() * 5.0).backward()
        return p.take_grad()

    # Another thread's hand-out is invisible here, and ours is invisible there.
    (p.tensor() * 2.0).backward()
    np.testing.assert_array_equal(run_in_thread(worker), [5.0] * 3)
    np.testing.assert_array_equal(p.pull_grad(), [2.0] * 3)


# The larger shape is collected with the interpreter released. pull_grads lets threads
# take the parameters in whatever order they find them free.
@pytest.mark.parametrize("pull", ["pull_grad", "pull_grads"])
@pytest.mark.parametrize("shape", [(64, 64), (300, 300)])
def test_threads_pulling_together_add_every_contribution(shape, pull):
    params = [Parameter(np.zeros(shape, np.float32)) for _ in range(3)]
    untouched = Parameter(np.zeros(2, np.float32))   # never handed out: its grad stays None
    count, rounds = 4, 25
    barrier = threading.Barrier(count)

    def worker(k):
        barrier.wait()
        for _ in range(rounds):
            Tensor.clear_graph()
            for p in params:
                (p.tensor() * float(k + 1)).backward()
            if pull == "pull_grads":
                pull_grads([*params, untouched], 0.5)
            else:
                for p in params:
                    p.pull_grad(0.5)
        Tensor.clear_graph()

    run_on_threads(worker, count)
    for p in params:
        np.testing.assert_array_equal(p.grad, np.full(shape, 0.5 * rounds * sum(range(1, count + 1)), np.float32))
    assert untouched.grad is None
