// The element-wise kernel table of the portable instruction set.
#define ZAVRA_ISA portable
#include "engine/cpu/simd/loops/assemble.hpp"

namespace zavra::cpu::simd {
const KernelTable* portable_table() {
    static const KernelTable table = portable::assemble("portable");
    return &table;
}
}  // namespace zavra::cpu::simd
