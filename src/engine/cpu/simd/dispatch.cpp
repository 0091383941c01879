// Picks the kernel table for this processor once, at first use.
#include "engine/cpu/simd/kernel_table.hpp"

#include <cstdlib>
#include <string_view>

namespace zavra::cpu::simd {

namespace {

// ZAVRA_KERNELS=portable or avx2 picks a narrower table than the processor allows (to
// test every build on one machine); never a wider one.
bool allowed(const char* name) {
    const char* wanted = std::getenv("ZAVRA_KERNELS");
    if (!wanted || !*wanted) return true;
    const std::string_view w(wanted), n(name);
    if (n == "avx512") return w == "avx512";
    if (n == "avx2") return w == "avx512" || w == "avx2";
    return true;
}

const KernelTable& choose() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
        __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512dq") && __builtin_cpu_supports("f16c") &&
        __builtin_cpu_supports("fma")) {
        if (const KernelTable* t = avx512_table(); t && allowed("avx512")) return *t;
    }
    if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("f16c") && __builtin_cpu_supports("fma")) {
        if (const KernelTable* t = avx2_table(); t && allowed("avx2")) return *t;
    }
#endif
    return *portable_table();
}

}  // namespace

const KernelTable& kernels() {
    // Function-local static: initialised once, thread-safely, without Python.
    static const KernelTable& table = choose();
    return table;
}

}  // namespace zavra::cpu::simd
