// The Adam inner loop, a per-target body: included once by each adam_<isa>.cpp, which
// defines ZAVRA_ADAM_NAME (the loop's name) and ZAVRA_ADAM_ISA (the target) and is
// compiled with that target's flags. Written as a plain loop over restrict pointers: the
// compiler vectorises it to the width the file's flags allow; the operation order
// matches torch.optim.Adam's.
#include "optim/adam.hpp"

#include <cmath>

namespace zavra::optim {

namespace {

// kL2: Adam's weight decay enters the gradient; otherwise (AdamW, or no decay) the
// gradient is used as it is, so an infinite weight cannot turn it into NaN.
template <bool kL2>
inline void adam_loop(float* __restrict p, const float* __restrict g, float* __restrict m, float* __restrict v,
                      std::size_t n, const AdamScalars& s) {
    const float decay = s.decay_factor, l2 = s.l2, w1 = s.one_minus_beta1, b2 = s.beta2, w2 = s.one_minus_beta2;
    const float bc2 = s.bias_correction2_sqrt, eps = s.eps, step = s.neg_step_size;
    for (std::size_t i = 0; i < n; ++i) {
        float w = p[i] * decay;  // AdamW: p *= 1 - lr*wd first (decay = 1 for Adam)
        float grad = g[i];
        if constexpr (kL2) grad += l2 * w;              // Adam: g + wd*p
        const float mi = m[i] + w1 * (grad - m[i]);     // m.lerp_(g, 1 - b1)
        const float vi = v[i] * b2 + w2 * grad * grad;  // v.mul_(b2).addcmul_(g, g, 1 - b2)
        const float denom = std::sqrt(vi) / bc2 + eps;  // sqrt(v / (1 - b2^t)) + eps, as PyTorch orders it
        w += step * (mi / denom);                       // p -= lr / (1 - b1^t) * m / denom
        m[i] = mi;
        v[i] = vi;
        p[i] = w;
    }
}

}  // namespace

namespace {

void ZAVRA_ADAM_NAME(float* p, const float* g, float* m, float* v, std::size_t n, const AdamScalars& s) {
    if (s.l2 != 0.0f)
        adam_loop<true>(p, g, m, v, n, s);
    else
        adam_loop<false>(p, g, m, v, n, s);
}

}  // namespace

AdamKernel ZAVRA_ADAM_ISA() { return &ZAVRA_ADAM_NAME; }

}  // namespace zavra::optim
