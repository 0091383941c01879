// Shape checks, batch broadcasting and the per-matrix kernel calls of the matrix product.
#include "engine/cpu/numeric/ops/matmul.hpp"

#include <algorithm>
#include <cstring>
#include <optional>

#include "engine/cpu/gemm/gemm.hpp"
#include "engine/cpu/gemm/gemm16.hpp"
#include "engine/cpu/numeric/ops/broadcast.hpp"
#include "engine/cpu/simd/kernel_table.hpp"
#include "support/interrupt.hpp"

namespace zavra::cpu {

namespace {

// Walks the batch axes in lockstep, without building sub-views: each step only moves
// the three origins. At rank 2, `matrix(out, out_strides, a, a_strides, b, b_strides, m, n)`
// fills one result matrix; a false from it stops the walk.
template <class O, class I, class Matrix>
bool for_each_matrix(std::size_t rank, O* out, const std::size_t* out_shape, const std::ptrdiff_t* out_strides,
                     const I* a, const std::ptrdiff_t* a_strides, const I* b, const std::ptrdiff_t* b_strides,
                     Matrix& matrix) {
    if (rank == 2) return matrix(out, out_strides, a, a_strides, b, b_strides, out_shape[0], out_shape[1]);
    for (std::size_t i = 0; i < out_shape[0]; ++i) {
        const auto step = static_cast<std::ptrdiff_t>(i);
        if (!for_each_matrix(rank - 1, out + step * out_strides[0], out_shape + 1, out_strides + 1,
                             a + step * a_strides[0], a_strides + 1, b + step * b_strides[0], b_strides + 1, matrix)) {
            return false;
        }
    }
    return true;
}

}  // namespace

Result<MatmulPlan> plan_matmul(const Shape& a, const Shape& b) {
    const std::size_t ra = a.size(), rb = b.size();
    if (ra < 2 || rb < 2) {
        return Error::runtime("Matmul requires at least 2D tensors. A: " + std::to_string(ra) +
                              "D, B: " + std::to_string(rb) + "D");
    }
    MatmulPlan plan;
    plan.m = a[ra - 2];
    plan.k = a[ra - 1];
    plan.n = b[rb - 1];
    if (plan.k != b[rb - 2]) {
        return Error::runtime("Matrix inner dimensions mismatch for matmul: " + std::to_string(plan.k) + " vs " +
                              std::to_string(b[rb - 2]));
    }
    ZAVRA_TRY(batch, broadcast_shapes(Shape(a.begin(), a.end() - 2), Shape(b.begin(), b.end() - 2)));
    plan.target_a = plan.target_b = plan.result = batch;
    plan.target_a.push_back(plan.m), plan.target_a.push_back(plan.k);
    plan.target_b.push_back(plan.k), plan.target_b.push_back(plan.n);
    plan.result.push_back(plan.m), plan.result.push_back(plan.n);
    // A broadcast view is impossible only when its element count cannot be addressed.
    if (!checked_element_count(plan.target_a)) {
        return Error::runtime("Broadcast failed for A to " + shape_text(plan.target_a));
    }
    if (!checked_element_count(plan.target_b)) {
        return Error::runtime("Broadcast failed for B to " + shape_text(plan.target_b));
    }
    return plan;
}

Result<NdArray<float>> matmul_f32(const ArrayView<float>& a, const ArrayView<float>& b) {
    ZAVRA_TRY(plan, plan_matmul(a.shape, b.shape));
    const std::size_t k = plan.k;
    const Shape& result = plan.result;
    // The plan has checked that both targets are addressable.
    const Strides sa = broadcast_strides(a.shape, a.strides, plan.target_a);
    const Strides sb = broadcast_strides(b.shape, b.strides, plan.target_b);
    NdArray<float> out = NdArray<float>::row_major(result);
    const std::size_t total = out.size();
    if (total == 0) return out;
    // With k > 0 the kernel writes every element of every result matrix, so only an
    // empty sum needs the zero fill.
    if (k == 0) {
        std::memset(out.mutable_origin(), 0, total * sizeof(float));
        return out;
    }
    // A large product stops between its tiles, a batch between its matrices, when
    // interrupted; the unfinished result is dropped.
    auto sgemm = [k](float* c, const std::ptrdiff_t* cs, const float* ma, const std::ptrdiff_t* as, const float* mb,
                     const std::ptrdiff_t* bs, std::size_t m, std::size_t n) {
        gemm::sgemm(m, k, n, ma, as[0], as[1], mb, bs[0], bs[1], c, cs[0]);
        return !interrupt::stop_requested(m * n * k / 4);
    };
    if (!for_each_matrix(result.size(), out.mutable_origin(), out.shape().data(), out.strides().data(), a.origin,
                         sa.data(), b.origin, sb.data(), sgemm)) {
        return interrupt::stop_error();
    }
    return out;
}

namespace {

// Widen into a dense float array with the same strides as the source.
template <class T>
NdArray<float> widen_array(const NdArray<T>& a) {
    NdArray<float> out = NdArray<float>::uninitialized(a.shape(), a.strides());
    const std::size_t n = a.size();
    const auto* src = reinterpret_cast<const std::uint16_t*>(a.origin());
    const auto& table = simd::kernels();
    if constexpr (std::is_same_v<T, f16>) table.widen_f16(src, out.mutable_origin(), n);
    else table.widen_bf16(src, out.mutable_origin(), n);
    return out;
}

template <class T>
NdArray<T> narrow_array(const NdArray<float>& a) {
    NdArray<T> out = NdArray<T>::uninitialized(a.shape(), a.strides());
    auto* dst = reinterpret_cast<std::uint16_t*>(out.mutable_origin());
    const auto& table = simd::kernels();
    if constexpr (std::is_same_v<T, f16>) table.narrow_f16(a.origin(), dst, a.size());
    else table.narrow_bf16(a.origin(), dst, a.size());
    return out;
}

// Below this many multiply-adds per matrix the unit's packing, which grows with the
// operands while the products grow with their product, costs as much as it saves.
constexpr double kUnitMinWork = 32.0 * 32.0 * 32.0;

// The column block of both units' kernels (kNc in their files): a call that covers
// whole blocks packs nothing that a call for the whole product would not. A wide
// product is split into calls of about kUnitCallWork multiply-adds, whole blocks each.
constexpr std::size_t kUnitColumns = 2048;
constexpr double kUnitCallWork = double(1 << 28);

// The product on the processor's 16-bit matrix unit, or nothing when it should take
// the float32 path: no unit, not worth it, or an operand outside the unit's guard
// (then the whole product is recomputed in float32, so every element of a result
// comes from one path).
template <class T>
std::optional<Result<NdArray<T>>> unit_matmul(const NdArray<T>& a, const NdArray<T>& b) {
    const gemm::Gemm16Kernel* unit = gemm::matrix_unit();
    const gemm::UnitPreference pref = gemm::unit_preference();
    if (!unit || pref == gemm::UnitPreference::Float32) return std::nullopt;
    if (std::is_same_v<T, f16> && !unit->f16_beats_f32 && pref != gemm::UnitPreference::Unit) return std::nullopt;
    Result<MatmulPlan> planned = plan_matmul(a.shape(), b.shape());
    if (!planned) return Result<NdArray<T>>(std::move(planned).error());
    const MatmulPlan& plan = *planned;
    const double work = static_cast<double>(plan.m) * static_cast<double>(plan.k) * static_cast<double>(plan.n);
    if (plan.k == 0 || plan.m == 0 || plan.n == 0) return std::nullopt;
    if (work < kUnitMinWork && pref != gemm::UnitPreference::Unit) return std::nullopt;
    const Strides sa = broadcast_strides(a.shape(), a.strides(), plan.target_a);
    const Strides sb = broadcast_strides(b.shape(), b.strides(), plan.target_b);
    NdArray<T> out = NdArray<T>::row_major(plan.result);
    if (out.size() == 0) return std::nullopt;
    const gemm::Half16 type = std::is_same_v<T, f16> ? gemm::Half16::F16 : gemm::Half16::BF16;
    gemm::Gemm16Workspace ws;
    float* sums = ws.result(plan.m * plan.n);  // float32 sums of one result matrix, row-major
    const auto& table = simd::kernels();
    // A wide product runs as blocks of whole column blocks of the units' kernels
    // (kUnitColumns each, as they pack B), so an interrupt can stop it between them.
    const std::size_t per_call = std::max<std::size_t>(
        1, static_cast<std::size_t>(kUnitCallWork / (static_cast<double>(plan.m) * static_cast<double>(plan.k) *
                                                     static_cast<double>(kUnitColumns))));
    const std::size_t step = per_call * kUnitColumns;
    // False as soon as one product is refused by the unit's guard, or an interrupt stops
    // the walk. Results are row-major, so each result matrix is dense.
    auto on_unit = [&](T* c, const std::ptrdiff_t*, const T* ma, const std::ptrdiff_t* as, const T* mb,
                       const std::ptrdiff_t* bs, std::size_t m, std::size_t n) {
        for (std::size_t j = 0; j < n; j += step) {
            const std::size_t cols = std::min(step, n - j);
            if (!unit->run(type, m, plan.k, cols, reinterpret_cast<const std::uint16_t*>(ma), as[0], as[1],
                           reinterpret_cast<const std::uint16_t*>(mb) + static_cast<std::ptrdiff_t>(j) * bs[1], bs[0],
                           bs[1], sums + j, static_cast<std::ptrdiff_t>(n), ws)) {
                return false;
            }
            if (interrupt::stop_requested(m * cols * plan.k / 4)) return false;
        }
        // The one rounding of each element to the 16-bit type.
        auto* dst = reinterpret_cast<std::uint16_t*>(c);
        if constexpr (std::is_same_v<T, f16>) table.narrow_f16(sums, dst, m * n);
        else table.narrow_bf16(sums, dst, m * n);
        return true;
    };
    if (!for_each_matrix(plan.result.size(), out.mutable_origin(), out.shape().data(), out.strides().data(),
                         a.origin(), sa.data(), b.origin(), sb.data(), on_unit)) {
        if (interrupt::stopped()) return Result<NdArray<T>>(interrupt::stop_error());
        return std::nullopt;
    }
    gemm::note_matmul_path(unit->name);
    return Result<NdArray<T>>(std::move(out));
}

}  // namespace

template <class T>
Result<NdArray<T>> MatmulOps<T>::do_matmul(const NdArray<T>& a, const NdArray<T>& b) {
    if constexpr (std::is_same_v<T, float>) {
        return matmul_f32(a.view(), b.view());
    } else {
        if (auto done = unit_matmul(a, b)) return std::move(*done);
        gemm::note_matmul_path("f32");
        NdArray<float> wa = widen_array(a);
        NdArray<float> wb = widen_array(b);
        ZAVRA_TRY(product, matmul_f32(wa.view(), wb.view()));
        return narrow_array<T>(product);
    }
}

template struct MatmulOps<float>;
template struct MatmulOps<f16>;
template struct MatmulOps<bf16>;

}  // namespace zavra::cpu
