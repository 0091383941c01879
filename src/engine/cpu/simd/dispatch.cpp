// Picks the kernel table, the 16-bit matrix unit and the optimizer loops for this
// processor once, at first use.
#include "engine/cpu/gemm/gemm16.hpp"
#include "engine/cpu/simd/features.hpp"
#include "engine/cpu/simd/kernel_table.hpp"
#include "optim/adam.hpp"

#include <cstdlib>
#include <string_view>

namespace zavra::cpu::simd {

namespace {

// The one processor probe: every kernel family (element-wise table, matrix products,
// matrix unit, optimizer loops) chooses from these flags. ZAVRA_KERNELS=portable or
// avx2 narrows them (to test every build on one machine); never widens them.
Features probe() {
    Features f;
#if defined(__x86_64__) || defined(__i386__)
    __builtin_cpu_init();
    f.avx2 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") && __builtin_cpu_supports("f16c");
    f.avx512 = f.avx2 && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
               __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512dq");
    f.avx512bf16 = f.avx512 && __builtin_cpu_supports("avx512bf16");
#endif
    if (const char* wanted = std::getenv("ZAVRA_KERNELS"); wanted && *wanted) {
        const std::string_view w(wanted);
        if (w == "portable") f = Features{};
        if (w == "avx2") f.avx512 = f.avx512bf16 = false;
    }
    return f;
}

const KernelTable& choose() {
    if (features().avx512) {
        if (const KernelTable* t = avx512_table()) return *t;
    }
    if (features().avx2) {
        if (const KernelTable* t = avx2_table()) return *t;
    }
    return *portable_table();
}

// The bfloat16 dot-product unit for 16-bit matrix products; none means float32.
const gemm::Gemm16Kernel* choose_matrix_unit() {
    if (features().avx512bf16) return gemm::gemm16_avx512bf16();
    return nullptr;
}

optim::AdamKernel choose_adam() {
    if (features().avx512) return &optim::adamf32_avx512_16;
    if (features().avx2) return &optim::adamf32_avx2_8;
    return &optim::adamf32_portable_4;
}

}  // namespace

const Features& features() {
    static const Features f = probe();
    return f;
}

const KernelTable& kernels() {
    // Function-local static: initialised once, thread-safely, without Python.
    static const KernelTable& table = choose();
    return table;
}

}  // namespace zavra::cpu::simd

namespace zavra::optim {

AdamKernel adam_f32_kernel() {
    static const AdamKernel kernel = cpu::simd::choose_adam();
    return kernel;
}

}  // namespace zavra::optim

namespace zavra::cpu::gemm {

const Gemm16Kernel* matrix_unit() {
    static const Gemm16Kernel* const unit = simd::choose_matrix_unit();
    return unit;
}

}  // namespace zavra::cpu::gemm
