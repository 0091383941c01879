// The one reduction engine: sums (reductions and gradient accumulation over broadcast
// axes) in float64 with one rounding per result element, the maximum and minimum, and
// the reductions that need a whole window at once (var, prod, logsumexp, argmax,
// cumsum), which run on float32 panels.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <span>
#include <vector>

#include "engine/cpu/iter/elementwise.hpp"
#include "engine/cpu/simd/kernel_table.hpp"
#include "engine/cpu/storage/cpu_storage.hpp"
#include "engine/cpu/storage/elementwise.hpp"
#include "support/interrupt.hpp"
#include "support/messages.hpp"

namespace zavra::cpu {

namespace {

std::string empty_extreme(bool largest) {
    return std::string("zero-size array to reduction operation ") + (largest ? "maximum" : "minimum") +
           " which has no identity";
}

// A float64 value as float32 rounded to odd: rounding that to a 16-bit type once more
// gives the correctly rounded 16-bit value (float32 keeps more than two extra bits).
float round_to_odd(double d) {
    float f = static_cast<float>(d);
    if (static_cast<double>(f) == d || std::isnan(d) || std::isinf(f)) return f;
    if (std::fabs(static_cast<double>(f)) > std::fabs(d)) f = std::nextafter(f, 0.0f);
    std::uint32_t bits;
    std::memcpy(&bits, &f, sizeof bits);
    bits |= 1u;
    std::memcpy(&f, &bits, sizeof f);
    return f;
}

// Writes each accumulator, divided by `divisor`, as a T rounded once from the double.
template <class T, class Round>
void store_sums(const std::vector<double>& acc, double divisor, char* dst, Round round) {
    for (std::size_t i = 0; i < acc.size(); ++i) {
        const T v = round(divisor == 1.0 ? acc[i] : acc[i] / divisor);
        std::memcpy(dst + sizeof(T) * i, &v, sizeof(T));
    }
}

// The accumulators as a new array of `type` (one rounding each), scaled by 1/divisor.
CpuStorage finish_sums(const std::vector<double>& acc, DType type, const Shape& shape, double divisor) {
    CpuStorage out = CpuStorage::uninitialized(type, shape, row_major_strides(shape));
    char* dst = out.mutable_bytes();
    switch (type) {
        case DType::F32: store_sums<float>(acc, divisor, dst, [](double v) { return static_cast<float>(v); }); break;
        case DType::F16: store_sums<f16>(acc, divisor, dst, [](double v) { return narrow<f16>(round_to_odd(v)); }); break;
        case DType::BF16:
            store_sums<bf16>(acc, divisor, dst, [](double v) { return narrow<bf16>(round_to_odd(v)); });
            break;
        case DType::Bool: throw InternalFailure("Bool reached a sum");
    }
    return out;
}

// Writes n float64 values as `type`, each rounded once (into a part of a new array).
template <class T, class Round>
void store_run(const double* src, char* dst, std::size_t n, Round round) {
    for (std::size_t i = 0; i < n; ++i) {
        const T v = round(src[i]);
        std::memcpy(dst + sizeof(T) * i, &v, sizeof(T));
    }
}

void store_doubles(const double* src, DType type, char* dst, std::size_t n) {
    switch (type) {
        case DType::F32: store_run<float>(src, dst, n, [](double v) { return static_cast<float>(v); }); return;
        case DType::F16: store_run<f16>(src, dst, n, [](double v) { return narrow<f16>(round_to_odd(v)); }); return;
        case DType::BF16: store_run<bf16>(src, dst, n, [](double v) { return narrow<bf16>(round_to_odd(v)); }); return;
        case DType::Bool: throw InternalFailure("Bool reached a float64 store");
    }
}

// Walks the input with an accumulator that has stride 0 along the reduced axes. The
// input goes first, so the walk follows the input's memory order: a reduced inner
// axis sums one run into one accumulator, a kept inner axis adds rows into rows.
// An interrupt may stop the walk: the accumulators are then incomplete.
Result<void> accumulate(const CpuStorage& x, char* acc, const Strides& acc_strides, std::size_t acc_width,
                        simd::Loop loop) {
    iter::Operand ops[2] = {
        {const_cast<char*>(x.origin_bytes()), x.array_strides().data(), element_width(x.dtype())},
        {acc, acc_strides.data(), acc_width},
    };
    iter::for_each(x.array_shape(), ops, 2, loop);
    if (interrupt::stopped()) return interrupt::stop_error();
    return {};
}

// Row-major strides of the kept shape, 0 along reduced axes, over the input's axes.
Strides accumulator_strides(const Shape& shape, const AxisMask& axes) {
    Shape kept = shape;
    for (std::size_t d = 0; d < shape.size(); ++d) {
        if (axes[d]) kept[d] = 1;
    }
    Strides strides = row_major_strides(kept);
    for (std::size_t d = 0; d < shape.size(); ++d) {
        if (axes[d] || kept[d] <= 1) strides[d] = 0;
    }
    return strides;
}

Shape result_shape(const Shape& shape, const AxisMask& axes, bool keepdims) {
    Shape out;
    for (std::size_t d = 0; d < shape.size(); ++d) {
        if (!axes[d]) out.push_back(shape[d]);
        else if (keepdims) out.push_back(1);
    }
    return out;
}

std::size_t reduced_count(const Shape& shape, const AxisMask& axes) {
    std::size_t n = 1;
    for (std::size_t d = 0; d < shape.size(); ++d) {
        if (axes[d]) n *= shape[d];
    }
    return n;
}

// float32 holds every whole number up to 2^24: the longest window argmax indexes.
constexpr std::size_t kMaxExactIndex = std::size_t{1} << 24;

Error unsupported(const char* op) { return Error::type(messages::unsupported_dtype(op)); }

Result<CpuStorage> sum_over(const CpuStorage& x, const AxisMask& axes, bool keepdims, bool mean) {
    if (x.dtype() == DType::Bool) return unsupported(mean ? "mean" : "sum");
    const Shape& shape = x.array_shape();
    const Shape out_shape = result_shape(shape, axes, keepdims);
    std::vector<double> acc(element_count(out_shape), 0.0);
    ZAVRA_CHECK(accumulate(x, reinterpret_cast<char*>(acc.data()), accumulator_strides(shape, axes), sizeof(double),
                           simd::kernels().sum[static_cast<int>(x.dtype())]));
    // The mean of nothing is 0/0: NaN, as in NumPy.
    const double divisor = mean ? static_cast<double>(reduced_count(shape, axes)) : 1.0;
    return finish_sums(acc, x.dtype(), out_shape, divisor);
}

// The gradient `grad` of a reduction summed down to the reduction's result shape (it
// may arrive broadcast to a larger one), then seen over the input's shape with
// stride 0 along the reduced axes.
struct SpreadGrad {
    CpuStorage data;
    Shape shape;
    Strides strides;
    Operand operand() const { return Operand{data.origin_bytes(), &shape, &strides, element_width(data.dtype())}; }
};

Result<SpreadGrad> spread(const CpuStorage& grad, const Shape& input_shape, const AxisMask& axes, bool keepdims,
                          const char* op) {
    const Shape out_shape = result_shape(input_shape, axes, keepdims);
    std::optional<CpuStorage> reduced;
    if (grad.array_shape() != out_shape) {
        reduced = grad.reduce_to_shape(out_shape);
        if (!reduced) {
            return Error::runtime(std::string("Shape mismatch in ") + op + "_backward: grad " +
                                  shape_text(grad.array_shape()) + " vs result " + shape_text(out_shape));
        }
    }
    SpreadGrad out{reduced ? std::move(*reduced) : grad, input_shape, Strides(input_shape.size(), 0)};
    const Strides& gs = out.data.array_strides();
    std::size_t j = 0;
    for (std::size_t d = 0; d < input_shape.size(); ++d) {
        if (axes[d]) {
            if (keepdims) ++j;
            continue;
        }
        out.strides[d] = gs[j++];
    }
    return out;
}

}  // namespace

Result<AxisMask> reduction_axes(std::size_t ndim, const std::optional<SmallVector<long long, 8>>& axes) {
    AxisMask mask(ndim, axes ? 0 : 1);
    if (!axes) return mask;
    const long long rank = static_cast<long long>(ndim);
    for (long long axis : *axes) {
        if (axis < -rank || axis >= rank) {
            return Error::value("axis " + std::to_string(axis) + " is out of bounds for array of dimension " +
                                std::to_string(ndim));
        }
        const std::size_t d = static_cast<std::size_t>(axis < 0 ? axis + rank : axis);
        if (mask[d]) return Error::value("duplicate value in 'axis'");
        mask[d] = 1;
    }
    return mask;
}

Result<CpuStorage> CpuStorage::sum(const AxisMask& axes, bool keepdims) const {
    return sum_over(*this, axes, keepdims, false);
}

Result<CpuStorage> CpuStorage::mean(const AxisMask& axes, bool keepdims) const {
    return sum_over(*this, axes, keepdims, true);
}

namespace {

Result<CpuStorage> extreme(const CpuStorage& x, const AxisMask& axes, bool keepdims, bool largest) {
    if (x.dtype() == DType::Bool) return unsupported(largest ? "max" : "min");
    const Shape& shape = x.array_shape();
    for (std::size_t d = 0; d < shape.size(); ++d) {
        if (axes[d] && shape[d] == 0) return Error::value(empty_extreme(largest));
    }
    const Shape out_shape = result_shape(shape, axes, keepdims);
    const float start = largest ? -std::numeric_limits<float>::infinity() : std::numeric_limits<float>::infinity();
    std::vector<float> acc(element_count(out_shape), start);
    const auto& table = simd::kernels();
    ZAVRA_CHECK(accumulate(x, reinterpret_cast<char*>(acc.data()), accumulator_strides(shape, axes), sizeof(float),
                           (largest ? table.max : table.min)[static_cast<int>(x.dtype())]));
    // The extrema are elements, so converting them back is exact.
    return CpuStorage::from_float32(acc.data(), out_shape, x.dtype());
}

// d(max x) = g at the first maximal element of each reduced slice (its first NaN if it
// holds one), 0 elsewhere; min likewise.
Result<CpuStorage> backward_extreme(const CpuStorage& input, const CpuStorage& grad, const AxisMask& axes,
                                    bool keepdims, bool largest) {
    if (grad.dtype() == DType::Bool || input.dtype() != grad.dtype()) {
        return Error::type(messages::kGradInputDtype);
    }
    const Shape& shape = input.array_shape();
    ZAVRA_TRY(g, spread(grad, shape, axes, keepdims, largest ? "max" : "min"));
    ZAVRA_TRY(extrema, extreme(input, axes, true, largest));
    const Strides ms = accumulator_strides(shape, axes);
    const Operand m{extrema.origin_bytes(), &shape, &ms, element_width(input.dtype())};
    std::vector<unsigned char> taken(extrema.array_shape().empty() ? 1 : element_count(extrema.array_shape()), 0);
    const Operand t{reinterpret_cast<const char*>(taken.data()), &shape, &ms, 1};
    return elementwise(input.dtype(), {operand_of(input), m, g.operand(), t},
                       simd::kernels().max_backward[static_cast<int>(input.dtype())], ResultLayout::RowMajor);
}

}  // namespace

Result<CpuStorage> CpuStorage::max(const AxisMask& axes, bool keepdims) const {
    return extreme(*this, axes, keepdims, true);
}

Result<CpuStorage> CpuStorage::min(const AxisMask& axes, bool keepdims) const {
    return extreme(*this, axes, keepdims, false);
}

// d(sum x) = g spread over the reduced axes; d(mean x) = g / n spread likewise.
Result<CpuStorage> CpuStorage::backward_sum(const CpuStorage& grad, const Shape& input_shape, const AxisMask& axes,
                                            bool keepdims, bool mean) {
    if (grad.dtype() == DType::Bool) return Error::type(messages::kGradInputDtype);
    ZAVRA_TRY(g, spread(grad, input_shape, axes, keepdims, mean ? "mean" : "sum"));
    const float divisor = mean ? static_cast<float>(reduced_count(input_shape, axes)) : 1.0f;
    const ScalarBox d(DType::F32, divisor);
    return elementwise(grad.dtype(), {g.operand(), d.operand()},
                       simd::kernels().divide_by_f32[static_cast<int>(grad.dtype())], ResultLayout::RowMajor);
}

Result<CpuStorage> CpuStorage::backward_max(const CpuStorage& input, const CpuStorage& grad, const AxisMask& axes,
                                            bool keepdims) {
    return backward_extreme(input, grad, axes, keepdims, true);
}

Result<CpuStorage> CpuStorage::backward_min(const CpuStorage& input, const CpuStorage& grad, const AxisMask& axes,
                                            bool keepdims) {
    return backward_extreme(input, grad, axes, keepdims, false);
}

namespace {

// Which axes of `from` collapse onto `to` (aligned at the right): missing leading axes
// and extents stretched from 1. Nothing when `to` does not broadcast to `from`.
std::optional<AxisMask> broadcast_axes(const Shape& from, const Shape& to) {
    if (to.size() > from.size()) return std::nullopt;
    const std::size_t lead = from.size() - to.size();
    AxisMask axes(from.size(), 0);
    for (std::size_t d = 0; d < lead; ++d) axes[d] = 1;
    for (std::size_t j = 0; j < to.size(); ++j) {
        if (to[j] == from[lead + j]) continue;
        if (to[j] != 1) return std::nullopt;
        axes[lead + j] = 1;
    }
    return axes;
}

// out = out + v * scale (or v * scale), rounded as the two steps read; a scale of 1
// multiplies nothing, so the values pass unchanged.
void add_scaled(const float* v, float scale, bool add, float* out, std::size_t n) {
    if (scale == 1.0f) {
        if (!add) {
            std::memcpy(out, v, n * sizeof(float));
        } else {
            for (std::size_t i = 0; i < n; ++i) out[i] += v[i];
        }
    } else if (!add) {
        for (std::size_t i = 0; i < n; ++i) out[i] = v[i] * scale;
    } else {
        for (std::size_t i = 0; i < n; ++i) out[i] += v[i] * scale;
    }
}

constexpr std::size_t kChunk = 2048;  // float32 values staged on the stack at a time

}  // namespace

std::optional<CpuStorage> CpuStorage::reduce_to_shape(const Shape& to) const {
    if (dtype() == DType::Bool) return std::nullopt;
    const Shape& from = array_shape();
    std::optional<AxisMask> axes = broadcast_axes(from, to);
    if (!axes) return std::nullopt;
    std::vector<double> acc(element_count(to), 0.0);
    // Stopped by an interrupt, the sums are incomplete: the stop stays set, and the
    // caller's next poll or the binding reports it, dropping this result.
    (void)accumulate(*this, reinterpret_cast<char*>(acc.data()), accumulator_strides(from, *axes), sizeof(double),
                     simd::kernels().sum[static_cast<int>(dtype())]);
    return finish_sums(acc, dtype(), to, 1.0);
}

Result<void> add_gradient_sum(std::span<const CpuStorage* const> grads, const Shape& shape, float scale,
                              bool add, float* out) {
    std::vector<AxisMask> axes;
    axes.reserve(grads.size());
    for (const CpuStorage* g : grads) {
        std::optional<AxisMask> a = g->dtype() == DType::Bool ? std::nullopt : broadcast_axes(g->array_shape(), shape);
        if (!a) {
            return Error::runtime("a gradient of shape " + shape_text(g->array_shape()) +
                                  " cannot be summed down to the parameter's shape " + shape_text(shape));
        }
        axes.push_back(std::move(*a));
    }
    const std::size_t n = element_count(shape);
    if (grads.empty() || n == 0) return {};
    const auto& table = simd::kernels();
    const CpuStorage& first = *grads[0];
    if (grads.size() == 1 && first.array_shape() == shape && is_standard_layout(shape, first.array_strides())) {
        // The common case, a weight's own gradient: read once, 16-bit values widened on the way.
        const char* src = first.origin_bytes();
        if (first.dtype() == DType::F32) {
            add_scaled(reinterpret_cast<const float*>(src), scale, add, out, n);
            return {};
        }
        auto widen = first.dtype() == DType::F16 ? table.widen_f16 : table.widen_bf16;
        float staged[kChunk];
        for (std::size_t i = 0; i < n; i += kChunk) {
            const std::size_t m = std::min(kChunk, n - i);
            widen(reinterpret_cast<const std::uint16_t*>(src) + i, staged, m);
            add_scaled(staged, scale, add, out + i, m);
        }
        return {};
    }
    // Several gradients, or ones broadcast along axes: one float64 sum, rounded once.
    std::vector<double> acc(n, 0.0);
    for (std::size_t k = 0; k < grads.size(); ++k) {
        const CpuStorage& g = *grads[k];
        // Stopped by an interrupt: `out` is left as it was.
        ZAVRA_CHECK(accumulate(g, reinterpret_cast<char*>(acc.data()), accumulator_strides(g.array_shape(), axes[k]),
                               sizeof(double), table.sum[static_cast<int>(g.dtype())]));
    }
    float staged[kChunk];
    for (std::size_t i = 0; i < n; i += kChunk) {
        const std::size_t m = std::min(kChunk, n - i);
        for (std::size_t j = 0; j < m; ++j) staged[j] = static_cast<float>(acc[i + j]);
        add_scaled(staged, scale, add, out + i, m);
    }
    return {};
}

// ---- reductions over whole windows -------------------------------------------------

namespace {

// An array as float32 rows seen as [outer, n, inner]: n runs over the reduced axes,
// outer and inner over the kept ones, so that kernels run along the fastest axis
// (inner == 1) or add whole rows of `inner` results at once. Reduced axes that form
// one block stay where they are; otherwise they are moved after the kept ones
// (`order`), a copy. Either way the kept axes keep their order, so outer * inner
// results are row-major in the result's shape.
struct Panel {
    CpuStorage rows;  // row-major float32 (the data themselves when they already are)
    Shape order;      // the axis order of `rows` (empty: the input's)
    Shape shape;      // the shape of `rows`
    std::size_t outer = 1, n = 1, inner = 1;
    const float* values() const { return reinterpret_cast<const float*>(rows.origin_bytes()); }
    std::size_t size() const { return outer * n * inner; }
};

Result<CpuStorage> float_rows(const CpuStorage& x) {
    ZAVRA_TRY(rows, x.contiguous());
    if (rows.dtype() == DType::F32) return rows;
    return rows.cast(DType::F32);
}

Result<Panel> panel_of(const CpuStorage& x, const AxisMask& axes) {
    const Shape& shape = x.array_shape();
    const std::size_t rank = shape.size();
    std::size_t first = rank, last = 0;
    for (std::size_t d = 0; d < rank; ++d) {
        if (!axes[d]) continue;
        first = std::min(first, d);
        last = d + 1;
    }
    bool block = true;
    for (std::size_t d = first; d < last; ++d) block = block && axes[d];
    Panel p{CpuStorage::empty(DType::F32), {}, shape};
    if (first == rank) {
        p.outer = element_count(shape);
    } else if (block) {
        for (std::size_t d = 0; d < rank; ++d) (d < first ? p.outer : d < last ? p.n : p.inner) *= shape[d];
    } else {
        for (std::size_t d = 0; d < rank; ++d) {
            if (!axes[d]) p.order.push_back(d);
        }
        for (std::size_t d = 0; d < rank; ++d) {
            if (axes[d]) p.order.push_back(d);
        }
        for (std::size_t d = 0; d < rank; ++d) (axes[d] ? p.n : p.outer) *= shape[d];
        CpuStorage moved = x.permute(std::span<const std::size_t>(p.order.data(), p.order.size()));
        p.shape = moved.array_shape();
        ZAVRA_TRY(rows, float_rows(moved));
        p.rows = std::move(rows);
        return p;
    }
    ZAVRA_TRY(rows, float_rows(x));
    p.rows = std::move(rows);
    return p;
}

// A new array laid out like the panel, filled one group of windows at a time from a
// float64 buffer of one group (a buffer of the whole array would cost more in fresh
// pages than the arithmetic takes).
class GroupWriter {
public:
    GroupWriter(const Panel& p, DType type)
        : out_(CpuStorage::uninitialized(type, p.shape, row_major_strides(p.shape))),
          group_(p.n * p.inner),
          type_(type) {}
    double* group() { return group_.data(); }
    void store(std::size_t o) {
        store_doubles(group_.data(), type_, out_.mutable_bytes() + o * group_.size() * element_width(type_),
                      group_.size());
    }
    CpuStorage take() { return std::move(out_); }

private:
    CpuStorage out_;
    std::vector<double> group_;
    DType type_;
};

// A gradient laid out like the panel, as the input's axes again (a view).
CpuStorage unpanel(CpuStorage grad, const Panel& p) {
    if (p.order.empty()) return grad;
    Shape inverse(p.order.size());
    for (std::size_t i = 0; i < p.order.size(); ++i) inverse[p.order[i]] = i;
    return grad.permute(std::span<const std::size_t>(inverse.data(), inverse.size()));
}

// The result's gradient as float32 rows of the result's shape (summed down first when
// it arrives broadcast to a larger one).
Result<CpuStorage> grad_rows(const CpuStorage& grad, DType type, const Shape& out_shape, const char* op) {
    if (grad.dtype() == DType::Bool || type != grad.dtype()) return Error::type(messages::kGradInputDtype);
    if (grad.array_shape() == out_shape) return float_rows(grad);
    std::optional<CpuStorage> reduced = grad.reduce_to_shape(out_shape);
    if (!reduced) {
        return Error::runtime(std::string("Shape mismatch in ") + op + "_backward: grad " +
                              shape_text(grad.array_shape()) + " vs result " + shape_text(out_shape));
    }
    return float_rows(*reduced);
}

// Work between interrupt polls: one group of windows.
Result<void> poll(const Panel& p) { return interrupt::checkpoint(p.n * p.inner + 1); }

// Per window (k of a group): the float64 mean, and the sum of squared deviations from
// it. Two passes, so that a large mean does not cancel the spread.
void moments(const float* x, std::size_t n, std::size_t inner, double* mean, double* squares) {
    std::fill(mean, mean + inner, 0.0);
    std::fill(squares, squares + inner, 0.0);
    if (inner == 1) {
        double part[4] = {0.0, 0.0, 0.0, 0.0};
        std::size_t j = 0;
        for (; j + 4 <= n; j += 4) {
            for (std::size_t k = 0; k < 4; ++k) part[k] += static_cast<double>(x[j + k]);
        }
        for (; j < n; ++j) part[0] += static_cast<double>(x[j]);
        const double m = ((part[0] + part[1]) + (part[2] + part[3])) / static_cast<double>(n);
        double sq[4] = {0.0, 0.0, 0.0, 0.0};
        for (j = 0; j + 4 <= n; j += 4) {
            for (std::size_t k = 0; k < 4; ++k) {
                const double d = static_cast<double>(x[j + k]) - m;
                sq[k] += d * d;
            }
        }
        for (; j < n; ++j) {
            const double d = static_cast<double>(x[j]) - m;
            sq[0] += d * d;
        }
        mean[0] = m;
        squares[0] = (sq[0] + sq[1]) + (sq[2] + sq[3]);
        return;
    }
    for (std::size_t j = 0; j < n; ++j) {
        const float* row = x + j * inner;
        for (std::size_t k = 0; k < inner; ++k) mean[k] += static_cast<double>(row[k]);
    }
    for (std::size_t k = 0; k < inner; ++k) mean[k] /= static_cast<double>(n);
    for (std::size_t j = 0; j < n; ++j) {
        const float* row = x + j * inner;
        for (std::size_t k = 0; k < inner; ++k) {
            const double d = static_cast<double>(row[k]) - mean[k];
            squares[k] += d * d;
        }
    }
}

// PyTorch's divisor: the count less the correction, never below 0.
double variance_divisor(std::size_t n, double correction) {
    return std::max(0.0, static_cast<double>(n) - correction);
}

// SLEEF's float32 exp of a run, through the kernel table (out may be in).
void exp_run(const float* in, float* out, std::size_t n) {
    const float unused = 0.0f;
    char* ptrs[3] = {reinterpret_cast<char*>(out), const_cast<char*>(reinterpret_cast<const char*>(in)),
                     const_cast<char*>(reinterpret_cast<const char*>(&unused))};
    const std::ptrdiff_t strides[3] = {sizeof(float), sizeof(float), 0};
    simd::kernels().unary[static_cast<int>(simd::UnaryOp::Exp)][static_cast<int>(DType::F32)](ptrs, strides, n);
}

// Per window: the shift that keeps exp from overflowing (the maximum, or 0 when that
// is infinite: the sum then is 0 or inf by itself) and log(sum(exp(x - shift))) + shift.
void log_sum_exp(const float* x, std::size_t n, std::size_t inner, double* lse, float* shift, float* scratch) {
    std::fill(shift, shift + inner, -std::numeric_limits<float>::infinity());
    // The maxima through the kernel table's max loop: one run, or rows into a row.
    const simd::Loop max = simd::kernels().max[static_cast<int>(DType::F32)];
    const std::ptrdiff_t strides[2] = {sizeof(float), inner == 1 ? 0 : static_cast<std::ptrdiff_t>(sizeof(float))};
    for (std::size_t j = 0; j < (inner == 1 ? std::min<std::size_t>(n, 1) : n); ++j) {
        char* ptrs[2] = {const_cast<char*>(reinterpret_cast<const char*>(x + j * inner)), reinterpret_cast<char*>(shift)};
        max(ptrs, strides, inner == 1 ? n : inner);
    }
    for (std::size_t k = 0; k < inner; ++k) {
        if (std::isinf(shift[k])) shift[k] = 0.0f;
        lse[k] = 0.0;
    }
    if (inner == 1) {
        for (std::size_t j = 0; j < n; j += kChunk) {
            const std::size_t m = std::min(kChunk, n - j);
            for (std::size_t i = 0; i < m; ++i) scratch[i] = x[j + i] - shift[0];
            exp_run(scratch, scratch, m);
            double part = 0.0;
            for (std::size_t i = 0; i < m; ++i) part += static_cast<double>(scratch[i]);
            lse[0] += part;
        }
    } else {
        for (std::size_t j = 0; j < n; ++j) {
            const float* row = x + j * inner;
            for (std::size_t k = 0; k < inner; ++k) scratch[k] = row[k] - shift[k];
            exp_run(scratch, scratch, inner);
            for (std::size_t k = 0; k < inner; ++k) lse[k] += static_cast<double>(scratch[k]);
        }
    }
    for (std::size_t k = 0; k < inner; ++k) lse[k] = std::log(lse[k]) + static_cast<double>(shift[k]);
}

}  // namespace

Result<CpuStorage> CpuStorage::arg_extreme(std::optional<std::size_t> axis, bool keepdims, bool largest) const {
    const char* op = largest ? "argmax" : "argmin";
    if (dtype() == DType::Bool) return unsupported(op);
    const Shape& shape = array_shape();
    AxisMask axes(shape.size(), axis ? 0 : 1);
    if (axis) axes[*axis] = 1;
    ZAVRA_TRY(p, panel_of(*this, axes));
    if (p.n == 0) {
        return Error::value(std::string(op) + "(): the reduced " + (axis ? "axis has" : "tensor has") +
                            " no elements, so there is no index to return");
    }
    if (p.n > kMaxExactIndex) {
        return Error::value(std::string(op) + "(): " + std::to_string(p.n) +
                            " elements along the reduction: float32 indices are exact only up to 2^24");
    }
    const Shape out_shape = result_shape(shape, axes, keepdims);
    std::vector<float> index(p.outer * p.inner, 0.0f), best(p.inner);
    const float* x = p.values();
    for (std::size_t o = 0; o < p.outer; ++o) {
        const float* group = x + o * p.n * p.inner;
        float* idx = index.data() + o * p.inner;
        if (p.inner == 1) {
            float b = group[0];
            std::size_t at = 0;
            for (std::size_t j = 1; j < p.n; ++j) {
                const float v = group[j];
                if ((largest ? v > b : v < b) | ((v != v) & (b == b))) {
                    b = v;
                    at = j;
                }
            }
            idx[0] = static_cast<float>(at);
            ZAVRA_CHECK(poll(p));
            continue;
        }
        std::copy(group, group + p.inner, best.begin());
        for (std::size_t j = 1; j < p.n; ++j) {
            const float* row = group + j * p.inner;
            const float at = static_cast<float>(j);
            for (std::size_t k = 0; k < p.inner; ++k) {
                const float v = row[k], b = best[k];
                // Strictly better, or the first NaN: ties keep the first index.
                const bool take = (largest ? v > b : v < b) | ((v != v) & (b == b));
                best[k] = take ? v : b;
                idx[k] = take ? at : idx[k];
            }
        }
        ZAVRA_CHECK(poll(p));
    }
    return CpuStorage::from_float32(index.data(), out_shape, DType::F32);
}

Result<CpuStorage> CpuStorage::variance(const AxisMask& axes, double correction, bool keepdims, bool root) const {
    if (dtype() == DType::Bool) return unsupported(root ? "std" : "var");
    ZAVRA_TRY(p, panel_of(*this, axes));
    const double divisor = variance_divisor(p.n, correction);
    std::vector<double> out(p.outer * p.inner), mean(p.inner);
    for (std::size_t o = 0; o < p.outer; ++o) {
        double* v = out.data() + o * p.inner;
        moments(p.values() + o * p.n * p.inner, p.n, p.inner, mean.data(), v);
        for (std::size_t k = 0; k < p.inner; ++k) {
            v[k] /= divisor;
            if (root) v[k] = std::sqrt(v[k]);
        }
        ZAVRA_CHECK(poll(p));
    }
    return finish_sums(out, dtype(), result_shape(array_shape(), axes, keepdims), 1.0);
}

// d(var x) = g * 2 * (x - mean) / (n - correction)
// d(std x) = g * (x - mean) / ((n - correction) * std), 0 where std is 0 (as PyTorch)
Result<CpuStorage> CpuStorage::backward_variance(const CpuStorage& input, const CpuStorage& grad, const AxisMask& axes,
                                                 double correction, bool keepdims, bool root) {
    ZAVRA_TRY(g, grad_rows(grad, input.dtype(), result_shape(input.array_shape(), axes, keepdims), root ? "std" : "var"));
    ZAVRA_TRY(p, panel_of(input, axes));
    const double divisor = variance_divisor(p.n, correction);
    const float* gv = reinterpret_cast<const float*>(g.origin_bytes());
    GroupWriter out(p, input.dtype());
    std::vector<double> mean(p.inner), scale(p.inner);
    for (std::size_t o = 0; o < p.outer; ++o) {
        const float* x = p.values() + o * p.n * p.inner;
        moments(x, p.n, p.inner, mean.data(), scale.data());
        for (std::size_t k = 0; k < p.inner; ++k) {
            const double gk = static_cast<double>(gv[o * p.inner + k]);
            if (!root) {
                scale[k] = gk * 2.0 / divisor;
            } else {
                const double sd = std::sqrt(scale[k] / divisor);
                scale[k] = sd == 0.0 ? 0.0 : gk / (divisor * sd);
            }
        }
        double* d = out.group();
        for (std::size_t j = 0; j < p.n; ++j) {
            for (std::size_t k = 0; k < p.inner; ++k) {
                d[j * p.inner + k] = scale[k] * (static_cast<double>(x[j * p.inner + k]) - mean[k]);
            }
        }
        out.store(o);
        ZAVRA_CHECK(poll(p));
    }
    return unpanel(out.take(), p);
}

Result<CpuStorage> CpuStorage::prod(const AxisMask& axes, bool keepdims) const {
    if (dtype() == DType::Bool) return unsupported("prod");
    ZAVRA_TRY(p, panel_of(*this, axes));
    std::vector<double> out(p.outer * p.inner, 1.0);
    for (std::size_t o = 0; o < p.outer; ++o) {
        const float* x = p.values() + o * p.n * p.inner;
        double* v = out.data() + o * p.inner;
        for (std::size_t j = 0; j < p.n; ++j) {
            for (std::size_t k = 0; k < p.inner; ++k) v[k] *= static_cast<double>(x[j * p.inner + k]);
        }
        ZAVRA_CHECK(poll(p));
    }
    return finish_sums(out, dtype(), result_shape(array_shape(), axes, keepdims), 1.0);
}

// d(prod x)_j = g * (product of the other elements of its window): the products before
// and after j, so no division, and zeros in the window need no special case.
Result<CpuStorage> CpuStorage::backward_prod(const CpuStorage& input, const CpuStorage& grad, const AxisMask& axes,
                                             bool keepdims) {
    ZAVRA_TRY(g, grad_rows(grad, input.dtype(), result_shape(input.array_shape(), axes, keepdims), "prod"));
    ZAVRA_TRY(p, panel_of(input, axes));
    const float* gv = reinterpret_cast<const float*>(g.origin_bytes());
    GroupWriter out(p, input.dtype());
    std::vector<double> run(p.inner);
    for (std::size_t o = 0; o < p.outer; ++o) {
        const float* x = p.values() + o * p.n * p.inner;
        double* d = out.group();
        for (std::size_t k = 0; k < p.inner; ++k) run[k] = static_cast<double>(gv[o * p.inner + k]);
        for (std::size_t j = 0; j < p.n; ++j) {
            for (std::size_t k = 0; k < p.inner; ++k) {
                d[j * p.inner + k] = run[k];
                run[k] *= static_cast<double>(x[j * p.inner + k]);
            }
        }
        std::fill(run.begin(), run.end(), 1.0);
        for (std::size_t j = p.n; j-- > 0;) {
            for (std::size_t k = 0; k < p.inner; ++k) {
                d[j * p.inner + k] *= run[k];
                run[k] *= static_cast<double>(x[j * p.inner + k]);
            }
        }
        out.store(o);
        ZAVRA_CHECK(poll(p));
    }
    return unpanel(out.take(), p);
}

Result<CpuStorage> CpuStorage::logsumexp(const AxisMask& axes, bool keepdims) const {
    if (dtype() == DType::Bool) return unsupported("logsumexp");
    ZAVRA_TRY(p, panel_of(*this, axes));
    std::vector<double> out(p.outer * p.inner);
    std::vector<float> shift(p.inner), scratch(std::max(p.inner, kChunk));
    for (std::size_t o = 0; o < p.outer; ++o) {
        log_sum_exp(p.values() + o * p.n * p.inner, p.n, p.inner, out.data() + o * p.inner, shift.data(),
                    scratch.data());
        ZAVRA_CHECK(poll(p));
    }
    return finish_sums(out, dtype(), result_shape(array_shape(), axes, keepdims), 1.0);
}

// d(logsumexp x) = g * exp(x - logsumexp(x)) = g * softmax(x)
Result<CpuStorage> CpuStorage::backward_logsumexp(const CpuStorage& input, const CpuStorage& grad,
                                                  const AxisMask& axes, bool keepdims) {
    ZAVRA_TRY(g, grad_rows(grad, input.dtype(), result_shape(input.array_shape(), axes, keepdims), "logsumexp"));
    ZAVRA_TRY(p, panel_of(input, axes));
    const float* gv = reinterpret_cast<const float*>(g.origin_bytes());
    std::vector<float> out(p.size()), shift(p.inner), scratch(std::max(p.inner, kChunk));
    std::vector<double> lse(p.inner);
    for (std::size_t o = 0; o < p.outer; ++o) {
        const float* x = p.values() + o * p.n * p.inner;
        log_sum_exp(x, p.n, p.inner, lse.data(), shift.data(), scratch.data());
        float* d = out.data() + o * p.n * p.inner;
        for (std::size_t j = 0; j < p.n; ++j) {
            for (std::size_t k = 0; k < p.inner; ++k) {
                d[j * p.inner + k] = static_cast<float>(static_cast<double>(x[j * p.inner + k]) - lse[k]);
            }
        }
        exp_run(d, d, p.n * p.inner);
        for (std::size_t j = 0; j < p.n; ++j) {
            for (std::size_t k = 0; k < p.inner; ++k) d[j * p.inner + k] *= gv[o * p.inner + k];
        }
        ZAVRA_CHECK(poll(p));
    }
    return unpanel(CpuStorage::from_float32(out.data(), p.shape, input.dtype()), p);
}

namespace {

// Running sums along the window of each group, forwards or backwards, in float64,
// written a row (or a staged run) at a time: no float64 copy of the whole array.
CpuStorage running_sums(const Panel& p, DType type, bool reverse) {
    CpuStorage out = CpuStorage::uninitialized(type, p.shape, row_major_strides(p.shape));
    char* dst = out.mutable_bytes();
    const std::size_t width = element_width(type);
    if (p.inner == 1) {
        std::vector<double> staged(std::min(p.n, kChunk));
        for (std::size_t o = 0; o < p.outer; ++o) {
            const float* x = p.values() + o * p.n;
            double run = 0.0;
            for (std::size_t done = 0; done < p.n; done += kChunk) {
                const std::size_t m = std::min(kChunk, p.n - done);
                const std::size_t start = reverse ? p.n - done - m : done;
                for (std::size_t i = 0; i < m; ++i) {
                    const std::size_t at = reverse ? m - 1 - i : i;
                    run += static_cast<double>(x[start + at]);
                    staged[at] = run;
                }
                store_doubles(staged.data(), type, dst + (o * p.n + start) * width, m);
            }
            if (interrupt::stop_requested(p.n + 1)) break;
        }
        return out;
    }
    std::vector<double> acc(p.inner);
    for (std::size_t o = 0; o < p.outer; ++o) {
        const float* x = p.values() + o * p.n * p.inner;
        std::fill(acc.begin(), acc.end(), 0.0);
        for (std::size_t i = 0; i < p.n; ++i) {
            const std::size_t j = reverse ? p.n - 1 - i : i;
            for (std::size_t k = 0; k < p.inner; ++k) acc[k] += static_cast<double>(x[j * p.inner + k]);
            store_doubles(acc.data(), type, dst + ((o * p.n + j) * p.inner) * width, p.inner);
        }
        if (interrupt::stop_requested(p.n * p.inner + 1)) break;
    }
    return out;
}

AxisMask one_axis(std::size_t rank, std::size_t axis) {
    AxisMask axes(rank, 0);
    axes[axis] = 1;
    return axes;
}

}  // namespace

Result<CpuStorage> CpuStorage::cumsum(std::size_t axis) const {
    if (dtype() == DType::Bool) return unsupported("cumsum");
    ZAVRA_TRY(p, panel_of(*this, one_axis(ndim(), axis)));
    CpuStorage out = running_sums(p, dtype(), false);
    if (interrupt::stopped()) return interrupt::stop_error();
    return out;
}

// d(cumsum x) = the reversed running sums of g along the axis
Result<CpuStorage> CpuStorage::backward_cumsum(const CpuStorage& grad, const Shape& input_shape, std::size_t axis) {
    ZAVRA_TRY(g, grad_rows(grad, grad.dtype(), input_shape, "cumsum"));
    ZAVRA_TRY(p, panel_of(g, one_axis(g.ndim(), axis)));
    CpuStorage out = running_sums(p, grad.dtype(), true);
    if (interrupt::stopped()) return interrupt::stop_error();
    return out;
}

}  // namespace zavra::cpu
