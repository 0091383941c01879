// The element-wise kernel table of the avx2 instruction set, assembled from its loop
// families (each compiled for avx2 in loops/*_avx2.cpp).
#include "engine/cpu/simd/kernel_table.hpp"

namespace zavra::cpu::simd {

namespace avx2 {
void fill_conversions(KernelTable& t);
void fill_arithmetic(KernelTable& t);
void fill_reductions(KernelTable& t);
void fill_math(KernelTable& t);
}  // namespace avx2

const KernelTable* avx2_table() {
    static const KernelTable table = [] {
        KernelTable t{};
        t.name = "avx2";
        avx2::fill_conversions(t);
        avx2::fill_arithmetic(t);
        avx2::fill_reductions(t);
        avx2::fill_math(t);
        return t;
    }();
    return &table;
}

}  // namespace zavra::cpu::simd
