// The docstrings of the module, Tensor and nn.functional, kept in one place so the
// method tables stay short. Each callable's text starts with its text signature
// (signature, "--", an empty line), from which inspect.signature() reads the parameters.
// The examples run as doctests (tests/test_docs.py) with `np`, `Tensor` and `nn` in scope.
#pragma once

namespace zavra::docs {

// ---- modules ---------------------------------------------------------------------------

inline constexpr const char kModule[] =
    "Tensors with reverse-mode automatic differentiation, computed in C++.\n\n"
    "Tensor holds immutable float32, float16, bfloat16 or bool data with NumPy broadcasting and\n"
    "batched matrix products; operations on tensors that require gradients are recorded on the\n"
    "calling thread's tape, and backward() fills their gradients. nn.functional holds the\n"
    "activation functions. Import it through the `zavra` package.\n\n"
    "The examples in these docstrings assume::\n\n"
    "    import numpy as np\n"
    "    from zavra import Tensor, nn\n\n"
    "Example:\n\n"
    ">>> w = Tensor([[1.0, 2.0]], requires_grad=True)\n"
    ">>> y = nn.functional.relu(w * 3.0 - 4.0)\n"
    ">>> y.backward()\n"
    ">>> w.grad()\n"
    "array([[0., 3.]], dtype=float32)\n"
    ">>> Tensor.clear_graph()\n";

inline constexpr const char kNn[] =
    "Neural-network building blocks. `nn.functional` holds the functions on tensors.";

inline constexpr const char kFunctional[] =
    "Functions on tensors used in neural networks (activations); each is recorded for backward()\n"
    "like the operators.";

// ---- Tensor ------------------------------------------------------------------------------

inline constexpr const char kTensor[] = R"doc(Tensor(data, dtype=None, device="cpu", requires_grad=False)
--

An immutable n-dimensional array of float32, float16, bfloat16 or bool elements on the CPU,
with reverse-mode automatic differentiation.

Arguments:
    data: anything numpy.array accepts (nested lists, numbers, NumPy arrays); the data are
        copied, and converted to the element type like numpy.array(data, dtype=...).
    dtype: "f32"/"float32" (the default), "f16"/"float16", "bf16"/"bfloat16", "bool", or a
        NumPy type or dtype of one of these.
    device: "cpu" (any letter case), the only device.
    requires_grad: record operations on this tensor so that backward() computes its gradient.

Operators (NumPy broadcasting; each returns a new tensor)::

    t + u, t - u, t * u, t / u   arithmetic; u may be a Python number on either side
    t @ u                        batched matrix product (rank >= 2, batch axes broadcast)
    <, <=, ==, !=, >, >=         comparisons giving bool tensors
    t & u, t | u, t ^ u, ~t      logical operations on bool tensors

16-bit tensors compute in float32 and round once per element to nearest-even.

Errors:
    ValueError: an unsupported dtype ("Unsupported or invalid data type: 'int8'") or device.
    TypeError: a device or requires_grad of the wrong type; data numpy.array cannot convert.
    RuntimeError / ValueError from operators: shapes that do not broadcast, mixed element types.

Example:

>>> t = Tensor([[1.0, 2.0, 3.0], [4.0, 5.0, 6.0]])
>>> t
Tensor([[1., 2., 3.],
        [4., 5., 6.]], dtype=f32)
>>> (t * 2.0 + Tensor([1.0, 0.0, -1.0])).to_numpy()
array([[ 3.,  4.,  5.],
       [ 9., 10., 11.]], dtype=float32)
>>> Tensor([1.5, 2.25], dtype="bf16").dtype
'bf16'
)doc";

// Attributes (read-only).
inline constexpr const char kTensorShape[] =
    "The extent of each axis, as a list of ints.\n\n"
    ">>> Tensor([[1.0, 2.0, 3.0], [4.0, 5.0, 6.0]]).shape\n"
    "[2, 3]\n";

inline constexpr const char kTensorNdim[] =
    "The number of axes (0 for a tensor made from a single number).\n\n"
    ">>> Tensor([[1.0, 2.0]]).ndim\n"
    "2\n";

inline constexpr const char kTensorStrides[] =
    "The step between neighbours along each axis, in elements (not bytes), as a list of ints.\n\n"
    ">>> t = Tensor([[1.0, 2.0, 3.0], [4.0, 5.0, 6.0]])\n"
    ">>> t.strides, t.transpose(0, 1).strides\n"
    "([3, 1], [1, 3])\n";

inline constexpr const char kTensorDtype[] =
    "The element type: 'f32', 'f16', 'bf16' or 'bool'.\n\n"
    ">>> Tensor([1.0], dtype=np.float16).dtype\n"
    "'f16'\n";

inline constexpr const char kTensorDevice[] =
    "The device the data live on: always 'cpu'.\n\n"
    ">>> Tensor([1.0]).device\n"
    "'cpu'\n";

inline constexpr const char kTensorRequiresGrad[] =
    "Whether operations on this tensor are recorded for backward(). A result requires\n"
    "gradients when any of its tensor operands does.\n\n"
    ">>> w = Tensor([1.0], requires_grad=True)\n"
    ">>> (w * 2.0).requires_grad, Tensor([1.0]).requires_grad\n"
    "(True, False)\n"
    ">>> Tensor.clear_graph()\n";

// Methods, in the order of the method table.
inline constexpr const char kTensorToNumpy[] = R"doc(to_numpy($self)
--

Return a copy of the data as a new NumPy array of the same shape.

The NumPy dtype is float32, float16, ml_dtypes.bfloat16 or bool. Changing the array does
not change the tensor.

>>> Tensor([[1.0, 2.0]], dtype="f16").to_numpy()
array([[1., 2.]], dtype=float16)
)doc";

inline constexpr const char kTensorGrad[] = R"doc(grad($self)
--

Return the gradient of the last backward() with respect to this tensor, as a new NumPy
array, or None when it has none.

None when the tensor does not require gradients, did not take part in the backward pass,
no backward() ran since it was recorded, or its graph was cleared (Tensor.clear_graph()) or
recorded on another thread. A tensor used with broadcasting receives the gradient in the
broadcast shape; gradients of different shapes meeting in one tensor are summed down to
its own shape.

>>> w = Tensor([1.0, -2.0], requires_grad=True)
>>> (w * w).backward()
>>> w.grad()
array([ 2., -4.], dtype=float32)
>>> Tensor.clear_graph()
>>> w.grad() is None
True
)doc";

inline constexpr const char kTensorBackward[] = R"doc(backward($self)
--

Run the backward pass from this tensor on the calling thread's tape, seeded with ones of
its shape: the gradients are those of the sum of its elements. Read them with grad().

Gradients accumulate over repeated calls until Tensor.clear_graph().

Errors:
    ValueError: the tensor does not require gradients.
    RuntimeError: the tensor's graph was cleared or recorded on another thread.

>>> x = Tensor([[1.0, 2.0], [3.0, 4.0]], requires_grad=True)
>>> (x @ x).backward()
>>> x.grad()
array([[ 7., 11.],
       [ 9., 13.]], dtype=float32)
>>> Tensor.clear_graph()
)doc";

inline constexpr const char kTensorClearGraph[] = R"doc(clear_graph()
--

Drop everything recorded on the calling thread's tape: the operations and the gradients.

A static method. Call it once per training step; tensors recorded before it are stale
afterwards (grad() gives None, backward() and new operations with them raise RuntimeError),
so build parameter tensors again from their data. Other threads' tapes are not touched.

>>> w = Tensor([3.0], requires_grad=True)
>>> (w * w).backward()
>>> Tensor.clear_graph()
>>> w.grad() is None
True
)doc";

inline constexpr const char kTensorZerosLike[] = R"doc(zeros_like($self)
--

Return a new tensor of zeros with this tensor's shape and element type. It does not
require gradients.

>>> Tensor([[1.0, 2.0, 3.0]]).zeros_like()
Tensor([[0., 0., 0.]], dtype=f32)
)doc";

inline constexpr const char kTensorOnesLike[] = R"doc(ones_like($self)
--

Return a new tensor of ones with this tensor's shape and element type (True for bool).
It does not require gradients.

>>> Tensor([True, False], dtype="bool").ones_like()
Tensor([ True,  True], dtype=bool)
)doc";

inline constexpr const char kTensorReshape[] = R"doc(reshape($self, shape)
--

Return a new tensor with the same elements, in row-major order, and the given shape.

Arguments:
    shape: a sequence (list, tuple, range, 1-d integer array) of non-negative ints whose
        product is the number of elements. No -1 placeholder.

Errors:
    ValueError: the element count differs ("Error while reshape: ShapeError/IncompatibleShape:
        incompatible shapes"), or the data are not in row-major layout, as after
        transpose(); reshape t.contiguous() then (a row-major copy).
    TypeError, OverflowError: shape is a str, not a sequence, or holds non-integers,
        negative or too large values (noted "while processing 'shape'").

>>> Tensor([1.0, 2.0, 3.0, 4.0, 5.0, 6.0]).reshape([3, 2])
Tensor([[1., 2.],
        [3., 4.],
        [5., 6.]], dtype=f32)
)doc";

inline constexpr const char kTensorContiguous[] = R"doc(contiguous($self)
--

Return the same elements in row-major layout: a copy when the tensor is not row-major
(after transpose(), say), the tensor itself when it already is. Recorded: the gradient
passes through unchanged. This is how a transposed tensor is reshaped.

>>> t = Tensor([[1.0, 2.0, 3.0], [4.0, 5.0, 6.0]]).transpose(0, 1)
>>> t.contiguous().reshape([6])
Tensor([1., 4., 2., 5., 3., 6.], dtype=f32)
)doc";

inline constexpr const char kTensorTranspose[] = R"doc(transpose($self, dim0, dim1)
--

Return a new tensor with the axes dim0 and dim1 exchanged.

Arguments:
    dim0, dim1: non-negative axis numbers below ndim.

Errors:
    TypeError, OverflowError: an axis that is not an int, or is negative.
    An axis not below ndim stops the call with the library's internal-failure exception
    (a BaseException, "index out of bounds: ...").

>>> Tensor([[1.0, 2.0, 3.0], [4.0, 5.0, 6.0]]).transpose(0, 1)
Tensor([[1., 4.],
        [2., 5.],
        [3., 6.]], dtype=f32)
)doc";

// Reflected comparisons with a number on the left, reached by Python's operators.
inline constexpr const char kTensorReq[] = R"doc(__req__($self, other)
--

Element-wise other == self for a number other; `2.0 == t` calls it.

>>> 2.0 == Tensor([1.0, 2.0])
Tensor([False,  True], dtype=bool)
)doc";

inline constexpr const char kTensorRlt[] = R"doc(__rlt__($self, other)
--

Element-wise other < self for a number other; `1.0 < t` calls it.

>>> 1.0 < Tensor([1.0, 2.0])
Tensor([False,  True], dtype=bool)
)doc";

inline constexpr const char kTensorRgt[] = R"doc(__rgt__($self, other)
--

Element-wise other > self for a number other; `1.5 > t` calls it.

>>> 1.5 > Tensor([1.0, 2.0])
Tensor([ True, False], dtype=bool)
)doc";

// ---- nn.functional -------------------------------------------------------------------------

inline constexpr const char kRelu[] = R"doc(relu(py_tensor)
--

Rectified linear unit: max(x, 0) element-wise, as a new tensor of the same type and shape.
The gradient is 1 where x > 0 and 0 elsewhere.

Arguments:
    py_tensor: a float32, float16 or bfloat16 Tensor.

Errors:
    TypeError: py_tensor is not a Tensor, or is a bool tensor.

>>> nn.functional.relu(Tensor([-1.0, 0.0, 2.0]))
Tensor([0., 0., 2.], dtype=f32)
)doc";

}  // namespace zavra::docs
