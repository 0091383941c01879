// Picks the kernel table and the 16-bit matrix unit for this processor once, at first use.
#include "engine/cpu/simd/kernel_table.hpp"

#include "engine/cpu/gemm/gemm16.hpp"

namespace zavra::cpu::simd {

namespace {

#if defined(__x86_64__) || defined(__i386__)
bool has_avx512() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
           __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512dq") &&
           __builtin_cpu_supports("f16c") && __builtin_cpu_supports("fma");
}
#endif

const KernelTable& choose() {
#if defined(__x86_64__) || defined(__i386__)
    if (has_avx512()) {
        if (const KernelTable* t = avx512_table()) return *t;
    }
    if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("f16c") && __builtin_cpu_supports("fma")) {
        if (const KernelTable* t = avx2_table()) return *t;
    }
#endif
    return *portable_table();
}

// The bfloat16 dot-product unit for 16-bit matrix products; none means float32.
const gemm::Gemm16Kernel* choose_matrix_unit() {
#if defined(__x86_64__) || defined(__i386__)
    if (has_avx512() && __builtin_cpu_supports("avx512bf16")) return gemm::gemm16_avx512bf16();
#endif
    return nullptr;
}

}  // namespace

const KernelTable& kernels() {
    // Function-local static: initialised once, thread-safely, without Python.
    static const KernelTable& table = choose();
    return table;
}

}  // namespace zavra::cpu::simd

namespace zavra::cpu::gemm {

const Gemm16Kernel* matrix_unit() {
    static const Gemm16Kernel* const unit = simd::choose_matrix_unit();
    return unit;
}

}  // namespace zavra::cpu::gemm
