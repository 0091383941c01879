// nn.functional.softmax and log_softmax: stable row kernels along one axis, their
// closed-form gradient rules and bindings.
#include "nn/functional/softmax.hpp"

#include <memory>
#include <vector>

#include "binding/arg_binder.hpp"
#include "binding/raise.hpp"
#include "binding/threads.hpp"
#include "nn/functional/rows.hpp"
#include "support/messages.hpp"
#include "tensor/api/py_tensor.hpp"

namespace zavra::nn::functional {

namespace {

const char* op_name(bool log) { return log ? "log_softmax" : "softmax"; }

// Rows along `axis` are computed in float32 with that axis innermost, then written
// row-major (so the result can be reshaped like any fresh tensor); the common case,
// the last axis of a row-major tensor, computes straight into the result.
void run_rows(const FloatData& in, std::size_t axis, const FloatData* saved, bool log, std::byte* dst) {
    const std::size_t n = element_count(in.shape);
    if (!n) return;
    const Strides layout = innermost_axis_strides(in.shape, axis);
    const std::size_t cols = in.shape[axis];
    const bool direct = in.dtype == DType::F32 && is_row_major(in.shape, layout);
    std::vector<float> in_scratch, saved_scratch, out_scratch;
    const float* x = rows_f32(in, layout, in_scratch);
    float* out = direct ? reinterpret_cast<float*>(dst) : (out_scratch.resize(n), out_scratch.data());
    if (saved) {
        const float* y = rows_f32(*saved, layout, saved_scratch);
        if (log) log_softmax_backward_rows(x, y, out, n / cols, cols);
        else softmax_backward_rows(x, y, out, n / cols, cols);
    } else if (log) {
        log_softmax_rows(x, out, n / cols, cols);
    } else {
        softmax_rows(x, out, n / cols, cols);
    }
    if (!direct) store_row_major(out, layout, in.shape, in.dtype, dst);
}

struct SoftmaxNode final : autograd::BackwardOp {
    StoragePtr output;
    std::size_t input_id, axis;
    bool log;
    SoftmaxNode(StoragePtr out, std::size_t id, std::size_t along, bool is_log)
        : output(std::move(out)), input_id(id), axis(along), log(is_log) {}

    // d(softmax x) = y * (g - sum(g * y)) per row, y = softmax(x)
    // d(log_softmax x) = g - exp(y) * sum(g) per row, y = log_softmax(x)
    Result<void> backward(autograd::AutogradContext& ctx, const StoragePtr& grad) const override {
        const FloatData out = *float_data(output->cpu);
        std::optional<FloatData> g = float_data(grad->cpu);
        if (!g || g->dtype != out.dtype) return Error::type(messages::kGradInputDtype);
        NewStorage result = new_storage(out.dtype, out.shape, row_major_strides(out.shape));
        run_rows(*g, axis, &out, log, result.data);
        return ctx.accumulate(input_id, make_storage(std::move(result.storage)));
    }
};

}  // namespace

Result<Tensor> softmax(const Tensor& input, std::ptrdiff_t axis_arg, bool log) {
    std::optional<FloatData> data = float_data(input.data());
    if (!data) return Error::type(messages::unsupported_dtype(op_name(log)));
    const auto rank = static_cast<std::ptrdiff_t>(data->shape.size());
    if (axis_arg < -rank || axis_arg >= rank) {
        return Error::value("axis " + std::to_string(axis_arg) + " is out of bounds for array of dimension " +
                            std::to_string(rank));
    }
    const auto axis = static_cast<std::size_t>(axis_arg < 0 ? axis_arg + rank : axis_arg);
    return record(
        {&input},
        [&]() -> Result<cpu::CpuStorage> {
            NewStorage result = new_storage(data->dtype, data->shape, row_major_strides(data->shape));
            run_rows(*data, axis, nullptr, log, result.data);
            return std::move(result.storage);
        },
        [&](const StoragePtr& result, const std::size_t* id) -> std::unique_ptr<autograd::BackwardOp> {
            return std::make_unique<SoftmaxNode>(result, id[0], axis, log);
        });
}

namespace {

constexpr const char* kSoftmaxNames[] = {"input", "axis", "dim"};
constexpr py::Signature kSoftmaxSignature{"softmax()", kSoftmaxNames, 3, 1};
constexpr py::Signature kLogSoftmaxSignature{"log_softmax()", kSoftmaxNames, 3, 1};

Result<std::ptrdiff_t> to_axis(PyObject* value) {
    if (PyBool_Check(value)) return Error::type("axis must be an integer, not bool");
    py::PyRef index = py::PyRef::steal(PyNumber_Index(value));
    if (!index) return Error::python_set();
    const Py_ssize_t axis = PyLong_AsSsize_t(index.get());
    if (axis == -1 && PyErr_Occurred()) return Error::python_set();
    return static_cast<std::ptrdiff_t>(axis);
}

PyObject* call(const py::Signature& signature, bool log, PyObject* const* args, Py_ssize_t nargs,
               PyObject* kwnames) {
    return py::guard([&]() -> Result<py::PyRef> {
        PyObject* arg[3];
        if (!py::bind(signature, args, PyVectorcall_NARGS(nargs), kwnames, arg)) return Error::python_set();
        if (!api::is_tensor(arg[0])) return py::with_note(py::cast_error(arg[0], "Tensor"), "input");
        // dim= is PyTorch's name for axis=.
        if (arg[1] && arg[2]) {
            return Error::type(std::string(signature.display) + ": axis and dim name the same argument; give one");
        }
        PyObject* given = arg[1] ? arg[1] : arg[2];
        std::ptrdiff_t axis = -1;
        if (given) {
            Result<std::ptrdiff_t> parsed = to_axis(given);
            if (!parsed) return py::with_note(std::move(parsed).error(), arg[1] ? "axis" : "dim");
            axis = *parsed;
        }
        py::PyRef keep = py::PyRef::borrow(arg[0]);
        ZAVRA_TRY(input, api::SharedBorrow::take(keep.get()));
        ZAVRA_TRY(result, py::detached(py::elementwise_work(input->data().shape()), [&] { return softmax(*input, axis, log); }));
        return api::wrap(std::move(result));
    });
}

PyObject* softmax_py(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return call(kSoftmaxSignature, false, args, nargs, kwnames);
}

PyObject* log_softmax_py(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return call(kLogSoftmaxSignature, true, args, nargs, kwnames);
}

}  // namespace

PyMethodDef softmax_def = {
    "softmax", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(softmax_py)), METH_FASTCALL | METH_KEYWORDS,
    "softmax(input, axis=-1, dim=None)\n--\n\n"
    "exp(x) / sum(exp(x)) along `axis` (negative counts from the end; dim= is PyTorch's\n"
    "name for it, TypeError when both are given), computed stably\n"
    "from x - max(x). Result of the input's shape and element type (16-bit types compute\n"
    "in float32 and round once); a row holding NaN or +inf gives NaN. Recorded: its\n"
    "gradient is s * (g - sum(g * s)) per row.\n\n"
    ">>> from zavra import Tensor, nn\n"
    ">>> nn.functional.softmax(Tensor([[1.0, 2.0, 3.0]])).to_numpy().round(4)\n"
    "array([[0.09  , 0.2447, 0.6652]], dtype=float32)\n"};

PyMethodDef log_softmax_def = {
    "log_softmax", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(log_softmax_py)),
    METH_FASTCALL | METH_KEYWORDS,
    "log_softmax(input, axis=-1, dim=None)\n--\n\n"
    "x - log(sum(exp(x))) along `axis` (negative counts from the end; dim= is PyTorch's\n"
    "name for it, TypeError when both are given), computed stably\n"
    "as x - max(x) - log(sum(exp(x - max(x)))): large logits do not overflow. Result of\n"
    "the input's shape and element type (16-bit types compute in float32 and round\n"
    "once). Recorded: its gradient is g - exp(y) * sum(g) per row.\n\n"
    ">>> from zavra import Tensor, nn\n"
    ">>> nn.functional.log_softmax(Tensor([[1000.0, 1000.0]])).to_numpy()\n"
    "array([[-0.6931472, -0.6931472]], dtype=float32)\n"};

}  // namespace zavra::nn::functional
