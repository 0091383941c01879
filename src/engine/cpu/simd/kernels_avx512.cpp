// The element-wise kernel table of the avx512 instruction set.
#define ZAVRA_ISA avx512
#include "engine/cpu/simd/loops/assemble.hpp"

namespace zavra::cpu::simd {
const KernelTable* avx512_table() {
    static const KernelTable table = avx512::assemble("avx512");
    return &table;
}
}  // namespace zavra::cpu::simd
