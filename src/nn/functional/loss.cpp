// nn.functional losses: cross_entropy and nll_loss along the class axis, the binary
// cross entropies and the regression losses element by element. Each is one recorded node
// with a closed-form gradient rule; 16-bit inputs compute in float32 and round once.
#include "nn/functional/loss.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <string>

#include "binding/arg_binder.hpp"
#include "binding/numpy_api.hpp"
#include "binding/raise.hpp"
#include "binding/threads.hpp"
#include "engine/cpu/simd/kernel_table.hpp"
#include "nn/functional/rows.hpp"
#include "support/interrupt.hpp"
#include "support/messages.hpp"
#include "tensor/api/axis_args.hpp"
#include "tensor/api/py_tensor.hpp"

namespace zavra::nn::functional {

namespace {

// A 0-d storage of `dtype` holding `value`, rounded once.
cpu::CpuStorage scalar_storage(DType dtype, double value) {
    // Narrows the double total to float, then from_float32 stores it as a 0-d storage of dtype.
    const float f = static_cast<float>(value);
    return cpu::CpuStorage::from_float32(&f, Shape{}, dtype);
}

// A number as a message shows it: 1.5, -1, 1e+20, nan.
std::string number_text(double v) {
    // %.8g keeps eight significant digits and switches to an exponent for very large or small
    // magnitudes; 32 bytes hold any such output.
    char text[32];
    std::snprintf(text, sizeof text, "%.8g", v);
    return text;
}

// A float tensor's values widened to float32, row-major.
std::vector<float> values_f32(const FloatData& data) {
    // rows_f32 leaves scratch empty when it can return the storage's own row-major floats. Those
    // are then copied, so the result always owns its values.
    std::vector<float> scratch;
    const float* v = rows_f32(data, row_major_strides(data.shape), scratch);
    if (scratch.empty()) scratch.assign(v, v + element_count(data.shape));
    return scratch;
}

// The upstream gradient of a reduced loss as one float, or of an unreduced one as
// float32 values row-major (it may arrive in any layout).
struct Upstream {
    // Used for 'mean' and 'sum', where the gradient of the loss is one number.
    float scalar = 0.0f;
    std::vector<float> values;
    // Null for reduced losses, so at() returns scalar. For 'none' it points at the gradient's
    // float32 values, either in the storage or in values.
    const float* each = nullptr;
    float at(std::size_t i) const { return each ? each[i] : scalar; }
};

// For 'mean' the division by denominator happens here, once, so the gradient rules only multiply
// by at(i): upstream 1 with denominator 4 gives 0.25 for every element. For 'none' a gradient that
// is not a float type is a TypeError.
Result<Upstream> upstream_of(const StoragePtr& grad, Reduction reduction, double denominator) {
    Upstream u;
    if (reduction != Reduction::None) {
        const double g = static_cast<double>(single_value(grad->cpu));
        u.scalar = static_cast<float>(reduction == Reduction::Mean ? g / denominator : g);
        return u;
    }
    std::optional<FloatData> g = float_data(grad->cpu);
    if (!g) return Error::type(messages::kGradInputDtype);
    u.each = rows_f32(*g, row_major_strides(g->shape), u.values);
    return u;
}

// ---- cross_entropy and nll_loss: rows along the class axis ----------------------------------

// Float32 rows handed to `fn(x, first_row, count)` in groups: a float32 row-major input is
// read in place, a 16-bit row-major one widened a group at a time (a large batch is never
// copied whole), any other layout copied once with the class axis innermost. An interrupt
// is polled between groups; false when it stopped the work.
constexpr std::size_t kGroupFloats = 1 << 16;

// Widening needs both the class-innermost layout and the data's own strides to be row-major, so
// that each group's rows sit contiguously from the data's origin. Zero rows return true without
// calling fn.
template <class Fn>
bool for_row_groups(const FloatData& data, const Strides& layout, std::size_t rows, std::size_t cols, Fn&& fn) {
    if (!rows) return true;
    const bool widen = data.dtype != DType::F32 && is_row_major(data.shape, layout) &&
                       is_row_major(data.shape, data.strides);
    // Rows per group keep a group near 65536 floats: 1000 classes give 65 rows, and more than
    // 65536 classes give one row.
    const std::size_t group = std::max<std::size_t>(1, kGroupFloats / std::max<std::size_t>(cols, 1));
    std::vector<float> scratch, buffer(widen ? std::min(group, rows) * cols : 0);
    const float* all = widen ? nullptr : rows_f32(data, layout, scratch);
    const auto& table = cpu::simd::kernels();
    // Read only on the widening path, where row r starts r * cols 16-bit elements into the data.
    const auto* bits = reinterpret_cast<const std::uint16_t*>(data.origin);
    for (std::size_t r = 0; r < rows; r += group) {
        const std::size_t n = std::min(group, rows - r);
        const float* x = all ? all + r * cols : buffer.data();
        // Every widened type other than F16 is read as bfloat16.
        if (!all && data.dtype == DType::F16) table.widen_f16(bits + r * cols, buffer.data(), n * cols);
        else if (!all) table.widen_bf16(bits + r * cols, buffer.data(), n * cols);
        fn(x, r, n);
        // The poll is given the group's element count. A stop leaves later groups unprocessed, and
        // the caller turns false into the stop error.
        if (interrupt::stop_requested(n * std::max<std::size_t>(cols, 1))) return false;
    }
    return true;
}

// Writes a gradient of `shape` (class axis innermost in `layout`) into a new row-major
// storage of `dtype`: `fill(x, first, count, out)` computes float32 rows, straight into the
// result when it is float32 row-major, through a group buffer when 16-bit.
template <class Fill>
Result<cpu::CpuStorage> class_gradient(const FloatData& input, const Strides& layout, std::size_t rows, std::size_t cols,
                               Fill&& fill) {
    // The result is always row-major in the input's type. Row-major float32 is written straight
    // into it and row-major 16-bit goes through a per-group buffer. Any other layout is filled
    // into a full float32 buffer in class-innermost order, which store_row_major scatters back
    // into the input's shape at the end.
    NewStorage result = new_storage(input.dtype, input.shape, row_major_strides(input.shape));
    const bool row_major = is_row_major(input.shape, layout);
    std::vector<float> full, group;
    if (!row_major) full.resize(rows * cols);
    float* direct = row_major && input.dtype == DType::F32 ? reinterpret_cast<float*>(result.data) : nullptr;
    const bool finished = for_row_groups(input, layout, rows, cols, [&](const float* x, std::size_t first,
                                                                        std::size_t count) {
        float* out;
        if (!row_major) out = full.data() + first * cols;
        else if (direct) out = direct + first * cols;
        else out = (group.resize(count * cols), group.data());
        fill(x, first, count, out);
        // Offsets into result.data are in bytes: 2 per 16-bit element.
        if (row_major && !direct) cpu::store_float32(out, input.dtype, result.data + first * cols * 2, count * cols);
    });
    if (!finished) return interrupt::stop_error();
    if (!row_major) store_row_major(full.data(), layout, input.shape, input.dtype, result.data);
    return std::move(result.storage);
}

// What cross_entropy (from logits) and nll_loss (from log-probabilities) share.
struct ClassProblem {
    FloatData data{};
    Strides layout;  // the class axis (1) innermost
    // rows counts every position except along the class axis: shape [2, 3, 4] gives cols 3 and
    // rows 8.
    std::size_t rows = 0, cols = 0;
    std::vector<float> weight;  // per class; empty without weights
    double weight_total = 0.0;  // sum of the class weights (cols without)
};

// Shared validation for both losses. The input keeps its own strides in data, while layout
// reorders it so axis 1 is innermost.
Result<ClassProblem> class_problem(const Tensor& input, const char* name, const ClassLossOptions& o) {
    std::optional<FloatData> data = float_data(input.data());
    if (!data) return Error::type(messages::unsupported_dtype(name));
    if (data->shape.size() < 2) {
        return Error::value(std::string(name) + " expects logits of shape [batch, classes], got " +
                            shape_text(data->shape) + " (or [batch, classes, d1, ...] with the classes on axis 1)");
    }
    ClassProblem p;
    p.data = *data;
    p.layout = innermost_axis_strides(data->shape, 1);
    p.cols = data->shape[1];
    // Zero classes cannot be divided out, so the other axes are multiplied instead: [2, 0, 4]
    // gives 8 rows.
    p.rows = p.cols ? element_count(data->shape) / p.cols : 0;
    if (!p.cols) {
        p.rows = 1;
        for (std::size_t i = 0; i < data->shape.size(); ++i) p.rows *= i == 1 ? 1 : data->shape[i];
    }
    // Without weights the total is the class count, as if every weight were 1.
    p.weight_total = static_cast<double>(p.cols);
    if (o.weight) {
        std::optional<FloatData> w = float_data(o.weight->data());
        if (!w) return Error::type(std::string(name) + ": weight must be a float tensor, not bool");
        // The weight must be exactly [C]; it is not broadcast.
        if (w->shape != Shape{p.cols}) {
            return Error::value(std::string(name) + ": weight of shape " + shape_text(w->shape) + " for " +
                                std::to_string(p.cols) + " classes (expected [" + std::to_string(p.cols) + "])");
        }
        p.weight = values_f32(*w);
        p.weight_total = 0.0;
        for (float v : p.weight) p.weight_total += static_cast<double>(v);
    }
    // Written as a negated range test so that NaN is rejected too.
    if (!(o.label_smoothing >= 0.0 && o.label_smoothing <= 1.0)) {
        return Error::value(std::string(name) + ": label_smoothing must be between 0.0 and 1.0, got " +
                            number_text(o.label_smoothing));
    }
    return p;
}

// Checks class-index targets against the input; ignored ones become -1. Returns the
// reduction's denominator: the summed class weights of the targets not ignored.
Result<double> check_labels(const ClassProblem& p, ClassTargets& target, const char* name, std::int64_t ignore_index) {
    // The expected target shape is the input's with axis 1 removed: input [2, 3, 4] expects [2,
    // 4].
    Shape expected;
    for (std::size_t i = 0; i < p.data.shape.size(); ++i) {
        if (i != 1) expected.push_back(p.data.shape[i]);
    }
    if (target.shape != expected) {
        // A mismatch between two 1-D shapes gets a message about the label count against the batch
        // size.
        if (target.shape.size() == 1 && expected.size() == 1) {
            return Error::value(std::string(name) + ": " + std::to_string(target.shape[0]) + " labels for a batch of " +
                                std::to_string(expected[0]) + " (target shape " + shape_text(target.shape) +
                                ", input shape " + shape_text(p.data.shape) + ")");
        }
        return Error::value(std::string(name) + ": target of shape " + shape_text(target.shape) +
                            " does not match input of shape " + shape_text(p.data.shape) + " (expected target shape " +
                            shape_text(expected) + ")");
    }
    double total = 0.0;
    const auto classes = static_cast<std::int64_t>(p.cols);
    for (std::size_t i = 0; i < target.labels.size(); ++i) {
        std::int64_t& y = target.labels[i];
        // ignore_index is tested before the range check, so it may lie outside [0, C), such as
        // -100; an in-range ignore_index drops that class in every row. Labels are rewritten in
        // place, which is why target is taken by non-const reference.
        if (y == ignore_index) {
            y = -1;
            continue;
        }
        if (y < 0 || y >= classes) {
            return Error::value(std::string(name) + ": label " + std::to_string(y) + " at position " + std::to_string(i) +
                                " is out of range for " + std::to_string(classes) + " classes (0 <= label < " +
                                std::to_string(classes) + ", or ignore_index " + std::to_string(ignore_index) + ")");
        }
        // Weights [1, 2, 3] with labels [0, ignored, 2] give 1 + 3 = 4; without weights the result
        // is the count of labels kept.
        total += p.weight.empty() ? 1.0 : static_cast<double>(p.weight[static_cast<std::size_t>(y)]);
    }
    return total;
}

// Keeps the input (shared, not copied), the labels and, for logits, each row's maximum
// and log-sum of exponentials: the softmax is recomputed from them, never stored.
struct ClassLossNode final : autograd::BackwardOp {
    // Read again in backward, which densifies the input rows from it.
    StoragePtr input;
    std::vector<std::int64_t> labels;  // -1 where ignored
    // maxima and log_sums are filled only for cross_entropy from logits; for nll_loss they stay
    // empty and are never read.
    std::vector<float> weight, maxima, log_sums;
    Strides layout;
    std::size_t rows, cols, input_id;
    // smoothing is 0 for nll_loss, weight_total is the W of the gradient rule, and denominator
    // comes from check_labels.
    double smoothing, weight_total, denominator;
    Reduction reduction;
    bool log_input;

    // d(cross_entropy x)_j = s * (p_j ((1-e) w_y + e W/C) - (1-e) w_y [j = y] - e/C w_j),
    //   p = softmax(x), W = sum(w), s = g (sum, none) or g / sum of w_y (mean); 0 where ignored
    // d(nll_loss x)_j = -s w_y [j = y]
    Result<void> backward(autograd::AutogradContext& ctx, const StoragePtr& grad) const override {
        ZAVRA_TRY(up, upstream_of(grad, reduction, denominator));
        const FloatData in = *float_data(input->cpu);
        const float* w = weight.empty() ? nullptr : weight.data();
        const auto c_classes = static_cast<double>(cols);
        // Per-row coefficients, so that the row kernel only needs the softmax: a multiplies p_j, b
        // multiplies w_j, and c is subtracted at the label. Ignored rows keep the zeros the
        // vectors start with. b stays empty without smoothing and is then passed as null.
        std::vector<float> a(rows), b(smoothing > 0.0 ? rows : 0), c(rows);
        for (std::size_t r = 0; r < rows; ++r) {
            if (labels[r] < 0) continue;
            const double s = up.at(r);
            const double wy = w ? static_cast<double>(w[labels[r]]) : 1.0;
            // With e = 0.1, w_y = 2, W = 3, C = 3 and s = 1: a = 0.9 * 2 + 0.1 * 3 / 3 = 1.9, b =
            // 0.1 / 3 ≈ 0.033, and c = 0.9 * 2 = 1.8.
            a[r] = static_cast<float>(s * ((1.0 - smoothing) * wy + smoothing * weight_total / c_classes));
            if (!b.empty()) b[r] = static_cast<float>(s * smoothing / c_classes);
            c[r] = static_cast<float>(s * (1.0 - smoothing) * wy);
        }
        Result<cpu::CpuStorage> result = class_gradient(in, layout, rows, cols, [&](const float* x, std::size_t first,
                                                                                    std::size_t count, float* out) {
            // nll_loss: a zero row with -c = -s w_y at the label (smoothing is 0 here); ignored
            // rows stay all zero.
            if (log_input) {
                std::fill(out, out + count * cols, 0.0f);
                for (std::size_t q = 0; q < count; ++q) {
                    const std::int64_t y = labels[first + q];
                    if (y >= 0) out[q * cols + static_cast<std::size_t>(y)] = -c[first + q];
                }
                return;
            }
            // Pointers are offset by first, so the kernel sees this group's statistics, labels and
            // coefficients alongside its count rows of x.
            cross_entropy_grad_rows(x, maxima.data() + first, log_sums.data() + first, labels.data() + first, w,
                                    {a.data() + first, b.empty() ? nullptr : b.data() + first, c.data() + first}, out,
                                    count, cols);
        });
        // An interrupted gradient returns the stop error and accumulates nothing.
        if (!result) return std::move(result).error();
        return ctx.accumulate(input_id, make_storage(std::move(*result)));
    }
};

// The label check runs before record, so bad labels fail without recording anything. maxima and
// log_sums live outside both lambdas: the forward fills them and the node builder moves them into
// the node, so the builder relies on running after the forward.
Result<Tensor> class_loss(const Tensor& input, ClassTargets target, const ClassLossOptions& o, bool log_input) {
    const char* name = log_input ? "nll_loss" : "cross_entropy";
    ZAVRA_TRY(p, class_problem(input, name, o));
    ZAVRA_TRY(denominator, check_labels(p, target, name, o.ignore_index));
    // label_smoothing has no effect on nll_loss: eps is forced to 0.
    const double eps = log_input ? 0.0 : o.label_smoothing;
    std::vector<float> maxima, log_sums;
    return record(
        {&input},
        [&]() -> Result<cpu::CpuStorage> {
            const std::size_t rows = p.rows, cols = p.cols;
            const float* w = p.weight.empty() ? nullptr : p.weight.data();
            // Per-row smoothing terms filled by logsumexp_rows, allocated only when smoothing is
            // on.
            std::vector<double> smooth(eps > 0.0 ? rows : 0);
            if (!log_input) {
                maxima.resize(rows);
                log_sums.resize(rows);
            }
            // each holds per-row losses only for 'none'; reduced losses accumulate in total as a
            // double.
            std::vector<float> each(o.reduction == Reduction::None ? rows : 0);
            double total = 0.0;
            const std::int64_t* labels = target.labels.data();
            const bool finished = for_row_groups(p.data, p.layout, rows, cols, [&](const float* x, std::size_t first,
                                                                                   std::size_t count) {
                if (!log_input) {
                    logsumexp_rows(x, count, cols, w, maxima.data() + first, log_sums.data() + first,
                                   smooth.empty() ? nullptr : smooth.data() + first);
                }
                for (std::size_t q = 0; q < count; ++q) {
                    const std::size_t r = first + q;
                    double v = 0.0;
                    // Ignored rows (label -1) add 0, and hold a 0 entry for 'none'.
                    if (labels[r] >= 0) {
                        const auto y = static_cast<std::size_t>(labels[r]);
                        const double wy = w ? static_cast<double>(w[y]) : 1.0;
                        const double xy = static_cast<double>(x[q * cols + y]);
                        if (log_input) {
                            v = -wy * xy;
                        } else {
                            // -log_softmax(x)[y] = log_sum - (x_y - m), both relative to the maximum.
                            const double ls = static_cast<double>(log_sums[r]);
                            // For logits [2, 0.5, -1] and label 0: m = 2, log_sum = log(1 + e^-1.5
                            // + e^-3) ≈ 0.2413, and x_y - m = 0, so the row's loss is 0.2413.
                            v = (1.0 - eps) * wy * (ls - (xy - static_cast<double>(maxima[r])));
                            if (eps > 0.0) v += eps / static_cast<double>(cols) * (p.weight_total * ls - smooth[r]);
                        }
                    }
                    if (each.empty()) total += v;
                    else each[r] = static_cast<float>(v);
                }
            });
            if (!finished) return interrupt::stop_error();
            // 'none' gives a tensor of the target's shape in the input's type.
            if (o.reduction == Reduction::None) return cpu::CpuStorage::from_float32(each.data(), target.shape, p.data.dtype);
            // All targets ignored: 0 / 0, NaN, as PyTorch gives.
            return scalar_storage(p.data.dtype, o.reduction == Reduction::Mean ? total / denominator : total);
        },
        [&](const StoragePtr&, const std::size_t* id) -> std::unique_ptr<autograd::BackwardOp> {
            auto node = std::make_unique<ClassLossNode>();
            node->input = input.storage();
            // The labels go to the node with ignored ones already set to -1, which backward tests.
            node->labels = std::move(target.labels);
            node->weight = std::move(p.weight);
            node->maxima = std::move(maxima);
            node->log_sums = std::move(log_sums);
            node->layout = p.layout;
            node->rows = p.rows;
            node->cols = p.cols;
            node->input_id = id[0];
            node->smoothing = eps;
            node->weight_total = p.weight_total;
            node->denominator = denominator;
            node->reduction = o.reduction;
            node->log_input = log_input;
            return node;
        });
}

// Keeps the input and the target (shared), the class weights and each row's statistics.
struct SoftTargetNode final : autograd::BackwardOp {
    // target is kept as well because the class probabilities may need a gradient.
    StoragePtr input, target;
    std::vector<float> weight, maxima, log_sums;
    Strides layout;
    std::size_t rows, cols, input_id, target_id;
    double smoothing;
    Reduction reduction;

    // With u_j = w_j ((1-e) q_j + e/C) and s the row's upstream gradient (g / rows for mean):
    // d(cross_entropy(x, q)) = (s (p_j sum(u) - u_j), -s (1-e) w_j log_softmax(x)_j)
    Result<void> backward(autograd::AutogradContext& ctx, const StoragePtr& grad) const override {
        // For 'mean' the denominator is the row count, not a sum of weights.
        ZAVRA_TRY(up, upstream_of(grad, reduction, static_cast<double>(rows)));
        const FloatData in = *float_data(input->cpu);
        const FloatData tq = *float_data(target->cpu);
        std::vector<float> x_scratch, q_scratch;
        // Both are read in the class-innermost layout, so row r of the input and of the target is
        // cols contiguous floats starting at r * cols.
        const float* x = rows_f32(in, layout, x_scratch);
        const float* q = rows_f32(tq, layout, q_scratch);
        const std::size_t n = rows * cols;
        std::vector<float> d(n);
        // share = e / C, the uniform part mixed into each target probability.
        const float e = static_cast<float>(smoothing), share = static_cast<float>(smoothing / static_cast<double>(cols));
        const bool want_input = ctx.wants(input_id), want_target = ctx.wants(target_id);
        if (want_input) {
            // d first holds the softmax; each row is then overwritten in place with its gradient.
            softmax_rows(x, d.data(), rows, cols);
            for (std::size_t r = 0; r < rows; ++r) {
                float* dr = d.data() + r * cols;
                const float* qr = q + r * cols;
                double total = 0.0;
                for (std::size_t j = 0; j < cols; ++j) {
                    // Sum over j of u_j, accumulated in double.
                    total += static_cast<double>((weight.empty() ? 1.0f : weight[j]) * ((1.0f - e) * qr[j] + share));
                }
                const float s = up.at(r), su = static_cast<float>(total) * s;
                for (std::size_t j = 0; j < cols; ++j) {
                    const float u = (weight.empty() ? 1.0f : weight[j]) * ((1.0f - e) * qr[j] + share);
                    // s (p_j sum(u) - u_j); with unit weights, no smoothing and a one-hot q, this
                    // is s (p_j - q_j).
                    dr[j] = su * dr[j] - s * u;
                }
            }
            NewStorage g = new_storage(in.dtype, in.shape, row_major_strides(in.shape));
            // Scatters from class-innermost order back to the input's shape, in its type.
            store_row_major(d.data(), layout, in.shape, in.dtype, g.data);
            ZAVRA_CHECK(ctx.accumulate(input_id, make_storage(std::move(g.storage))));
        }
        // The same buffer is reused for the target gradient, after the input gradient has been
        // stored.
        if (!want_target) return {};
        for (std::size_t r = 0; r < rows; ++r) {
            const float s = up.at(r) * (1.0f - e), m = maxima[r], ls = log_sums[r];
            const float* xr = x + r * cols;
            float* dr = d.data() + r * cols;
            // (x_j - m) - log_sum is log_softmax(x)_j, rebuilt from the forward's statistics.
            for (std::size_t j = 0; j < cols; ++j) dr[j] = -s * (weight.empty() ? 1.0f : weight[j]) * ((xr[j] - m) - ls);
        }
        NewStorage g = new_storage(tq.dtype, tq.shape, row_major_strides(tq.shape));
        store_row_major(d.data(), layout, tq.shape, tq.dtype, g.data);
        return ctx.accumulate(target_id, make_storage(std::move(g.storage)));
    }
};

}  // namespace

Result<Tensor> cross_entropy(const Tensor& input, ClassTargets target, const ClassLossOptions& options) {
    // Class indices against logits.
    return class_loss(input, std::move(target), options, false);
}

Result<Tensor> nll_loss(const Tensor& input, ClassTargets target, const ClassLossOptions& options) {
    // Class indices against an input that already holds log-probabilities.
    return class_loss(input, std::move(target), options, true);
}

// Class probabilities: the target must have the input's exact type and shape. weight and
// label_smoothing still apply; ignore_index does not.
Result<Tensor> cross_entropy(const Tensor& input, const Tensor& target, const ClassLossOptions& o) {
    ZAVRA_TRY(p, class_problem(input, "cross_entropy", o));
    std::optional<FloatData> q = float_data(target.data());
    if (!q) return Error::type(messages::unsupported_dtype("cross_entropy"));
    if (q->dtype != p.data.dtype) return Error::value(messages::dtype_mismatch(debug_name(p.data.dtype), debug_name(q->dtype)));
    if (q->shape != p.data.shape) {
        return Error::value("cross_entropy: class probabilities of shape " + shape_text(q->shape) +
                            " for input of shape " + shape_text(p.data.shape) + " (they must have one shape)");
    }
    std::vector<float> maxima, log_sums;
    const double eps = o.label_smoothing;
    return record(
        {&input, &target},
        [&]() -> Result<cpu::CpuStorage> {
            const std::size_t rows = p.rows, cols = p.cols;
            std::vector<float> x_scratch, q_scratch;
            const float* x = rows_f32(p.data, p.layout, x_scratch);
            const float* qv = rows_f32(*q, p.layout, q_scratch);
            maxima.resize(rows);
            log_sums.resize(rows);
            // No weights are passed here; they enter through u below.
            logsumexp_rows(x, rows, cols, nullptr, maxima.data(), log_sums.data(), nullptr);
            const double share = eps / static_cast<double>(cols);
            std::vector<float> each(o.reduction == Reduction::None ? rows : 0);
            double total = 0.0;
            for (std::size_t r = 0; r < rows; ++r) {
                // -sum_j u_j log_softmax(x)_j = log_sum * sum(u) - sum(u_j (x_j - m))
                const float* xr = x + r * cols;
                const float* qr = qv + r * cols;
                // su is sum(u) and sux is sum(u_j (x_j - m)), both accumulated in double.
                double su = 0.0, sux = 0.0;
                for (std::size_t j = 0; j < cols; ++j) {
                    // For q = [1, 0, 0], e = 0.1, C = 3 and no weights: u ≈ [0.933, 0.033, 0.033],
                    // summing to 1.
                    const double u = (p.weight.empty() ? 1.0 : static_cast<double>(p.weight[j])) *
                                     ((1.0 - eps) * static_cast<double>(qr[j]) + share);
                    su += u;
                    sux += u * static_cast<double>(xr[j] - maxima[r]);
                }
                const double v = static_cast<double>(log_sums[r]) * su - sux;
                if (each.empty()) total += v;
                else each[r] = static_cast<float>(v);
            }
            // 'none' returns the input's shape with axis 1 removed.
            if (o.reduction == Reduction::None) {
                Shape shape;
                for (std::size_t i = 0; i < p.data.shape.size(); ++i) {
                    if (i != 1) shape.push_back(p.data.shape[i]);
                }
                return cpu::CpuStorage::from_float32(each.data(), shape, p.data.dtype);
            }
            // 'mean' divides by the row count.
            return scalar_storage(p.data.dtype, o.reduction == Reduction::Mean ? total / static_cast<double>(rows) : total);
        },
        [&](const StoragePtr&, const std::size_t* id) -> std::unique_ptr<autograd::BackwardOp> {
            auto node = std::make_unique<SoftTargetNode>();
            node->input = input.storage();
            node->target = target.storage();
            node->weight = std::move(p.weight);
            node->maxima = std::move(maxima);
            node->log_sums = std::move(log_sums);
            node->layout = p.layout;
            node->rows = p.rows;
            node->cols = p.cols;
            node->input_id = id[0];
            node->target_id = id[1];
            node->smoothing = eps;
            node->reduction = o.reduction;
            return node;
        });
}

// ---- losses element by element ----------------------------------------------------------------

namespace {

// Names used in error messages; the final return covers values outside the enumerators.
const char* pointwise_name(Pointwise kind) {
    switch (kind) {
        case Pointwise::Mse: return "mse_loss";
        case Pointwise::L1: return "l1_loss";
        case Pointwise::SmoothL1: return "smooth_l1_loss";
        case Pointwise::Huber: return "huber_loss";
        case Pointwise::BceWithLogits: return "binary_cross_entropy_with_logits";
        case Pointwise::Bce: return "binary_cross_entropy";
    }
    return "loss";
}

// Returns -1, 0 or 1 as a float; NaN gives 0 because both comparisons are false.
inline float sign_of(float d) { return static_cast<float>((d > 0.0f) - (d < 0.0f)); }

// What a loss sees of one element: input x, target t, pos_weight pw (1 without), the
// parameter (beta, delta) and its inverse, and for the logistic losses softplus(-x) and
// sigmoid(x), computed beforehand in blocks through the vector exp and log.
struct At {
    // pw is 1 without pos_weight and inverse is 1 / param or 0. softplus and sigmoid are 0 for
    // kinds other than BceWithLogits, because their block arrays start zeroed.
    float x, t, pw, param, inverse, softplus, sigmoid;
};

// Each loss element by element: its value and its derivatives in input (dx) and target (dt).
template <Pointwise K>
struct Elem;

// (x - t)^2, with derivatives 2 (x - t) and its negation.
template <>
struct Elem<Pointwise::Mse> {
    static float value(const At& a) { return (a.x - a.t) * (a.x - a.t); }
    // d(x - t)^2 = (2 (x - t), -2 (x - t))
    static float dx(const At& a) { return 2.0f * (a.x - a.t); }
    static float dt(const At& a) { return -2.0f * (a.x - a.t); }
};

template <>
struct Elem<Pointwise::L1> {
    static float value(const At& a) { return std::fabs(a.x - a.t); }
    // d|x - t| = (sign(x - t), -sign(x - t)), 0 where they are equal
    static float dx(const At& a) { return sign_of(a.x - a.t); }
    static float dt(const At& a) { return -sign_of(a.x - a.t); }
};

// beta > 0 here: smooth_l1_loss with beta 0 is l1_loss.
template <>
struct Elem<Pointwise::SmoothL1> {
    // Both sides computed and one selected, clamps for the derivative: no branch on the data.
    static float value(const At& a) {
        // With beta 1: d = 0.5 is inside and gives 0.5 * 0.25 / 1 = 0.125; d = 3 is outside and
        // gives 3 - 0.5 = 2.5.
        const float d = std::fabs(a.x - a.t);
        const float inside = 0.5f * d * d * a.inverse, outside = d - 0.5f * a.param;
        return d < a.param ? inside : outside;
    }
    // d smooth_l1 = d / beta inside [-beta, beta], sign(d) outside (d = x - t)
    static float dx(const At& a) { return std::min(std::max((a.x - a.t) * a.inverse, -1.0f), 1.0f); }
    // The input derivative clamps (x - t) / beta to [-1, 1], so beta 1 and x - t = 3 give 1; the
    // target's is its negation.
    static float dt(const At& a) { return -dx(a); }
};

template <>
struct Elem<Pointwise::Huber> {
    // With delta 2: d = 3 gives 2 * (3 - 0.5 * 2) = 4, and d = 0.5 gives 0.125.
    static float value(const At& a) {
        const float d = std::fabs(a.x - a.t);
        const float inside = 0.5f * d * d, outside = a.param * (d - 0.5f * a.param);
        return d < a.param ? inside : outside;
    }
    // d huber = d inside [-delta, delta], delta * sign(d) outside (d = x - t)
    static float dx(const At& a) { return std::min(std::max(a.x - a.t, -a.param), a.param); }
    // The input derivative clamps x - t to [-delta, delta]; the target's is its negation.
    static float dt(const At& a) { return -dx(a); }
};

// For x = 0, t = 1 and pw = 1: softplus(0) = log 2 ≈ 0.6931, so the value is 0 * 0 + 1 * 0.6931.
template <>
struct Elem<Pointwise::BceWithLogits> {
    // (1 - t) x + l softplus(-x), l = (pw - 1) t + 1: no log of 0, no overflow for any x.
    static float value(const At& a) { return (1.0f - a.t) * a.x + ((a.pw - 1.0f) * a.t + 1.0f) * a.softplus; }
    // d = ((pw t + 1 - t) sigmoid(x) - pw t, -x + (pw - 1) softplus(-x))
    static float dx(const At& a) { return (a.pw * a.t + 1.0f - a.t) * a.sigmoid - a.pw * a.t; }
    // With pw = 1 the target derivative is -x, and the input derivative reduces to sigmoid(x) - t.
    static float dt(const At& a) { return -a.x + (a.pw - 1.0f) * a.softplus; }
};

template <>
struct Elem<Pointwise::Bce> {
    // -(t log x + (1 - t) log(1 - x)), each logarithm clamped at -100 as PyTorch does.
    static float value(const At& a) {
        // log1p(-x) is log(1 - x). The clamps make x = 0 with t = 1 give 100 rather than infinity.
        // x = 0.5 and 0.9 with t = 1 give 0.6931 and 0.1054, mean 0.3993.
        return -(a.t * std::max(std::log(a.x), -100.0f) + (1.0f - a.t) * std::max(std::log1p(-a.x), -100.0f));
    }
    // d = ((x - t) / max(x (1 - x), 1e-12), log(1 - x) - log(x))
    static float dx(const At& a) { return (a.x - a.t) / std::max((1.0f - a.x) * a.x, 1e-12f); }
    // Target derivative log(1 - x) - log(x): 0 at x = 0.5.
    static float dt(const At& a) { return std::log1p(-a.x) - std::log(a.x); }
};

// Flat float32 views of the n elements in row-major order; w and pw are already broadcast to n
// values each.
struct PointwiseData {
    const float* x;
    const float* t;
    const float* w;   // null: 1
    const float* pw;  // null: 1
    std::size_t n;
    // beta for smooth_l1_loss, delta for huber_loss.
    float param;
};

// softplus(-x) = max(-x, 0) + log1p(exp(-|x|)) and sigmoid(x) for a block of x, through
// the vector exp and log; log1p(e) as log(u) * e / (u - 1), u = 1 + e, keeps its digits
// where e is tiny.
constexpr std::size_t kLogisticBlock = 512;

// n must be at most kLogisticBlock, the size of the stack arrays. e = exp(-|x|) never overflows,
// so both outputs stay finite for any x. neg is reused to receive log(u). For x = 0: e = 1 and u =
// 2, so softplus = log 2 and sigmoid = 1 / 2.
void logistic_parts(const float* x, std::size_t n, float* softplus, float* sigmoid) {
    float neg[kLogisticBlock], e[kLogisticBlock], u[kLogisticBlock];
    for (std::size_t k = 0; k < n; ++k) neg[k] = -std::fabs(x[k]);
    exp_f32(neg, e, n);
    for (std::size_t k = 0; k < n; ++k) u[k] = 1.0f + e[k];
    log_f32(u, neg, n);
    for (std::size_t k = 0; k < n; ++k) {
        const float log1p = u[k] == 1.0f ? e[k] : neg[k] * e[k] / (u[k] - 1.0f);
        softplus[k] = std::max(-x[k], 0.0f) + log1p;
        // For x >= 0 this is 1 / (1 + exp(-x)); for x < 0 it is exp(x) / (1 + exp(x)), the same
        // value with no overflow.
        sigmoid[k] = (x[k] >= 0.0f ? 1.0f : e[k]) / u[k];
    }
}

// The elements go in blocks: the logistic parts of a block first, then plain loops over it
// that the compiler vectorises (no accumulation across elements inside them).
template <Pointwise K>
double pointwise_values(const PointwiseData& d, float* each) {
    // inverse is 0 when param is not positive. Only smooth_l1 reads it, and beta 0 is sent to L1
    // by effective().
    const float inverse = d.param > 0.0f ? 1.0f / d.param : 0.0f;
    // softplus and sigmoid start zeroed, so At is built from defined values for kinds that never
    // fill them; block holds a block's values when each is null.
    float softplus[kLogisticBlock] = {}, sigmoid[kLogisticBlock] = {}, block[kLogisticBlock];
    double total = 0.0;
    for (std::size_t i0 = 0; i0 < d.n; i0 += kLogisticBlock) {
        const std::size_t m = std::min(kLogisticBlock, d.n - i0);
        if constexpr (K == Pointwise::BceWithLogits) logistic_parts(d.x + i0, m, softplus, sigmoid);
        // With each, values go straight into the caller's array; otherwise into block, to be
        // summed.
        float* out = each ? each + i0 : block;
        const float* x = d.x + i0;
        const float* t = d.t + i0;
        for (std::size_t k = 0; k < m; ++k) {
            const At at{x[k], t[k], d.pw ? d.pw[i0 + k] : 1.0f, d.param, inverse, softplus[k], sigmoid[k]};
            out[k] = Elem<K>::value(at);
        }
        // The weight multiplies after the value; pos_weight enters only BceWithLogits, through At.
        if (d.w) {
            for (std::size_t k = 0; k < m; ++k) out[k] *= d.w[i0 + k];
        }
        if (!each) {
            // Summed in double, in element order.
            for (std::size_t k = 0; k < m; ++k) total += static_cast<double>(out[k]);
        }
    }
    return total;
}

// Fills gx and gt (either may be null, and is then skipped) with upstream times weight times the
// derivative, in the same blocks as pointwise_values.
template <Pointwise K>
void pointwise_grads(const PointwiseData& d, const Upstream& up, float* gx, float* gt) {
    const float inverse = d.param > 0.0f ? 1.0f / d.param : 0.0f;
    float softplus[kLogisticBlock] = {}, sigmoid[kLogisticBlock] = {}, scale[kLogisticBlock];
    for (std::size_t i0 = 0; i0 < d.n; i0 += kLogisticBlock) {
        const std::size_t m = std::min(kLogisticBlock, d.n - i0);
        if constexpr (K == Pointwise::BceWithLogits) logistic_parts(d.x + i0, m, softplus, sigmoid);
        const float* x = d.x + i0;
        const float* t = d.t + i0;
        // The upstream gradient per element for 'none'; otherwise the shared scalar, already
        // divided for 'mean'.
        for (std::size_t k = 0; k < m; ++k) scale[k] = up.each ? up.each[i0 + k] : up.scalar;
        if (d.w) {
            for (std::size_t k = 0; k < m; ++k) scale[k] *= d.w[i0 + k];
        }
        if (gx) {
            for (std::size_t k = 0; k < m; ++k) {
                const At at{x[k], t[k], d.pw ? d.pw[i0 + k] : 1.0f, d.param, inverse, softplus[k], sigmoid[k]};
                gx[i0 + k] = scale[k] * Elem<K>::dx(at);
            }
        }
        if (gt) {
            for (std::size_t k = 0; k < m; ++k) {
                const At at{x[k], t[k], d.pw ? d.pw[i0 + k] : 1.0f, d.param, inverse, softplus[k], sigmoid[k]};
                gt[i0 + k] = scale[k] * Elem<K>::dt(at);
            }
        }
    }
}

// smooth_l1_loss with beta 0 is l1_loss, as in PyTorch.
Pointwise effective(Pointwise kind, float param) {
    // Only smooth_l1 with beta exactly 0 is switched.
    return kind == Pointwise::SmoothL1 && param == 0.0f ? Pointwise::L1 : kind;
}

double dispatch_values(Pointwise kind, const PointwiseData& d, float* each) {
    switch (effective(kind, d.param)) {
        case Pointwise::Mse: return pointwise_values<Pointwise::Mse>(d, each);
        case Pointwise::L1: return pointwise_values<Pointwise::L1>(d, each);
        case Pointwise::SmoothL1: return pointwise_values<Pointwise::SmoothL1>(d, each);
        case Pointwise::Huber: return pointwise_values<Pointwise::Huber>(d, each);
        case Pointwise::BceWithLogits: return pointwise_values<Pointwise::BceWithLogits>(d, each);
        case Pointwise::Bce: return pointwise_values<Pointwise::Bce>(d, each);
    }
    // Reached only for values outside the enumerators.
    return 0.0;
}

void dispatch_grads(Pointwise kind, const PointwiseData& d, const Upstream& up, float* gx, float* gt) {
    switch (effective(kind, d.param)) {
        case Pointwise::Mse: return pointwise_grads<Pointwise::Mse>(d, up, gx, gt);
        case Pointwise::L1: return pointwise_grads<Pointwise::L1>(d, up, gx, gt);
        case Pointwise::SmoothL1: return pointwise_grads<Pointwise::SmoothL1>(d, up, gx, gt);
        case Pointwise::Huber: return pointwise_grads<Pointwise::Huber>(d, up, gx, gt);
        case Pointwise::BceWithLogits: return pointwise_grads<Pointwise::BceWithLogits>(d, up, gx, gt);
        case Pointwise::Bce: return pointwise_grads<Pointwise::Bce>(d, up, gx, gt);
    }
}

// A weight broadcast (one way) to `shape`, as float32 values row-major.
Result<std::vector<float>> broadcast_weight(const Tensor* t, const Shape& shape, const char* name, const char* what) {
    // An absent weight gives an empty vector, which later becomes a null pointer meaning 1. Shapes
    // align from the last axis; the weight's rank is at most the input's, and each extent is equal
    // or 1. Broadcast axes get stride 0, so values_f32 reads a full row-major copy of n floats. A
    // [3] weight for input [2, 3] reads strides [0, s] and repeats twice.
    if (!t) return std::vector<float>{};
    std::optional<FloatData> w = float_data(t->data());
    if (!w) return Error::type(std::string(name) + ": " + what + " must be a float tensor, not bool");
    const std::size_t rank = shape.size(), wrank = w->shape.size();
    bool fits = wrank <= rank;
    Strides strides(rank, 0);
    for (std::size_t i = 0; fits && i < wrank; ++i) {
        const std::size_t extent = w->shape[wrank - 1 - i], axis = rank - 1 - i;
        // An extent that equals the input's but is 1 also gets stride 0.
        if (extent == shape[axis]) strides[axis] = extent == 1 ? 0 : w->strides[wrank - 1 - i];
        else if (extent != 1) fits = false;
    }
    if (!fits) {
        return Error::value(std::string(name) + ": " + what + " of shape " + shape_text(w->shape) +
                            " does not broadcast to the input's shape " + shape_text(shape));
    }
    return values_f32(FloatData{w->dtype, w->origin, shape, strides});
}

// Keeps input and target (shared) and the weights broadcast to their shape.
struct PointwiseNode final : autograd::BackwardOp {
    StoragePtr input, target;
    std::vector<float> weight, pos_weight;
    Pointwise kind;
    float param;
    Reduction reduction;
    double denominator;
    std::size_t input_id, target_id;

    // d(loss) = (s w f'_x(x, t), s w f'_t(x, t)) element by element, with s the upstream
    // gradient (divided by the mean's denominator); the derivatives are in Elem.
    Result<void> backward(autograd::AutogradContext& ctx, const StoragePtr& grad) const override {
        ZAVRA_TRY(up, upstream_of(grad, reduction, denominator));
        const FloatData x = *float_data(input->cpu);
        const FloatData t = *float_data(target->cpu);
        // Row-major order, matching the order of the broadcast weights.
        const Strides layout = row_major_strides(x.shape);
        std::vector<float> x_scratch, t_scratch;
        const PointwiseData d{rows_f32(x, layout, x_scratch), rows_f32(t, layout, t_scratch),
                              weight.empty() ? nullptr : weight.data(), pos_weight.empty() ? nullptr : pos_weight.data(),
                              element_count(x.shape), param};
        const bool want_x = ctx.wants(input_id), want_t = ctx.wants(target_id);
        // Buffers for unwanted gradients stay empty and are passed as null.
        std::vector<float> gx(want_x ? d.n : 0), gt(want_t ? d.n : 0);
        dispatch_grads(kind, d, up, want_x ? gx.data() : nullptr, want_t ? gt.data() : nullptr);
        // from_float32 stores the float32 gradient in the operand's type and shape.
        if (want_x) ZAVRA_CHECK(ctx.accumulate(input_id, make_storage(cpu::CpuStorage::from_float32(gx.data(), x.shape, x.dtype))));
        if (!want_t) return {};
        return ctx.accumulate(target_id, make_storage(cpu::CpuStorage::from_float32(gt.data(), t.shape, t.dtype)));
    }
};

}  // namespace

// Validates the types, shapes and parameters and broadcasts the weights, then records one node
// over input and target whose forward dispatches on kind.
Result<Tensor> pointwise_loss(Pointwise kind, const Tensor& input, const Tensor& target, const PointwiseOptions& o) {
    const char* name = pointwise_name(kind);
    std::optional<FloatData> x = float_data(input.data());
    std::optional<FloatData> t = float_data(target.data());
    if (!x || !t) return Error::type(messages::unsupported_dtype(name));
    if (x->dtype != t->dtype) return Error::value(messages::dtype_mismatch(debug_name(x->dtype), debug_name(t->dtype)));
    // Broadcasting here mostly hides a mistake (a [N, 1] prediction against [N]
    // targets gives an [N, N] loss), so the shapes must match.
    if (x->shape != t->shape) {
        return Error::value(std::string(name) + " expects input and target of one shape, got " + shape_text(x->shape) +
                            " and " + shape_text(t->shape) + "; reshape one of them");
    }
    // The negated tests reject NaN as well. beta 0 is allowed and becomes l1_loss; delta must be
    // strictly positive.
    if (kind == Pointwise::SmoothL1 && !(o.param >= 0.0)) {
        return Error::value("smooth_l1_loss: beta must be >= 0, got " + number_text(o.param));
    }
    if (kind == Pointwise::Huber && !(o.param > 0.0)) {
        return Error::value("huber_loss: delta must be > 0, got " + number_text(o.param));
    }
    ZAVRA_TRY(weight, broadcast_weight(o.weight, x->shape, name, "weight"));
    ZAVRA_TRY(pos_weight, broadcast_weight(o.pos_weight, x->shape, name, "pos_weight"));
    const std::size_t n = element_count(x->shape);
    // PyTorch's mse_loss and l1_loss divide a weighted mean by the summed weights; huber_loss
    // and the binary cross entropies by the element count.
    double denominator = static_cast<double>(n);
    // A weight of [0, 1, 1] for mse_loss gives denominator 2, so the mean covers only the two
    // weighted elements.
    if (!weight.empty() && (kind == Pointwise::Mse || kind == Pointwise::L1)) {
        denominator = 0.0;
        for (float v : weight) denominator += static_cast<double>(v);
    }
    return record(
        {&input, &target},
        [&]() -> Result<cpu::CpuStorage> {
            const Strides layout = row_major_strides(x->shape);
            std::vector<float> x_scratch, t_scratch;
            const PointwiseData d{rows_f32(*x, layout, x_scratch), rows_f32(*t, layout, t_scratch),
                                  weight.empty() ? nullptr : weight.data(),
                                  pos_weight.empty() ? nullptr : pos_weight.data(), n, static_cast<float>(o.param)};
            // The range check runs inside the forward, over the float32 values; negated so that
            // NaN fails too, and the first offending position is reported.
            if (kind == Pointwise::Bce) {
                for (std::size_t i = 0; i < n; ++i) {
                    if (!(d.x[i] >= 0.0f && d.x[i] <= 1.0f)) {
                        return Error::value("binary_cross_entropy: input values must be probabilities between 0 and 1, got " +
                                            number_text(static_cast<double>(d.x[i])) + " at position " + std::to_string(i));
                    }
                }
            }
            if (o.reduction == Reduction::None) {
                std::vector<float> each(n);
                // With an output array, dispatch writes per-element values and its returned total
                // is ignored.
                dispatch_values(kind, d, each.data());
                return cpu::CpuStorage::from_float32(each.data(), x->shape, x->dtype);
            }
            const double total = dispatch_values(kind, d, nullptr);
            return scalar_storage(x->dtype, o.reduction == Reduction::Mean ? total / denominator : total);
        },
        [&](const StoragePtr&, const std::size_t* id) -> std::unique_ptr<autograd::BackwardOp> {
            auto node = std::make_unique<PointwiseNode>();
            node->input = input.storage();
            node->target = target.storage();
            // The broadcast weights are moved into the node; the forward has already read them.
            node->weight = std::move(weight);
            node->pos_weight = std::move(pos_weight);
            node->kind = kind;
            node->param = static_cast<float>(o.param);
            node->reduction = o.reduction;
            node->denominator = denominator;
            node->input_id = id[0];
            node->target_id = id[1];
            return node;
        });
}

// ---- bindings ------------------------------------------------------------------------------------

namespace {

// A tensor argument held for the call: its reference and its shared borrow.
struct TensorArg {
    // ref is declared before borrow, so the borrow is destroyed before the reference to the Python
    // object it borrows from.
    py::PyRef ref;
    std::optional<api::SharedBorrow> borrow;
    // Null for an optional argument that was absent or None.
    const Tensor* get() const { return borrow ? &**borrow : nullptr; }
};

Result<TensorArg> tensor_arg(PyObject* value, const char* name, bool optional = false) {
    TensorArg arg;
    // An optional argument that is absent or None yields an empty TensorArg.
    if (optional && (!value || value == Py_None)) return arg;
    if (!value || !api::is_tensor(value)) return py::with_note(py::cast_error(value, "Tensor"), name);
    arg.ref = py::PyRef::borrow(value);
    ZAVRA_TRY(borrow, api::SharedBorrow::take(arg.ref.get()));
    arg.borrow.emplace(std::move(borrow));
    return arg;
}

// PyTorch's name of an argument or this library's older one; one of them is required.
Result<PyObject*> one_of(PyObject* name_value, PyObject* alias_value, const char* display, const char* name,
                         const char* alias) {
    // Giving both names, or neither, is a TypeError.
    if (name_value && alias_value) {
        return Error::type(std::string(display) + " got multiple values for argument '" + name + "' (also given as '" +
                           alias + "')");
    }
    if (!name_value && !alias_value) {
        return Error::type(std::string(display) + " missing 1 required positional argument: '" + name + "'");
    }
    return name_value ? name_value : alias_value;
}

Result<void> at_most_positional(Py_ssize_t given, Py_ssize_t most, const char* display) {
    // The message's lower bound of 2 is fixed; only the upper bound comes from most.
    if (given <= most) return {};
    return Error::type(std::string(display) + " takes from 2 to " + std::to_string(most) +
                       " positional arguments but " + std::to_string(given) + " were given");
}

// `reduction`, or the deprecated size_average / reduce pair mapped as PyTorch maps it.
Result<Reduction> to_reduction(PyObject* reduction, PyObject* size_average, PyObject* reduce, const char* name) {
    // Either deprecated argument, when not None, overrides reduction: reduce false gives 'none',
    // otherwise size_average false gives 'sum', otherwise 'mean'; an unset one counts as true. So
    // size_average=False alone gives 'sum'. The warning may itself fail when warnings are turned
    // into errors.
    const bool legacy = (size_average && size_average != Py_None) || (reduce && reduce != Py_None);
    if (legacy) {
        if (PyErr_WarnEx(PyExc_DeprecationWarning,
                         "size_average and reduce are deprecated; use reduction='mean', 'sum' or 'none'", 1) < 0) {
            return Error::python_set();
        }
        const int average = size_average && size_average != Py_None ? PyObject_IsTrue(size_average) : 1;
        const int keep = reduce && reduce != Py_None ? PyObject_IsTrue(reduce) : 1;
        // PyObject_IsTrue returns -1 on error, with the Python error set.
        if (average < 0 || keep < 0) return Error::python_set();
        return !keep ? Reduction::None : average ? Reduction::Mean : Reduction::Sum;
    }
    if (!reduction) return Reduction::Mean;
    if (!PyUnicode_Check(reduction)) return py::with_note(py::cast_error(reduction, "str"), "reduction");
    const char* text = PyUnicode_AsUTF8(reduction);
    if (!text) return Error::python_set();
    const std::string r = text;
    if (r == "mean") return Reduction::Mean;
    if (r == "sum") return Reduction::Sum;
    if (r == "none") return Reduction::None;
    return Error::value(std::string(name) + ": reduction must be 'mean', 'sum' or 'none', got '" + r + "'");
}

Result<double> number_arg(PyObject* value, double fallback, const char* param) {
    if (!value) return fallback;
    // bool is rejected first because Python's bool is a subclass of int.
    if (PyBool_Check(value) || !(PyFloat_Check(value) || PyLong_Check(value) || PyNumber_Check(value))) {
        return py::with_note(py::cast_error(value, "float"), param);
    }
    Result<double> v = py::to_double(value);
    if (!v) return py::with_note(std::move(v).error(), param);
    return *v;
}

// Class indices from a NumPy integer array or a (nested) sequence of integers.
Result<ClassTargets> labels_from_array(PyObject* value) {
    // PyArray_FROM_O accepts arrays and nested sequences alike; given_array tells them apart for
    // the empty case.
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
    ClassTargets out;
    for (int i = 0; i < PyArray_NDIM(a); ++i) out.shape.push_back(static_cast<std::size_t>(PyArray_DIM(a, i)));
    // 8-byte unsigned values are read as uint64, so values above the int64 maximum are reported
    // instead of wrapping in the cast; smaller integer types convert to int64 exactly.
    const bool wide_unsigned = kind == 'u' && PyArray_ITEMSIZE(a) == 8;
    const int target = wide_unsigned ? NPY_UINT64 : NPY_INT64;
    py::PyRef converted = py::PyRef::steal(
        PyArray_FROM_OTF(array.get(), target, NPY_ARRAY_C_CONTIGUOUS | NPY_ARRAY_ALIGNED | NPY_ARRAY_FORCECAST));
    if (!converted) return Error::python_set();
    auto* c = reinterpret_cast<PyArrayObject*>(converted.get());
    const auto n = static_cast<std::size_t>(PyArray_SIZE(c));
    out.labels.resize(n);
    if (wide_unsigned) {
        const auto* values = static_cast<const std::uint64_t*>(PyArray_DATA(c));
        for (std::size_t i = 0; i < n; ++i) {
            if (values[i] > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
                return Error::value("label " + std::to_string(values[i]) + " at position " + std::to_string(i) +
                                    " is out of range");
            }
            out.labels[i] = static_cast<std::int64_t>(values[i]);
        }
    } else if (n) {
        // memcpy is skipped when n is 0.
        std::memcpy(out.labels.data(), PyArray_DATA(c), n * sizeof(std::int64_t));
    }
    return out;
}

// Class indices held by a float tensor (there is no integer type): whole numbers only.
Result<ClassTargets> labels_from_tensor(const Tensor& t) {
    std::optional<FloatData> data = float_data(t.data());
    if (!data) return Error::type("a tensor of class indices must be a float tensor of whole numbers, not bool");
    const std::vector<float> values = values_f32(*data);
    ClassTargets out{std::vector<std::int64_t>(values.size()), data->shape};
    for (std::size_t i = 0; i < values.size(); ++i) {
        const float v = values[i];
        // Non-finite or fractional values are rejected: 2.5 fails, and 2.0 gives label 2.
        if (!(std::isfinite(v) && v == std::floor(v))) {
            return Error::value("class indices must be whole numbers, got " + number_text(static_cast<double>(v)) +
                                " at position " + std::to_string(i));
        }
        // Beyond the integer range the conversion would be undefined; no class is that large.
        if (std::fabs(v) >= 9.2e18f) {
            return Error::value("label " + number_text(static_cast<double>(v)) + " at position " + std::to_string(i) +
                                " is out of range");
        }
        out.labels[i] = static_cast<std::int64_t>(v);
    }
    return out;
}

// Parses weight, ignore_index, reduction and label_smoothing before the target, then decides
// between probabilities and indices. The loss runs detached, with the input's element count as the
// work estimate.
Result<py::PyRef> class_call(bool log_input, PyObject* input_obj, PyObject* target_obj, PyObject* weight_obj,
                             PyObject* size_average, PyObject* ignore_obj, PyObject* reduce, PyObject* reduction,
                             PyObject* smoothing_obj) {
    const char* name = log_input ? "nll_loss" : "cross_entropy";
    ZAVRA_TRY(input, tensor_arg(input_obj, "input"));
    ZAVRA_TRY(weight, tensor_arg(weight_obj, "weight", true));
    ClassLossOptions options;
    options.weight = weight.get();
    if (ignore_obj) {
        // A bool ignore_index is a TypeError, even though bool is an int in Python.
        if (PyBool_Check(ignore_obj)) return py::with_note(Error::type("ignore_index must be an integer, not bool"), "ignore_index");
        ZAVRA_TRY(v, api::args::integer(ignore_obj, "ignore_index"));
        options.ignore_index = static_cast<std::int64_t>(v);
    }
    ZAVRA_TRY(r, to_reduction(reduction, size_average, reduce, name));
    options.reduction = r;
    ZAVRA_TRY(eps, number_arg(smoothing_obj, 0.0, "label_smoothing"));
    options.label_smoothing = eps;
    const Tensor& x = *input.get();
    const Shape& shape = x.data().shape();
    // A float tensor of the input's shape holds class probabilities; any other target, indices.
    std::optional<TensorArg> soft;
    ClassTargets targets;
    if (api::is_tensor(target_obj)) {
        ZAVRA_TRY(t, tensor_arg(target_obj, "target"));
        // Only cross_entropy reads probabilities, and only from a tensor whose shape equals the
        // input's; nll_loss always reads indices. A [N] float tensor for input [N, C] is therefore
        // read as indices.
        if (!log_input && t.get()->data().shape() == shape) {
            soft.emplace(std::move(t));
        } else {
            Result<ClassTargets> parsed = labels_from_tensor(*t.get());
            if (!parsed) return py::with_note(std::move(parsed).error(), "target");
            targets = std::move(*parsed);
        }
    } else {
        Result<ClassTargets> parsed = labels_from_array(target_obj);
        if (!parsed) return py::with_note(std::move(parsed).error(), "target");
        targets = std::move(*parsed);
    }
    // A 2-D input needs 1-D labels, checked before the loss runs; other ranks are left to
    // check_labels.
    if (!soft && shape.size() == 2 && targets.shape.size() != 1) {
        return py::with_note(Error::value("target for input of shape " + shape_text(shape) +
                                          " must be one-dimensional, got shape " + shape_text(targets.shape)),
                             "target");
    }
    ZAVRA_TRY(result, py::detached(py::elementwise_work(shape), [&]() -> Result<Tensor> {
        if (soft) return cross_entropy(x, *soft->get(), options);
        return log_input ? nll_loss(x, std::move(targets), options) : cross_entropy(x, std::move(targets), options);
    }));
    return api::wrap(std::move(result));
}

Result<py::PyRef> pointwise_call(Pointwise kind, PyObject* input_obj, PyObject* target_obj, PyObject* weight_obj,
                                 PyObject* pos_weight_obj, PyObject* size_average, PyObject* reduce,
                                 PyObject* reduction, PyObject* param_obj, const char* param_name) {
    ZAVRA_TRY(input, tensor_arg(input_obj, "input"));
    ZAVRA_TRY(target, tensor_arg(target_obj, "target"));
    ZAVRA_TRY(weight, tensor_arg(weight_obj, "weight", true));
    ZAVRA_TRY(pos_weight, tensor_arg(pos_weight_obj, "pos_weight", true));
    PointwiseOptions options;
    ZAVRA_TRY(r, to_reduction(reduction, size_average, reduce, pointwise_name(kind)));
    options.reduction = r;
    options.weight = weight.get();
    options.pos_weight = pos_weight.get();
    // The parameter is read only for losses that have one, defaulting to 1.0.
    if (param_name) {
        ZAVRA_TRY(param, number_arg(param_obj, 1.0, param_name));
        options.param = param;
    }
    ZAVRA_TRY(result, py::detached(py::elementwise_work(input.get()->data().shape()), [&] {
        return pointwise_loss(kind, *input.get(), *target.get(), options);
    }));
    return api::wrap(std::move(result));
}

// logits and labels occupy slots 8 and 9; the limit of 8 positional arguments in cross_entropy_py
// keeps them keyword-only.
constexpr const char* kCrossEntropyNames[] = {"input",  "target",    "weight",          "size_average", "ignore_index",
                                              "reduce", "reduction", "label_smoothing", "logits",       "labels"};
constexpr py::Signature kCrossEntropySignature{"cross_entropy()", kCrossEntropyNames, 10, 0};
constexpr const char* kNllNames[] = {"input", "target", "weight", "size_average", "ignore_index", "reduce", "reduction"};
constexpr py::Signature kNllSignature{"nll_loss()", kNllNames, 7, 2};
constexpr const char* kBceLogitsNames[] = {"input", "target", "weight", "size_average", "reduce", "reduction", "pos_weight"};
constexpr py::Signature kBceLogitsSignature{"binary_cross_entropy_with_logits()", kBceLogitsNames, 7, 2};
constexpr const char* kBceNames[] = {"input", "target", "weight", "size_average", "reduce", "reduction"};
constexpr py::Signature kBceSignature{"binary_cross_entropy()", kBceNames, 6, 2};
constexpr const char* kMseNames[] = {"input", "target", "size_average", "reduce", "reduction", "weight", "prediction"};
constexpr py::Signature kMseSignature{"mse_loss()", kMseNames, 7, 0};
constexpr const char* kL1Names[] = {"input", "target", "size_average", "reduce", "reduction", "weight"};
constexpr py::Signature kL1Signature{"l1_loss()", kL1Names, 6, 2};
constexpr const char* kSmoothL1Names[] = {"input", "target", "size_average", "reduce", "reduction", "beta"};
constexpr py::Signature kSmoothL1Signature{"smooth_l1_loss()", kSmoothL1Names, 6, 2};
constexpr const char* kHuberNames[] = {"input", "target", "reduction", "delta", "weight"};
constexpr py::Signature kHuberSignature{"huber_loss()", kHuberNames, 5, 2};

PyObject* cross_entropy_py(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return py::guard([&]() -> Result<py::PyRef> {
        const Py_ssize_t given = PyVectorcall_NARGS(nargs);
        ZAVRA_CHECK(at_most_positional(given, 8, "cross_entropy()"));
        PyObject* arg[10];
        if (!py::bind(kCrossEntropySignature, args, given, kwnames, arg)) return Error::python_set();
        // Exactly one of input and logits, and below of target and labels, must be given.
        ZAVRA_TRY(input, one_of(arg[0], arg[8], "cross_entropy()", "input", "logits"));
        ZAVRA_TRY(target, one_of(arg[1], arg[9], "cross_entropy()", "target", "labels"));
        return class_call(false, input, target, arg[2], arg[3], arg[4], arg[5], arg[6], arg[7]);
    });
}

PyObject* nll_loss_py(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return py::guard([&]() -> Result<py::PyRef> {
        PyObject* arg[7];
        if (!py::bind(kNllSignature, args, PyVectorcall_NARGS(nargs), kwnames, arg)) return Error::python_set();
        // nll_loss has no label_smoothing; null makes number_arg return 0.
        return class_call(true, arg[0], arg[1], arg[2], arg[3], arg[4], arg[5], arg[6], nullptr);
    });
}

PyObject* bce_logits_py(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return py::guard([&]() -> Result<py::PyRef> {
        PyObject* arg[7];
        if (!py::bind(kBceLogitsSignature, args, PyVectorcall_NARGS(nargs), kwnames, arg)) return Error::python_set();
        // arg[6] is pos_weight; arg[3] to arg[5] are size_average, reduce and reduction.
        return pointwise_call(Pointwise::BceWithLogits, arg[0], arg[1], arg[2], arg[6], arg[3], arg[4], arg[5], nullptr,
                              nullptr);
    });
}

PyObject* bce_py(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return py::guard([&]() -> Result<py::PyRef> {
        PyObject* arg[6];
        if (!py::bind(kBceSignature, args, PyVectorcall_NARGS(nargs), kwnames, arg)) return Error::python_set();
        return pointwise_call(Pointwise::Bce, arg[0], arg[1], arg[2], nullptr, arg[3], arg[4], arg[5], nullptr, nullptr);
    });
}

PyObject* mse_loss_py(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return py::guard([&]() -> Result<py::PyRef> {
        const Py_ssize_t given = PyVectorcall_NARGS(nargs);
        // Six positional arguments allow weight by position but keep prediction keyword-only.
        ZAVRA_CHECK(at_most_positional(given, 6, "mse_loss()"));
        PyObject* arg[7];
        if (!py::bind(kMseSignature, args, given, kwnames, arg)) return Error::python_set();
        ZAVRA_TRY(input, one_of(arg[0], arg[6], "mse_loss()", "input", "prediction"));
        // This signature requires no argument, so a missing target is reported here.
        if (!arg[1]) return Error::type("mse_loss() missing 1 required positional argument: 'target'");
        return pointwise_call(Pointwise::Mse, input, arg[1], arg[5], nullptr, arg[2], arg[3], arg[4], nullptr, nullptr);
    });
}

PyObject* l1_loss_py(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return py::guard([&]() -> Result<py::PyRef> {
        PyObject* arg[6];
        if (!py::bind(kL1Signature, args, PyVectorcall_NARGS(nargs), kwnames, arg)) return Error::python_set();
        return pointwise_call(Pointwise::L1, arg[0], arg[1], arg[5], nullptr, arg[2], arg[3], arg[4], nullptr, nullptr);
    });
}

PyObject* smooth_l1_loss_py(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return py::guard([&]() -> Result<py::PyRef> {
        PyObject* arg[6];
        if (!py::bind(kSmoothL1Signature, args, PyVectorcall_NARGS(nargs), kwnames, arg)) return Error::python_set();
        return pointwise_call(Pointwise::SmoothL1, arg[0], arg[1], nullptr, nullptr, arg[2], arg[3], arg[4], arg[5],
                              "beta");
    });
}

PyObject* huber_loss_py(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return py::guard([&]() -> Result<py::PyRef> {
        PyObject* arg[5];
        if (!py::bind(kHuberSignature, args, PyVectorcall_NARGS(nargs), kwnames, arg)) return Error::python_set();
        // huber_loss has no size_average or reduce, so both are passed as null.
        return pointwise_call(Pointwise::Huber, arg[0], arg[1], arg[4], nullptr, nullptr, nullptr, arg[2], arg[3],
                              "delta");
    });
}

template <class F>
PyCFunction fastcall(F f) {
    // Casts a fastcall function through void (*)() into PyCFunction; the METH_FASTCALL |
    // METH_KEYWORDS flags in each def give CPython the real calling convention.
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
}

}  // namespace

// Each def pairs a Python name with its fastcall entry; the docstring's signature line and "--"
// give CPython the text signature.
PyMethodDef cross_entropy_def = {
    "cross_entropy", fastcall(cross_entropy_py), METH_FASTCALL | METH_KEYWORDS,
    "cross_entropy(input, target, weight=None, size_average=None, ignore_index=-100, reduce=None, "
    "reduction='mean', label_smoothing=0.0, *, logits=None, labels=None)\n--\n\n"
    "Cross entropy of logits against classes, as PyTorch's: -log_softmax(input)[target] per\n"
    "position, computed stably (no copy of the softmax is kept).\n\n"
    "`input` has shape [N, C] or [N, C, d1, ...] (classes on axis 1; a language model's\n"
    "[N, T, V] logits go in reshaped to [N*T, V]). `target` holds class indices of shape\n"
    "[N] or [N, d1, ...]: a NumPy integer array, a sequence of ints, or a float tensor of\n"
    "whole numbers; or class probabilities, a float tensor of the input's shape. `weight`\n"
    "is a [C] tensor of class weights; targets equal to `ignore_index` add nothing.\n"
    "`label_smoothing` e in [0, 1] mixes the target with the uniform distribution:\n"
    "(1 - e) * nll + e / C * sum over classes of -w_c log_softmax(input)_c.\n"
    "`reduction`: 'mean' (divided by the summed weights of the targets not ignored, NaN when\n"
    "all are ignored; by N*d1*... for probabilities), 'sum', or 'none' (the target's shape).\n"
    "The result has the input's element type (16-bit types compute in float32). `logits` and\n"
    "`labels` are older names of `input` and `target`. `size_average` and `reduce` are\n"
    "deprecated and map to `reduction` as in PyTorch.\n\n"
    "`weight` gets no gradient. Raises ValueError for a class index out of range (naming it\n"
    "and the class count), for shapes that do not match (naming both), or an unknown\n"
    "`reduction`; TypeError for a bool\n"
    "input or labels that are not integers. Recorded: the logits' gradient is\n"
    "softmax(x) * ((1 - e) w_y + e sum(w) / C) - (1 - e) w_y onehot(y) - e w / C per row,\n"
    "times the upstream gradient (over the mean's denominator); no gradient for ignored rows.\n\n"
    ">>> import numpy as np\n"
    ">>> from zavra import Tensor, nn\n"
    ">>> logits = Tensor([[2.0, 0.5, -1.0], [0.1, 0.2, 3.0]], requires_grad=True)\n"
    ">>> loss = nn.functional.cross_entropy(logits, np.array([0, 2]))\n"
    ">>> round(float(loss.to_numpy()), 4)\n"
    "0.1755\n"
    ">>> loss.backward(); logits.grad().shape\n"
    "(2, 3)\n"
    ">>> nn.functional.cross_entropy(logits, [0, -100], reduction='none').to_numpy().round(4)\n"
    "array([0.2413, 0.    ], dtype=float32)\n"};

PyMethodDef nll_loss_def = {
    "nll_loss", fastcall(nll_loss_py), METH_FASTCALL | METH_KEYWORDS,
    "nll_loss(input, target, weight=None, size_average=None, ignore_index=-100, reduce=None, "
    "reduction='mean')\n--\n\n"
    "Negative log-likelihood of log-probabilities (such as log_softmax's output), as\n"
    "PyTorch's: -weight[y] * input[y] per position. Shapes, targets, `weight`,\n"
    "`ignore_index` and `reduction` as for cross_entropy (class indices only).\n"
    "Raises ValueError for a class index out of range or shapes that do not match.\n"
    "Recorded: the gradient is -weight[y] at the target's class, 0 elsewhere.\n\n"
    ">>> from zavra import Tensor, nn\n"
    ">>> logp = nn.functional.log_softmax(Tensor([[2.0, 0.5, -1.0], [0.1, 0.2, 3.0]]))\n"
    ">>> round(float(nn.functional.nll_loss(logp, [0, 2]).to_numpy()), 4)\n"
    "0.1755\n"};

PyMethodDef binary_cross_entropy_with_logits_def = {
    "binary_cross_entropy_with_logits", fastcall(bce_logits_py), METH_FASTCALL | METH_KEYWORDS,
    "binary_cross_entropy_with_logits(input, target, weight=None, size_average=None, reduce=None, "
    "reduction='mean', pos_weight=None)\n--\n\n"
    "Binary cross entropy of logits, as PyTorch's: per element\n"
    "w * ((1 - t) x + (1 + (pos_weight - 1) t) * log(1 + exp(-x))), computed without a log\n"
    "of 0 or an overflow for any logit. `input` and `target` have one shape and element\n"
    "type; `weight` and `pos_weight` broadcast to it (pos_weight usually one per class,\n"
    "the last axis) and get no gradient. `reduction` 'mean', 'sum' or 'none'.\n"
    "Raises ValueError for shapes that do not match (naming both) or an unknown `reduction`.\n"
    "Recorded, for input and target: w ((1 + (pw - 1) t) sigmoid(x) - pw t) and\n"
    "w (-x + (pw - 1) log(1 + exp(-x))).\n\n"
    ">>> from zavra import Tensor, nn\n"
    ">>> x = Tensor([1e4, -1e4, 0.0])\n"
    ">>> nn.functional.binary_cross_entropy_with_logits(x, Tensor([1.0, 0.0, 1.0]), reduction='none').to_numpy()\n"
    "array([0.       , 0.       , 0.6931472], dtype=float32)\n"};

PyMethodDef binary_cross_entropy_def = {
    "binary_cross_entropy", fastcall(bce_py), METH_FASTCALL | METH_KEYWORDS,
    "binary_cross_entropy(input, target, weight=None, size_average=None, reduce=None, "
    "reduction='mean')\n--\n\n"
    "Binary cross entropy of probabilities, as PyTorch's: -w (t log(x) + (1 - t) log(1 - x))\n"
    "per element, each logarithm clamped at -100. Prefer binary_cross_entropy_with_logits on\n"
    "logits: it is exact where the sigmoid saturates. Raises ValueError for an input outside\n"
    "[0, 1] or shapes that do not match. Recorded: w (x - t) / max(x (1 - x), 1e-12) for the\n"
    "input, w (log(1 - x) - log(x)) for the target.\n\n"
    ">>> from zavra import Tensor, nn\n"
    ">>> round(float(nn.functional.binary_cross_entropy(Tensor([0.5, 0.9]), Tensor([1.0, 1.0])).to_numpy()), 4)\n"
    "0.3993\n"};

PyMethodDef mse_loss_def = {
    "mse_loss", fastcall(mse_loss_py), METH_FASTCALL | METH_KEYWORDS,
    "mse_loss(input, target, size_average=None, reduce=None, reduction='mean', weight=None, *, "
    "prediction=None)\n--\n\n"
    "(input - target) ** 2 per element, reduced by `reduction` ('mean', 'sum' or 'none').\n"
    "Both tensors must have one shape and one element type (no broadcasting: a [N, 1]\n"
    "prediction against [N] targets is an error, not an [N, N] loss). `weight` broadcasts to\n"
    "that shape and scales each element; the mean is then divided by the summed weights, as\n"
    "PyTorch does. `prediction` is an older name of `input`. Either operand may require a\n"
    "gradient: 2 (input - target) w / size for the input, its negation for the target.\n\n"
    ">>> from zavra import Tensor, nn\n"
    ">>> p = Tensor([1.0, 2.0, 4.0], requires_grad=True)\n"
    ">>> loss = nn.functional.mse_loss(p, Tensor([1.0, 1.0, 2.0]))\n"
    ">>> float(loss.to_numpy())\n"
    "1.6666666269302368\n"
    ">>> loss.backward(); p.grad()\n"
    "array([0.       , 0.6666667, 1.3333334], dtype=float32)\n"};

PyMethodDef l1_loss_def = {
    "l1_loss", fastcall(l1_loss_py), METH_FASTCALL | METH_KEYWORDS,
    "l1_loss(input, target, size_average=None, reduce=None, reduction='mean', weight=None)\n--\n\n"
    "abs(input - target) per element, reduced by `reduction`; shapes, types and `weight` as\n"
    "for mse_loss. Recorded: sign(input - target) (0 where equal), negated for the target.\n\n"
    ">>> from zavra import Tensor, nn\n"
    ">>> float(nn.functional.l1_loss(Tensor([1.0, 2.0, 4.0]), Tensor([1.0, 1.0, 2.0]), reduction='sum').to_numpy())\n"
    "3.0\n"};

PyMethodDef smooth_l1_loss_def = {
    "smooth_l1_loss", fastcall(smooth_l1_loss_py), METH_FASTCALL | METH_KEYWORDS,
    "smooth_l1_loss(input, target, size_average=None, reduce=None, reduction='mean', beta=1.0)\n--\n\n"
    "Per element, with d = abs(input - target): 0.5 d ** 2 / beta where d < beta, d - 0.5 beta\n"
    "elsewhere (the l1 loss for beta 0), reduced by `reduction`. Raises ValueError for a\n"
    "negative beta. Recorded: (input - target) / beta inside [-beta, beta], its sign outside.\n\n"
    ">>> from zavra import Tensor, nn\n"
    ">>> nn.functional.smooth_l1_loss(Tensor([0.5, 3.0]), Tensor([0.0, 0.0]), reduction='none').to_numpy()\n"
    "array([0.125, 2.5  ], dtype=float32)\n"};

PyMethodDef huber_loss_def = {
    "huber_loss", fastcall(huber_loss_py), METH_FASTCALL | METH_KEYWORDS,
    "huber_loss(input, target, reduction='mean', delta=1.0, weight=None)\n--\n\n"
    "Per element, with d = abs(input - target): 0.5 d ** 2 where d < delta, delta (d - 0.5 delta)\n"
    "elsewhere, reduced by `reduction`. `weight` broadcasts to the input's shape and scales\n"
    "each element (the mean still divides by the element count, as PyTorch's). Raises\n"
    "ValueError for a delta that is not positive. Recorded: input - target clamped to [-delta, delta].\n\n"
    ">>> from zavra import Tensor, nn\n"
    ">>> nn.functional.huber_loss(Tensor([0.5, 3.0]), Tensor([0.0, 0.0]), reduction='none', delta=2.0).to_numpy()\n"
    "array([0.125, 4.   ], dtype=float32)\n"};

}  // namespace zavra::nn::functional
