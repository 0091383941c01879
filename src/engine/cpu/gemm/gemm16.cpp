// Workspace, path preference and the per-thread path record of the 16-bit products.
#include "engine/cpu/gemm/gemm16.hpp"

#include <atomic>
#include <new>

#include "support/buffer.hpp"

#include "engine/cpu/simd/features.hpp"

namespace zavra::cpu::gemm {

namespace {

// 64 bytes of slack: the kernels' vector loads of packed panels start on a cache line.
template <class T>
T* aligned_buffer(std::unique_ptr<T[]>& holder, std::size_t& have, std::size_t want) {
    constexpr std::size_t kSlack = 64 / sizeof(T);
    if (have < want) {
        holder.reset();
        have = 0;
        try {
            holder = std::make_unique_for_overwrite<T[]>(want + kSlack);
        } catch (const std::bad_alloc&) {
            throw AllocationFailure((want + kSlack) * sizeof(T)).purpose("the packing workspace of a 16-bit matrix product");
        }
        have = want;
    }
    const auto addr = reinterpret_cast<std::uintptr_t>(holder.get());
    return holder.get() + ((64 - addr % 64) % 64) / sizeof(T);
}

std::atomic<int> g_preference{static_cast<int>(UnitPreference::Auto)};
std::atomic<const Gemm16Kernel*> g_named_unit{nullptr};
thread_local const char* t_last_path = "none";

}  // namespace

std::uint32_t* Gemm16Workspace::a(std::size_t words) { return aligned_buffer(packed_a, a_words, words); }
std::uint32_t* Gemm16Workspace::b(std::size_t words) { return aligned_buffer(packed_b, b_words, words); }
float* Gemm16Workspace::result(std::size_t floats) { return aligned_buffer(c, c_floats, floats); }

void set_unit_preference(UnitPreference p, const Gemm16Kernel* unit) noexcept {
    g_named_unit.store(p == UnitPreference::Unit ? unit : nullptr);
    g_preference.store(static_cast<int>(p));
}
UnitPreference unit_preference() noexcept { return static_cast<UnitPreference>(g_preference.load()); }

const MatrixUnits& matrix_units() {
    // The bfloat16 units, best first; none means float32. Chosen once from the probe.
    static const MatrixUnits units = [] {
        MatrixUnits found;
        auto add = [&](const Gemm16Kernel* unit) {
            if (unit) found.units[found.count++] = unit;
        };
        const simd::Features& f = simd::features();
        if (f.amx) add(gemm16_amx());
        if (f.avx512bf16) add(gemm16_avx512bf16());
        return found;
    }();
    return units;
}

const Gemm16Kernel* matrix_unit() {
    if (const Gemm16Kernel* named = g_named_unit.load()) return named;
    const MatrixUnits& all = matrix_units();
    return all.count ? all.units[0] : nullptr;
}

void note_matmul_path(const char* name) noexcept { t_last_path = name; }
const char* last_matmul_path() noexcept { return t_last_path; }

}  // namespace zavra::cpu::gemm
