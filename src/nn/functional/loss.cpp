// nn.functional.cross_entropy and mse_loss: mean losses as 0-d tensors, their
// closed-form gradient rules and bindings.
#include "nn/functional/loss.hpp"

#include <cstring>
#include <limits>
#include <memory>

#include "binding/arg_binder.hpp"
#include "binding/numpy_api.hpp"
#include "binding/raise.hpp"
#include "binding/threads.hpp"
#include "nn/functional/rows.hpp"
#include "support/messages.hpp"
#include "tensor/api/py_tensor.hpp"

namespace zavra::nn::functional {

namespace {

// A 0-d storage of `dtype` holding `value`, rounded once.
cpu::CpuStorage scalar_storage(DType dtype, double value) {
    const float f = static_cast<float>(value);
    return cpu::CpuStorage::from_float32(&f, Shape{}, dtype);
}

// Keeps the softmax of the logits from the forward pass (float32, row-major) and
// the labels: the gradient needs nothing else.
struct CrossEntropyNode final : autograd::BackwardOp {
    std::vector<float> probs;
    std::vector<std::int64_t> labels;
    Shape shape;
    DType dtype;
    std::size_t input_id;
    CrossEntropyNode(std::vector<float> p, std::vector<std::int64_t> l, Shape s, DType t, std::size_t id)
        : probs(std::move(p)), labels(std::move(l)), shape(std::move(s)), dtype(t), input_id(id) {}

    // d(cross_entropy x) = (softmax(x) - onehot(labels)) / N * g
    Result<void> backward(autograd::AutogradContext& ctx, const StoragePtr& grad) const override {
        const auto scale = static_cast<float>(static_cast<double>(single_value(grad->cpu)) / static_cast<double>(shape[0]));
        const std::size_t rows = shape[0], cols = shape[1];
        std::vector<float> d(probs);
        for (std::size_t r = 0; r < rows; ++r) d[r * cols + static_cast<std::size_t>(labels[r])] -= 1.0f;
        for (float& v : d) v *= scale;
        return ctx.accumulate(input_id, make_storage(cpu::CpuStorage::from_float32(d.data(), shape, dtype)));
    }
};

// Keeps both operands (shared, not copied).
struct MseNode final : autograd::BackwardOp {
    StoragePtr prediction, target;
    std::size_t prediction_id, target_id;
    MseNode(StoragePtr p, StoragePtr t, std::size_t pid, std::size_t tid)
        : prediction(std::move(p)), target(std::move(t)), prediction_id(pid), target_id(tid) {}

    // d(mse_loss(p, t)) = (2 (p - t) / N * g, -2 (p - t) / N * g)
    Result<void> backward(autograd::AutogradContext& ctx, const StoragePtr& grad) const override {
        const FloatData p = *float_data(prediction->cpu);
        const FloatData t = *float_data(target->cpu);
        const std::size_t n = element_count(p.shape);
        const auto scale = static_cast<float>(2.0 * static_cast<double>(single_value(grad->cpu)) / static_cast<double>(n));
        const Strides layout = row_major_strides(p.shape);
        std::vector<float> p_scratch, t_scratch;
        const float* pv = rows_f32(p, layout, p_scratch);
        const float* tv = rows_f32(t, layout, t_scratch);
        std::vector<float> d(n);
        for (std::size_t i = 0; i < n; ++i) d[i] = (pv[i] - tv[i]) * scale;
        if (ctx.wants(prediction_id)) {
            ZAVRA_CHECK(ctx.accumulate(prediction_id, make_storage(cpu::CpuStorage::from_float32(d.data(), p.shape, p.dtype))));
        }
        if (!ctx.wants(target_id)) return {};
        for (float& v : d) v = -v;
        return ctx.accumulate(target_id, make_storage(cpu::CpuStorage::from_float32(d.data(), p.shape, p.dtype)));
    }
};


}  // namespace

Result<Tensor> cross_entropy(const Tensor& logits, std::vector<std::int64_t> labels) {
    std::optional<FloatData> data = float_data(logits.data());
    if (!data) return Error::type(messages::unsupported_dtype("cross_entropy"));
    if (data->shape.size() != 2) {
        return Error::value("cross_entropy expects logits of shape [batch, classes], got " + shape_text(data->shape));
    }
    const std::size_t rows = data->shape[0], cols = data->shape[1];
    if (labels.size() != rows) {
        return Error::value("cross_entropy: " + std::to_string(labels.size()) + " labels for a batch of " +
                            std::to_string(rows) + " (logits " + shape_text(data->shape) + ")");
    }
    for (std::size_t i = 0; i < rows; ++i) {
        if (labels[i] < 0 || static_cast<std::uint64_t>(labels[i]) >= cols) {
            return Error::value("cross_entropy: label " + std::to_string(labels[i]) + " at position " +
                                std::to_string(i) + " is out of range for " + std::to_string(cols) +
                                " classes (0 <= label < " + std::to_string(cols) + ")");
        }
    }
    // The softmax of the rows is the gradient's ingredient: kept only when recording.
    std::vector<float> probs;
    return record(
        {&logits},
        [&]() -> Result<cpu::CpuStorage> {
            std::vector<float> scratch;
            const float* in = rows_f32(*data, row_major_strides(data->shape), scratch);
            if (records({&logits})) probs.resize(rows * cols);
            return scalar_storage(data->dtype,
                                  cross_entropy_rows(in, labels.data(), probs.empty() ? nullptr : probs.data(), rows, cols));
        },
        [&](const StoragePtr&, const std::size_t* id) -> std::unique_ptr<autograd::BackwardOp> {
            return std::make_unique<CrossEntropyNode>(std::move(probs), std::move(labels), data->shape, data->dtype, id[0]);
        });
}

Result<Tensor> mse_loss(const Tensor& prediction, const Tensor& target) {
    std::optional<FloatData> p = float_data(prediction.data());
    std::optional<FloatData> t = float_data(target.data());
    if (!p || !t) return Error::type(messages::unsupported_dtype("mse_loss"));
    if (p->dtype != t->dtype) return Error::value(messages::dtype_mismatch(debug_name(p->dtype), debug_name(t->dtype)));
    // Broadcasting here mostly hides a mistake (a [N, 1] prediction against [N]
    // targets gives an [N, N] loss), so the shapes must match.
    if (p->shape != t->shape) {
        return Error::value("mse_loss expects prediction and target of one shape, got " + shape_text(p->shape) +
                            " and " + shape_text(t->shape) + "; reshape one of them");
    }
    return record(
        {&prediction, &target},
        [&]() -> Result<cpu::CpuStorage> {
            const std::size_t n = element_count(p->shape);
            const Strides layout = row_major_strides(p->shape);
            std::vector<float> p_scratch, t_scratch;
            const float* pv = rows_f32(*p, layout, p_scratch);
            const float* tv = rows_f32(*t, layout, t_scratch);
            double total = 0.0;
            for (std::size_t i = 0; i < n; ++i) {
                const float d = pv[i] - tv[i];
                total += static_cast<double>(d * d);
            }
            return scalar_storage(p->dtype, total / static_cast<double>(n));
        },
        [&](const StoragePtr&, const std::size_t* id) -> std::unique_ptr<autograd::BackwardOp> {
            return std::make_unique<MseNode>(prediction.storage(), target.storage(), id[0], id[1]);
        });
}

namespace {

// Class labels from a NumPy integer array or a sequence of integers, one-dimensional.
Result<std::vector<std::int64_t>> to_labels(PyObject* value) {
    if (api::is_tensor(value)) {
        return Error::type("labels must be integer class indices (a NumPy array or a sequence), not a Tensor");
    }
    if (!py::ensure_numpy()) return Error::python_set();
    const bool given_array = PyArray_Check(value);
    py::PyRef array = py::PyRef::steal(PyArray_FROM_O(value));
    if (!array) return Error::python_set();
    auto* a = reinterpret_cast<PyArrayObject*>(array.get());
    const char kind = PyArray_DESCR(a)->kind;
    // An empty list comes out as float64; it is still an empty list of labels.
    const bool empty_sequence = !given_array && PyArray_SIZE(a) == 0;
    if (kind != 'i' && kind != 'u' && !empty_sequence) {
        py::PyRef name = py::PyRef::steal(PyObject_Str(reinterpret_cast<PyObject*>(PyArray_DESCR(a))));
        const char* text = name ? PyUnicode_AsUTF8(name.get()) : nullptr;
        if (!text) return Error::python_set();
        return Error::type(std::string("labels must have an integer dtype, got ") + text);
    }
    if (PyArray_NDIM(a) != 1) {
        Shape shape;
        for (int i = 0; i < PyArray_NDIM(a); ++i) shape.push_back(static_cast<std::size_t>(PyArray_DIM(a, i)));
        return Error::value("labels must be one-dimensional, got shape " + shape_text(shape));
    }
    const bool wide_unsigned = kind == 'u' && PyArray_ITEMSIZE(a) == 8;
    const int target = wide_unsigned ? NPY_UINT64 : NPY_INT64;
    py::PyRef converted = py::PyRef::steal(
        PyArray_FROM_OTF(array.get(), target, NPY_ARRAY_C_CONTIGUOUS | NPY_ARRAY_ALIGNED | NPY_ARRAY_FORCECAST));
    if (!converted) return Error::python_set();
    auto* c = reinterpret_cast<PyArrayObject*>(converted.get());
    const auto n = static_cast<std::size_t>(PyArray_SIZE(c));
    std::vector<std::int64_t> labels(n);
    if (wide_unsigned) {
        const auto* values = static_cast<const std::uint64_t*>(PyArray_DATA(c));
        for (std::size_t i = 0; i < n; ++i) {
            if (values[i] > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
                return Error::value("cross_entropy: label " + std::to_string(values[i]) + " at position " +
                                    std::to_string(i) + " is out of range");
            }
            labels[i] = static_cast<std::int64_t>(values[i]);
        }
    } else if (n) {
        std::memcpy(labels.data(), PyArray_DATA(c), n * sizeof(std::int64_t));
    }
    return labels;
}

Result<py::PyRef> tensor_arg(PyObject* value, const char* name) {
    if (!api::is_tensor(value)) return py::with_note(py::cast_error(value, "Tensor"), name);
    return py::PyRef::borrow(value);
}

constexpr const char* kCrossEntropyNames[] = {"logits", "labels"};
constexpr py::Signature kCrossEntropySignature{"cross_entropy()", kCrossEntropyNames, 2, 2};
constexpr const char* kMseNames[] = {"prediction", "target"};
constexpr py::Signature kMseSignature{"mse_loss()", kMseNames, 2, 2};

PyObject* cross_entropy_py(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return py::guard([&]() -> Result<py::PyRef> {
        PyObject* arg[2];
        if (!py::bind(kCrossEntropySignature, args, PyVectorcall_NARGS(nargs), kwnames, arg)) {
            return Error::python_set();
        }
        ZAVRA_TRY(keep, tensor_arg(arg[0], "logits"));
        Result<std::vector<std::int64_t>> labels = to_labels(arg[1]);
        if (!labels) return py::with_note(std::move(labels).error(), "labels");
        ZAVRA_TRY(logits, api::SharedBorrow::take(keep.get()));
        ZAVRA_TRY(result, py::detached(py::elementwise_work(logits->data().shape()),
                                         [&] { return cross_entropy(*logits, std::move(*labels)); }));
        return api::wrap(std::move(result));
    });
}

PyObject* mse_loss_py(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return py::guard([&]() -> Result<py::PyRef> {
        PyObject* arg[2];
        if (!py::bind(kMseSignature, args, PyVectorcall_NARGS(nargs), kwnames, arg)) return Error::python_set();
        ZAVRA_TRY(keep_p, tensor_arg(arg[0], "prediction"));
        ZAVRA_TRY(keep_t, tensor_arg(arg[1], "target"));
        ZAVRA_TRY(prediction, api::SharedBorrow::take(keep_p.get()));
        ZAVRA_TRY(target, api::SharedBorrow::take(keep_t.get()));
        ZAVRA_TRY(result, py::detached(py::elementwise_work(prediction->data().shape()),
                                         [&] { return mse_loss(*prediction, *target); }));
        return api::wrap(std::move(result));
    });
}

}  // namespace

PyMethodDef cross_entropy_def = {
    "cross_entropy", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(cross_entropy_py)),
    METH_FASTCALL | METH_KEYWORDS,
    "cross_entropy(logits, labels)\n--\n\n"
    "Mean over the batch of -log_softmax(logits)[i, labels[i]], as a 0-d tensor of the\n"
    "logits' element type. `logits` has shape [batch, classes]; `labels` holds one class\n"
    "index per row (0 <= label < classes) as a NumPy integer array or a sequence of ints.\n"
    "Computed stably (the row maximum is subtracted first). Recorded: the gradient of the\n"
    "logits is (softmax(logits) - onehot(labels)) / batch.\n\n"
    ">>> import numpy as np\n"
    ">>> from zavra import Tensor, nn\n"
    ">>> logits = Tensor([[2.0, 0.5, -1.0], [0.1, 0.2, 3.0]], requires_grad=True)\n"
    ">>> loss = nn.functional.cross_entropy(logits, np.array([0, 2]))\n"
    ">>> round(float(loss.to_numpy()), 4)\n"
    "0.1755\n"
    ">>> loss.backward(); logits.grad().shape\n"
    "(2, 3)\n"};

PyMethodDef mse_loss_def = {
    "mse_loss", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(mse_loss_py)),
    METH_FASTCALL | METH_KEYWORDS,
    "mse_loss(prediction, target)\n--\n\n"
    "Mean of (prediction - target) ** 2 over all elements, as a 0-d tensor. Both tensors\n"
    "must have one shape and one element type (no broadcasting: a [N, 1] prediction\n"
    "against [N] targets is an error, not an [N, N] loss). Either may require a gradient:\n"
    "2 (prediction - target) / size for the prediction, its negation for the target.\n\n"
    ">>> from zavra import Tensor, nn\n"
    ">>> p = Tensor([1.0, 2.0, 4.0], requires_grad=True)\n"
    ">>> loss = nn.functional.mse_loss(p, Tensor([1.0, 1.0, 2.0]))\n"
    ">>> float(loss.to_numpy())\n"
    "1.6666666269302368\n"
    ">>> loss.backward(); p.grad()\n"
    "array([0.       , 0.6666667, 1.3333334], dtype=float32)\n"};

}  // namespace zavra::nn::functional
