// The fused Adam/AdamW update over float32 arrays, one kernel per instruction set.
#pragma once

#include <cstddef>

namespace zavra::optim {

// Per-step constants, computed once in double and rounded to float.
struct AdamScalars {
    float decay_factor;  // 1 - lr * weight_decay for AdamW, 1 otherwise
    float l2;            // weight_decay for Adam (added to the gradient), 0 for AdamW
    float one_minus_beta1;
    float beta2;
    float one_minus_beta2;
    float bias_correction2_sqrt;  // sqrt(1 - beta2^t)
    float eps;
    float neg_step_size;  // -lr / (1 - beta1^t)
};

// One pass over p, g, m, v (n elements each, distinct, g read only).
using AdamKernel = void (*)(float* p, const float* g, float* m, float* v, std::size_t n, const AdamScalars& s);

// Each instruction-set build provides one kernel; null when not compiled in.
AdamKernel adam_portable();
AdamKernel adam_avx2();
AdamKernel adam_avx512();

// The best kernel this processor supports, chosen once from the processor probe.
AdamKernel adam_f32_kernel();

}  // namespace zavra::optim
