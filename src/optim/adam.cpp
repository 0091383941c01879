// The Adam kernel for this processor, chosen once from the processor probe.
#include "optim/adam.hpp"

#include "engine/cpu/simd/features.hpp"

namespace zavra::optim {

AdamKernel adam_f32_kernel() {
    static const AdamKernel kernel = [] {
        const cpu::simd::Features& f = cpu::simd::features();
        if (AdamKernel k = f.avx512 ? adam_avx512() : nullptr) return k;
        if (AdamKernel k = f.avx2 ? adam_avx2() : nullptr) return k;
        return adam_portable();
    }();
    return kernel;
}

}  // namespace zavra::optim
