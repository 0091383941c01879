// nn.functional.conv2d and conv1d: the convolution node (input, weight and bias
// gradients from one rule), its checks in PyTorch's terms, and the bindings.
#include "nn/functional/conv.hpp"

#include <algorithm>
#include <cstring>
#include <string>

#include "binding/arg_binder.hpp"
#include "binding/raise.hpp"
#include "binding/threads.hpp"
#include "engine/cpu/conv/conv.hpp"
#include "nn/functional/rows.hpp"
#include "support/interrupt.hpp"
#include "support/messages.hpp"
#include "tensor/api/axis_args.hpp"
#include "tensor/api/py_tensor.hpp"

namespace zavra::nn::functional {

// For float32 the final row-major storage is allocated up front and data_ points into it, so
// kernels write the result in place. Any other float type gets a float32 scratch sized to the
// element count, and at least one element so that data_ points at memory even for a shape with no
// elements. take() then turns that scratch into the type.
Float32Result::Float32Result(DType dtype, const Shape& shape) : dtype_(dtype), shape_(shape) {
    if (dtype == DType::F32) {
        NewStorage made = new_storage(dtype, shape, row_major_strides(shape));
        data_ = reinterpret_cast<float*>(made.data);
        storage_.emplace(std::move(made.storage));
    } else {
        scratch_.resize(std::max<std::size_t>(element_count(shape), 1));
        data_ = scratch_.data();
    }
}

// Moves the storage out for float32; otherwise builds a storage of dtype_ and shape_ from the
// scratch through from_float32. Every write through data() must come before this call.
cpu::CpuStorage Float32Result::take() {
    if (storage_) return std::move(*storage_);
    return cpu::CpuStorage::from_float32(scratch_.data(), shape_, dtype_);
}

// The storage must be of a float type: the optional from float_data is dereferenced without a
// check. With row-major strides, rows_f32 yields either the storage's own elements or a float32
// copy in scratch, so scratch must outlive the returned pointer.
const float* dense_f32(const cpu::CpuStorage& storage, std::vector<float>& scratch) {
    const FloatData data = *float_data(storage);
    return rows_f32(data, row_major_strides(data.shape), scratch);
}

// count is 1 or 2. A scalar fills both slots, a one-element sequence is repeated, and a sequence
// of count values is taken in order, so for conv2d stride=(3,) gives (3, 3). least is 1 for stride
// and dilation and 0 for padding.
Result<std::array<std::size_t, 2>> spatial_ints(PyObject* value, std::size_t count, const char* display,
                                                const char* param, long long least) {
    std::array<long long, 2> given{};
    auto fail = [&](const std::string& why) {
        return Error::value(std::string(display) + ": " + param + " " + why);
    };
    if (PyTuple_Check(value) || PyList_Check(value)) {
        // A list is turned into a tuple so both kinds are read by index the same way; a failed
        // conversion leaves the Python error set and is returned as such.
        py::PyRef items = py::PyRef::steal(PySequence_Tuple(value));
        if (!items) return Error::python_set();
        const auto n = static_cast<std::size_t>(PyTuple_GET_SIZE(items.get()));
        // Lengths other than count or 1 are rejected, so for conv2d a three-element padding fails
        // here.
        if (n != count && n != 1) {
            return fail("must be an int or a sequence of " + std::to_string(count) + " ints, got " +
                        std::to_string(n) + " values");
        }
        for (std::size_t i = 0; i < count; ++i) {
            // With one element every slot reads index 0.
            ZAVRA_TRY(v, api::args::integer(PyTuple_GET_ITEM(items.get(), n == 1 ? 0 : i), param));
            given[i] = v;
        }
    } else {
        // Floats, strings and None get a cast error naming param before any integer conversion is
        // tried.
        if (PyFloat_Check(value) || PyUnicode_Check(value) || value == Py_None) {
            return py::with_note(py::cast_error(value, "int"), param);
        }
        ZAVRA_TRY(v, api::args::integer(value, param));
        given[0] = given[1] = v;
    }
    std::array<std::size_t, 2> out{};
    // Only the first count slots are range-checked; the message says positive when least is above
    // zero, non-negative otherwise.
    for (std::size_t i = 0; i < count; ++i) {
        if (given[i] < least) {
            return fail("must be " + std::string(least > 0 ? "positive" : "non-negative") + ", got " +
                        std::to_string(given[i]));
        }
        out[i] = static_cast<std::size_t>(given[i]);
    }
    // For one spatial axis the second slot mirrors the first, so both entries of the array are
    // always set on success.
    if (count == 1) out[1] = out[0];
    return out;
}

namespace {

// Joins sizes the way the kernel-size message shows them: {5, 7} gives "(5 x 7)", and a single {5}
// gives "(5)".
std::string dims_text(const std::size_t* v, std::size_t n) {
    std::string out = "(";
    for (std::size_t i = 0; i < n; ++i) out += (i ? " x " : "") + std::to_string(v[i]);
    return out + ")";
}

// Keeps the operands (shared, not copied) and the geometry; the gradients come from
// float32 copies made when the rule runs.
struct ConvNode final : autograd::BackwardOp {
    // Storages of the operands at recording time; backward reads each one to form the gradient of
    // the other operand.
    StoragePtr input, weight;
    cpu::conv::Geometry geometry;
    // Taken from the storages when the node is built; the input and weight gradients are created
    // with these shapes.
    Shape input_shape, weight_shape;
    // The operands' common dtype; every gradient is written in it through Float32Result.
    DType dtype;
    std::size_t input_id, weight_id, bias_id;  // bias_id: kNoBias without a bias
    // The largest size_t, standing for an absent bias in bias_id.
    static constexpr std::size_t kNoBias = static_cast<std::size_t>(-1);

    // The initialisers read input and weight (the members, already moved into) rather than x and
    // w. This works because input and weight are declared before input_shape and weight_shape;
    // reordering the fields would read input before it is set.
    ConvNode(StoragePtr x, StoragePtr w, const cpu::conv::Geometry& g, DType t, std::size_t xid, std::size_t wid,
             std::size_t bid)
        : input(std::move(x)), weight(std::move(w)), geometry(g), input_shape(input->cpu.array_shape()),
          weight_shape(weight->cpu.array_shape()), dtype(t), input_id(xid), weight_id(wid), bias_id(bid) {}

    // d(conv(x, w) + b) = (conv_transpose(g, w), correlate(x, g), sum(g over batch and positions))
    Result<void> backward(autograd::AutogradContext& ctx, const StoragePtr& grad) const override {
        std::vector<float> g_scratch;
        // The upstream gradient is densified once and shared by the input branch and the
        // weight/bias branch.
        const float* dy = dense_f32(grad->cpu, g_scratch);
        if (ctx.wants(input_id)) {
            std::vector<float> w_scratch;
            const float* w = dense_f32(weight->cpu, w_scratch);
            Float32Result dx(dtype, input_shape);
            // backward_input returns false when the work was interrupted; that becomes the stop
            // error and nothing is accumulated for the input.
            if (!cpu::conv::backward_input(geometry, dy, w, dx.data())) return interrupt::stop_error();
            ZAVRA_CHECK(ctx.accumulate(input_id, make_storage(dx.take())));
        }
        // A bias gradient needs both a bias and a request for it; with kNoBias the short-circuit
        // keeps wants() from being asked about the sentinel.
        const bool bias_wanted = bias_id != kNoBias && ctx.wants(bias_id);
        // When neither the weight nor the bias gradient is wanted, the input is never densified.
        if (!ctx.wants(weight_id) && !bias_wanted) return {};
        std::vector<float> x_scratch;
        const float* x = dense_f32(input->cpu, x_scratch);
        // dw is allocated even when only the bias gradient is wanted, since backward_weight fills
        // both in one pass; it is accumulated only when requested.
        Float32Result dw(dtype, weight_shape);
        std::optional<Float32Result> db;
        if (bias_wanted) db.emplace(dtype, Shape{geometry.out_channels});
        // db's buffer is passed only when the bias gradient is wanted, null otherwise.
        if (!cpu::conv::backward_weight(geometry, dy, x, dw.data(), db ? db->data() : nullptr)) {
            return interrupt::stop_error();
        }
        if (ctx.wants(weight_id)) ZAVRA_CHECK(ctx.accumulate(weight_id, make_storage(dw.take())));
        if (db) ZAVRA_CHECK(ctx.accumulate(bias_id, make_storage(db->take())));
        return {};
    }
};

}  // namespace

// Validates dtypes, ranks, channel and group counts and the bias shape in this order. It then
// fills the kernel geometry and records one node over input, weight and optional bias, whose
// forward runs the float32 kernel.
Result<Tensor> convolution(const Tensor& input, const Tensor& weight, const Tensor* bias, const ConvOptions& o,
                           const char* display) {
    const std::string name(display);
    const std::size_t spatial = o.spatial;
    const DType dtype = input.data().dtype();
    // A Bool operand anywhere is a TypeError raised before the dtype comparison, so mixing Bool
    // with a float type reports the Bool.
    if (dtype == DType::Bool || weight.data().dtype() == DType::Bool || (bias && bias->data().dtype() == DType::Bool)) {
        return Error::type(messages::unsupported_dtype(display));
    }
    // No type promotion: weight and bias must have the input's exact dtype.
    if (weight.data().dtype() != dtype) {
        return Error::value(name + ": weight: " +
                            messages::dtype_mismatch(debug_name(dtype), debug_name(weight.data().dtype())));
    }
    if (bias && bias->data().dtype() != dtype) {
        return Error::value(name + ": bias: " + messages::dtype_mismatch(debug_name(dtype), debug_name(bias->data().dtype())));
    }
    const Shape& xs = input.data().array_shape();
    const Shape& ws = weight.data().array_shape();
    // conv2d takes 3-D (unbatched) or 4-D input, conv1d 2-D or 3-D; the weight always has spatial
    // + 2 dimensions.
    if (xs.size() != spatial + 1 && xs.size() != spatial + 2) {
        return Error::value(name + ": input: expected a " + std::to_string(spatial + 1) + "-D (unbatched) or " +
                            std::to_string(spatial + 2) + "-D (batched) tensor, got shape " + shape_text(xs));
    }
    if (ws.size() != spatial + 2) {
        return Error::value(name + ": weight: expected a " + std::to_string(spatial + 2) +
                            "-D tensor [out_channels, in_channels / groups, " + (spatial == 2 ? "kh, kw" : "k") +
                            "], got shape " + shape_text(ws));
    }
    const bool batched = xs.size() == spatial + 2;
    // Index of the channel axis: 1 with a batch axis, 0 without.
    const std::size_t lead = batched ? 1 : 0;
    const std::size_t channels = xs[lead], out_channels = ws[0];
    if (out_channels % o.groups != 0) {
        return Error::value(name + ": groups: out_channels (" + std::to_string(out_channels) +
                            ", weight.shape[0]) must be divisible by groups (" + std::to_string(o.groups) + ")");
    }
    if (channels % o.groups != 0) {
        return Error::value(name + ": groups: in_channels (" + std::to_string(channels) +
                            ") must be divisible by groups (" + std::to_string(o.groups) + ")");
    }
    // Each group sees ws[1] input channels, so ws[1] * groups must equal the input's channels:
    // with groups 3 and 6 channels the weight needs shape [C_out, 2, ...].
    if (ws[1] * o.groups != channels) {
        return Error::value(name + ": input: given groups=" + std::to_string(o.groups) + ", weight of shape " +
                            shape_text(ws) + ", expected input of shape " + shape_text(xs) + " to have " +
                            std::to_string(ws[1] * o.groups) + " channels, but got " + std::to_string(channels) +
                            " channels instead");
    }
    if (bias && (bias->data().array_shape().size() != 1 || bias->data().array_shape()[0] != out_channels)) {
        return Error::value(name + ": bias: expected shape [" + std::to_string(out_channels) + "] (out_channels), got " +
                            shape_text(bias->data().array_shape()));
    }
    // conv1d runs as conv2d with height 1: height, kh, stride and dilation along height are 1 and
    // the top padding is 0, while width values come from the last axis or the last option slot.
    cpu::conv::Geometry g{};
    g.batch = batched ? xs[0] : 1;
    g.channels = channels;
    g.height = spatial == 2 ? xs[lead + 1] : 1;
    g.width = xs.back();
    g.out_channels = out_channels;
    g.groups = o.groups;
    g.kh = spatial == 2 ? ws[2] : 1;
    g.kw = ws.back();
    g.sh = spatial == 2 ? o.stride[0] : 1;
    // Index spatial - 1 is the width slot: 0 for conv1d, 1 for conv2d.
    g.sw = o.stride[spatial - 1];
    g.dh = spatial == 2 ? o.dilation[0] : 1;
    g.dw = o.dilation[spatial - 1];
    g.pad_top = spatial == 2 ? o.pad_before[0] : 0;
    g.pad_left = o.pad_before[spatial - 1];
    // Padded extents add the before and after padding. Only the before padding goes into the
    // geometry; the after padding only lengthens the output.
    const std::size_t padded_h = g.height + g.pad_top + (spatial == 2 ? o.pad_after[0] : 0);
    const std::size_t padded_w = g.width + g.pad_left + o.pad_after[spatial - 1];
    // The dilated kernel's reach: kernel 3 with dilation 2 spans 5 input positions.
    const std::size_t reach_h = g.dh * (g.kh - 1) + 1, reach_w = g.dw * (g.kw - 1) + 1;
    // Rejects a zero kernel and a reach longer than the padded input. Because reach never exceeds
    // the padded size past this point, the output formula below cannot wrap in unsigned
    // arithmetic.
    if (g.kh == 0 || g.kw == 0 || reach_h > padded_h || reach_w > padded_w) {
        // padded + 2 - spatial skips the height entry for conv1d, so the message shows only the
        // width.
        const std::size_t padded[2] = {padded_h, padded_w}, kernel[2] = {reach_h, reach_w};
        return Error::value(name + ": calculated padded input size per channel: " +
                            dims_text(padded + 2 - spatial, spatial) + ". Kernel size: " +
                            dims_text(kernel + 2 - spatial, spatial) +
                            (g.dh > 1 || g.dw > 1 ? " (dilated)" : "") +
                            ". Kernel size can't be greater than actual input size");
    }
    // Floor division, as in PyTorch: padded width 7, reach 3 and stride 2 give (7 - 3) / 2 + 1 = 3
    // output columns.
    g.out_h = (padded_h - reach_h) / g.sh + 1;
    g.out_w = (padded_w - reach_w) / g.sw + 1;

    // The output keeps the input's rank: no batch axis when unbatched and no height axis for
    // conv1d.
    Shape out_shape;
    if (batched) out_shape.push_back(g.batch);
    out_shape.push_back(out_channels);
    if (spatial == 2) out_shape.push_back(g.out_h);
    out_shape.push_back(g.out_w);

    // The bias slot may be null; a span length of 2 leaves it out, so id has two entries without a
    // bias.
    const Tensor* operands[3] = {&input, &weight, bias};
    return record_many(
        OperandSpan(operands, bias ? 3 : 2),
        [&]() -> Result<cpu::CpuStorage> {
            // Each operand is densified to float32 (in place for float32 row-major, copied
            // otherwise) before the kernel runs; the scratch vectors live until the lambda
            // returns.
            std::vector<float> xs_scratch, ws_scratch, bs_scratch;
            const float* x = dense_f32(input.data(), xs_scratch);
            const float* w = dense_f32(weight.data(), ws_scratch);
            const float* b = bias ? dense_f32(bias->data(), bs_scratch) : nullptr;
            Float32Result y(dtype, out_shape);
            // forward returns false when interrupted, which becomes the stop error instead of a
            // result.
            if (!cpu::conv::forward(g, x, w, b, y.data())) return interrupt::stop_error();
            return y.take();
        },
        [&](const StoragePtr&, const std::size_t* id) -> std::unique_ptr<autograd::BackwardOp> {
            // id follows the operand order (input, weight, bias); id[2] is read only when a bias
            // was recorded.
            return std::make_unique<ConvNode>(input.storage(), weight.storage(), g, dtype, id[0], id[1],
                                              bias ? id[2] : ConvNode::kNoBias);
        });
}

namespace {

// The returned reference keeps the Python tensor alive until its borrow is taken later; a
// non-tensor gets a cast error noted with the parameter name.
Result<py::PyRef> conv_tensor_arg(PyObject* value, const char* name) {
    if (!api::is_tensor(value)) return py::with_note(py::cast_error(value, "Tensor"), name);
    return py::PyRef::borrow(value);
}

// padding: an int, a sequence of ints, 'valid' (none) or 'same' (the output keeps the
// input's size; stride 1 only; the odd element of a total goes after, as in PyTorch).
Result<void> parse_padding(PyObject* value, ConvOptions& o, const std::array<std::size_t, 2>& kernel,
                           const char* display) {
    if (PyUnicode_Check(value)) {
        const char* text = PyUnicode_AsUTF8(value);
        if (!text) return Error::python_set();
        const std::string s(text);
        // 'valid' leaves the zero padding that ConvOptions starts with.
        if (s == "valid") return {};
        if (s != "same") {
            return Error::value(std::string(display) + ": padding: invalid padding string '" + s +
                                "', should be one of ('valid', 'same')");
        }
        // o.stride must already hold the parsed stride, which is why conv_py reads padding after
        // stride and dilation.
        for (std::size_t i = 0; i < o.spatial; ++i) {
            if (o.stride[i] != 1) {
                return Error::value(std::string(display) +
                                    ": padding='same' is not supported for strided convolutions");
            }
        }
        for (std::size_t i = 0; i < o.spatial; ++i) {
            // Total padding for 'same' is dilation * (kernel - 1), guarded so that a zero kernel
            // gives 0. Kernel 4 with dilation 1 gives total 3, split 1 before and 2 after.
            const std::size_t total = o.dilation[i] * (kernel[i] - (kernel[i] > 0 ? 1 : 0));
            o.pad_before[i] = total / 2;
            o.pad_after[i] = total - total / 2;
        }
        return {};
    }
    // Numeric padding is symmetric: the same values before and after each axis, each at least 0.
    ZAVRA_TRY(p, spatial_ints(value, o.spatial, display, "padding", 0));
    o.pad_before = o.pad_after = p;
    return {};
}

// One name list serves both conv2d and conv1d; the position of each name is its slot in arg.
constexpr const char* kConvNames[] = {"input", "weight", "bias", "stride", "padding", "dilation", "groups"};
constexpr py::Signature kConv2dSignature{"conv2d()", kConvNames, 7, 2};
constexpr py::Signature kConv1dSignature{"conv1d()", kConvNames, 7, 2};

PyObject* conv_py(std::size_t spatial, const py::Signature& sig, const char* display, PyObject* const* args,
                  Py_ssize_t nargs, PyObject* kwnames) {
    return py::guard([&]() -> Result<py::PyRef> {
        // Slots of arguments not given stay null, which the checks below test.
        PyObject* arg[7];
        if (!py::bind(sig, args, PyVectorcall_NARGS(nargs), kwnames, arg)) return Error::python_set();
        ZAVRA_TRY(keep_x, conv_tensor_arg(arg[0], "input"));
        ZAVRA_TRY(keep_w, conv_tensor_arg(arg[1], "weight"));
        py::PyRef keep_b;
        // bias=None counts as no bias.
        if (arg[2] && arg[2] != Py_None) {
            ZAVRA_TRY(b, conv_tensor_arg(arg[2], "bias"));
            keep_b = std::move(b);
        }
        ConvOptions o;
        o.spatial = spatial;
        if (arg[3]) {
            ZAVRA_TRY(s, spatial_ints(arg[3], spatial, display, "stride", 1));
            o.stride = s;
        }
        if (arg[5]) {
            ZAVRA_TRY(d, spatial_ints(arg[5], spatial, display, "dilation", 1));
            o.dilation = d;
        }
        if (arg[6]) {
            // A float for groups is a TypeError, as for the other integer arguments.
            if (PyFloat_Check(arg[6])) return py::with_note(py::cast_error(arg[6], "int"), "groups");
            ZAVRA_TRY(groups, api::args::integer(arg[6], "groups"));
            // Checked before the cast to size_t, where zero would divide the channel counts and a
            // negative count would wrap.
            if (groups < 1) {
                return Error::value(std::string(display) + ": groups must be a positive integer, got " +
                                    std::to_string(groups));
            }
            o.groups = static_cast<std::size_t>(groups);
        }
        // Borrows are taken after all parsing. The optional b keeps the bias borrow alive through
        // the detached call.
        ZAVRA_TRY(x, api::SharedBorrow::take(keep_x.get()));
        ZAVRA_TRY(w, api::SharedBorrow::take(keep_w.get()));
        std::optional<api::SharedBorrow> b;
        if (keep_b) {
            ZAVRA_TRY(borrowed, api::SharedBorrow::take(keep_b.get()));
            b.emplace(std::move(borrowed));
        }
        // Padding comes last because 'same' needs the stride, the dilation and the kernel sizes
        // read from the weight's trailing axes.
        if (arg[4]) {
            const Shape& ws = w->data().array_shape();
            // A weight of the wrong rank leaves kernel (1, 1); convolution then reports the rank.
            std::array<std::size_t, 2> kernel{1, 1};
            if (ws.size() == spatial + 2) {
                for (std::size_t i = 0; i < spatial; ++i) kernel[i] = ws[2 + i];
            }
            ZAVRA_CHECK(parse_padding(arg[4], o, kernel, display));
        }
        // Multiply-adds, about: each input element meets C_out / groups kernels.
        const Shape& wshape = w->data().array_shape();
        // For weight [16, 3, 3, 3] and groups 1: 432 / 3 / 1 = 144 per input element. An input of
        // 1 x 3 x 32 x 32 = 3072 elements then gives 3072 / 4 * 144 = 110592.
        const std::size_t per_element =
            wshape.size() > 1 ? element_count(wshape) / std::max<std::size_t>(wshape[1], 1) / o.groups : 1;
        const std::size_t work = element_count(x->data().array_shape()) / 4 * std::max<std::size_t>(per_element, 1);
        // The convolution runs inside py::detached with that estimate; x, w and b stay borrowed
        // for its whole run.
        ZAVRA_TRY(result, py::detached(work, [&] { return convolution(*x, *w, b ? &**b : nullptr, o, display); }));
        return api::wrap(std::move(result));
    });
}

PyObject* conv2d_py(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    // Two spatial axes, with conv2d's signature and display name for messages.
    return conv_py(2, kConv2dSignature, "conv2d", args, nargs, kwnames);
}

PyObject* conv1d_py(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    // One spatial axis, which convolution maps to height 1.
    return conv_py(1, kConv1dSignature, "conv1d", args, nargs, kwnames);
}

}  // namespace

// The fastcall function is cast through void (*)() into PyCFunction; METH_FASTCALL | METH_KEYWORDS
// tells CPython its real calling convention. The "--" line after the signature is CPython's marker
// for the text signature.
PyMethodDef conv2d_def = {
    "conv2d", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(conv2d_py)), METH_FASTCALL | METH_KEYWORDS,
    "conv2d(input, weight, bias=None, stride=1, padding=0, dilation=1, groups=1)\n--\n\n"
    "Two-dimensional convolution (cross-correlation, as in PyTorch) of `input` [N, C, H, W]\n"
    "(or unbatched [C, H, W]) by `weight` [C_out, C / groups, kh, kw], plus `bias` [C_out]\n"
    "when given. `stride`, `dilation` and `padding` are an int or a pair (height, width);\n"
    "`padding` may also be 'valid' (none) or 'same' (the output keeps the input's size;\n"
    "stride 1 only, the odd element of a total goes after). With `groups`, the channels\n"
    "split into that many groups convolved separately (groups = C: depthwise). The output\n"
    "is [N, C_out, (H + 2p - d (kh - 1) - 1) // s + 1, ...]. 16-bit inputs are multiplied\n"
    "exactly and summed in float32, rounded once per output element. Recorded: gradients\n"
    "for the input, the weight and the bias from one node.\n\n"
    "Raises ValueError for channels that do not match the weight (given groups), groups\n"
    "that do not divide the channels, a kernel larger than the padded input, a bad\n"
    "padding string or 'same' with a stride; TypeError for a non-tensor or Bool operand.\n\n"
    ">>> from zavra import Tensor, nn\n"
    ">>> x = Tensor([[[[1.0, 2.0, 3.0], [4.0, 5.0, 6.0], [7.0, 8.0, 9.0]]]])\n"
    ">>> w = Tensor([[[[1.0, 0.0], [0.0, 1.0]]]], requires_grad=True)\n"
    ">>> y = nn.functional.conv2d(x, w)\n"
    ">>> y.to_numpy()\n"
    "array([[[[ 6.,  8.],\n         [12., 14.]]]], dtype=float32)\n"
    ">>> y.sum().backward(); w.grad()\n"
    "array([[[[12., 16.],\n         [24., 28.]]]], dtype=float32)\n"};

// conv1d's entry, with the same cast and flags as conv2d.
PyMethodDef conv1d_def = {
    "conv1d", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(conv1d_py)), METH_FASTCALL | METH_KEYWORDS,
    "conv1d(input, weight, bias=None, stride=1, padding=0, dilation=1, groups=1)\n--\n\n"
    "One-dimensional convolution of `input` [N, C, L] (or unbatched [C, L]) by `weight`\n"
    "[C_out, C / groups, k], plus `bias` [C_out] when given; the arguments, output length\n"
    "(L + 2p - d (k - 1) - 1) // s + 1, errors and gradients are those of conv2d.\n\n"
    ">>> from zavra import Tensor, nn\n"
    ">>> x = Tensor([[[1.0, 2.0, 3.0, 4.0]]])\n"
    ">>> nn.functional.conv1d(x, Tensor([[[1.0, -1.0]]]), padding='same').to_numpy()\n"
    "array([[[-1., -1., -1.,  4.]]], dtype=float32)\n"};

}  // namespace zavra::nn::functional
