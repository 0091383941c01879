"""Every differentiable operation of the public API, checked the same way against PyTorch.

`OPS` holds one row per operation (and per form of calling it). Every row is run through
every check that applies to it, in every float type, each row x check x type one test:

- values:              result and leaf gradients (for a random upstream gradient) against
                       PyTorch computed in the same type;
- broadcast_result:    the result is consumed by a broadcasting product, so its gradient
                       arrives with a larger shape; the leaves' gradients still have their
                       own shape and match PyTorch's;
- transposed_result:   the result is transposed before use, so its gradient arrives with
                       exchanged axes;
- transposed_operands: every operand of rank >= 2 is `leaf.transpose(0, 1)` of a leaf of
                       the swapped shape;
- broadcast_operands:  binary operations on operands that broadcast against each other
                       (each leaf keeps the broadcast-shaped gradient, as documented);
- no_grad:             nothing recorded inside `zavra.no_grad()`, the same values;
- stale:               an operand recorded before `Tensor.clear_graph()` is refused.

A new public operation joins by adding a row; `test_every_public_operation_has_a_row`
fails until it has one (or is named, with a reason, among the non-differentiable ones).
"""

from dataclasses import dataclass, field
from typing import Callable

import ml_dtypes
import numpy as np
import pytest

import zavra
import zavra_core
from conftest import (FLOAT_TYPES, REDUCTION_CASES, bits, from_torch, numpy_type, sum_to, to_torch, torch_reduce,
                      ulp_tolerance)
from zavra import Tensor

F = zavra.nn.functional

# ---- input values ------------------------------------------------------------------------


def normal(rng, shape):
    return rng.standard_normal(shape)


def uniform(low, high):
    return lambda rng, shape: rng.uniform(low, high, shape)


def small_integers(rng, shape):
    return rng.choice([-2.0, -1.0, 1.0, 2.0], shape)


def powers_of_two(rng, shape):
    """Products of these are exact in every type, whatever order they round in (mostly
    ones, so that long products stay far inside float16's range)."""
    return rng.choice([-1.0, 1.0], shape) * rng.choice([0.5, 1.0, 1.0, 1.0, 1.0, 1.0, 1.0, 1.0, 2.0], shape)


def nonzero(rng, shape):
    """Away from zero: kinks (abs, relu) and poles (division) stay out of reach."""
    return rng.uniform(0.5, 2.0, shape) * rng.choice([-1.0, 1.0], shape)


# Values held exactly by bfloat16, and so by every float type, with magnitudes in
# [2^-6, 2^6): drawn without replacement, no two elements of a tensor are equal in any
# type, so a maximum has one winner in zavra and PyTorch alike.
_BF16_POOL = np.arange(1 << 16, dtype=np.uint16).view(ml_dtypes.bfloat16)
_BF16_POOL = _BF16_POOL[np.isfinite(_BF16_POOL)].astype(np.float64)
_BF16_POOL = _BF16_POOL[(np.abs(_BF16_POOL) >= 2.0**-6) & (np.abs(_BF16_POOL) < 2.0**6)]


def distinct(rng, shape):
    return rng.choice(_BF16_POOL, size=shape, replace=False)


# ---- the table -----------------------------------------------------------------------------

REFUSED = "refused"  # a check whose situation the operation documents as an error


@dataclass(frozen=True)
class Op:
    name: str
    zavra: Callable  # zavra tensors -> zavra tensor
    torch: Callable  # (torch module, torch tensors) -> torch tensor
    shapes: tuple  # operand shapes
    api: tuple  # the public names this row calls ("Tensor.__add__", "zavra_core.exp", ...)
    domain: tuple = ()  # value generator per operand (default: standard normal)
    # Operand shapes that broadcast against each other (binary operations only), or
    # REFUSED when the operation documents broadcasting as an error.
    broadcast: object = None
    # The operation refuses an operand stored with exchanged axes (reshape: ValueError).
    layout_refused: bool = False
    # Multiples of ulp_tolerance(dtype) for values and for gradients, where the operation's
    # documented accuracy needs more than a few ulps (sums and sums of products).
    value_ulps: dict = field(default_factory=dict)
    grad_ulps: dict = field(default_factory=dict)
    # How a leaf broadcast by this operation keeps its gradient: "elementwise" (the result's
    # shape) or "matmul" (the broadcast batch axes and its own matrix axes).
    kind: str = "elementwise"
    result_rank: int = None  # when it is not the rank of the largest operand
    # On a row-major operand the operation returns the operand itself (contiguous): the
    # checks that need a recorded result (broadcast_result, no_grad, stale) give it an
    # operand with exchanged axes.
    swap_to_record: bool = False

    @property
    def rank(self):
        return max(len(s) for s in self.shapes) if self.result_rank is None else self.result_rank

    def __repr__(self):
        return self.name

    def generate(self, shapes, dtype, seed):
        rng = np.random.default_rng(seed)
        domains = self.domain or (normal,) * len(shapes)
        # Rounded to the type first: both libraries then start from the same values.
        return [d(rng, s).astype(np.float32).astype(numpy_type(dtype)).astype(np.float32)
                for d, s in zip(domains, shapes)]


LABELS = np.array([3, 0, 4, 1])  # for [4, 5] logits
CONDITION = np.array([True, False, False, True])  # broadcasts against [..., 4]

# Indices of the indexing rows. An element is read at most twice: two gradients add up
# the same in any order, so both libraries' sums agree to the last bit.
MASK = np.array([[True, False, True, True], [False, False, True, False], [True, True, False, True]])
GATHER_INDEX = np.array([[0, 0, 3], [1, 2, 1], [3, 2, 0]])
TAKE_INDEX = np.array([[2], [0]])
IDS = np.array([[4, 1], [4, 0]])


def binary(name, call, api, domain=(), **extra):
    return Op(name, call, lambda T, a, b: call(a, b), ((3, 4), (3, 4)), api, domain,
              broadcast=((3, 1, 4), (5, 4)), **extra)


def unary(name, call, api, domain=normal, shape=(5, 7), torch=None, **extra):
    return Op(name, call, torch or (lambda T, x: call(x)), (shape,), api, (domain,), **extra)


def method(name, domain=normal, **extra):
    return unary(name, lambda x: getattr(x, name)(), (f"Tensor.{name}",), domain, **extra)


def core_function(name, domain=normal, **extra):
    return unary(f"zavra_core.{name}", getattr(zavra_core, name), (f"zavra_core.{name}",), domain,
                 torch=lambda T, x: getattr(T, name)(x), **extra)


# Where a gradient is a sum of products (matrix products, log_softmax's sum(g) term)
# the two libraries add in different orders: a rounding or two more than element-wise.
SUMS_OF_PRODUCTS = {"f32": 2, "f16": 2, "bf16": 2}


# Per reduction: its input values and the multiples of ulp_tolerance its values need.
# PyTorch sums float32 in float32 (zavra in float64): with cancellation its error is
# relative to the size of the terms, not of the result. Its products round at every step
# in the tensor's type, so prod's inputs are powers of two, where no step rounds.
REDUCTION_DOMAINS = {"max": distinct, "min": distinct, "prod": powers_of_two}
REDUCTION_ULPS = {"sum": {"f32": 4}, "mean": {"f32": 4}, "var": {"f32": 8}, "std": {"f32": 8},
                  "logsumexp": {"f32": 2}}
REDUCTION_GRAD_ULPS = {"var": {"f32": 8}, "std": {"f32": 8}, "logsumexp": SUMS_OF_PRODUCTS}


def reduction(op, shape, axis, keepdims, **extra):
    suffix = "".join(f"-{k}{v}" for k, v in extra.items())
    return Op(
        f"{op}-{'x'.join(map(str, shape))}-axis{axis}{'-keep' if keepdims else ''}{suffix}".replace(" ", ""),
        lambda x: getattr(x, op)(axis=axis, keepdims=keepdims, **extra),
        lambda T, x: torch_reduce(T, op, x, axis, keepdims, **extra),
        (shape,),
        (f"Tensor.{op}",),
        (REDUCTION_DOMAINS.get(op, normal),),
        value_ulps=REDUCTION_ULPS.get(op, {}),
        grad_ulps=REDUCTION_GRAD_ULPS.get(op, {}),
        result_rank=np.zeros(shape).sum(axis=axis, keepdims=keepdims).ndim,
    )


def reduced_count(shape, axis):
    return int(np.prod(shape)) // np.zeros(shape).sum(axis=axis, keepdims=True).size


# var and std where the slices are longer than the correction (else both libraries give nan).
VARIANCE_CASES = [case for case in REDUCTION_CASES if reduced_count(case[0], case[1]) > 2]


def cumsum_row(shape, axis, keyword="axis"):
    return unary(f"cumsum-{'x'.join(map(str, shape))}-{keyword}{axis}", lambda x: x.cumsum(**{keyword: axis}),
                 ("Tensor.cumsum",), shape=shape, torch=lambda T, x: T.cumsum(x, dim=axis),
                 value_ulps={"f32": 4}, grad_ulps={"f32": 4})


def softmax_row(name, shape, axis, api):
    call = (lambda x: getattr(F, name)(x)) if axis is None else (lambda x: getattr(F, name)(x, axis=axis))
    return unary(f"{name}-{'x'.join(map(str, shape))}-axis{axis}", call, (api,), shape=shape,
                 torch=lambda T, x: getattr(T, name)(x, dim=-1 if axis is None else axis),
                 grad_ulps=SUMS_OF_PRODUCTS if name == "log_softmax" else {})


# Normalisation divides by a deviation both libraries compute in float32, each summing
# the row in its own order.
NORMS = {"f32": 4, "f16": 2, "bf16": 2}
DROPOUT_SEED, DROPOUT_P = 7, 0.3


def seeded_dropout(x):
    zavra.manual_seed(DROPOUT_SEED)
    return F.dropout(x, DROPOUT_P)


def torch_dropout(T, x):
    # The mask zavra documents drawing: one float32 uniform per element in row-major order.
    draws = np.random.Generator(np.random.Philox(DROPOUT_SEED)).random(tuple(x.shape), dtype=np.float32)
    return x * T.from_numpy(draws >= np.float32(DROPOUT_P)) * (1.0 / (1.0 - DROPOUT_P))


# Class losses: (name, logits shape, targets, keyword arguments). Targets hold an ignored
# position (-100, or the ignore_index given) where the row says so.
LABELS_IGNORED = np.array([3, -100, 4, 1])
LABELS_SPATIAL = np.array([[0, 2, -100, 1], [2, 2, 0, 1]])  # for [2, 3, 4] logits
CLASS_WEIGHTS = np.array([0.5, 2.0, 1.0, 1.5, 0.75], np.float32)
CLASS_LOSSES = [
    ("cross_entropy", (4, 5), LABELS_IGNORED, {"reduction": "mean"}),
    ("cross_entropy", (4, 5), LABELS_IGNORED, {"reduction": "sum"}),
    ("cross_entropy", (4, 5), LABELS_IGNORED, {"reduction": "none"}),
    ("cross_entropy", (4, 5), LABELS, {"ignore_index": 4, "label_smoothing": 0.2}),
    ("cross_entropy", (4, 5), LABELS_IGNORED, {"weight": CLASS_WEIGHTS, "label_smoothing": 0.1}),
    ("cross_entropy", (4, 5), LABELS_IGNORED, {"weight": CLASS_WEIGHTS, "reduction": "none"}),
    ("cross_entropy", (2, 3, 4), LABELS_SPATIAL, {"reduction": "none", "label_smoothing": 0.1}),
    ("cross_entropy", (2, 3, 4), LABELS_SPATIAL, {"weight": CLASS_WEIGHTS[:3]}),
    ("nll_loss", (4, 5), LABELS_IGNORED, {"weight": CLASS_WEIGHTS}),
    ("nll_loss", (2, 3, 4), LABELS_SPATIAL, {"reduction": "none"}),
]
# Sums over a row's classes (and the mean's division) add a rounding or two per type.
LOSS_ULPS = {"f32": 4, "f16": 2, "bf16": 2}


def class_loss_row(name, shape, labels, kwargs):
    def torch_kwargs(T, x):
        return {k: T.tensor(v, dtype=x.dtype) if k == "weight" else v for k, v in kwargs.items()}

    def ours(x):
        return getattr(F, name)(x, labels, **{k: Tensor(v) if k == "weight" else v for k, v in kwargs.items()})

    def theirs(T, x):
        return getattr(T.nn.functional, name)(x, T.from_numpy(labels), **torch_kwargs(T, x))

    tag = "-".join(f"{k}" if k == "weight" else f"{k}={v}" for k, v in kwargs.items())
    rank = labels.ndim if kwargs.get("reduction") == "none" else 0
    return unary(f"{name}-{'x'.join(map(str, shape))}-{tag}", ours, (f"nn.functional.{name}",), shape=shape,
                 torch=theirs, result_rank=rank, value_ulps=LOSS_ULPS, grad_ulps=LOSS_ULPS)


# Element-wise losses of (input, target): (name, input values, keyword arguments).
POS_WEIGHT = np.array([0.5, 1.0, 2.0, 3.0], np.float32)  # one per class, the last axis
ELEMENT_WEIGHT = np.array([[1.0], [0.5], [2.0]], np.float32)
POINTWISE_LOSSES = [
    ("mse_loss", normal, {"reduction": "none"}),
    ("mse_loss", normal, {"reduction": "sum"}),
    ("l1_loss", normal, {}),
    ("smooth_l1_loss", normal, {"beta": 0.5}),
    ("smooth_l1_loss", normal, {"reduction": "none"}),
    ("huber_loss", normal, {"delta": 0.7}),
    ("binary_cross_entropy_with_logits", uniform(-6, 6), {}),
    ("binary_cross_entropy_with_logits", uniform(-6, 6), {"pos_weight": POS_WEIGHT, "weight": ELEMENT_WEIGHT}),
    ("binary_cross_entropy_with_logits", uniform(-6, 6), {"pos_weight": POS_WEIGHT, "reduction": "none"}),
    ("binary_cross_entropy", uniform(0.05, 0.95), {"weight": ELEMENT_WEIGHT}),
]


def pointwise_loss_row(name, domain, kwargs):
    tensors = ("weight", "pos_weight")

    def ours(a, b):
        return getattr(F, name)(a, b, **{k: Tensor(v) if k in tensors else v for k, v in kwargs.items()})

    def theirs(T, a, b):
        # PyTorch's regression losses take a weight of the input's shape only.
        extra = {k: T.tensor(v, dtype=a.dtype).expand(a.shape) if k == "weight" else T.tensor(v, dtype=a.dtype)
                 if k in tensors else v for k, v in kwargs.items()}
        return getattr(T.nn.functional, name)(a, b, **extra)

    tag = "-".join(k if k in tensors else f"{k}={v}" for k, v in kwargs.items())
    return Op(f"{name}-{tag}", ours, theirs, ((3, 4), (3, 4)), (f"nn.functional.{name}",), (domain, uniform(0, 1)),
              broadcast=REFUSED, result_rank=2 if kwargs.get("reduction") == "none" else 0,
              value_ulps=LOSS_ULPS, grad_ulps=LOSS_ULPS)
# (name, input shape, weight shape, bias, keyword arguments) of the convolution rows:
# strides, paddings, dilations and groups, odd sizes, 1x1 and depthwise kernels, small and
# larger batches, unbatched inputs, and an image large enough to take several tiles.
CONVS = [
    ("conv2d", (2, 3, 7, 6), (4, 3, 3, 3), True, {}),
    ("conv2d-stride-pad", (2, 3, 9, 8), (4, 3, 3, 2), True, dict(stride=2, padding=1)),
    ("conv2d-pairs", (1, 2, 8, 7), (3, 2, 3, 3), False, dict(stride=(2, 3), padding=(0, 2))),
    ("conv2d-same-even-kernel", (2, 3, 6, 5), (4, 3, 3, 4), True, dict(padding="same")),
    ("conv2d-same-dilated", (1, 2, 7, 7), (2, 2, 3, 3), False, dict(padding="same", dilation=2)),
    ("conv2d-valid", (2, 2, 5, 6), (3, 2, 2, 3), True, dict(padding="valid")),
    ("conv2d-dilation", (2, 2, 9, 8), (3, 2, 3, 2), True, dict(dilation=(2, 3), padding=1)),
    ("conv2d-groups", (2, 4, 6, 5), (6, 2, 3, 3), True, dict(groups=2, padding=1)),
    ("conv2d-depthwise", (2, 3, 7, 7), (3, 1, 3, 3), True, dict(groups=3, stride=2, padding=1)),
    ("conv2d-1x1", (2, 5, 4, 3), (3, 5, 1, 1), True, {}),
    ("conv2d-1x1-stride", (2, 3, 5, 5), (4, 3, 1, 1), False, dict(stride=2)),
    ("conv2d-kernel-fills-input", (1, 3, 5, 5), (2, 3, 5, 5), True, {}),
    ("conv2d-batch8", (8, 2, 6, 6), (3, 2, 3, 3), True, dict(padding=1)),
    ("conv2d-unbatched", (3, 6, 5), (4, 3, 2, 2), True, {}),
    ("conv2d-tiles", (1, 16, 40, 40), (8, 16, 3, 3), True, dict(padding=1)),
    # 64 input channels per group and stride 1: the input's gradient as a flipped forward pass.
    ("conv2d-wide-groups", (1, 128, 6, 5), (8, 64, 3, 2), True, dict(groups=2, padding=(1, 0), dilation=(1, 2))),
    ("conv2d-wide-same", (2, 64, 5, 6), (4, 64, 2, 3), False, dict(padding="same")),
    # 64 channels in and out per group, stride 1: the image multiplied in place once per
    # tap, in the forward pass and the input's gradient, over several tiles of rows.
    ("conv2d-wide-shifted", (1, 64, 30, 30), (64, 64, 3, 3), True, dict(padding=1)),
    ("conv2d-wide-shifted-dilated", (2, 64, 9, 8), (64, 64, 2, 3), False, dict(padding=(1, 2), dilation=(3, 2))),
    ("conv1d-wide-shifted", (2, 64, 40), (64, 64, 5), True, dict(padding="same")),
    ("conv1d", (2, 3, 10), (4, 3, 3), True, dict(stride=2, padding=1)),
    ("conv1d-same-groups", (2, 4, 9), (4, 2, 4), False, dict(padding="same", groups=2, dilation=2)),
    ("conv1d-unbatched", (3, 8), (2, 3, 3), True, {}),
]


# A convolution sums dozens to thousands of products per element (the weight's gradient
# one per batch element and output position) in its own order; with cancellation,
# float32's error grows with the number and size of the terms, not with the sum.
def conv_sums(x_shape, w_shape):
    positions = int(np.prod(x_shape)) // x_shape[-len(w_shape) + 1]  # batch x input positions
    return {"f32": max(32, positions // 2), "f16": 2, "bf16": 2}


def conv_row(name, x_shape, w_shape, bias, kwargs):
    fn = name.split("-")[0]
    ours, theirs = getattr(F, fn), lambda T: getattr(T.nn.functional, fn)
    shapes = (x_shape, w_shape, (w_shape[0],)) if bias else (x_shape, w_shape)
    # PyTorch's 16-bit convolutions round partial sums (their errors are several times
    # ours); the reference is the documented contract: float32 sums, one rounding.
    def reference(T, *a):
        return theirs(T)(*[t.float() for t in a], **kwargs).to(a[0].dtype)

    return Op(name, lambda *a: ours(*a, **kwargs), reference, shapes,
              (f"nn.functional.{fn}",), value_ulps=conv_sums(x_shape, w_shape), grad_ulps=conv_sums(x_shape, w_shape),
              result_rank=len(x_shape))


# (function, input shape, keyword arguments) of the pooling rows; max pools draw distinct
# values, so that each window has one maximum in every type.
POOLS = [
    ("max_pool2d", (2, 3, 7, 6), dict(kernel_size=2)),
    ("max_pool2d", (2, 2, 9, 8), dict(kernel_size=3, stride=2, padding=1)),
    ("max_pool2d", (1, 2, 9, 10), dict(kernel_size=(2, 3), stride=(1, 2), dilation=2)),
    ("max_pool2d", (2, 2, 7, 8), dict(kernel_size=3, stride=2, ceil_mode=True)),
    ("max_pool2d", (3, 5, 5), dict(kernel_size=2, stride=1)),
    ("avg_pool2d", (2, 3, 7, 6), dict(kernel_size=2)),
    ("avg_pool2d", (2, 2, 9, 8), dict(kernel_size=3, stride=2, padding=1)),
    ("avg_pool2d", (2, 2, 9, 8), dict(kernel_size=3, stride=2, padding=1, count_include_pad=False)),
    ("avg_pool2d", (1, 2, 7, 8), dict(kernel_size=(3, 2), stride=2, padding=1, ceil_mode=True)),
    ("avg_pool2d", (3, 5, 6), dict(kernel_size=(1, 3), stride=(1, 2))),
    ("adaptive_avg_pool2d", (2, 3, 5, 7), dict(output_size=1)),
    ("adaptive_avg_pool2d", (2, 3, 5, 7), dict(output_size=(3, 4))),
    ("adaptive_avg_pool2d", (3, 6, 5), dict(output_size=(None, 2))),
]


def pool_row(fn, shape, kwargs):
    name = fn + "-" + "-".join(f"{k}{v}" for k, v in kwargs.items()).replace(" ", "")
    return unary(name, lambda x: getattr(F, fn)(x, **kwargs), (f"nn.functional.{fn}",),
                 distinct if fn == "max_pool2d" else normal, shape=shape,
                 torch=lambda T, x: getattr(T.nn.functional, fn)(x, **kwargs),
                 value_ulps=SUMS_OF_PRODUCTS if fn != "max_pool2d" else {},
                 grad_ulps=SUMS_OF_PRODUCTS if fn != "max_pool2d" else {})


# (input shape, pad, value) of the padding rows: pairs from the last axis, crops, a value.
PADS = [
    ((3, 4), (1, 2), 0.0),
    ((2, 3, 4), (1, 0, 2, 3), 1.5),
    ((2, 3, 4), (-1, 2, 0, 0, 1, 1), -2.0),
]


def pad_row(shape, pad, value):
    return unary(f"pad-{'x'.join(map(str, shape))}-{pad}-{value}".replace(" ", ""),
                 lambda x: F.pad(x, pad, value=value), ("nn.functional.pad",), shape=shape,
                 torch=lambda T, x: T.nn.functional.pad(x, pad, value=value))
def sdpa_row(name, shapes, broadcast=None, bool_mask=None, **options):
    """scaled_dot_product_attention on (query, key, value[, float mask]) against PyTorch's
    computed in float64 and rounded once to the type: the accuracy the operation documents
    (float32 throughout, one rounding of each result)."""
    def zavra_call(q, k, v, *mask):
        extra = {"attn_mask": mask[0]} if mask else {}
        if bool_mask is not None:
            extra["attn_mask"] = Tensor(bool_mask, dtype="bool")
        return F.scaled_dot_product_attention(q, k, v, **extra, **options)

    def torch_call(T, q, k, v, *mask):
        extra = {"attn_mask": mask[0].double()} if mask else {}
        if bool_mask is not None:
            extra["attn_mask"] = T.from_numpy(bool_mask)
        out = T.nn.functional.scaled_dot_product_attention(q.double(), k.double(), v.double(), **extra, **options)
        return out.to(q.dtype)

    return Op(f"sdpa-{name}", zavra_call, torch_call, shapes, ("nn.functional.scaled_dot_product_attention",),
              broadcast=broadcast, kind="matmul", value_ulps=SUMS_OF_PRODUCTS, grad_ulps=SUMS_OF_PRODUCTS)


# A [4, 6] key mask that leaves every query at least one key.
SDPA_BOOL_MASK = np.array([[1, 0, 1, 1, 0, 1], [0, 1, 0, 0, 1, 0], [1, 1, 1, 0, 0, 0], [0, 0, 0, 0, 0, 1]], dtype=bool)


OPS = [
    # ---- arithmetic between tensors (the reflected methods called as Python would) ----
    binary("add", lambda a, b: a + b, ("Tensor.__add__",)),
    binary("sub", lambda a, b: a - b, ("Tensor.__sub__",)),
    binary("rsub", lambda a, b: b.__rsub__(a), ("Tensor.__rsub__",)),
    binary("mul", lambda a, b: a * b, ("Tensor.__mul__",)),
    binary("div", lambda a, b: a / b, ("Tensor.__truediv__",), domain=(normal, nonzero)),
    Op("matmul", lambda a, b: a @ b, lambda T, a, b: a @ b, ((3, 4), (4, 5)), ("Tensor.__matmul__",),
       broadcast=((2, 3, 4), (4, 5)), kind="matmul",
       grad_ulps=SUMS_OF_PRODUCTS),
    Op("matmul-batched", lambda a, b: a @ b, lambda T, a, b: a @ b, ((2, 3, 4), (2, 4, 5)), ("Tensor.__matmul__",),
       broadcast=((2, 1, 3, 4), (5, 4, 2)), kind="matmul",
       grad_ulps=SUMS_OF_PRODUCTS),
    Op("rmatmul", lambda a, b: b.__rmatmul__(a), lambda T, a, b: b.__rmatmul__(a), ((3, 4), (4, 5)),
       ("Tensor.__rmatmul__",), broadcast=((3, 4), (2, 4, 5)), kind="matmul",
       grad_ulps=SUMS_OF_PRODUCTS),
    # ---- arithmetic with a Python number (exact in every type) on either side ----
    unary("add-scalar", lambda x: x + 1.5, ("Tensor.__add__",)),
    unary("radd-scalar", lambda x: 1.5 + x, ("Tensor.__radd__",)),
    unary("sub-scalar", lambda x: x - 1.5, ("Tensor.__sub__",)),
    unary("mul-scalar", lambda x: x * -2.5, ("Tensor.__mul__",)),
    unary("rmul-scalar", lambda x: -2.5 * x, ("Tensor.__rmul__",)),
    unary("div-scalar", lambda x: x / 3.0, ("Tensor.__truediv__",)),
    unary("rdiv-scalar", lambda x: 3.0 / x, ("Tensor.__rtruediv__",), nonzero),
    # ---- element-wise functions ----
    unary("neg", lambda x: -x, ("Tensor.__neg__",), uniform(-8, 8)),
    unary("abs", lambda x: abs(x), ("Tensor.__abs__",), uniform(-8, 8)),
    unary("pow-2", lambda x: x**2.0, ("Tensor.__pow__",), uniform(-8, 8)),
    unary("pow-3", lambda x: x**3, ("Tensor.__pow__",), uniform(-8, 8)),
    unary("pow-0.5", lambda x: x**0.5, ("Tensor.__pow__",), uniform(0, 8)),
    unary("pow--1", lambda x: x**-1.0, ("Tensor.__pow__",), uniform(0.1, 8)),
    unary("pow-1.7", lambda x: x**1.7, ("Tensor.__pow__",), uniform(0.01, 8)),
    unary("pow-0", lambda x: x**0, ("Tensor.__pow__",), uniform(-5, 5)),
    method("exp", uniform(-8, 8)),
    method("log", uniform(1e-3, 8)),
    method("sqrt", uniform(0, 8)),
    method("tanh", uniform(-8, 8)),
    method("sigmoid", uniform(-8, 8)),
    core_function("exp", uniform(-8, 8)),
    core_function("log", uniform(1e-3, 8)),
    core_function("sqrt", uniform(0, 8)),
    core_function("tanh", uniform(-8, 8)),
    core_function("sigmoid", uniform(-8, 8)),
    unary("F.tanh", F.tanh, ("nn.functional.tanh",), uniform(-8, 8), torch=lambda T, x: T.tanh(x)),
    unary("F.sigmoid", F.sigmoid, ("nn.functional.sigmoid",), uniform(-8, 8), torch=lambda T, x: T.sigmoid(x)),
    unary("relu", F.relu, ("nn.functional.relu",), nonzero, torch=lambda T, x: T.relu(x)),
    # ---- activations and element-wise functions ----
    # PyTorch's float32 gelu gradient is within 2.6e-7 of the exact one, zavra's within 2e-7:
    # two ulps between them.
    unary("gelu", F.gelu, ("nn.functional.gelu",), torch=lambda T, x: T.nn.functional.gelu(x), grad_ulps={"f32": 2}),
    # PyTorch's 1 + tanh(u) loses digits where tanh is near -1 (its gradient is off by up to
    # 5e-7 in float32; zavra's sigmoid form keeps them): two ulps there.
    unary("gelu-tanh", lambda x: F.gelu(x, approximate="tanh"), ("nn.functional.gelu",), uniform(-5, 5),
          torch=lambda T, x: T.nn.functional.gelu(x, approximate="tanh"), grad_ulps={"f32": 2}),
    unary("silu", F.silu, ("nn.functional.silu",), uniform(-8, 8), torch=lambda T, x: T.nn.functional.silu(x)),
    unary("softplus", F.softplus, ("nn.functional.softplus",), uniform(-8, 8),
          torch=lambda T, x: T.nn.functional.softplus(x)),
    # beta * x crosses the threshold inside the domain: the linear side is taken as in PyTorch.
    unary("softplus-beta-threshold", lambda x: F.softplus(x, beta=2.0, threshold=3.1), ("nn.functional.softplus",),
          uniform(-4, 4), torch=lambda T, x: T.nn.functional.softplus(x, beta=2.0, threshold=3.1)),
    unary("leaky_relu", F.leaky_relu, ("nn.functional.leaky_relu",), nonzero,
          torch=lambda T, x: T.nn.functional.leaky_relu(x)),
    unary("leaky_relu-0.2", lambda x: F.leaky_relu(x, negative_slope=0.2), ("nn.functional.leaky_relu",), nonzero,
          torch=lambda T, x: T.nn.functional.leaky_relu(x, 0.2)),
    unary("elu", F.elu, ("nn.functional.elu",), nonzero, torch=lambda T, x: T.nn.functional.elu(x)),
    unary("elu-alpha", lambda x: F.elu(x, alpha=0.5), ("nn.functional.elu",), nonzero,
          torch=lambda T, x: T.nn.functional.elu(x, alpha=0.5)),
    method("log1p", uniform(-0.9, 8)),
    method("expm1", uniform(-5, 5)),
    method("erf", uniform(-3, 3)),
    *[unary(f"zavra.{name}", getattr(zavra, name), (f"zavra_core.{name}", f"zavra.{name}"), domain,
            torch=lambda T, x, name=name: getattr(T, name)(x))
      for name, domain in (("log1p", uniform(-0.9, 8)), ("expm1", uniform(-5, 5)), ("erf", uniform(-3, 3)))],
    unary("clamp", lambda x: x.clamp(-0.55, 0.65), ("Tensor.clamp",), torch=lambda T, x: x.clamp(-0.55, 0.65)),
    unary("clamp-min", lambda x: x.clamp(min=0.1), ("Tensor.clamp",), torch=lambda T, x: x.clamp(min=0.1)),
    unary("clip-max", lambda x: x.clip(max=0.3), ("Tensor.clip",), torch=lambda T, x: x.clip(max=0.3)),
    Op("clamp-tensor-bounds", lambda x, lo, hi: x.clamp(lo, hi), lambda T, x, lo, hi: x.clamp(lo, hi),
       ((3, 4), (3, 4), (3, 4)), ("Tensor.clamp",), (normal, uniform(-1.5, -0.2), uniform(0.2, 1.5))),
    Op("maximum", zavra.maximum, lambda T, a, b: T.maximum(a, b), ((3, 4), (3, 4)),
       ("zavra.maximum", "zavra_core.maximum"), broadcast=((3, 1, 4), (5, 4))),
    Op("minimum", zavra.minimum, lambda T, a, b: T.minimum(a, b), ((3, 4), (3, 4)),
       ("zavra.minimum", "zavra_core.minimum"), broadcast=((3, 1, 4), (5, 4))),
    Op("where", lambda a, b: zavra.where(CONDITION, a, b), lambda T, a, b: T.where(T.from_numpy(CONDITION), a, b),
       ((3, 4), (3, 4)), ("zavra.where", "zavra_core.where"), broadcast=((3, 1, 4), (5, 4))),
    unary("where-number", lambda x: zavra.where(Tensor(CONDITION, dtype="bool"), 0.5, x), ("zavra.where",), shape=(3, 4),
          torch=lambda T, x: T.where(T.from_numpy(CONDITION), 0.5, x)),
    unary("masked_fill", lambda x: x.masked_fill(CONDITION, -1.5), ("Tensor.masked_fill",), shape=(3, 4),
          torch=lambda T, x: x.masked_fill(T.from_numpy(CONDITION), -1.5)),
    Op("pow-tensor", lambda a, b: a**b, lambda T, a, b: a**b, ((3, 4), (3, 4)), ("Tensor.__pow__",),
       (uniform(0.5, 2), uniform(-2, 2)), broadcast=((3, 1, 4), (5, 4))),
    unary("rpow-number", lambda x: 2.5**x, ("Tensor.__rpow__",), uniform(-3, 3), torch=lambda T, x: 2.5**x),
    unary("rsub-number", lambda x: 1.5 - x, ("Tensor.__rsub__",)),
    unary("to-float", lambda x: (x.float() * 1.5).to(x.dtype), ("Tensor.float", "Tensor.to"),
          torch=lambda T, x: (x.float() * 1.5).to(x.dtype)),
    unary("astype-half", lambda x: (x.half() * 1.5).astype(x.dtype), ("Tensor.half", "Tensor.astype"),
          torch=lambda T, x: (x.half() * 1.5).to(x.dtype)),
    unary("to-bfloat16-like", lambda x: (x.bfloat16() * 1.5).to(x), ("Tensor.bfloat16", "Tensor.to"),
          torch=lambda T, x: (x.bfloat16() * 1.5).to(x.dtype)),
    # ---- shapes and layouts ----
    unary("reshape-split", lambda x: x.reshape([2, 3, 4]), ("Tensor.reshape",), shape=(2, 12),
          torch=lambda T, x: x.reshape(2, 3, 4), layout_refused=True),
    unary("reshape-merge", lambda x: x.reshape([6, 4]), ("Tensor.reshape",), shape=(2, 3, 4),
          torch=lambda T, x: x.reshape(6, 4), layout_refused=True),
    unary("transpose", lambda x: x.transpose(0, 1), ("Tensor.transpose",)),
    unary("transpose-0-2", lambda x: x.transpose(0, 2), ("Tensor.transpose",), shape=(2, 3, 4)),
    unary("transpose-1-2", lambda x: x.transpose(1, 2), ("Tensor.transpose",), shape=(2, 3, 4, 5)),
    unary("contiguous", lambda x: x.contiguous(), ("Tensor.contiguous",), swap_to_record=True),
    # ---- views (T and mT are properties: no public callable to name) ----
    unary("permute", lambda x: x.permute(2, 0, 1), ("Tensor.permute",), shape=(2, 3, 4),
          torch=lambda T, x: x.permute(2, 0, 1)),
    unary("T", lambda x: x.T, (), shape=(2, 3, 4), torch=lambda T, x: x.permute(2, 1, 0)),
    unary("mT", lambda x: x.mT, (), shape=(2, 3, 4), torch=lambda T, x: x.mT),
    unary("swapaxes", lambda x: x.swapaxes(0, -1), ("Tensor.swapaxes",), shape=(2, 3, 4),
          torch=lambda T, x: x.swapaxes(0, -1)),
    unary("unsqueeze", lambda x: x.unsqueeze(dim=-2), ("Tensor.unsqueeze",), torch=lambda T, x: x.unsqueeze(-2),
          result_rank=3),
    unary("squeeze-axis", lambda x: x.squeeze(1), ("Tensor.squeeze",), shape=(3, 1, 4),
          torch=lambda T, x: x.squeeze(1), result_rank=2),
    unary("squeeze-all", lambda x: x.squeeze(), ("Tensor.squeeze",), shape=(1, 3, 1, 4),
          torch=lambda T, x: x.squeeze(), result_rank=2),
    # On exchanged axes the merged pair has no view: the copying path.
    unary("flatten", lambda x: x.flatten(1), ("Tensor.flatten",), shape=(2, 3, 4), torch=lambda T, x: x.flatten(1),
          result_rank=2),
    unary("view", lambda x: x.view(3, 2, -1), ("Tensor.view",), shape=(6, 4), torch=lambda T, x: x.view(3, 2, -1),
          result_rank=3),
    # A chunk of the last axis split in two: still a view.
    unary("view-of-chunk", lambda x: x.chunk(2, -1)[0].view(3, 2, 2, 2), ("Tensor.view", "Tensor.chunk"),
          shape=(3, 2, 8), torch=lambda T, x: x.chunk(2, -1)[0].view(3, 2, 2, 2), result_rank=4),
    unary("expand", lambda x: x.expand(2, -1, 4), ("Tensor.expand",), shape=(3, 1),
          torch=lambda T, x: x.expand(2, -1, 4), result_rank=3),
    unary("broadcast_to", lambda x: x.broadcast_to((3, 4)), ("Tensor.broadcast_to",), shape=(3, 1),
          torch=lambda T, x: x.broadcast_to((3, 4))),
    # ---- convolution and pooling ----
    *[conv_row(*case) for case in CONVS],
    *[pool_row(*case) for case in POOLS],
    *[pad_row(*case) for case in PADS],
    # ---- joins and splits ----
    Op("cat", lambda a, b: zavra.cat([a, b], axis=-1), lambda T, a, b: T.cat([a, b], dim=-1), ((3, 4), (3, 2)),
       ("zavra.cat", "zavra_core.cat")),
    Op("stack", lambda a, b: zavra.stack([a, b], dim=1), lambda T, a, b: T.stack([a, b], dim=1),
       ((3, 4), (3, 4)), ("zavra.stack", "zavra_core.stack"), result_rank=3),
    unary("split-piece", lambda x: x.split([1, 2, 1], dim=1)[1], ("Tensor.split",), shape=(3, 4),
          torch=lambda T, x: x.split([1, 2, 1], dim=1)[1]),
    # Every piece is used: their gradients add up in the input's one slot.
    unary("split-rejoined", lambda x: zavra.cat(x.split(2, axis=1)[::-1], axis=1), ("Tensor.split", "zavra.cat"),
          shape=(3, 5), torch=lambda T, x: T.cat(x.split(2, dim=1)[::-1], dim=1)),
    unary("chunk", lambda x: x.chunk(2, dim=0)[1], ("Tensor.chunk",), torch=lambda T, x: x.chunk(2, dim=0)[1]),
    unary("iter-row", lambda x: list(x)[1], ("Tensor.__iter__",), shape=(3, 4, 5), torch=lambda T, x: list(x)[1],
          result_rank=2),
    unary("iter-restacked", lambda x: zavra.stack(list(x)[::-1]), ("Tensor.__iter__", "zavra.stack"),
          shape=(3, 4), torch=lambda T, x: T.stack(list(x)[::-1])),
    # ---- indexing ----
    unary("getitem-slices", lambda x: x[1:, ::2], ("Tensor.__getitem__",), shape=(4, 5),
          torch=lambda T, x: x[1:, ::2]),
    # PyTorch has no negative steps: the same rows and columns picked by index.
    unary("getitem-negative-step", lambda x: x[::-2, -1:0:-1], ("Tensor.__getitem__",), shape=(4, 5),
          torch=lambda T, x: x[T.tensor([3, 1])][:, T.tensor([4, 3, 2, 1])]),
    unary("getitem-none-ellipsis", lambda x: x[None, ..., 1, None], ("Tensor.__getitem__",), shape=(2, 3, 4),
          torch=lambda T, x: x[None, ..., 1, None], result_rank=4),
    unary("getitem-int-array", lambda x: x[[2, 0, 2, 3]], ("Tensor.__getitem__",), shape=(4, 5),
          torch=lambda T, x: x[[2, 0, 2, 3]]),
    unary("getitem-index-tensor", lambda x: x[:, Tensor([3.0, 1.0, 3.0])], ("Tensor.__getitem__",), shape=(4, 5),
          torch=lambda T, x: x[:, [3, 1, 3]]),
    # Index arrays separated by a slice: their axis comes first.
    unary("getitem-arrays-separated", lambda x: x[[0, 2, 0], :, [1, 3, 1]], ("Tensor.__getitem__",),
          shape=(3, 4, 5), torch=lambda T, x: x[[0, 2, 0], :, [1, 3, 1]], result_rank=2),
    unary("getitem-mask", lambda x: x[MASK], ("Tensor.__getitem__",), shape=(3, 4),
          torch=lambda T, x: x[T.from_numpy(MASK)], result_rank=1),
    unary("index_select", lambda x: x.index_select(1, [4, 0, 4]), ("Tensor.index_select",), shape=(3, 5),
          torch=lambda T, x: x.index_select(1, T.tensor([4, 0, 4]))),
    unary("gather", lambda x: x.gather(dim=1, index=GATHER_INDEX), ("Tensor.gather",), shape=(3, 4),
          torch=lambda T, x: x.gather(1, T.from_numpy(GATHER_INDEX))),
    unary("take_along_axis", lambda x: zavra.take_along_axis(x, TAKE_INDEX, axis=0),
          ("zavra.take_along_axis", "zavra_core.take_along_axis"), shape=(3, 4),
          torch=lambda T, x: T.take_along_dim(x, T.from_numpy(TAKE_INDEX), dim=0)),
    unary("take_along_axis-method", lambda x: x.take_along_axis(GATHER_INDEX, -1), ("Tensor.take_along_axis",),
          shape=(3, 4), torch=lambda T, x: T.take_along_dim(x, T.from_numpy(GATHER_INDEX), dim=-1)),
    unary("embedding", lambda w: F.embedding(IDS, w), ("nn.functional.embedding",), shape=(6, 3),
          torch=lambda T, w: T.nn.functional.embedding(T.from_numpy(IDS), w), result_rank=3),
    unary("embedding-padding", lambda w: F.embedding(Tensor([5.0, 1.0, 5.0, 2.0]), w, padding_idx=-1),
          ("nn.functional.embedding",), shape=(6, 3),
          torch=lambda T, w: T.nn.functional.embedding(T.tensor([5, 1, 5, 2]), w, padding_idx=-1)),
    # ---- reductions ----
    *[reduction(op, *case) for op in ("sum", "mean", "max", "min", "prod", "logsumexp") for case in REDUCTION_CASES],
    *[reduction(op, *case, **extra) for op in ("var", "std") for case in VARIANCE_CASES
      for extra in ({}, {"correction": 0}, {"correction": 2})],
    cumsum_row((5, 7), 1),
    cumsum_row((2, 3, 4), 0),
    cumsum_row((2, 3, 4), -2, "dim"),
    cumsum_row((7,), 0),
    # ---- softmax and the losses ----
    softmax_row("softmax", (3, 5), None, "nn.functional.softmax"),
    softmax_row("softmax", (4, 3), 0, "nn.functional.softmax"),
    softmax_row("softmax", (2, 3, 4), 1, "nn.functional.softmax"),
    softmax_row("log_softmax", (3, 5), None, "nn.functional.log_softmax"),
    softmax_row("log_softmax", (4, 3), 0, "nn.functional.log_softmax"),
    softmax_row("log_softmax", (2, 3, 4), 1, "nn.functional.log_softmax"),
    # ---- normalisation and dropout ----
    Op("layer_norm-affine", lambda x, w, b: F.layer_norm(x, 7, w, b),
       lambda T, x, w, b: T.nn.functional.layer_norm(x, (7,), w, b), ((5, 7), (7,), (7,)),
       ("nn.functional.layer_norm",), value_ulps=NORMS, grad_ulps=NORMS),
    unary("layer_norm-plain", lambda x: F.layer_norm(x, [7]), ("nn.functional.layer_norm",),
          torch=lambda T, x: T.nn.functional.layer_norm(x, (7,)), value_ulps=NORMS, grad_ulps=NORMS),
    Op("layer_norm-2-axes-weight", lambda x, w: F.layer_norm(x, (3, 4), weight=w, eps=1e-3),
       lambda T, x, w: T.nn.functional.layer_norm(x, (3, 4), w, eps=1e-3), ((2, 3, 4), (3, 4)),
       ("nn.functional.layer_norm",), value_ulps=NORMS, grad_ulps=NORMS),
    Op("layer_norm-2-axes-bias", lambda x, b: F.layer_norm(x, (3, 4), bias=b),
       lambda T, x, b: T.nn.functional.layer_norm(x, (3, 4), None, b), ((2, 3, 4), (3, 4)),
       ("nn.functional.layer_norm",), value_ulps=NORMS, grad_ulps=NORMS),
    Op("rms_norm-weight", lambda x, w: F.rms_norm(x, 7, w, eps=1e-6),
       lambda T, x, w: T.nn.functional.rms_norm(x, (7,), w, eps=1e-6), ((5, 7), (7,)),
       ("nn.functional.rms_norm",), value_ulps=NORMS, grad_ulps=NORMS),
    unary("rms_norm-2-axes", lambda x: F.rms_norm(x, (3, 4)), ("nn.functional.rms_norm",), shape=(2, 3, 4),
          torch=lambda T, x: T.nn.functional.rms_norm(x, (3, 4)), value_ulps=NORMS, grad_ulps=NORMS),
    unary("dropout", seeded_dropout, ("nn.functional.dropout",), nonzero, torch=torch_dropout),
    unary("cross_entropy", lambda x: F.cross_entropy(x, LABELS), ("nn.functional.cross_entropy",), shape=(4, 5),
          torch=lambda T, x: T.nn.functional.cross_entropy(x, T.from_numpy(LABELS)), result_rank=0),
    Op("mse_loss", F.mse_loss, lambda T, a, b: T.nn.functional.mse_loss(a, b), ((3, 4), (3, 4)),
       ("nn.functional.mse_loss",), broadcast=REFUSED, result_rank=0),
    # ---- losses ----
    *[class_loss_row(*case) for case in CLASS_LOSSES],
    Op("cross_entropy-probabilities",
       lambda x, q: F.cross_entropy(x, q, weight=Tensor(CLASS_WEIGHTS), label_smoothing=0.1),
       lambda T, x, q: T.nn.functional.cross_entropy(x, q, weight=T.tensor(CLASS_WEIGHTS, dtype=x.dtype),
                                                     label_smoothing=0.1),
       ((4, 5), (4, 5)), ("nn.functional.cross_entropy",), (normal, uniform(0, 1)), result_rank=0,
       grad_ulps=LOSS_ULPS, value_ulps=LOSS_ULPS),
    *[pointwise_loss_row(*case) for case in POINTWISE_LOSSES],
    # ---- attention ----
    sdpa_row("plain", ((2, 3, 5, 4), (2, 3, 5, 4), (2, 3, 5, 4)),
             broadcast=((2, 1, 5, 4), (3, 5, 4), (1, 3, 5, 4))),
    sdpa_row("causal", ((2, 3, 5, 4), (2, 3, 5, 4), (2, 3, 5, 4)), is_causal=True,
             broadcast=((2, 3, 5, 4), (1, 5, 4), (2, 1, 5, 4))),
    sdpa_row("bool-mask", ((2, 4, 3), (2, 6, 3), (2, 6, 3)), bool_mask=SDPA_BOOL_MASK),
    sdpa_row("float-mask", ((2, 4, 3), (2, 6, 3), (2, 6, 3), (2, 4, 6)),
             broadcast=((2, 1, 4, 3), (3, 6, 3), (1, 6, 3), (3, 4, 6))),
    sdpa_row("L-ne-S", ((3, 7, 4), (3, 5, 4), (3, 5, 4))),
    sdpa_row("causal-L-gt-S", ((3, 7, 4), (3, 5, 4), (3, 5, 4)), is_causal=True),
    sdpa_row("Ev-ne-E", ((2, 5, 3), (2, 6, 3), (2, 6, 7))),
    sdpa_row("scale", ((2, 5, 4), (2, 5, 4), (2, 5, 4)), scale=0.8),
]

# ---- running a row in both libraries ---------------------------------------------------------

CHECKS = ["values", "broadcast_result", "transposed_result", "transposed_operands", "broadcast_operands",
          "no_grad", "stale"]


def applies(op, check):
    if check == "broadcast_operands":
        return op.broadcast is not None
    if check == "transposed_operands":
        return any(len(s) >= 2 for s in op.shapes)
    if check == "transposed_result":
        return op.rank >= 2
    return True


def close(ours, theirs, dtype, ulps=1, what=""):
    ours = np.asarray(ours).astype(np.float64)
    theirs = np.asarray(theirs).astype(np.float64)
    assert ours.shape == theirs.shape, what
    tol = ulp_tolerance(dtype) * ulps
    np.testing.assert_allclose(ours, theirs, rtol=tol, atol=tol, err_msg=what)


def leaves(arrays, make, swap=False):
    """Leaf tensors (`make(array)`) of `arrays` and the operands built from them: with swap,
    an operand of rank >= 2 is the transpose of a leaf holding it with axes 0 and 1 exchanged."""
    built, operands = [], []
    for a in arrays:
        swapped = swap and a.ndim >= 2
        leaf = make(np.ascontiguousarray(np.swapaxes(a, 0, 1)) if swapped else a)
        built.append(leaf)
        operands.append(leaf.transpose(0, 1) if swapped else leaf)
    return built, operands


def zavra_leaf(dtype):
    return lambda a: Tensor(a, dtype=dtype, requires_grad=True)


def compare(op, dtype, shapes, swap=False, consume=None, weight_shape=None, weight_values=None, seed=0):
    """Runs the row in both libraries: `consume(result, weights)` turns each result into the
    tensor backward starts from (default: result * weights, a random upstream gradient)."""
    torch = pytest.importorskip("torch")
    arrays = op.generate(shapes, dtype, seed)
    built, operands = leaves(arrays, zavra_leaf(dtype), swap)
    out = op.zavra(*operands)
    rng = np.random.default_rng(seed + 100)
    wshape = weight_shape(out.shape) if weight_shape else tuple(out.shape)
    weights = (weight_values or normal)(rng, wshape).astype(np.float32).astype(numpy_type(dtype)).astype(np.float32)
    consume = consume or (lambda y, w: y * w)
    consume(out, Tensor(weights, dtype=dtype)).backward()

    t_built, t_operands = leaves(arrays, lambda a: to_torch(torch, a, dtype, requires_grad=True), swap)
    t_out = op.torch(torch, *t_operands)
    t_root = consume(t_out, to_torch(torch, weights, dtype))
    t_root.backward(torch.ones_like(t_root))

    assert out.dtype == dtype
    close(out.to_numpy(), from_torch(t_out), dtype, op.value_ulps.get(dtype, 1), "values")
    return built, t_built


def grads_match(op, dtype, built, t_built, expected_shapes=None):
    for i, (mine, theirs) in enumerate(zip(built, t_built)):
        grad = mine.grad()
        assert grad is not None, f"operand {i} has no gradient"
        want = tuple(theirs.shape) if expected_shapes is None else expected_shapes[i]
        assert grad.shape == want and grad.dtype == numpy_type(dtype), f"operand {i}"
        close(sum_to(grad, tuple(theirs.shape)), from_torch(theirs.grad), dtype, op.grad_ulps.get(dtype, 1),
              f"gradient of operand {i}")


def broadcast_grad_shape(op, shapes, i):
    """The shape a leaf broadcast by the operation keeps for its gradient."""
    if op.kind == "matmul":
        batch = np.broadcast_shapes(*[s[:-2] for s in shapes])
        return tuple(batch) + tuple(shapes[i][-2:])
    return tuple(np.broadcast_shapes(*shapes))


# ---- the checks ----------------------------------------------------------------------------------


def check_values(op, dtype):
    built, t_built = compare(op, dtype, op.shapes)
    grads_match(op, dtype, built, t_built)


def check_broadcast_result(op, dtype):
    # The result meets a [4, *shape] tensor: its gradient arrives with that shape and is
    # summed down to the result's shape before the operation's own rule runs. Small
    # integer weights sum exactly in every type, so both libraries apply the rule to the
    # same gradient.
    built, t_built = compare(op, dtype, op.shapes, swap=op.swap_to_record, weight_shape=lambda shape: (4, *shape),
                             weight_values=small_integers, seed=1)
    grads_match(op, dtype, built, t_built)


def check_transposed_result(op, dtype):
    built, t_built = compare(op, dtype, op.shapes, consume=lambda y, w: y.transpose(0, 1) * w,
                             weight_shape=lambda s: (s[1], s[0], *s[2:]), seed=2)
    grads_match(op, dtype, built, t_built)


def check_transposed_operands(op, dtype):
    if op.layout_refused:
        arrays = op.generate(op.shapes, dtype, 3)
        with pytest.raises(ValueError, match="incompatible memory layout"):
            op.zavra(*leaves(arrays, zavra_leaf(dtype), swap=True)[1])
        return
    built, t_built = compare(op, dtype, op.shapes, swap=True, seed=3)
    grads_match(op, dtype, built, t_built)


def check_broadcast_operands(op, dtype):
    if op.broadcast is REFUSED:
        arrays = op.generate(((3, 1), (3,)), dtype, 4)
        with pytest.raises(ValueError, match="one shape"):
            op.zavra(*leaves(arrays, zavra_leaf(dtype))[1])
        return
    shapes = op.broadcast
    built, t_built = compare(op, dtype, shapes, seed=4)
    # Leaves keep the gradient of the shape the operation broadcast them to.
    grads_match(op, dtype, built, t_built, [broadcast_grad_shape(op, shapes, i) for i in range(len(shapes))])


def check_no_grad(op, dtype):
    arrays = op.generate(op.shapes, dtype, 5)
    operands = leaves(arrays, zavra_leaf(dtype), swap=op.swap_to_record)[1]
    with zavra.no_grad():
        out = op.zavra(*operands)
    assert out.requires_grad is False
    with pytest.raises(ValueError, match="does not require grad"):
        out.backward()
    np.testing.assert_array_equal(bits(out.to_numpy()), bits(op.zavra(*operands).to_numpy()))


def check_stale(op, dtype):
    arrays = op.generate(op.shapes, dtype, 6)
    for stale_index in range(len(arrays)):
        stale = leaves(arrays, zavra_leaf(dtype), swap=op.swap_to_record)[1]
        Tensor.clear_graph()
        fresh = leaves(arrays, zavra_leaf(dtype), swap=op.swap_to_record)[1]
        operands = [stale[i] if i == stale_index else fresh[i] for i in range(len(arrays))]
        with pytest.raises(RuntimeError, match=r"clear_graph\(\)"):
            op.zavra(*operands)
        # The refused recording left the tape usable.
        op.zavra(*fresh).backward()
        assert all(t.grad() is not None for t in fresh)
        Tensor.clear_graph()


CHECK_FUNCTIONS = {name: globals()[f"check_{name}"] for name in CHECKS}
CASES = [pytest.param(op, check, id=f"{op.name}-{check}") for op in OPS for check in CHECKS if applies(op, check)]


@pytest.mark.parametrize("dtype", FLOAT_TYPES)
@pytest.mark.parametrize("op, check", CASES)
def test_operation(op, check, dtype):
    CHECK_FUNCTIONS[check](op, dtype)


# ---- completeness -----------------------------------------------------------------------------

# Public callables that are not differentiable operations, by why.
NOT_DIFFERENTIABLE = {
    # Comparisons give bool tensors; the reflected ones are called by NumPy-like code.
    "Tensor.__eq__", "Tensor.__ne__", "Tensor.__lt__", "Tensor.__le__", "Tensor.__gt__", "Tensor.__ge__",
    "Tensor.__req__", "Tensor.__rlt__", "Tensor.__rgt__",
    # Logical operations on bool tensors.
    "Tensor.__and__", "Tensor.__or__", "Tensor.__xor__", "Tensor.__rand__", "Tensor.__ror__", "Tensor.__rxor__",
    "Tensor.__invert__",
    # Data out, the tape and constant fills (they record nothing).
    "Tensor.to_numpy", "Tensor.grad", "Tensor.backward", "Tensor.clear_graph",
    "Tensor.zeros_like", "Tensor.ones_like",
    # Numbers, lists and arrays out, sizes, and the graph-free alias.
    "Tensor.item", "Tensor.tolist", "Tensor.__array__", "Tensor.__float__", "Tensor.__int__", "Tensor.__bool__",
    "Tensor.__len__", "Tensor.numel", "Tensor.size", "Tensor.detach",
    # Indices of the extreme elements (float32 whole numbers; PyTorch's have no gradient either).
    "Tensor.argmax", "Tensor.argmin",
    # Item assignment and deletion are refused (tensors are immutable).
    "Tensor.__setitem__", "Tensor.__delitem__",
    # Recording switch and the package's non-operations.
    "zavra_core.is_grad_enabled", "zavra.no_grad", "zavra.save", "zavra.load", "zavra.load_into",
    "zavra.manual_seed",
    # Constructors: new leaves, recorded nowhere.
    "zavra.zeros", "zavra.ones", "zavra.full", "zavra.arange", "zavra.rand", "zavra.randn", "zavra.zeros_like",
    "zavra.ones_like", "zavra.full_like", "zavra.rand_like", "zavra.randn_like",
}


def public_callables():
    """Qualified names of the public callables: Tensor's methods and operators (without
    the protocol every object has, __repr__, __init__ and the like, but with the
    comparisons, which object has too), and the functions of zavra_core, zavra and
    zavra.nn.functional."""
    protocol = set(dir(object)) - NOT_DIFFERENTIABLE_DUNDERS
    names = {f"Tensor.{name}" for name in dir(Tensor)
             if callable(getattr(Tensor, name)) and name not in protocol
             and (name.startswith("__") or not name.startswith("_"))}
    for prefix, namespace in (("zavra_core", zavra_core), ("zavra", zavra), ("nn.functional", F)):
        for name in dir(namespace):
            value = getattr(namespace, name)
            if not name.startswith("_") and callable(value) and value is not Tensor:
                names.add(f"{prefix}.{name}")
    return names


NOT_DIFFERENTIABLE_DUNDERS = {name.split(".", 1)[1] for name in NOT_DIFFERENTIABLE if name.startswith("Tensor.__")}


def test_every_public_operation_has_a_row():
    covered = {name for op in OPS for name in op.api}
    missing = public_callables() - covered - NOT_DIFFERENTIABLE
    assert not missing, f"public operations without a row in OPS: {sorted(missing)}"


def test_every_row_names_existing_public_operations():
    unknown = {name for op in OPS for name in op.api} - public_callables()
    assert not unknown, f"rows name operations the API does not have: {sorted(unknown)}"
    assert not NOT_DIFFERENTIABLE - public_callables(), "stale names among the non-differentiable ones"
