// The one reduction engine: sums (reductions and gradient accumulation over broadcast
// axes) in float64 with one rounding per result element, and the maximum.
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

constexpr const char* kEmptyMax = "zero-size array to reduction operation maximum which has no identity";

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

Result<CpuStorage> CpuStorage::max(const AxisMask& axes, bool keepdims) const {
    if (dtype() == DType::Bool) return unsupported("max");
    const Shape& shape = array_shape();
    for (std::size_t d = 0; d < shape.size(); ++d) {
        if (axes[d] && shape[d] == 0) return Error::value(kEmptyMax);
    }
    const Shape out_shape = result_shape(shape, axes, keepdims);
    std::vector<float> acc(element_count(out_shape), -std::numeric_limits<float>::infinity());
    ZAVRA_CHECK(accumulate(*this, reinterpret_cast<char*>(acc.data()), accumulator_strides(shape, axes), sizeof(float),
                           simd::kernels().max[static_cast<int>(dtype())]));
    // The maxima are elements, so converting them back is exact.
    CpuStorage out = CpuStorage::uninitialized(dtype(), out_shape, row_major_strides(out_shape));
    char* dst = out.mutable_bytes();
    for (std::size_t i = 0; i < acc.size(); ++i) {
        const ScalarBox v(dtype(), acc[i]);
        std::memcpy(dst + i * v.width, v.bytes, v.width);
    }
    return out;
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

// d(max x) = g at the first maximal element of each reduced slice (its first NaN if it
// holds one), 0 elsewhere.
Result<CpuStorage> CpuStorage::backward_max(const CpuStorage& input, const CpuStorage& grad, const AxisMask& axes,
                                            bool keepdims) {
    if (grad.dtype() == DType::Bool || input.dtype() != grad.dtype()) {
        return Error::type(messages::kGradInputDtype);
    }
    const Shape& shape = input.array_shape();
    ZAVRA_TRY(g, spread(grad, shape, axes, keepdims, "max"));
    ZAVRA_TRY(maxima, input.max(axes, true));
    const Strides ms = accumulator_strides(shape, axes);
    const Operand m{maxima.origin_bytes(), &shape, &ms, element_width(input.dtype())};
    std::vector<unsigned char> taken(maxima.array_shape().empty() ? 1 : element_count(maxima.array_shape()), 0);
    const Operand t{reinterpret_cast<const char*>(taken.data()), &shape, &ms, 1};
    return elementwise(input.dtype(), {operand_of(input), m, g.operand(), t},
                       simd::kernels().max_backward[static_cast<int>(input.dtype())], ResultLayout::RowMajor);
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

}  // namespace zavra::cpu
