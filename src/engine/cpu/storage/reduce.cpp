// Summing an array over broadcast axes down to a smaller shape (gradient accumulation).
#include <cstring>

#include "engine/cpu/iter/elementwise.hpp"
#include "engine/cpu/storage/cpu_storage.hpp"
#include "engine/cpu/simd/kernel_table.hpp"

namespace zavra::cpu {

namespace {

// acc[i] += x[i] in float32. A run that lands on one accumulator (stride 0) is summed
// in eight interleaved partial sums: faster, and its error grows with n/8, not n.
template <class T>
void accumulate_loop(char* const* p, const std::ptrdiff_t* s, std::size_t n) {
    char* acc = p[0];
    const char* x = p[1];
    const std::ptrdiff_t sa = s[0], sx = s[1];
    auto load = [](const char* q) {
        T v;
        std::memcpy(&v, q, sizeof v);
        return widen<T>(v);
    };
    if (sa == 0) {
        float part[8] = {};
        std::size_t i = 0;
        for (; i + 8 <= n; i += 8) {
            for (int k = 0; k < 8; ++k) part[k] += load(x + static_cast<std::ptrdiff_t>(i + k) * sx);
        }
        float total = 0.0f;
        for (; i < n; ++i) total += load(x + static_cast<std::ptrdiff_t>(i) * sx);
        float sum = ((part[0] + part[4]) + (part[1] + part[5])) + ((part[2] + part[6]) + (part[3] + part[7]));
        float current;
        std::memcpy(&current, acc, sizeof current);
        current += sum + total;
        std::memcpy(acc, &current, sizeof current);
        return;
    }
    for (std::size_t i = 0; i < n; ++i, acc += sa, x += sx) {
        float current;
        std::memcpy(&current, acc, sizeof current);
        current += load(x);
        std::memcpy(acc, &current, sizeof current);
    }
}

// Which axes of `from` collapse onto `to` (aligned at the right): missing leading
// axes and extents stretched from 1. Nothing when `to` does not broadcast to `from`.
std::optional<Strides> accumulator_strides(const Shape& from, const Shape& to) {
    if (to.size() > from.size()) return std::nullopt;
    const Strides target = row_major_strides(to);
    const std::size_t lead = from.size() - to.size();
    Strides out(from.size(), 0);
    for (std::size_t j = 0; j < to.size(); ++j) {
        const std::size_t extent = from[lead + j];
        if (to[j] == extent) out[lead + j] = target[j];
        else if (to[j] != 1) return std::nullopt;
    }
    return out;
}

template <class T>
CpuStorage reduce_array(const NdArray<T>& a, const Shape& to, const Strides& acc_strides) {
    NdArray<float> acc = NdArray<float>::row_major(to);
    float* sum = acc.mutable_origin();
    std::memset(sum, 0, acc.size() * sizeof(float));
    iter::Operand ops[2] = {
        {reinterpret_cast<char*>(sum), acc_strides.data(), sizeof(float)},
        {reinterpret_cast<char*>(const_cast<T*>(a.origin())), a.strides().data(), sizeof(T)},
    };
    iter::for_each(a.shape(), ops, 2, accumulate_loop<T>);
    if constexpr (std::is_same_v<T, float>) {
        return CpuStorage(std::move(acc));
    } else {
        // One rounding per element, after the whole sum.
        NdArray<T> out = NdArray<T>::row_major(to);
        auto* dst = reinterpret_cast<std::uint16_t*>(out.mutable_origin());
        const auto& table = simd::kernels();
        if constexpr (std::is_same_v<T, f16>) table.narrow_f16(acc.origin(), dst, acc.size());
        else table.narrow_bf16(acc.origin(), dst, acc.size());
        return CpuStorage(std::move(out));
    }
}

}  // namespace

std::optional<CpuStorage> CpuStorage::reduce_to_shape(const Shape& to) const {
    if (dtype() == DType::Bool) return std::nullopt;
    auto acc_strides = accumulator_strides(shape(), to);
    if (!acc_strides) return std::nullopt;
    return std::visit([&](const auto& a) -> std::optional<CpuStorage> {
        using T = typename std::decay_t<decltype(a)>::value_type;
        if constexpr (std::is_same_v<T, bool>) {
            return std::nullopt;
        } else {
            return reduce_array(a, to, *acc_strides);
        }
    }, data_);
}

}  // namespace zavra::cpu
