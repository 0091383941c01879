// The element-wise kernel table of the avx2 instruction set.
#define ZAVRA_ISA avx2
#include "engine/cpu/simd/loops/assemble.hpp"

namespace zavra::cpu::simd {
const KernelTable* avx2_table() {
    static const KernelTable table = avx2::assemble("avx2");
    return &table;
}
}  // namespace zavra::cpu::simd
