// Pooling over the last two axes and constant padding: their nodes, checks in
// PyTorch's terms, and bindings. Pools compute in float32 and round once per element;
// padding copies elements as they are.
#include "nn/functional/pool.hpp"

#include <algorithm>
#include <cstring>
#include <string>

#include "binding/arg_binder.hpp"
#include "binding/raise.hpp"
#include "binding/threads.hpp"
#include "engine/cpu/conv/pool.hpp"
#include "nn/functional/conv.hpp"
#include "nn/functional/rows.hpp"
#include "support/interrupt.hpp"
#include "support/messages.hpp"
#include "tensor/api/axis_args.hpp"
#include "tensor/api/py_tensor.hpp"

namespace zavra::nn::functional {

namespace {

// Picks the forward and backward kernel pair. Max also needs per-output argmax offsets, and
// Adaptive reads only the plane count and the input and output extents from the geometry.
enum class PoolKind { Max, Avg, Adaptive };

// Keeps the first maximum's offset per output for max, nothing else (the gradient of a
// mean needs only the geometry).
struct PoolNode final : autograd::BackwardOp {
    // Chooses the backward kernel in the switch below, and must match the kind the forward ran
    // with.
    PoolKind kind;
    // A copy of the forward's geometry, so backward maps each output position to the same input
    // windows.
    cpu::conv::PoolGeometry geometry;
    // Used only by Avg. It decides whether padded positions count in each window's divisor, so the
    // gradient is divided the same way as the forward mean.
    bool include_pad;
    // One int32 offset per output element for Max, filled by max_pool_forward. It is empty for Avg
    // and Adaptive.
    std::vector<std::int32_t> argmax;
    // The shape dx is built with, which is the input's shape rather than the gradient's.
    Shape input_shape;
    // The input's dtype. dx is computed in float32 and rounded to it once by Float32Result.
    DType dtype;
    // The autograd slot that receives the input's gradient.
    std::size_t input_id;
    PoolNode(PoolKind k, const cpu::conv::PoolGeometry& g, bool pad, std::vector<std::int32_t> a, Shape s, DType t,
             std::size_t id)
        : kind(k), geometry(g), include_pad(pad), argmax(std::move(a)), input_shape(std::move(s)), dtype(t),
          input_id(id) {}

    // d max_pool(x) = g at the first maximum of each window; d avg_pool(x) = g / divisor
    // spread over each window.
    Result<void> backward(autograd::AutogradContext& ctx, const StoragePtr& grad) const override {
        // dy may point into scratch, so scratch has to stay alive until the kernel below has run.
        std::vector<float> scratch;
        const float* dy = dense_f32(grad->cpu, scratch);
        Float32Result dx(dtype, input_shape);
        const cpu::conv::PoolGeometry& g = geometry;
        bool done = false;
        switch (kind) {
            // Each output gradient goes to the single input offset saved in argmax during the
            // forward. Other window elements get nothing from that output.
            case PoolKind::Max: done = cpu::conv::max_pool_backward(g, dy, argmax.data(), dx.data()); break;
            case PoolKind::Avg: done = cpu::conv::avg_pool_backward(g, include_pad, dy, dx.data()); break;
            case PoolKind::Adaptive:
                // Adaptive windows are derived from the extents alone, so no kernel, stride or
                // padding fields are passed.
                done = cpu::conv::adaptive_avg_backward(g.planes, g.height, g.width, g.out_h, g.out_w, dy, dx.data());
                break;
        }
        // A false return means the kernel stopped early on an interrupt. The error is returned
        // before anything is accumulated.
        if (!done) return interrupt::stop_error();
        // Adds to any gradient already held for the input, rather than replacing it.
        return ctx.accumulate(input_id, make_storage(dx.take()));
    }
};

// Shared by all three pools. It rejects bool input, ranks other than 3 or 4, and a zero height or
// width. The zero check keeps the later h * w divisions nonzero, while a zero batch or channel
// axis still passes and gives zero planes.
Result<void> check_pool_input(const Tensor& input, const char* display) {
    const DType dtype = input.data().dtype();
    if (dtype == DType::Bool) return Error::type(messages::unsupported_dtype(display));
    const Shape& s = input.data().array_shape();
    if (s.size() != 3 && s.size() != 4) {
        return Error::value(std::string(display) + ": input: expected a 3-D (unbatched) or 4-D (batched) tensor, got shape " +
                            shape_text(s));
    }
    if (s[s.size() - 1] == 0 || s[s.size() - 2] == 0) {
        return Error::value(std::string(display) + ": input: expected non-empty height and width, got shape " +
                            shape_text(s));
    }
    return {};
}

// The output keeps every leading axis and replaces the last two with out_h and out_w. For example,
// [2, 3, 8, 8] with a 4x4 output becomes [2, 3, 4, 4].
Result<Tensor> pool(const Tensor& input, PoolKind kind, cpu::conv::PoolGeometry g, bool include_pad) {
    const Shape& s = input.data().array_shape();
    Shape out_shape(s.begin(), s.end() - 2);
    out_shape.push_back(g.out_h);
    out_shape.push_back(g.out_w);
    const DType dtype = input.data().dtype();
    // Shared by reference by both lambdas. The forward fills it and the node factory moves it into
    // the PoolNode.
    std::vector<std::int32_t> argmax;
    return record(
        {&input},
        [&]() -> Result<cpu::CpuStorage> {
            std::vector<float> scratch;
            const float* x = dense_f32(input.data(), scratch);
            Float32Result y(dtype, out_shape);
            bool done = false;
            switch (kind) {
                case PoolKind::Max:
                    // Offsets are allocated only when the call is recorded, one per output element
                    // (planes * out_h * out_w). Otherwise a null pointer is passed and the kernel
                    // saves no argmax.
                    if (records({&input})) argmax.resize(g.planes * g.out_h * g.out_w);
                    done = cpu::conv::max_pool_forward(g, x, y.data(), argmax.empty() ? nullptr : argmax.data());
                    break;
                case PoolKind::Avg: done = cpu::conv::avg_pool_forward(g, include_pad, x, y.data()); break;
                case PoolKind::Adaptive:
                    done = cpu::conv::adaptive_avg_forward(g.planes, g.height, g.width, g.out_h, g.out_w, x, y.data());
                    break;
            }
            if (!done) return interrupt::stop_error();
            return y.take();
        },
        [&](const StoragePtr&, const std::size_t* id) -> std::unique_ptr<autograd::BackwardOp> {
            // Copies s and g into the node. s refers to the input's shape, and g is the by-value
            // parameter.
            return std::make_unique<PoolNode>(kind, g, include_pad, std::move(argmax), s, dtype, id[0]);
        });
}

// Output extent of a sliding window, as PyTorch computes it: with ceil_mode the last
// window may start in the right padding but not past it. 0 when none fits.
std::size_t pooled_extent(std::size_t in, std::size_t k, std::size_t pad, std::size_t stride, std::size_t dilation,
                          bool ceil_mode) {
    // span is the padded extent minus the dilated window. For example, in=5, pad=1, k=3,
    // dilation=1 gives 7 - 3 = 4.
    const auto span = static_cast<long long>(in + 2 * pad) - static_cast<long long>(dilation * (k - 1) + 1);
    // A window wider than the padded input gives 0, which window_geometry turns into a ValueError.
    if (span < 0) return 0;
    const auto st = static_cast<long long>(stride);
    // Floor or ceiling of span / stride, plus one for the first window. With span=4 and stride=3,
    // the floor gives 2 and the ceiling gives 3.
    long long out = (ceil_mode ? (span + st - 1) / st : span / st) + 1;
    // Start positions are measured from the left edge of the padding. In the example (in=5, pad=1,
    // stride=3), the third window would start at 6 >= in + pad = 6, entirely in the right padding,
    // so out drops back to 2.
    if (ceil_mode && (out - 1) * st >= static_cast<long long>(in + pad)) --out;
    return static_cast<std::size_t>(out);
}

// The geometry of max_pool2d/avg_pool2d from their arguments; PyTorch's checks.
Result<cpu::conv::PoolGeometry> window_geometry(const Tensor& input, PyObject* kernel_arg, PyObject* stride_arg,
                                                PyObject* padding_arg, PyObject* dilation_arg, bool ceil_mode,
                                                const char* display) {
    // Input checks run before argument parsing, so a bad tensor is reported first.
    ZAVRA_CHECK(check_pool_input(input, display));
    ZAVRA_TRY(kernel, spatial_ints(kernel_arg, 2, display, "kernel_size", 1));
    // Stride starts as a copy of the kernel and is overwritten only when a non-empty stride is
    // given.
    std::array<std::size_t, 2> stride = kernel;
    // stride=None or an empty sequence: the kernel size, as in PyTorch.
    const bool no_stride = !stride_arg || stride_arg == Py_None ||
                           ((PyTuple_Check(stride_arg) || PyList_Check(stride_arg)) && PySequence_Size(stride_arg) == 0);
    // Covers an absent argument, None, and an empty tuple or list. All of them keep the kernel
    // size as the stride.
    if (!no_stride) {
        ZAVRA_TRY(s, spatial_ints(stride_arg, 2, display, "stride", 1));
        stride = s;
    }
    // Defaults apply when an argument is absent (null). avg_pool2d always passes null dilation, so
    // it always uses 1.
    std::array<std::size_t, 2> padding{0, 0}, dilation{1, 1};
    if (padding_arg) {
        ZAVRA_TRY(p, spatial_ints(padding_arg, 2, display, "padding", 0));
        padding = p;
    }
    if (dilation_arg) {
        ZAVRA_TRY(d, spatial_ints(dilation_arg, 2, display, "dilation", 1));
        dilation = d;
    }
    for (int i = 0; i < 2; ++i) {
        // Integer halving: kernel 3 or 2 allows padding up to 1, and kernel 1 allows none.
        if (padding[i] > kernel[i] / 2) {
            return Error::value(std::string(display) + ": padding: pad should be at most half of the kernel size, got padding=(" +
                                std::to_string(padding[0]) + ", " + std::to_string(padding[1]) + ") and kernel_size=(" +
                                std::to_string(kernel[0]) + ", " + std::to_string(kernel[1]) + ")");
        }
    }
    const Shape& s = input.data().array_shape();
    const std::size_t h = s[s.size() - 2], w = s[s.size() - 1];
    cpu::conv::PoolGeometry g{};
    // The product of all leading axes. Shape [2, 3, 4, 5] gives 120 / 20 = 6 planes. h * w is
    // nonzero because check_pool_input ran first.
    g.planes = element_count(s) / (h * w);
    g.height = h;
    g.width = w;
    g.kh = kernel[0];
    g.kw = kernel[1];
    g.sh = stride[0];
    g.sw = stride[1];
    g.dh = dilation[0];
    g.dw = dilation[1];
    g.pad_top = padding[0];
    g.pad_left = padding[1];
    g.out_h = pooled_extent(h, g.kh, g.pad_top, g.sh, g.dh, ceil_mode);
    g.out_w = pooled_extent(w, g.kw, g.pad_left, g.sw, g.dw, ceil_mode);
    // Either extent at 0 means no window fits. The message reports the dilated window size,
    // dilation * (kernel - 1) + 1.
    if (g.out_h == 0 || g.out_w == 0) {
        return Error::value(std::string(display) + ": given input of height " + std::to_string(h) + " and width " +
                            std::to_string(w) + ", the window (" + std::to_string(g.dh * (g.kh - 1) + 1) + " x " +
                            std::to_string(g.dw * (g.kw - 1) + 1) + ") does not fit the padded input: output size is too small");
    }
    return g;
}

// Absent means false, and anything else uses Python truthiness. A failing __bool__ returns -1, and
// the pending Python error is passed on with the parameter name attached.
Result<bool> flag_arg(PyObject* value, const char* param) {
    if (!value) return false;
    const int truth = PyObject_IsTrue(value);
    if (truth < 0) return py::with_note(Error::python_set(), param);
    return truth == 1;
}

// Rejects non-tensors with a cast error naming the parameter. A tensor comes back as a new
// reference that the binding holds for the rest of the call.
Result<py::PyRef> pool_tensor_arg(PyObject* value, const char* name) {
    if (!api::is_tensor(value)) return py::with_note(py::cast_error(value, "Tensor"), name);
    return py::PyRef::borrow(value);
}

// The name order fixes which arg[] slot each binding reads. arg[4] is dilation for max_pool2d but
// ceil_mode for avg_pool2d, and arg[5] is ceil_mode versus count_include_pad.
constexpr const char* kMaxPoolNames[] = {"input", "kernel_size", "stride", "padding", "dilation", "ceil_mode"};
constexpr py::Signature kMaxPoolSignature{"max_pool2d()", kMaxPoolNames, 6, 2};
constexpr const char* kAvgPoolNames[] = {"input", "kernel_size", "stride", "padding", "ceil_mode", "count_include_pad"};
constexpr py::Signature kAvgPoolSignature{"avg_pool2d()", kAvgPoolNames, 6, 2};
constexpr const char* kAdaptiveNames[] = {"input", "output_size"};
constexpr py::Signature kAdaptiveSignature{"adaptive_avg_pool2d()", kAdaptiveNames, 2, 2};
constexpr const char* kPadNames[] = {"input", "pad", "mode", "value"};
constexpr py::Signature kPadSignature{"pad()", kPadNames, 4, 2};

PyObject* max_pool2d_py(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return py::guard([&]() -> Result<py::PyRef> {
        PyObject* arg[6];
        // Parameters the caller did not pass are left null in arg, which later code reads as "use
        // the default".
        if (!py::bind(kMaxPoolSignature, args, PyVectorcall_NARGS(nargs), kwnames, arg)) return Error::python_set();
        ZAVRA_TRY(keep, pool_tensor_arg(arg[0], "input"));
        ZAVRA_TRY(ceil_mode, flag_arg(arg[5], "ceil_mode"));
        ZAVRA_TRY(x, api::SharedBorrow::take(keep.get()));
        ZAVRA_TRY(g, window_geometry(*x, arg[1], arg[2], arg[3], arg[4], ceil_mode, "max_pool2d"));
        // The number of window-element visits, passed to py::detached as the size of the job. For
        // example, 6 planes with a 2x2 output and a 3x3 kernel give 216.
        const std::size_t work = g.planes * g.out_h * g.out_w * g.kh * g.kw;
        // The pool runs inside py::detached, which receives the work estimate, and its Result is
        // passed on by ZAVRA_TRY.
        ZAVRA_TRY(result, py::detached(work, [&] { return pool(*x, PoolKind::Max, g, false); }));
        return api::wrap(std::move(result));
    });
}

PyObject* avg_pool2d_py(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return py::guard([&]() -> Result<py::PyRef> {
        PyObject* arg[6];
        if (!py::bind(kAvgPoolSignature, args, PyVectorcall_NARGS(nargs), kwnames, arg)) return Error::python_set();
        ZAVRA_TRY(keep, pool_tensor_arg(arg[0], "input"));
        ZAVRA_TRY(ceil_mode, flag_arg(arg[4], "ceil_mode"));
        // PyTorch's default is true, but flag_arg returns false for an absent value. So only an
        // explicit argument may override it.
        bool include_pad = true;
        if (arg[5]) {
            ZAVRA_TRY(flag, flag_arg(arg[5], "count_include_pad"));
            include_pad = flag;
        }
        ZAVRA_TRY(x, api::SharedBorrow::take(keep.get()));
        // A null dilation keeps both dilations at 1, since avg_pool2d has no such parameter.
        ZAVRA_TRY(g, window_geometry(*x, arg[1], arg[2], arg[3], nullptr, ceil_mode, "avg_pool2d"));
        const std::size_t work = g.planes * g.out_h * g.out_w * g.kh * g.kw;
        ZAVRA_TRY(result, py::detached(work, [&] { return pool(*x, PoolKind::Avg, g, include_pad); }));
        return api::wrap(std::move(result));
    });
}

PyObject* adaptive_avg_pool2d_py(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return py::guard([&]() -> Result<py::PyRef> {
        PyObject* arg[2];
        if (!py::bind(kAdaptiveSignature, args, PyVectorcall_NARGS(nargs), kwnames, arg)) return Error::python_set();
        ZAVRA_TRY(keep, pool_tensor_arg(arg[0], "input"));
        ZAVRA_TRY(x, api::SharedBorrow::take(keep.get()));
        // Runs before h and w are read, so the division on the planes line below never sees a zero
        // h * w.
        ZAVRA_CHECK(check_pool_input(*x, "adaptive_avg_pool2d"));
        const Shape& s = x->data().array_shape();
        const std::size_t h = s[s.size() - 2], w = s[s.size() - 1];
        // An int, or a pair whose None entries keep the input's extent.
        std::array<std::size_t, 2> size{h, w};
        PyObject* given = arg[1];
        // A tuple or list must hold exactly two entries. A None entry keeps the input's height or
        // width, so (None, 3) on an 8x6 input gives 8x3.
        if (PyTuple_Check(given) || PyList_Check(given)) {
            py::PyRef items = py::PyRef::steal(PySequence_Tuple(given));
            if (!items) return Error::python_set();
            if (PyTuple_GET_SIZE(items.get()) != 2) {
                return Error::value("adaptive_avg_pool2d: output_size must be an int or a pair, got " +
                                    std::to_string(PyTuple_GET_SIZE(items.get())) + " values");
            }
            for (int i = 0; i < 2; ++i) {
                PyObject* item = PyTuple_GET_ITEM(items.get(), i);
                if (item == Py_None) continue;
                // Each non-None entry is parsed alone as a one-axis value and written to its own
                // axis.
                ZAVRA_TRY(v, spatial_ints(item, 1, "adaptive_avg_pool2d", "output_size", 1));
                size[static_cast<std::size_t>(i)] = v[0];
            }
        } else {
            // Any other value goes through spatial_ints for two axes, which is how a single int
            // becomes both the output height and width.
            ZAVRA_TRY(v, spatial_ints(given, 2, "adaptive_avg_pool2d", "output_size", 1));
            size = v;
        }
        // Value-initialised, so the kernel, stride, dilation and padding fields stay zero. The
        // adaptive kernels read only planes and the extents.
        cpu::conv::PoolGeometry g{};
        g.planes = element_count(s) / (h * w);
        g.height = h;
        g.width = w;
        g.out_h = size[0];
        g.out_w = size[1];
        // The work estimate is the input's element count, since every input element is summed into
        // some window.
        ZAVRA_TRY(result, py::detached(element_count(s), [&] { return pool(*x, PoolKind::Adaptive, g, false); }));
        return api::wrap(std::move(result));
    });
}

// Keeps the placement of the input in the result; the gradient is the inverse placement.
struct PadNode final : autograd::BackwardOp {
    // The input's shape, which is the shape the gradient is cropped back to.
    Shape input_shape;
    // The leading pad of each axis, with 0 for unpadded axes. A negative value means the forward
    // cropped that many elements from the front.
    std::vector<std::ptrdiff_t> before;
    std::size_t input_id;
    PadNode(Shape s, std::vector<std::ptrdiff_t> b, std::size_t id)
        : input_shape(std::move(s)), before(std::move(b)), input_id(id) {}

    // d pad(x) = g cropped back to x's place (zero where x itself was cropped)
    Result<void> backward(autograd::AutogradContext& ctx, const StoragePtr& grad) const override {
        const cpu::CpuStorage& g = grad->cpu;
        const DType dtype = g.dtype();
        std::vector<std::ptrdiff_t> back(before.size());
        // Negating the offsets reverses the placement. If an axis of extent 2 was padded by (1, 2)
        // to extent 5, placing the gradient at -1 into extent 2 keeps gradient elements 1 and 2.
        for (std::size_t i = 0; i < before.size(); ++i) back[i] = -before[i];
        NewStorage out = new_storage(dtype, input_shape, row_major_strides(input_shape));
        // The fill for input positions that had been cropped away, so their gradient is zero.
        const std::byte zero[4] = {};
        const Shape& gs = g.array_shape();
        const Strides& gst = g.array_strides();
        // The gradient's own shape, strides and origin are passed, so it is read where it lies
        // without first being made dense.
        cpu::conv::pad_constant(element_width(dtype), gs.size(), gs.data(), gst.data(),
                                reinterpret_cast<const std::byte*>(g.origin_bytes()), back.data(), input_shape.data(),
                                zero, out.data);
        return ctx.accumulate(input_id, make_storage(std::move(out.storage)));
    }
};

PyObject* pad_py(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return py::guard([&]() -> Result<py::PyRef> {
        PyObject* arg[4];
        if (!py::bind(kPadSignature, args, PyVectorcall_NARGS(nargs), kwnames, arg)) return Error::python_set();
        ZAVRA_TRY(keep, pool_tensor_arg(arg[0], "input"));
        // An absent mode or None means 'constant'. Any other string raises ValueError, and a
        // non-string raises a cast error on "mode".
        if (arg[2] && arg[2] != Py_None) {
            if (!PyUnicode_Check(arg[2])) return py::with_note(py::cast_error(arg[2], "str"), "mode");
            const char* mode = PyUnicode_AsUTF8(arg[2]);
            if (!mode) return Error::python_set();
            if (std::strcmp(mode, "constant") != 0) {
                return Error::value(std::string("pad: mode '") + mode +
                                    "' is not supported; only mode='constant' is (reflect, replicate and circular are not)");
            }
        }
        double value = 0.0;
        if (arg[3] && arg[3] != Py_None) {
            // Accepts anything PyFloat_AsDouble accepts. A -1.0 result counts as failure only when
            // a Python error is also set, since -1.0 is a valid fill.
            value = PyFloat_AsDouble(arg[3]);
            if (value == -1.0 && PyErr_Occurred()) return py::with_note(Error::python_set(), "value");
        }
        // Only a tuple or list is accepted, and it is copied into a tuple before the entries are
        // read.
        if (!PyTuple_Check(arg[1]) && !PyList_Check(arg[1])) {
            return py::with_note(py::cast_error(arg[1], "tuple"), "pad");
        }
        py::PyRef items = py::PyRef::steal(PySequence_Tuple(arg[1]));
        if (!items) return Error::python_set();
        std::vector<long long> pads;
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(items.get()); ++i) {
            // Each entry must be an integer. Negative entries are allowed and crop that side.
            ZAVRA_TRY(v, api::args::integer(PyTuple_GET_ITEM(items.get(), i), "pad"));
            pads.push_back(v);
        }
        ZAVRA_TRY(x, api::SharedBorrow::take(keep.get()));
        const Shape& s = x->data().array_shape();
        // Checked after the borrow so the rank is known, but before any shape arithmetic.
        if (pads.size() % 2 != 0) {
            return Error::value("pad: pad must have an even length (a (before, after) pair per axis), got " +
                                std::to_string(pads.size()) + " values");
        }
        // More pairs than axes is an error, while fewer pairs leave the leading axes untouched.
        if (pads.size() / 2 > s.size()) {
            return Error::value("pad: pad names " + std::to_string(pads.size() / 2) + " axes, the input has " +
                                std::to_string(s.size()) + " (shape " + shape_text(s) + ")");
        }
        // Pairs from the last axis backwards, as in PyTorch.
        std::vector<std::ptrdiff_t> before(s.size(), 0);
        Shape out_shape = s;
        // Pair i applies to axis ndim-1-i. For shape [1, 2] and pad (1, 0, 0, 1), axis 1 becomes
        // 2+1+0 = 3 with before 1, and axis 0 becomes 1+0+1 = 2, giving [2, 3].
        for (std::size_t i = 0; i < pads.size() / 2; ++i) {
            const std::size_t axis = s.size() - 1 - i;
            const long long size = static_cast<long long>(s[axis]) + pads[2 * i] + pads[2 * i + 1];
            // Cropping may shrink an axis to zero but not below zero.
            if (size < 0) {
                return Error::value("pad: axis " + std::to_string(axis) + " of extent " + std::to_string(s[axis]) +
                                    " padded by (" + std::to_string(pads[2 * i]) + ", " +
                                    std::to_string(pads[2 * i + 1]) + ") would have a negative extent");
            }
            before[axis] = static_cast<std::ptrdiff_t>(pads[2 * i]);
            out_shape[axis] = static_cast<std::size_t>(size);
        }
        // Rejects output shapes whose element count does not fit the address space before anything
        // is allocated.
        if (!checked_element_count(out_shape)) {
            return Error::value("pad: the result " + shape_text(out_shape) + " would be too large to address");
        }
        const Tensor& input = *x;
        const DType dtype = input.data().dtype();
        auto run = [&]() -> Result<Tensor> {
            return record(
                {&input},
                [&]() -> Result<cpu::CpuStorage> {
                    const cpu::CpuStorage& data = input.data();
                    // The fill value rounded once to the element type.
                    std::byte fill[4] = {};
                    // Bool uses any nonzero value as true. Other dtypes narrow the value to float
                    // first, then convert that scalar to the element type and copy out its bytes.
                    if (dtype == DType::Bool) {
                        fill[0] = static_cast<std::byte>(value != 0.0);
                    } else {
                        const float f = static_cast<float>(value);
                        const cpu::CpuStorage one = cpu::CpuStorage::from_float32(&f, Shape{}, dtype);
                        std::memcpy(fill, one.origin_bytes(), element_width(dtype));
                    }
                    // Allocated without initialisation and in row-major order. pad_constant
                    // receives the fill for positions not covered by the input and the input's own
                    // strides for the copied ones.
                    cpu::CpuStorage out = cpu::CpuStorage::uninitialized(dtype, out_shape, row_major_strides(out_shape));
                    cpu::conv::pad_constant(element_width(dtype), s.size(), s.data(), data.array_strides().data(),
                                            reinterpret_cast<const std::byte*>(data.origin_bytes()), before.data(),
                                            out_shape.data(), fill, reinterpret_cast<std::byte*>(out.mutable_bytes()));
                    return out;
                },
                [&](const StoragePtr&, const std::size_t* id) -> std::unique_ptr<autograd::BackwardOp> {
                    // The node takes copies of the input's shape and the before offsets. Only
                    // their placement, not any element values, is needed for backward.
                    return std::make_unique<PadNode>(s, before, id[0]);
                });
        };
        // The job size is the output's element count, since each output element is either copied
        // or filled.
        ZAVRA_TRY(result, py::detached(element_count(out_shape), run));
        return api::wrap(std::move(result));
    });
}

}  // namespace

// The fastcall function is cast through a plain function pointer to PyCFunction. METH_FASTCALL |
// METH_KEYWORDS tells Python its real signature.
PyMethodDef max_pool2d_def = {
    "max_pool2d", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(max_pool2d_py)),
    METH_FASTCALL | METH_KEYWORDS,
    "max_pool2d(input, kernel_size, stride=None, padding=0, dilation=1, ceil_mode=False)\n--\n\n"
    "The maximum of each window over the last two axes of `input` [N, C, H, W] (or\n"
    "[C, H, W]). `kernel_size`, `stride` (default: the kernel size), `padding` and\n"
    "`dilation` are an int or a pair; padding is never chosen (it counts as -inf) and may\n"
    "be at most half the kernel. With `ceil_mode` the output size rounds up, as in\n"
    "PyTorch. A NaN in a window wins. Recorded: the gradient goes to the first maximal\n"
    "element of each window, as Tensor.max's does.\n\n"
    "Raises ValueError for a bad size, padding over half the kernel, or a window that\n"
    "does not fit the padded input.\n\n"
    ">>> from zavra import Tensor, nn\n"
    ">>> x = Tensor([[[[1.0, 5.0, 2.0, 0.0], [3.0, 4.0, 8.0, 7.0]]]])\n"
    ">>> nn.functional.max_pool2d(x, 2).to_numpy()\n"
    "array([[[[5., 8.]]]], dtype=float32)\n"};

// Same argument handling as max_pool2d but without dilation. count_include_pad defaults to true in
// the binding.
PyMethodDef avg_pool2d_def = {
    "avg_pool2d", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(avg_pool2d_py)),
    METH_FASTCALL | METH_KEYWORDS,
    "avg_pool2d(input, kernel_size, stride=None, padding=0, ceil_mode=False, count_include_pad=True)\n--\n\n"
    "The mean of each window over the last two axes of `input` [N, C, H, W] (or [C, H, W]),\n"
    "with the arguments of max_pool2d (no dilation). Padding counts as zeros in the\n"
    "divisor when `count_include_pad`, else only the elements inside the input do. Sums\n"
    "run in float32, rounded once per output element. Recorded.\n\n"
    ">>> from zavra import Tensor, nn\n"
    ">>> x = Tensor([[[[1.0, 5.0, 2.0, 0.0], [3.0, 4.0, 8.0, 7.0]]]])\n"
    ">>> nn.functional.avg_pool2d(x, 2).to_numpy()\n"
    "array([[[[3.25, 4.25]]]], dtype=float32)\n"};

// The output size is parsed in the binding itself, and no kernel or stride arguments exist.
PyMethodDef adaptive_avg_pool2d_def = {
    "adaptive_avg_pool2d", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(adaptive_avg_pool2d_py)),
    METH_FASTCALL | METH_KEYWORDS,
    "adaptive_avg_pool2d(input, output_size)\n--\n\n"
    "Means over the last two axes of `input` [N, C, H, W] (or [C, H, W]) into an output of\n"
    "`output_size` (an int or a pair; None keeps that extent): output row i averages\n"
    "input rows floor(i H / oh) to ceil((i + 1) H / oh) - 1, as in PyTorch, and likewise\n"
    "for columns. output_size=1 is global average pooling. Recorded.\n\n"
    ">>> from zavra import Tensor, nn\n"
    ">>> x = Tensor([[[[1.0, 5.0, 2.0], [3.0, 4.0, 9.0]]]])\n"
    ">>> nn.functional.adaptive_avg_pool2d(x, 1).to_numpy()\n"
    "array([[[[4.]]]], dtype=float32)\n"};

// Shares the tensor check and detached execution with the pools, but its node copies bytes of any
// dtype instead of computing in float32.
PyMethodDef pad_def = {
    "pad", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(pad_py)), METH_FASTCALL | METH_KEYWORDS,
    "pad(input, pad, mode='constant', value=None)\n--\n\n"
    "`input` with `value` (default 0) added around it. `pad` holds (before, after) pairs\n"
    "from the last axis backwards, as in PyTorch: (1, 2) pads the last axis, (1, 2, 0, 3)\n"
    "the last two. A negative amount crops. Elements are copied as they are; the value is\n"
    "rounded once to the element type. Only mode='constant' exists: other modes raise\n"
    "ValueError. Recorded: the gradient is the result's gradient cropped back.\n\n"
    ">>> from zavra import Tensor, nn\n"
    ">>> nn.functional.pad(Tensor([[1.0, 2.0]]), (1, 0, 0, 1), value=9.0).to_numpy()\n"
    "array([[9., 1., 2.],\n       [9., 9., 9.]], dtype=float32)\n"};

}  // namespace zavra::nn::functional
