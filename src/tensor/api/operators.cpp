// The operator protocol: number slots, rich comparison and the explicit reflected methods.
#include <variant>

#include "binding/arg_binder.hpp"
#include "binding/numpy_api.hpp"
#include "binding/raise.hpp"
#include "binding/threads.hpp"
#include "support/messages.hpp"
#include "tensor/api/casts.hpp"
#include "tensor/api/docs.hpp"
#include "tensor/api/py_tensor.hpp"

namespace zavra::api {

using py::PyRef;

namespace {

// The right operand: a Tensor (borrowed for the call) or a number as float32.
using ScalarOrTensor = std::variant<SharedBorrow, float>;

// The operand as a number; nothing when it is not one (the slot then answers
// NotImplemented). Only the errors by which a conversion says "not a number" mean
// that: anything else (an interrupt, MemoryError, RecursionError) is passed on.
// Arrays are never numbers here, not even those of one element: arithmetic between
// a tensor and an array would silently mean something else for every other size.
Result<std::optional<float>> as_number(PyObject* o) {
    // Nor are tensors, though one of one element converts with float(): it would turn
    // t ** u into a power by a number for one size of u and an error for the others.
    if (is_tensor(o)) return std::optional<float>{};
    double v = PyFloat_AsDouble(o);
    if (v == -1.0 && PyErr_Occurred()) {
        if (PyErr_ExceptionMatches(PyExc_TypeError) || PyErr_ExceptionMatches(PyExc_ValueError) ||
            PyErr_ExceptionMatches(PyExc_OverflowError)) {
            PyErr_Clear();
            return std::optional<float>{};
        }
        return Error::python_set();
    }
    return std::optional<float>(static_cast<float>(v));
}

// Python would answer a tensor and an array with a TypeError about something else
// (sequence concatenation, ufuncs), or NumPy would loop over the array making an
// object array of tensors: say what is wrong and what to do instead.
Result<bool> is_array(PyObject* o) {
    if (is_tensor(o)) return false;  // the common operand: no NumPy lookup
    if (!py::ensure_numpy()) return Error::python_set();
    return static_cast<bool>(PyArray_Check(o));
}

Error array_operand(const char* symbol, PyObject* left, PyObject* right) {
    return Error::type(std::string("unsupported operand type(s) for ") + symbol + ": '" + Py_TYPE(left)->tp_name +
                       "' and '" + Py_TYPE(right)->tp_name +
                       "'; make the array a Tensor first (Tensor(array)) or use a Python number");
}

Result<std::optional<ScalarOrTensor>> scalar_or_tensor(PyObject* o) {
    if (is_tensor(o)) {
        SharedBorrow borrow = SharedBorrow::try_take(o);
        if (!borrow) return std::optional<ScalarOrTensor>{};
        return std::optional<ScalarOrTensor>(std::move(borrow));
    }
    ZAVRA_TRY(number, as_number(o));
    if (!number) return std::optional<ScalarOrTensor>{};
    return std::optional<ScalarOrTensor>(*number);
}

Result<PyRef> not_implemented() { return PyRef::borrow(Py_NotImplemented); }

using TensorOp = Result<Tensor> (Tensor::*)(const Tensor&) const;
using ScalarOp = Result<Tensor> (Tensor::*)(float) const;

// t op x with x a Tensor or a number; NotImplemented when x is neither.
Result<PyRef> forward(const char* symbol, PyObject* left, PyObject* right, TensorOp on_tensor, ScalarOp on_scalar) {
    const SharedBorrow self = SharedBorrow::try_take(left);
    if (!self) return not_implemented();
    const Tensor& a = *self;
    if (is_tensor(right)) {
        const SharedBorrow other = SharedBorrow::try_take(right);
        if (!other) return not_implemented();
        const Tensor& b = *other;
        return wrap_result(py::detached(py::elementwise_work(a.data().array_shape(), b.data().array_shape()),
                                        [&] { return (a.*on_tensor)(b); }));
    }
    std::optional<float> number;
    if (PyFloat_CheckExact(right)) {
        number = static_cast<float>(PyFloat_AS_DOUBLE(right));
    } else {
        // Python ints are never arrays either: only other objects need the NumPy check.
        if (!PyLong_CheckExact(right)) {
            ZAVRA_TRY(array, is_array(right));
            if (array) return array_operand(symbol, left, right);
        }
        ZAVRA_TRY(other, as_number(right));
        number = other;
    }
    if (!number) return not_implemented();
    const float s = *number;
    return wrap_result(py::detached(py::elementwise_work(a.data().array_shape()), [&] { return (a.*on_scalar)(s); }));
}

// A binary slot with a reflected form: s op u is computed by `reflected`.
template <class Reflected>
PyObject* binary_slot(const char* symbol, PyObject* left, PyObject* right, TensorOp on_tensor, ScalarOp on_scalar,
                      Reflected reflected) {
    return py::guard([&]() -> Result<PyRef> {
        if (is_tensor(left)) {
            Result<PyRef> result = forward(symbol, left, right, on_tensor, on_scalar);
            if (!result || result->get() != Py_NotImplemented) return result;
        }
        if (!is_tensor(right)) return not_implemented();
        const SharedBorrow self = SharedBorrow::try_take(right);
        if (!self) return not_implemented();
        if (!PyFloat_CheckExact(left) && !PyLong_CheckExact(left)) {
            ZAVRA_TRY(array, is_array(left));
            if (array) return array_operand(symbol, left, right);
        }
        ZAVRA_TRY(number, as_number(left));
        if (!number) return not_implemented();
        const Tensor& u = *self;
        return wrap_result(py::detached(py::elementwise_work(u.data().array_shape()), [&] { return reflected(u, *number); }));
    });
}

PyObject* nb_add(PyObject* a, PyObject* b) {
    return binary_slot("+", a, b, &Tensor::add, &Tensor::scalar_add, [](const Tensor& u, float s) { return u.scalar_add(s); });
}

PyObject* nb_multiply(PyObject* a, PyObject* b) {
    return binary_slot("*", a, b, &Tensor::mul, &Tensor::scalar_mul, [](const Tensor& u, float s) { return u.scalar_mul(s); });
}

// s / u: a tensor filled with s (no node, no grad) divided by u, so the gradient
// reaches u through the division rule.
Result<Tensor> reflected_div(const Tensor& u, float s) {
    ZAVRA_TRY(filled, u.ones_like().scalar_mul(s));
    return filled.div(u);
}

PyObject* nb_true_divide(PyObject* a, PyObject* b) {
    return binary_slot("/", a, b, &Tensor::div, &Tensor::scalar_div, reflected_div);
}

// s - u: the number as a 0-d tensor of u's type minus u, one pass, one rounding (bool
// data get the scalar subtraction's error).
Result<Tensor> reflected_sub(const Tensor& u, float s) {
    if (u.data().dtype() == DType::Bool) return u.scalar_sub(s);
    return constant_scalar(s, u.data().dtype()).sub(u);
}

PyObject* nb_subtract(PyObject* a, PyObject* b) {
    return binary_slot("-", a, b, &Tensor::sub, &Tensor::scalar_sub, reflected_sub);
}

// Operators that take tensors only, with no reflected form; `work` sizes the kernel.
using Work = std::size_t (*)(const Shape&, const Shape&) noexcept;

PyObject* tensor_only(const char* symbol, PyObject* a, PyObject* b, TensorOp op, Work work) {
    return py::guard([&]() -> Result<PyRef> {
        if (!is_tensor(a) || !is_tensor(b)) {
            ZAVRA_TRY(array, is_array(is_tensor(a) ? b : a));
            if (array) return array_operand(symbol, a, b);
            return not_implemented();
        }
        const SharedBorrow left = SharedBorrow::try_take(a);
        if (!left) return not_implemented();
        const SharedBorrow right = SharedBorrow::try_take(b);
        if (!right) return not_implemented();
        const Tensor &x = *left, &y = *right;
        return wrap_result(py::detached(work(x.data().array_shape(), y.data().array_shape()), [&] { return (x.*op)(y); }));
    });
}

constexpr Work elementwise = py::elementwise_work;

PyObject* nb_matrix_multiply(PyObject* a, PyObject* b) { return tensor_only("@", a, b, &Tensor::matmul, py::product_work); }
PyObject* nb_and(PyObject* a, PyObject* b) { return tensor_only("&", a, b, &Tensor::logical_and, elementwise); }
PyObject* nb_or(PyObject* a, PyObject* b) { return tensor_only("|", a, b, &Tensor::logical_or, elementwise); }
PyObject* nb_xor(PyObject* a, PyObject* b) { return tensor_only("^", a, b, &Tensor::logical_xor, elementwise); }

PyObject* nb_invert(PyObject* a) {
    return py::guard([&]() -> Result<PyRef> {
        ZAVRA_TRY(self, SharedBorrow::take(a));
        const Tensor& t = *self;
        return wrap_result(py::detached(py::elementwise_work(t.data().array_shape()), [&] { return t.logical_not(); }));
    });
}

PyObject* nb_negative(PyObject* a) {
    return py::guard([&]() -> Result<PyRef> {
        ZAVRA_TRY(self, SharedBorrow::take(a));
        const Tensor& t = *self;
        return wrap_result(
            py::detached(py::elementwise_work(t.data().array_shape()), [&] { return t.math(cpu::simd::UnaryOp::Neg); }));
    });
}

PyObject* nb_absolute(PyObject* a) {
    return py::guard([&]() -> Result<PyRef> {
        ZAVRA_TRY(self, SharedBorrow::take(a));
        const Tensor& t = *self;
        return wrap_result(
            py::detached(py::elementwise_work(t.data().array_shape()), [&] { return t.math(cpu::simd::UnaryOp::Abs); }));
    });
}

// t ** s for a Python number s (as float32), t ** u for a tensor u (broadcast), and
// s ** u (the number as a 0-d tensor of u's type); the three-argument form is not supported.
PyObject* nb_power(PyObject* a, PyObject* b, PyObject* modulo) {
    return py::guard([&]() -> Result<PyRef> {
        if (modulo != Py_None) return not_implemented();
        if (!is_tensor(a)) {
            if (!is_tensor(b)) return not_implemented();
            const SharedBorrow self = SharedBorrow::try_take(b);
            if (!self) return not_implemented();
            if (!PyFloat_CheckExact(a) && !PyLong_CheckExact(a)) {
                ZAVRA_TRY(array, is_array(a));
                if (array) return array_operand("**", a, b);
            }
            ZAVRA_TRY(number, as_number(a));
            if (!number) return not_implemented();
            const Tensor& u = *self;
            if (u.data().dtype() == DType::Bool) return Error::type(messages::unsupported_dtype("pow"));
            const float base = *number;
            return wrap_result(py::detached(py::elementwise_work(u.data().array_shape()), [&] {
                return binary_math(cpu::simd::BinaryMathOp::Pow, constant_scalar(base, u.data().dtype()), u);
            }));
        }
        const SharedBorrow self = SharedBorrow::try_take(a);
        if (!self) return not_implemented();
        const Tensor& t = *self;
        if (is_tensor(b)) {
            const SharedBorrow other = SharedBorrow::try_take(b);
            if (!other) return not_implemented();
            const Tensor& u = *other;
            return wrap_result(py::detached(py::elementwise_work(t.data().array_shape(), u.data().array_shape()),
                                            [&] { return binary_math(cpu::simd::BinaryMathOp::Pow, t, u); }));
        }
        ZAVRA_TRY(array, is_array(b));
        if (array) return array_operand("**", a, b);
        ZAVRA_TRY(number, as_number(b));
        if (!number) return not_implemented();
        const float exponent = *number;
        return wrap_result(
            py::detached(py::elementwise_work(t.data().array_shape()), [&] { return t.math(cpu::simd::UnaryOp::Pow, exponent); }));
    });
}

// != is element-wise: the negation of ==.
Result<Tensor> not_equal(const Tensor& t, const ScalarOrTensor& x) {
    Result<Tensor> equal = std::holds_alternative<SharedBorrow>(x) ? t.eq(*std::get<SharedBorrow>(x))
                                                                   : t.scalar_eq(std::get<float>(x));
    if (!equal) return equal;
    return equal->logical_not();
}

const char* comparison_symbol(int op) {
    switch (op) {
        case Py_LT: return "<";
        case Py_LE: return "<=";
        case Py_EQ: return "==";
        case Py_NE: return "!=";
        case Py_GT: return ">";
        default: return ">=";
    }
}

PyObject* richcompare(PyObject* a, PyObject* b, int op) {
    return py::guard([&]() -> Result<PyRef> {
        const SharedBorrow self = SharedBorrow::try_take(a);
        if (!self) return not_implemented();
        ZAVRA_TRY(array, is_array(b));
        if (array) return array_operand(comparison_symbol(op), a, b);
        ZAVRA_TRY(other, scalar_or_tensor(b));
        if (!other) return not_implemented();
        const Tensor& t = *self;
        const std::size_t work = std::holds_alternative<SharedBorrow>(*other)
                                     ? py::elementwise_work(t.data().array_shape(), std::get<SharedBorrow>(*other)->data().array_shape())
                                     : py::elementwise_work(t.data().array_shape());
        if (op == Py_NE) return wrap_result(py::detached(work, [&] { return not_equal(t, *other); }));
        TensorOp on_tensor;
        ScalarOp on_scalar;
        switch (op) {
            case Py_LT: on_tensor = &Tensor::lt, on_scalar = &Tensor::scalar_lt; break;
            case Py_LE: on_tensor = &Tensor::le, on_scalar = &Tensor::scalar_le; break;
            case Py_EQ: on_tensor = &Tensor::eq, on_scalar = &Tensor::scalar_eq; break;
            case Py_GT: on_tensor = &Tensor::gt, on_scalar = &Tensor::scalar_gt; break;
            case Py_GE: on_tensor = &Tensor::ge, on_scalar = &Tensor::scalar_ge; break;
            default: throw InternalFailure("invalid compareop: " + std::to_string(op));
        }
        return wrap_result(py::detached(work, [&] {
            if (auto* u = std::get_if<SharedBorrow>(&*other)) return (t.*on_tensor)(**u);
            return (t.*on_scalar)(std::get<float>(*other));
        }));
    });
}

// __req__, __rlt__, __rgt__: ordinary methods taking `other` as a float.
constexpr const char* kOtherNames[] = {"other"};

template <ScalarOp Op, const char* Display>
PyObject* reflected_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return py::guard([&]() -> Result<PyRef> {
        ZAVRA_TRY(t, SharedBorrow::take(self));
        static constexpr py::Signature sig{Display, kOtherNames, 1, 1};
        PyObject* arg[1];
        if (!py::bind(sig, args, PyVectorcall_NARGS(nargs), kwnames, arg)) return Error::python_set();
        if (is_tensor(arg[0])) return py::with_note(Error::type("must be real number, not zavra.Tensor"), "other");
        auto value = py::to_double(arg[0]);
        if (!value) return py::with_note(std::move(value).error(), "other");
        const float s = static_cast<float>(*value);
        return wrap_result(py::detached(py::elementwise_work(t->data().array_shape()), [&] { return ((*t).*Op)(s); }));
    });
}

constexpr char kReqName[] = "Tensor.__req__()";
constexpr char kRltName[] = "Tensor.__rlt__()";
constexpr char kRgtName[] = "Tensor.__rgt__()";

}  // namespace

PyMethodDef reflected_methods[] = {
    {"__req__", as_cfunction(reflected_method<&Tensor::scalar_eq, kReqName>), METH_FASTCALL | METH_KEYWORDS,
     docs::kTensorReq},
    {"__rlt__", as_cfunction(reflected_method<&Tensor::scalar_gt, kRltName>), METH_FASTCALL | METH_KEYWORDS,
     docs::kTensorRlt},
    {"__rgt__", as_cfunction(reflected_method<&Tensor::scalar_lt, kRgtName>), METH_FASTCALL | METH_KEYWORDS,
     docs::kTensorRgt},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot operator_slots[] = {
    {Py_nb_add, reinterpret_cast<void*>(nb_add)},
    {Py_nb_subtract, reinterpret_cast<void*>(nb_subtract)},
    {Py_nb_multiply, reinterpret_cast<void*>(nb_multiply)},
    {Py_nb_true_divide, reinterpret_cast<void*>(nb_true_divide)},
    {Py_nb_matrix_multiply, reinterpret_cast<void*>(nb_matrix_multiply)},
    {Py_nb_and, reinterpret_cast<void*>(nb_and)},
    {Py_nb_or, reinterpret_cast<void*>(nb_or)},
    {Py_nb_xor, reinterpret_cast<void*>(nb_xor)},
    {Py_nb_invert, reinterpret_cast<void*>(nb_invert)},
    {Py_nb_negative, reinterpret_cast<void*>(nb_negative)},
    {Py_nb_absolute, reinterpret_cast<void*>(nb_absolute)},
    {Py_nb_power, reinterpret_cast<void*>(nb_power)},
    {Py_tp_richcompare, reinterpret_cast<void*>(richcompare)},
    {0, nullptr},
};

}  // namespace zavra::api
