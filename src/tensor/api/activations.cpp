// The activations family: nn.functional.gelu, silu, softplus, leaky_relu and elu, each a
// math function of the kernel table (value and gradient beside its functor in
// simd/loops/math.hpp), computed in float32 and rounded once to the tensor's type.
#include <cmath>
#include <string>

#include "binding/arg_binder.hpp"
#include "binding/raise.hpp"
#include "binding/threads.hpp"
#include "tensor/api/families.hpp"
#include "tensor/api/py_tensor.hpp"

namespace zavra::api {

using py::PyRef;

namespace {

using cpu::simd::UnaryOp;

// The input tensor (TypeError naming `input` otherwise) and its numbers, run detached.
template <class Body>
PyObject* activation(const py::Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, Body&& body) {
    return py::guard([&]() -> Result<PyRef> {
        PyObject* arg[3] = {nullptr, nullptr, nullptr};
        if (!py::bind(sig, args, PyVectorcall_NARGS(nargs), kwnames, arg)) return Error::python_set();
        if (!is_tensor(arg[0])) return py::with_note(py::cast_error(arg[0], "Tensor"), "input");
        PyRef keep = PyRef::borrow(arg[0]);
        ZAVRA_TRY(t, SharedBorrow::take(keep.get()));
        return body(*t, arg);
    });
}

// An optional number argument: its default when absent.
Result<float> number_or(PyObject* value, float fallback, const char* display, const char* param) {
    if (!value) return fallback;
    if (is_tensor(value)) return Error::type(std::string(display) + ": " + param + " must be a number, not a Tensor");
    auto v = py::to_double(value);
    if (!v) return py::with_note(std::move(v).error(), param);
    return static_cast<float>(*v);
}

Result<PyRef> run_activation(const Tensor& t, UnaryOp op, float p = 0.0f, float q = 0.0f) {
    return wrap_result(py::detached(py::elementwise_work(t.data().array_shape()), [&] { return t.math(op, p, q); }));
}

constexpr const char* kGeluNames[] = {"input", "approximate"};
constexpr py::Signature kGeluSignature{"gelu()", kGeluNames, 2, 1};

PyObject* function_gelu(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return activation(kGeluSignature, args, nargs, kwnames, [](const Tensor& t, PyObject** arg) -> Result<PyRef> {
        UnaryOp op = UnaryOp::Gelu;
        if (arg[1]) {
            if (!PyUnicode_Check(arg[1])) return py::with_note(py::cast_error(arg[1], "str"), "approximate");
            if (PyUnicode_CompareWithASCIIString(arg[1], "tanh") == 0) {
                op = UnaryOp::GeluTanh;
            } else if (PyUnicode_CompareWithASCIIString(arg[1], "none") != 0) {
                PyErr_Format(PyExc_ValueError, "gelu(): approximate must be 'none' or 'tanh', got %R", arg[1]);
                return Error::python_set();
            }
        }
        return run_activation(t, op);
    });
}

constexpr const char* kSiluNames[] = {"input"};
constexpr py::Signature kSiluSignature{"silu()", kSiluNames, 1, 1};

PyObject* function_silu(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return activation(kSiluSignature, args, nargs, kwnames,
                      [](const Tensor& t, PyObject**) -> Result<PyRef> { return run_activation(t, UnaryOp::Silu); });
}

constexpr const char* kSoftplusNames[] = {"input", "beta", "threshold"};
constexpr py::Signature kSoftplusSignature{"softplus()", kSoftplusNames, 3, 1};

PyObject* function_softplus(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return activation(kSoftplusSignature, args, nargs, kwnames, [](const Tensor& t, PyObject** arg) -> Result<PyRef> {
        ZAVRA_TRY(beta, number_or(arg[1], 1.0f, "softplus()", "beta"));
        ZAVRA_TRY(threshold, number_or(arg[2], 20.0f, "softplus()", "threshold"));
        if (!(beta != 0.0f) || !std::isfinite(beta)) {
            return Error::value("softplus(): beta must be a finite nonzero number, got " + std::to_string(beta));
        }
        return run_activation(t, UnaryOp::Softplus, beta, threshold);
    });
}

constexpr const char* kLeakyNames[] = {"input", "negative_slope"};
constexpr py::Signature kLeakySignature{"leaky_relu()", kLeakyNames, 2, 1};

PyObject* function_leaky_relu(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return activation(kLeakySignature, args, nargs, kwnames, [](const Tensor& t, PyObject** arg) -> Result<PyRef> {
        ZAVRA_TRY(slope, number_or(arg[1], 0.01f, "leaky_relu()", "negative_slope"));
        return run_activation(t, UnaryOp::LeakyRelu, slope);
    });
}

constexpr const char* kEluNames[] = {"input", "alpha"};
constexpr py::Signature kEluSignature{"elu()", kEluNames, 2, 1};

PyObject* function_elu(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return activation(kEluSignature, args, nargs, kwnames, [](const Tensor& t, PyObject** arg) -> Result<PyRef> {
        ZAVRA_TRY(alpha, number_or(arg[1], 1.0f, "elu()", "alpha"));
        return run_activation(t, UnaryOp::Elu, alpha);
    });
}

}  // namespace

PyMethodDef activation_functions[] = {
    {"gelu", as_cfunction(function_gelu), METH_FASTCALL | METH_KEYWORDS,
     "gelu(input, approximate='none')\n--\n\n"
     "Gaussian error linear unit, x * Phi(x) with Phi the standard normal distribution\n"
     "function, computed as x/2 * erfc(-x/sqrt(2)) (SLEEF). approximate='tanh' gives\n"
     "x/2 * (1 + tanh(sqrt(2/pi) * (x + 0.044715 x^3))). 16-bit data are computed in\n"
     "float32 and rounded once. Recorded: d(gelu x) = g * (Phi(x) + x * phi(x)), phi the\n"
     "normal density (for 'tanh', the derivative of its formula).\n\n"
     "Raises ValueError for another approximate, TypeError for bool data.\n\n"
     ">>> F = zavra.nn.functional\n"
     ">>> F.gelu(Tensor([-1.0, 0.0, 1.0])).to_numpy()\n"
     "array([-0.15865526,  0.        ,  0.8413447 ], dtype=float32)"},
    {"silu", as_cfunction(function_silu), METH_FASTCALL | METH_KEYWORDS,
     "silu(input)\n--\n\n"
     "Sigmoid linear unit (swish), x * sigmoid(x) = x / (1 + exp(-x)). 16-bit data are\n"
     "computed in float32 and rounded once. Recorded: d(silu x) = g * s * (1 + x * (1 - s)),\n"
     "s = sigmoid(x). Raises TypeError for bool data.\n\n"
     ">>> zavra.nn.functional.silu(Tensor([0.0, 1.0])).to_numpy()\n"
     "array([0.       , 0.7310586], dtype=float32)"},
    {"softplus", as_cfunction(function_softplus), METH_FASTCALL | METH_KEYWORDS,
     "softplus(input, beta=1, threshold=20)\n--\n\n"
     "log(1 + exp(beta * x)) / beta, and x itself where beta * x > threshold (as in\n"
     "PyTorch); computed without overflow for any beta * x. Recorded: the gradient is\n"
     "g * sigmoid(beta * x), and g where beta * x > threshold.\n\n"
     "Raises ValueError for beta 0 or not finite, TypeError for bool data.\n\n"
     ">>> zavra.nn.functional.softplus(Tensor([0.0, 30.0])).to_numpy()\n"
     "array([ 0.6931472, 30.       ], dtype=float32)"},
    {"leaky_relu", as_cfunction(function_leaky_relu), METH_FASTCALL | METH_KEYWORDS,
     "leaky_relu(input, negative_slope=0.01)\n--\n\n"
     "x where x > 0, negative_slope * x elsewhere. Recorded: the gradient is g where x > 0,\n"
     "g * negative_slope elsewhere (at 0 too, as in PyTorch). Raises TypeError for bool data.\n\n"
     ">>> zavra.nn.functional.leaky_relu(Tensor([-2.0, 3.0]), 0.5).to_numpy()\n"
     "array([-1.,  3.], dtype=float32)"},
    {"elu", as_cfunction(function_elu), METH_FASTCALL | METH_KEYWORDS,
     "elu(input, alpha=1.0)\n--\n\n"
     "Exponential linear unit: x where x > 0, alpha * (exp(x) - 1) elsewhere (expm1, so\n"
     "accurate near 0). Recorded: the gradient is g where x > 0, g * alpha * exp(x) elsewhere.\n"
     "Raises TypeError for bool data.\n\n"
     ">>> zavra.nn.functional.elu(Tensor([-1.0, 2.0])).to_numpy()\n"
     "array([-0.63212055,  2.        ], dtype=float32)"},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace zavra::api
