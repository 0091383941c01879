// The one processor probe, run once at first use. It only probes: each kernel family
// (the element-wise table, the small and BLIS products, the matrix units, the optimizer
// loops) chooses its own kernel from these flags, beside its own code.
#include "engine/cpu/simd/features.hpp"

#include <cstdlib>
#include <string_view>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif
#if defined(__linux__)
#include <sys/syscall.h>
#include <unistd.h>
#endif

namespace zavra::cpu::simd {

namespace {

// AMX tiles with bfloat16 products: the processor has them, the system saves their
// state (XCR0 bits 17-18), and Linux grants this process the tile data, which it
// withholds until asked (the request is process-wide, made once here).
bool amx_usable() {
#if (defined(__x86_64__) || defined(__i386__)) && defined(__linux__)
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (!__get_cpuid(1, &a, &b, &c, &d) || !(c & (1u << 27))) return false;  // OSXSAVE
    if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return false;
    const unsigned amx_bf16 = 1u << 22, amx_tile = 1u << 24;
    if ((d & (amx_bf16 | amx_tile)) != (amx_bf16 | amx_tile)) return false;
    unsigned xcr0 = 0, xcr0_high = 0;
    __asm__ volatile("xgetbv" : "=a"(xcr0), "=d"(xcr0_high) : "c"(0));
    if ((xcr0 & (3u << 17)) != (3u << 17)) return false;
    constexpr long kRequestPermission = 0x1023;  // ARCH_REQ_XCOMP_PERM
    constexpr long kTileData = 18;                // XFEATURE_XTILEDATA
    return syscall(SYS_arch_prctl, kRequestPermission, kTileData) == 0;
#else
    return false;
#endif
}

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
    f.amx = f.avx512bf16 && amx_usable();
    return f;
}

}  // namespace

const Features& features() {
    static const Features f = probe();
    return f;
}

}  // namespace zavra::cpu::simd
