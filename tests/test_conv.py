"""Convolution, pooling and padding: the errors their arguments can raise, and the
behaviours the gradient harness (tests/test_gradients.py) does not reach: ties and NaN
in a max pool, operands that do not require a gradient, empty batches."""

import numpy as np
import pytest

import zavra
from zavra import Tensor

F = zavra.nn.functional


def ones(*shape, dtype="f32"):
    return Tensor(np.ones(shape, dtype=np.float32), dtype=dtype)


# (call, exception, message) for bad arguments: each names what was wrong.
CONV_ERRORS = [
    (lambda: F.conv2d(ones(1, 4, 5, 5), ones(2, 3, 3, 3)), ValueError, "to have 3 channels, but got 4"),
    (lambda: F.conv2d(ones(1, 4, 5, 5), ones(3, 2, 3, 3), groups=2), ValueError, r"out_channels \(3.*divisible by groups \(2\)"),
    (lambda: F.conv2d(ones(1, 3, 5, 5), ones(4, 1, 3, 3), groups=2), ValueError, r"in_channels \(3\).*divisible by groups"),
    (lambda: F.conv2d(ones(1, 2, 5, 5), ones(2, 2, 3, 3), groups=0), ValueError, "groups must be a positive"),
    (lambda: F.conv2d(ones(1, 1, 2, 2), ones(1, 1, 3, 3)), ValueError, "Kernel size can't be greater"),
    (lambda: F.conv2d(ones(1, 1, 3, 3), ones(1, 1, 2, 2), dilation=3), ValueError, "Kernel size can't be greater"),
    (lambda: F.conv1d(ones(1, 1, 4), ones(1, 1, 7), padding=1), ValueError, r"padded input size per channel: \(6\)"),
    (lambda: F.conv2d(ones(1, 1, 5, 5), ones(1, 1, 3, 3), padding="full"), ValueError, "invalid padding string 'full'"),
    (lambda: F.conv2d(ones(1, 1, 5, 5), ones(1, 1, 3, 3), padding="same", stride=2), ValueError,
     "padding='same' is not supported for strided convolutions"),
    (lambda: F.conv2d(ones(1, 1, 5, 5), ones(1, 1, 3, 3), padding=-1), ValueError, "padding must be non-negative"),
    (lambda: F.conv2d(ones(1, 1, 5, 5), ones(1, 1, 3, 3), stride=0), ValueError, "stride must be positive"),
    (lambda: F.conv2d(ones(1, 1, 5, 5), ones(1, 1, 3, 3), stride=(1, 2, 3)), ValueError, "a sequence of 2 ints"),
    (lambda: F.conv2d(ones(1, 1, 5, 5), ones(1, 1, 3, 3), stride=1.5), TypeError, "stride"),
    (lambda: F.conv2d(ones(5, 5), ones(1, 1, 3, 3)), ValueError, r"input: expected a 3-D \(unbatched\) or 4-D"),
    (lambda: F.conv2d(ones(1, 1, 5, 5), ones(1, 3, 3)), ValueError, "weight: expected a 4-D"),
    (lambda: F.conv2d(ones(1, 1, 5, 5), ones(2, 1, 3, 3), ones(3)), ValueError, r"bias: expected shape \[2\]"),
    (lambda: F.conv2d(ones(1, 1, 5, 5), ones(1, 1, 3, 3, dtype="bf16")), ValueError, "weight"),
    (lambda: F.conv2d(ones(1, 1, 5, 5, dtype="bool"), ones(1, 1, 3, 3, dtype="bool")), TypeError, "conv2d"),
    (lambda: F.conv2d(np.ones((1, 1, 5, 5), np.float32), ones(1, 1, 3, 3)), TypeError, "input"),
    (lambda: F.max_pool2d(ones(1, 1, 5, 5), 3, padding=2), ValueError, "at most half of the kernel"),
    (lambda: F.max_pool2d(ones(1, 1, 2, 2), 3), ValueError, "output size is too small"),
    (lambda: F.max_pool2d(ones(5, 5), 2), ValueError, r"3-D \(unbatched\) or 4-D"),
    (lambda: F.avg_pool2d(ones(1, 1, 5, 5), 0), ValueError, "kernel_size must be positive"),
    (lambda: F.adaptive_avg_pool2d(ones(1, 1, 5, 5), (2, 2, 2)), ValueError, "int or a pair"),
    (lambda: F.adaptive_avg_pool2d(ones(1, 1, 5, 5), 0), ValueError, "output_size must be positive"),
    (lambda: F.pad(ones(2, 3), (1,)), ValueError, "even length"),
    (lambda: F.pad(ones(2, 3), (1, 1, 1, 1, 1, 1)), ValueError, "names 3 axes, the input has 2"),
    (lambda: F.pad(ones(2, 3), (-2, -2)), ValueError, "negative extent"),
    (lambda: F.pad(ones(2, 3), (1, 1), mode="reflect"), ValueError, "mode 'reflect' is not supported"),
    (lambda: F.pad(ones(2, 3), 1), TypeError, "pad"),
]


@pytest.mark.parametrize("call, error, message", CONV_ERRORS)
def test_bad_arguments_are_refused(call, error, message):
    with pytest.raises(error, match=message):
        call()


@pytest.mark.parametrize("dtype", ["f32", "bf16"])
def test_max_pool_gradient_goes_to_the_first_of_tied_maxima(dtype):
    x = Tensor(np.array([[[[1.0, 3.0, 3.0, 0.0], [3.0, 2.0, 3.0, 3.0]]]], np.float32), dtype=dtype, requires_grad=True)
    F.max_pool2d(x, 2).sum().backward()
    np.testing.assert_array_equal(np.asarray(x.grad(), np.float32), [[[[0, 1, 1, 0], [0, 0, 0, 0]]]])


def test_max_pool_window_with_nan_gives_nan():
    x = Tensor(np.array([[[[1.0, np.nan, 5.0, 2.0]]]], np.float32), requires_grad=True)
    y = F.max_pool2d(x, (1, 2))
    assert np.isnan(y.to_numpy()[0, 0, 0, 0]) and y.to_numpy()[0, 0, 0, 1] == 5.0
    y.sum().backward()
    np.testing.assert_array_equal(x.grad(), [[[[0, 1, 1, 0]]]])


# Which operands require a gradient: the rule computes only the gradients someone reads.
@pytest.mark.parametrize("wants", [(True, False, False), (False, True, False), (False, False, True)])
def test_convolution_gradient_of_one_operand(wants):
    torch = pytest.importorskip("torch")
    rng = np.random.default_rng(0)
    arrays = [rng.standard_normal(s).astype(np.float32) for s in ((2, 4, 6, 5), (6, 2, 3, 3), (6,))]
    ours = [Tensor(a, requires_grad=w) for a, w in zip(arrays, wants)]
    theirs = [torch.tensor(a, requires_grad=w) for a, w in zip(arrays, wants)]
    F.conv2d(*ours, stride=(1, 2), padding=1, groups=2).sum().backward()
    torch.nn.functional.conv2d(*theirs, stride=(1, 2), padding=1, groups=2).sum().backward()
    for mine, ref, w in zip(ours, theirs, wants):
        if w:
            np.testing.assert_allclose(mine.grad(), ref.grad.numpy(), rtol=1e-5, atol=1e-5)
        else:
            assert mine.grad() is None


# Empty batches and channels give empty results of PyTorch's shapes, and gradients of zeros.
@pytest.mark.parametrize("x_shape, w_shape", [((0, 3, 5, 5), (2, 3, 3, 3)), ((2, 3, 5, 5), (0, 3, 3, 3))])
def test_convolution_of_empty_operands(x_shape, w_shape):
    x = Tensor(np.zeros(x_shape, np.float32), requires_grad=True)
    w = Tensor(np.ones(w_shape, np.float32), requires_grad=True)
    y = F.conv2d(x, w, padding=1)
    assert y.shape == [x_shape[0], w_shape[0], 5, 5]
    y.sum().backward()
    assert x.grad().shape == x_shape and not x.grad().any()
    assert w.grad().shape == w_shape and not w.grad().any()


def test_pad_copies_any_element_type_exactly():
    mask = Tensor(np.array([[True, False]]))
    np.testing.assert_array_equal(F.pad(mask, (0, 1), value=1).to_numpy(), [[True, False, True]])
    values = np.array([[1.0009765625, -3.0]], np.float32)  # exact in float16, not in bfloat16
    out = F.pad(Tensor(values, dtype="f16"), (1, 0), value=0.1)
    np.testing.assert_array_equal(out.to_numpy(), np.array([[0.1, 1.0009765625, -3.0]], np.float16))


# An infinity or NaN in the input reaches only the weight gradients of the taps that
# read it: with 64 channels and stride 1, where the image is multiplied in place, the
# positions past a row's end must not carry it into the other taps.
@pytest.mark.parametrize("value", [np.inf, np.nan])
def test_weight_gradient_of_a_non_finite_input_stays_in_its_taps(value):
    torch = pytest.importorskip("torch")
    rng = np.random.default_rng(0)
    x = rng.standard_normal((2, 64, 6, 7)).astype(np.float32)
    x[1, 5, 2, 0] = value  # first column: the taps of the last kernel column never read it
    w = rng.standard_normal((64, 64, 3, 3)).astype(np.float32)
    ours = Tensor(w, requires_grad=True)
    F.conv2d(Tensor(x), ours, padding=1).sum().backward()
    theirs = torch.tensor(w, requires_grad=True)
    torch.nn.functional.conv2d(torch.tensor(x), theirs, padding=1).sum().backward()
    np.testing.assert_allclose(ours.grad(), theirs.grad.numpy(), rtol=1e-4, atol=1e-3)
    assert np.isfinite(ours.grad()[:, :, :, 2]).all()
