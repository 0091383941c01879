// Math functions (SLEEF) and their gradients, in a per-target body (see elements.hpp for the rule).
#pragma once

#include <sleef.h>

#include "engine/cpu/simd/loops/elements.hpp"

namespace zavra::cpu::simd::ZAVRA_ISA {
namespace {

// One vector type per instruction set (a single float in the portable build); GCC's
// vector extensions give it + - * /. The transcendental functions are SLEEF's 1-ulp
// versions for the same instruction set.

#if defined(__AVX512F__)
using V = __m512;
constexpr size_t W = 16;
inline V vload(const float* p) { return _mm512_loadu_ps(p); }
inline void vstore(float* p, V v) { _mm512_storeu_ps(p, v); }
inline V vset(float x) { return _mm512_set1_ps(x); }
inline V vabs(V x) { return _mm512_abs_ps(x); }
inline V vsqrt(V x) { return _mm512_sqrt_ps(x); }
inline V vsign(V x) {  // 1, -1 or 0 (0 for zeros and NaN)
    V r = _mm512_mask_blend_ps(_mm512_cmp_ps_mask(x, vset(0.0f), _CMP_GT_OQ), vset(0.0f), vset(1.0f));
    return _mm512_mask_blend_ps(_mm512_cmp_ps_mask(x, vset(0.0f), _CMP_LT_OQ), r, vset(-1.0f));
}
inline V vexp(V x) { return Sleef_expf16_u10avx512f(x); }
inline V vlog(V x) { return Sleef_logf16_u10avx512f(x); }
inline V vtanh(V x) { return Sleef_tanhf16_u10avx512f(x); }
inline V vpow(V x, V y) { return Sleef_powf16_u10avx512f(x, y); }
#elif defined(__AVX2__)
using V = __m256;
constexpr size_t W = 8;
inline V vload(const float* p) { return _mm256_loadu_ps(p); }
inline void vstore(float* p, V v) { _mm256_storeu_ps(p, v); }
inline V vset(float x) { return _mm256_set1_ps(x); }
inline V vabs(V x) { return _mm256_andnot_ps(vset(-0.0f), x); }
inline V vsqrt(V x) { return _mm256_sqrt_ps(x); }
inline V vsign(V x) {
    V pos = _mm256_and_ps(_mm256_cmp_ps(x, vset(0.0f), _CMP_GT_OQ), vset(1.0f));
    V neg = _mm256_and_ps(_mm256_cmp_ps(x, vset(0.0f), _CMP_LT_OQ), vset(1.0f));
    return pos - neg;
}
inline V vexp(V x) { return Sleef_expf8_u10avx2(x); }
inline V vlog(V x) { return Sleef_logf8_u10avx2(x); }
inline V vtanh(V x) { return Sleef_tanhf8_u10avx2(x); }
inline V vpow(V x, V y) { return Sleef_powf8_u10avx2(x, y); }
#else
using V = float;
constexpr size_t W = 1;
inline V vload(const float* p) { return *p; }
inline void vstore(float* p, V v) { *p = v; }
inline V vset(float x) { return x; }
inline V vabs(V x) { return __builtin_fabsf(x); }
inline V vsqrt(V x) { return __builtin_sqrtf(x); }
inline V vsign(V x) { return x > 0.0f ? 1.0f : (x < 0.0f ? -1.0f : 0.0f); }
inline V vexp(V x) { return Sleef_expf1_u10purec(x); }
inline V vlog(V x) { return Sleef_logf1_u10purec(x); }
inline V vtanh(V x) { return Sleef_tanhf1_u10purec(x); }
inline V vpow(V x, V y) { return Sleef_powf1_u10purec(x, y); }
#endif

// Each functor: f(x, p), the value (p: the operation's number, pow's exponent), and
// df(g, x, y, p), the gradient given the incoming gradient g and the result y.
struct NegF {
    static V f(V x, float) { return -x; }
    // d(-x) = -g
    static V df(V g, V, V, float) { return -g; }
};
struct AbsF {
    static V f(V x, float) { return vabs(x); }
    // d|x| = g * sign(x), 0 at x = 0
    static V df(V g, V x, V, float) { return g * vsign(x); }
};
struct ExpF {
    static V f(V x, float) { return vexp(x); }
    // d(exp x) = g * y
    static V df(V g, V, V y, float) { return g * y; }
};
struct LogF {
    static V f(V x, float) { return vlog(x); }
    // d(log x) = g / x
    static V df(V g, V x, V, float) { return g / x; }
};
struct SqrtF {
    static V f(V x, float) { return vsqrt(x); }  // correctly rounded
    // d(sqrt x) = g / (2 * y)
    static V df(V g, V, V y, float) { return g / (vset(2.0f) * y); }
};
struct TanhF {
    static V f(V x, float) { return vtanh(x); }
    // d(tanh x) = g * (1 - y * y)
    static V df(V g, V, V y, float) { return g * (vset(1.0f) - y * y); }
};
struct SigmoidF {
    // 1 / (1 + exp(-x)): exp overflows to inf for x < -88, giving 0 as it should.
    static V f(V x, float) { return vset(1.0f) / (vset(1.0f) + vexp(-x)); }
    // d(sigmoid x) = g * (1 - y) * y
    static V df(V g, V, V y, float) { return g * (vset(1.0f) - y) * y; }
};
struct PowF {
    // Exponents 1, 2, 0.5 and -1 are exact or correctly rounded operations (0.5 is
    // sqrt, as in NumPy: sqrt(-0) is -0); others go through pow.
    static V f(V x, float p) {
        if (p == 1.0f) return x;
        if (p == 2.0f) return x * x;
        if (p == 0.5f) return vsqrt(x);
        if (p == -1.0f) return vset(1.0f) / x;
        return vpow(x, vset(p));
    }
    // d(x^p) = g * p * x^(p-1), 0 for p = 0
    static V df(V g, V x, V, float p) {
        if (p == 0.0f) return vset(0.0f);
        if (p == 1.0f) return g;
        if (p == 2.0f) return g * (vset(2.0f) * x);
        return g * (vset(p) * f(x, p - 1.0f));
    }
};

// Applies Op::f to a contiguous run; a short tail goes through one padded vector.
template <class Op>
void map_run(const float* __restrict in, float* __restrict out, size_t n, float p) {
    size_t i = 0;
    for (; i + W <= n; i += W) vstore(out + i, Op::f(vload(in + i), p));
    if (i < n) {
        float a[W], r[W];
        for (size_t k = 0; k < W; ++k) a[k] = i + k < n ? in[i + k] : 0.0f;
        vstore(r, Op::f(vload(a), p));
        for (size_t k = 0; i + k < n; ++k) out[i + k] = r[k];
    }
}

// (out, x, p)
template <class T, class Op>
void unary_loop(char* const* ptrs, const ptrdiff_t* s, size_t n) {
    const float p = Elem<float>::load(ptrs[2]);
    if constexpr (sizeof(T) == sizeof(float)) {
        if (s[0] == 4 && s[1] == 4) {
            map_run<Op>(reinterpret_cast<const float*>(ptrs[1]), reinterpret_cast<float*>(ptrs[0]), n, p);
            return;
        }
    }
    float xa[kChunk], xo[kChunk];
    for (size_t done = 0; done < n; done += kChunk) {
        size_t m = min_size(kChunk, n - done);
        ptrdiff_t k = static_cast<ptrdiff_t>(done);
        map_run<Op>(gather<T>(ptrs[1] + k * s[1], s[1], m, xa), xo, m, p);
        scatter<T>(xo, ptrs[0] + k * s[0], s[0], m);
    }
}

// (grad_x, g, x, y, p): every step in float32, one rounding to T.
template <class T, class Op>
void unary_backward_loop(char* const* ptrs, const ptrdiff_t* s, size_t n) {
    const float p = Elem<float>::load(ptrs[4]);
    float xg[kChunk + W], xx[kChunk + W], xy[kChunk + W], xo[kChunk + W];
    for (size_t done = 0; done < n; done += kChunk) {
        size_t m = min_size(kChunk, n - done);
        ptrdiff_t k = static_cast<ptrdiff_t>(done);
        const float* g = gather<T>(ptrs[1] + k * s[1], s[1], m, xg);
        const float* x = gather<T>(ptrs[2] + k * s[2], s[2], m, xx);
        const float* y = gather<T>(ptrs[3] + k * s[3], s[3], m, xy);
        size_t i = 0;
        for (; i + W <= m; i += W) vstore(xo + i, Op::df(vload(g + i), vload(x + i), vload(y + i), p));
        if (i < m) {
            float a[W], b[W], c[W], r[W];
            for (size_t j = 0; j < W; ++j) {
                a[j] = i + j < m ? g[i + j] : 0.0f;
                b[j] = i + j < m ? x[i + j] : 1.0f;
                c[j] = i + j < m ? y[i + j] : 1.0f;
            }
            vstore(r, Op::df(vload(a), vload(b), vload(c), p));
            for (size_t j = 0; i + j < m; ++j) xo[i + j] = r[j];
        }
        scatter<T>(xo, ptrs[0] + k * s[0], s[0], m);
    }
}

}  // namespace

// The math functions' part of the kernel table.
void fill_math(KernelTable& t) {
#define ZAVRA_UNARY_ROW(E, F, N) {unary_loop<F16, F>, unary_loop<BF16, F>, unary_loop<float, F>},
    static constexpr Loop unary[kUnaryOpCount][3] = {ZAVRA_UNARY_OPS(ZAVRA_UNARY_ROW)};
#undef ZAVRA_UNARY_ROW
#define ZAVRA_UNARY_ROW(E, F, N) {unary_backward_loop<F16, F>, unary_backward_loop<BF16, F>, unary_backward_loop<float, F>},
    static constexpr Loop unary_backward[kUnaryOpCount][3] = {ZAVRA_UNARY_OPS(ZAVRA_UNARY_ROW)};
#undef ZAVRA_UNARY_ROW
    __builtin_memcpy(t.unary, unary, sizeof unary);
    __builtin_memcpy(t.unary_backward, unary_backward, sizeof unary_backward);
}

}  // namespace zavra::cpu::simd::ZAVRA_ISA
