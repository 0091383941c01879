// Entry points of the x86 kernel files on processors without them: each reports that
// its kernels are not available, so the portable ones are chosen. Built everywhere,
// empty on x86, where the real files define these.
#if !defined(__x86_64__) && !defined(__i386__)

#include "engine/cpu/gemm/blis_kernels.hpp"
#include "engine/cpu/gemm/gemm16.hpp"
#include "engine/cpu/gemm/small_gemm.hpp"
#include "engine/cpu/simd/kernel_table.hpp"

namespace zavra::cpu::simd {
const KernelTable* avx2_table() { return nullptr; }
const KernelTable* avx512_table() { return nullptr; }
}  // namespace zavra::cpu::simd

namespace zavra::cpu::gemm {
SmallGemm small_gemm_avx2() { return nullptr; }
SmallGemm small_gemm_avx512() { return nullptr; }
const BlisKernels* blis_kernels_avx512() { return nullptr; }
const Gemm16Kernel* gemm16_avx512bf16() { return nullptr; }
const Gemm16Kernel* gemm16_amx() { return nullptr; }
}  // namespace zavra::cpu::gemm

#endif
