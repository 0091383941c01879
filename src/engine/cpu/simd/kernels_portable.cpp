// The element-wise kernel table of the portable instruction set, assembled from its loop
// families (each compiled for portable in loops/*_portable.cpp).
#include "engine/cpu/simd/kernel_table.hpp"

namespace zavra::cpu::simd {

namespace portable {
void fill_conversions(KernelTable& t);
void fill_arithmetic(KernelTable& t);
void fill_reductions(KernelTable& t);
void fill_math(KernelTable& t);
}  // namespace portable

const KernelTable* portable_table() {
    static const KernelTable table = [] {
        KernelTable t{};
        t.name = "portable";
        portable::fill_conversions(t);
        portable::fill_arithmetic(t);
        portable::fill_reductions(t);
        portable::fill_math(t);
        return t;
    }();
    return &table;
}

}  // namespace zavra::cpu::simd
