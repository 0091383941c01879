// The element-wise kernel table of the avx512 instruction set, assembled from its loop
// families (each compiled for avx512 in loops/*_avx512.cpp).
#include "engine/cpu/simd/kernel_table.hpp"

namespace zavra::cpu::simd {

namespace avx512 {
void fill_conversions(KernelTable& t);
void fill_arithmetic(KernelTable& t);
void fill_reductions(KernelTable& t);
void fill_math(KernelTable& t);
}  // namespace avx512

const KernelTable* avx512_table() {
    static const KernelTable table = [] {
        KernelTable t{};
        t.name = "avx512";
        avx512::fill_conversions(t);
        avx512::fill_arithmetic(t);
        avx512::fill_reductions(t);
        avx512::fill_math(t);
        return t;
    }();
    return &table;
}

}  // namespace zavra::cpu::simd
