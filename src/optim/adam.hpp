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

void adamf32_portable_4(float* p, const float* g, float* m, float* v, std::size_t n, const AdamScalars& s);
void adamf32_avx2_8(float* p, const float* g, float* m, float* v, std::size_t n, const AdamScalars& s);
void adamf32_avx512_16(float* p, const float* g, float* m, float* v, std::size_t n, const AdamScalars& s);

// The best kernel this processor supports, chosen once (in the simd dispatcher).
AdamKernel adam_f32_kernel();

}  // namespace zavra::optim
