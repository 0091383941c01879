// One target's element-wise kernel table, assembled from its loop families: each family
// is compiled for the target in loops/<family>_<isa>.cpp and fills its part. Included by
// kernels_<isa>.cpp, which defines ZAVRA_ISA (see elements.hpp for the per-target rule).
#pragma once

#include "engine/cpu/simd/kernel_table.hpp"

namespace zavra::cpu::simd::ZAVRA_ISA {

void fill_conversions(KernelTable& t);
void fill_arithmetic(KernelTable& t);
void fill_reductions(KernelTable& t);
void fill_math(KernelTable& t);

inline KernelTable assemble(const char* name) {
    KernelTable t{};
    t.name = name;
    fill_conversions(t);
    fill_arithmetic(t);
    fill_reductions(t);
    fill_math(t);
    return t;
}

}  // namespace zavra::cpu::simd::ZAVRA_ISA
