// The element-wise kernel table for this processor, chosen once from the processor probe.
#include "engine/cpu/simd/kernel_table.hpp"

#include "engine/cpu/simd/features.hpp"

namespace zavra::cpu::simd {

const KernelTable& kernels() {
    // Function-local static: initialised once, thread-safely, without Python.
    static const KernelTable& table = [] () -> const KernelTable& {
        const Features& f = features();
        if (const KernelTable* t = f.avx512 ? avx512_table() : nullptr) return *t;
        if (const KernelTable* t = f.avx2 ? avx2_table() : nullptr) return *t;
        return *portable_table();
    }();
    return table;
}

}  // namespace zavra::cpu::simd
