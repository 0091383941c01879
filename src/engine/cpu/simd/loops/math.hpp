// Math functions (SLEEF) with their gradients, the two-operand functions (maximum, minimum,
// pow) and selection (where), in a per-target body (see elements.hpp for the rule).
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
inline V vlog1p(V x) { return Sleef_log1pf16_u10avx512f(x); }
inline V vexpm1(V x) { return Sleef_expm1f16_u10avx512f(x); }
inline V verf(V x) { return Sleef_erff16_u10avx512f(x); }
inline V verfc(V x) { return Sleef_erfcf16_u15avx512f(x); }
// Lane masks: ordered, quiet comparisons (false where a NaN is involved).
using M = __mmask16;
inline M vlt(V a, V b) { return _mm512_cmp_ps_mask(a, b, _CMP_LT_OQ); }
inline M vle(V a, V b) { return _mm512_cmp_ps_mask(a, b, _CMP_LE_OQ); }
inline M vgt(V a, V b) { return _mm512_cmp_ps_mask(a, b, _CMP_GT_OQ); }
inline M vge(V a, V b) { return _mm512_cmp_ps_mask(a, b, _CMP_GE_OQ); }
inline M veq(V a, V b) { return _mm512_cmp_ps_mask(a, b, _CMP_EQ_OQ); }
inline M vunordered(V a, V b) { return _mm512_cmp_ps_mask(a, b, _CMP_UNORD_Q); }
inline M mand(M a, M b) { return a & b; }
inline V vsel(M m, V a, V b) { return _mm512_mask_blend_ps(m, b, a); }  // a where m, else b
inline V vfma(V a, V b, V c) { return _mm512_fmadd_ps(a, b, c); }       // a * b + c, rounded once
inline V vround(V x) { return _mm512_roundscale_ps(x, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC); }
inline V vpow2i(V n) {  // 2^n for integral n in [-126, 127]
    return _mm512_castsi512_ps(_mm512_slli_epi32(_mm512_add_epi32(_mm512_cvtps_epi32(n), _mm512_set1_epi32(127)), 23));
}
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
inline V vlog1p(V x) { return Sleef_log1pf8_u10avx2(x); }
inline V vexpm1(V x) { return Sleef_expm1f8_u10avx2(x); }
inline V verf(V x) { return Sleef_erff8_u10avx2(x); }
inline V verfc(V x) { return Sleef_erfcf8_u15avx2(x); }
using M = __m256;
inline M vlt(V a, V b) { return _mm256_cmp_ps(a, b, _CMP_LT_OQ); }
inline M vle(V a, V b) { return _mm256_cmp_ps(a, b, _CMP_LE_OQ); }
inline M vgt(V a, V b) { return _mm256_cmp_ps(a, b, _CMP_GT_OQ); }
inline M vge(V a, V b) { return _mm256_cmp_ps(a, b, _CMP_GE_OQ); }
inline M veq(V a, V b) { return _mm256_cmp_ps(a, b, _CMP_EQ_OQ); }
inline M vunordered(V a, V b) { return _mm256_cmp_ps(a, b, _CMP_UNORD_Q); }
inline M mand(M a, M b) { return _mm256_and_ps(a, b); }
inline V vsel(M m, V a, V b) { return _mm256_blendv_ps(b, a, m); }
inline V vfma(V a, V b, V c) { return _mm256_fmadd_ps(a, b, c); }
inline V vround(V x) { return _mm256_round_ps(x, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC); }
inline V vpow2i(V n) {
    return _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_add_epi32(_mm256_cvtps_epi32(n), _mm256_set1_epi32(127)), 23));
}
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
inline V vlog1p(V x) { return Sleef_log1pf1_u10purec(x); }
inline V vexpm1(V x) { return Sleef_expm1f1_u10purec(x); }
inline V verf(V x) { return Sleef_erff1_u10purec(x); }
inline V verfc(V x) { return Sleef_erfcf1_u15purec(x); }
using M = bool;
inline M vlt(V a, V b) { return a < b; }
inline M vle(V a, V b) { return a <= b; }
inline M vgt(V a, V b) { return a > b; }
inline M vge(V a, V b) { return a >= b; }
inline M veq(V a, V b) { return a == b; }
inline M vunordered(V a, V b) { return a != a || b != b; }
inline M mand(M a, M b) { return a && b; }
inline V vsel(M m, V a, V b) { return m ? a : b; }
inline V vfma(V a, V b, V c) { return __builtin_fmaf(a, b, c); }
inline V vround(V x) { return __builtin_rintf(x); }
inline V vpow2i(V n) { return __builtin_ldexpf(1.0f, static_cast<int>(n)); }
#endif

// erfc(w) and exp(-w^2) together, for gelu's value and gradient: within 3 float32 ulps,
// at a fraction of the cost of SLEEF's erfc and exp. erfc(|w|) = exp(-w^2) R(t) with
// t = 1 / (1 + |w|/2) and R a least-squares fit (relative error 7e-9 on [0, 10]) of
// erfc(w) exp(w^2); erfc(w) = 2 - erfc(|w|) for negative w, where no digits cancel.
// exp(-w^2) carries the rounding of w^2: exp(-(hi + lo)) = e - e lo.
struct ErfcParts {
    V erfc, gauss;
};
// c[0] + c[1] x + ... + c[10] x^10 in Estrin's order: short chains of dependent
// products, so that neighbouring vectors overlap.
inline V poly11(V x, const float* c) {
    const V x2 = x * x, x4 = x2 * x2, x8 = x4 * x4;
    const V a = vfma(vset(c[1]), x, vset(c[0])), b = vfma(vset(c[3]), x, vset(c[2]));
    const V d = vfma(vset(c[5]), x, vset(c[4])), e = vfma(vset(c[7]), x, vset(c[6]));
    const V f = vfma(vset(c[9]), x, vset(c[8]));
    const V low = vfma(vfma(e, x2, d), x4, vfma(b, x2, a));  // degrees 0-7
    const V high = vfma(vset(c[10]), x2, f);                // degrees 8-10, times x^8
    return vfma(high, x8, low);
}
// exp(a) for a <= 0 (NaN passes through), inline so that it interleaves with the rest:
// a = n ln2 + r, |r| <= ln2/2, exp(r) by its Taylor polynomial of degree 7 (error below
// 1e-8), times 2^n. Results below float32's normal range are 0: erfc is used times
// factors of at most 1, and PyTorch's gelu is 0 there too.
inline V vexp_nonpositive(V a) {
    static constexpr float kTaylor[] = {1.0f, 1.0f, 0.5f, 1.0f / 6, 1.0f / 24, 1.0f / 120, 1.0f / 720, 1.0f / 5040};
    const V n = vround(a * vset(1.44269504088896341f));
    V r = vfma(n, vset(-0.693145751953125f), a);   // ln2's leading bits: n * them is exact
    r = vfma(n, vset(-1.428606765330187e-06f), r);  // and the rest
    const V r2 = r * r, r4 = r2 * r2;
    const V p = vfma(vfma(vfma(vset(kTaylor[7]), r, vset(kTaylor[6])), r2, vfma(vset(kTaylor[5]), r, vset(kTaylor[4]))),
                     r4, vfma(vfma(vset(kTaylor[3]), r, vset(kTaylor[2])), r2, vfma(vset(kTaylor[1]), r, vset(kTaylor[0]))));
    const V scaled = p * vpow2i(vsel(vge(n, vset(-126.0f)), n, vset(0.0f)));
    return vsel(vlt(a, vset(-87.0f)), vset(0.0f), scaled);
}

inline ErfcParts erfc_parts(V w) {
    static constexpr float kR[] = {
        8.044027708820067e-06f, 0.2818577289581299f, 0.28513994812965393f, 0.22438475489616394f,
        0.2814010977745056f, -0.24193815886974335f, 0.6672755479812622f, -0.9478998780250549f,
        0.6275546550750732f, -0.2045978158712387f, 0.0268140509724617f};
    const V aw = vabs(w);
    const V hi = w * w;
    // lo is hi's rounding error; 0 where w^2 overflows (exp is 0 there anyway)
    const V lo = vsel(vlt(hi, vset(1e30f)), vfma(aw, aw, -hi), vset(0.0f));
    const V e = vexp_nonpositive(-hi);
    const V gauss = vfma(-e, lo, e);
    const V t = vset(1.0f) / vfma(vset(0.5f), aw, vset(1.0f));
    const V tail = gauss * poly11(t, kR);
    return {vsel(vgt(w, vset(0.0f)), tail, vset(2.0f) - tail), gauss};
}

// The numbers of a function: pow's exponent (p), leaky_relu's slope, elu's alpha,
// softplus's beta (p) and threshold (q), clamp's bounds (p, q).
struct Par {
    float p, q;
};

// Each functor: f(x, par), the value, and df(g, x, y, par), the gradient given the
// incoming gradient g and the result y. A functor that reads q says so (kTwoNumbers):
// the others are also called with a single float (the row kernels' exp).
struct NegF {
    static V f(V x, Par) { return -x; }
    // d(-x) = -g
    static V df(V g, V, V, Par) { return -g; }
};
struct AbsF {
    static V f(V x, Par) { return vabs(x); }
    // d|x| = g * sign(x), 0 at x = 0
    static V df(V g, V x, V, Par) { return g * vsign(x); }
};
struct ExpF {
    static V f(V x, Par) { return vexp(x); }
    // d(exp x) = g * y
    static V df(V g, V, V y, Par) { return g * y; }
};
struct LogF {
    static V f(V x, Par) { return vlog(x); }
    // d(log x) = g / x
    static V df(V g, V x, V, Par) { return g / x; }
};
struct SqrtF {
    static V f(V x, Par) { return vsqrt(x); }  // correctly rounded
    // d(sqrt x) = g / (2 * y)
    static V df(V g, V, V y, Par) { return g / (vset(2.0f) * y); }
};
struct TanhF {
    static V f(V x, Par) { return vtanh(x); }
    // d(tanh x) = g * (1 - y * y)
    static V df(V g, V, V y, Par) { return g * (vset(1.0f) - y * y); }
};
struct SigmoidF {
    // 1 / (1 + exp(-x)): exp overflows to inf for x < -88, giving 0 as it should.
    static V f(V x, Par) { return vset(1.0f) / (vset(1.0f) + vexp(-x)); }
    // d(sigmoid x) = g * (1 - y) * y
    static V df(V g, V, V y, Par) { return g * (vset(1.0f) - y) * y; }
};
struct PowF {
    // Exponents 1, 2, 0.5 and -1 are exact or correctly rounded operations (0.5 is
    // sqrt, as in NumPy: sqrt(-0) is -0); others go through pow.
    static V f(V x, Par par) {
        const float p = par.p;
        if (p == 1.0f) return x;
        if (p == 2.0f) return x * x;
        if (p == 0.5f) return vsqrt(x);
        if (p == -1.0f) return vset(1.0f) / x;
        return vpow(x, vset(p));
    }
    // d(x^p) = g * p * x^(p-1), 0 for p = 0
    static V df(V g, V x, V, Par par) {
        const float p = par.p;
        if (p == 0.0f) return vset(0.0f);
        if (p == 1.0f) return g;
        if (p == 2.0f) return g * (vset(2.0f) * x);
        return g * (vset(p) * f(x, Par{p - 1.0f, 0.0f}));
    }
};
struct Log1pF {
    static V f(V x, Par) { return vlog1p(x); }
    // d(log1p x) = g / (1 + x)
    static V df(V g, V x, V, Par) { return g / (vset(1.0f) + x); }
};
struct Expm1F {
    static V f(V x, Par) { return vexpm1(x); }
    // d(expm1 x) = g * exp(x), from x: y + 1 would carry y's rounding in 16-bit types
    static V df(V g, V x, V, Par) { return g * vexp(x); }
};
struct ErfF {
    static V f(V x, Par) { return verf(x); }
    // d(erf x) = g * 2/sqrt(pi) * exp(-x^2)
    static V df(V g, V x, V, Par) { return g * (vset(1.12837916709551257f) * vexp(-(x * x))); }
};
struct GeluF {
    // x * Phi(x) with Phi(x) = erfc(-x/sqrt(2)) / 2: the same as x/2 * (1 + erf(x/sqrt(2))),
    // without its cancellation for negative x.
    static V f(V x, Par) { return vset(0.5f) * x * erfc_parts(x * vset(-0.707106781186547524f)).erfc; }
    // d(gelu x) = g * (Phi(x) + x * exp(-x^2/2) / sqrt(2 pi))
    static V df(V g, V x, V, Par) {
        const ErfcParts parts = erfc_parts(x * vset(-0.707106781186547524f));
        const V cdf = vset(0.5f) * parts.erfc;
        return g * vfma(x, vset(0.398942280401432678f) * parts.gauss, cdf);
    }
};
struct GeluTanhF {
    // x/2 * (1 + tanh(u)), u = sqrt(2/pi) * (x + 0.044715 x^3), written x * sigmoid(2u):
    // the same value without the cancellation for negative x.
    static constexpr float kTwoBeta = 1.59576912160573071f;  // 2 * sqrt(2/pi)
    static constexpr float kKappa = 0.044715f;
    static V f(V x, Par) {
        const V two_u = x * (vset(kTwoBeta) + vset(kTwoBeta * kKappa) * (x * x));
        return x / (vset(1.0f) + vexp(-two_u));
    }
    // d(gelu_tanh x) = g * (s + x * s (1 - s) * 2 sqrt(2/pi) * (1 + 3 * 0.044715 x^2)),
    // s = sigmoid(2u) = (1 + tanh u) / 2; s (1 - s) = 1 / (e + 2 + 1/e) with e = exp(-2u),
    // which keeps its digits where s is near 1 (1 - s would not) and is 0 at either end.
    static V df(V g, V x, V, Par) {
        const V x2 = x * x;
        const V two_u = x * (vset(kTwoBeta) + vset(kTwoBeta * kKappa) * x2);
        const V e = vexp(-two_u);
        const V s = vset(1.0f) / (vset(1.0f) + e);
        const V spread = vset(1.0f) / (e + vset(2.0f) + vset(1.0f) / e);
        const V du = vset(kTwoBeta) * (vset(1.0f) + vset(3.0f * kKappa) * x2);
        return g * (s + x * spread * du);
    }
};
struct SiluF {
    // x * sigmoid(x) = x / (1 + exp(-x))
    static V f(V x, Par) { return x / (vset(1.0f) + vexp(-x)); }
    // d(silu x) = g * (s + x * s (1 - s)), s = sigmoid(x); s (1 - s) = 1 / (e + 2 + 1/e)
    // with e = exp(-x), accurate where s is near 1
    static V df(V g, V x, V, Par) {
        const V e = vexp(-x);
        const V s = vset(1.0f) / (vset(1.0f) + e);
        return g * (s + x * (vset(1.0f) / (e + vset(2.0f) + vset(1.0f) / e)));
    }
};
struct SoftplusF {
    static constexpr bool kTwoNumbers = true;
    // log(1 + exp(beta x)) / beta (p: beta, q: threshold), x itself once beta x > threshold;
    // as max(z, 0) + log1p(exp(-|z|)) with z = beta x, so exp cannot overflow.
    static V f(V x, Par par) {
        const V z = vset(par.p) * x;
        const V soft = (vsel(vgt(z, vset(0.0f)), z, vset(0.0f)) + vlog1p(vexp(-vabs(z)))) / vset(par.p);
        return vsel(vgt(z, vset(par.q)), x, soft);
    }
    // d(softplus x) = g where beta x > threshold, else g * sigmoid(beta x)
    static V df(V g, V x, V, Par par) {
        const V z = vset(par.p) * x;
        const V s = vset(1.0f) / (vset(1.0f) + vexp(-z));
        return vsel(vgt(z, vset(par.q)), g, g * s);
    }
};
struct LeakyReluF {
    // x where x > 0, else slope * x (p: the slope)
    static V f(V x, Par par) { return vsel(vgt(x, vset(0.0f)), x, x * vset(par.p)); }
    // d(leaky_relu x) = g where x > 0, else g * slope
    static V df(V g, V x, V, Par par) { return vsel(vgt(x, vset(0.0f)), g, g * vset(par.p)); }
};
struct EluF {
    // x where x > 0, else alpha * (exp(x) - 1) (p: alpha)
    static V f(V x, Par par) { return vsel(vle(x, vset(0.0f)), vset(par.p) * vexpm1(x), x); }
    // d(elu x) = g * alpha * exp(x) where x <= 0, else g
    static V df(V g, V x, V, Par par) { return vsel(vle(x, vset(0.0f)), g * (vset(par.p) * vexp(x)), g); }
};
struct ClampF {
    static constexpr bool kTwoNumbers = true;
    // min(max(x, lo), hi) (p: lo, q: hi; infinite for no bound): NaN stays NaN, and every
    // element is hi when lo > hi.
    static V f(V x, Par par) {
        const V r = vsel(vlt(x, vset(par.p)), vset(par.p), x);
        return vsel(vgt(r, vset(par.q)), vset(par.q), r);
    }
    // d(clamp x) = g where lo <= x <= hi (the bounds included), else 0
    static V df(V g, V x, V, Par par) {
        return vsel(mand(vge(x, vset(par.p)), vle(x, vset(par.q))), g, vset(0.0f));
    }
};

template <class Op>
concept TwoNumbers = requires { Op::kTwoNumbers; };

// The function's numbers from the parameter operand (one float, or two).
template <class Op>
Par numbers(const char* p) {
    if constexpr (TwoNumbers<Op>) return Par{Elem<float>::load(p), Elem<float>::load(p + sizeof(float))};
    else return Par{Elem<float>::load(p), 0.0f};
}

// Applies Op::f to a contiguous run; a short tail goes through one padded vector.
template <class Op>
void map_run(const float* __restrict in, float* __restrict out, size_t n, Par p) {
    size_t i = 0;
    for (; i + W <= n; i += W) vstore(out + i, Op::f(vload(in + i), p));
    if (i < n) {
        float a[W], r[W];
        for (size_t k = 0; k < W; ++k) a[k] = i + k < n ? in[i + k] : 0.0f;
        vstore(r, Op::f(vload(a), p));
        for (size_t k = 0; i + k < n; ++k) out[i + k] = r[k];
    }
}

// (out, x, numbers)
template <class T, class Op>
void unary_loop(char* const* ptrs, const ptrdiff_t* s, size_t n) {
    const Par p = numbers<Op>(ptrs[2]);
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

// (grad_x, g, x, y, numbers): every step in float32, one rounding to T.
template <class T, class Op>
void unary_backward_loop(char* const* ptrs, const ptrdiff_t* s, size_t n) {
    const Par p = numbers<Op>(ptrs[4]);
    float xg[kChunk + W], xx[kChunk + W], xy[kChunk + W], xo[kChunk + W];
    for (size_t done = 0; done < n; done += kChunk) {
        size_t m = min_size(kChunk, n - done);
        ptrdiff_t k = static_cast<ptrdiff_t>(done);
        const float* g = gather<T>(ptrs[1] + k * s[1], s[1], m, xg);
        const float* x = gather<T>(ptrs[2] + k * s[2], s[2], m, xx);
        const float* y = gather<T>(ptrs[3] + k * s[3], s[3], m, xy);
        // A dense float32 gradient is written in place, not staged and copied.
        const bool direct = sizeof(T) == sizeof(float) && s[0] == static_cast<ptrdiff_t>(sizeof(float));
        float* o = direct ? reinterpret_cast<float*>(ptrs[0] + k * s[0]) : xo;
        size_t i = 0;
        for (; i + W <= m; i += W) vstore(o + i, Op::df(vload(g + i), vload(x + i), vload(y + i), p));
        if (i < m) {
            float a[W], b[W], c[W], r[W];
            for (size_t j = 0; j < W; ++j) {
                a[j] = i + j < m ? g[i + j] : 0.0f;
                b[j] = i + j < m ? x[i + j] : 1.0f;
                c[j] = i + j < m ? y[i + j] : 1.0f;
            }
            vstore(r, Op::df(vload(a), vload(b), vload(c), p));
            for (size_t j = 0; i + j < m; ++j) o[i + j] = r[j];
        }
        if (!direct) scatter<T>(xo, ptrs[0] + k * s[0], s[0], m);
    }
}

// ---- two-operand functions ------------------------------------------------------

// Each functor: f(a, b), the value, and df(g, a, b, &ga, &gb), both gradients.
struct MaximumF {
    // the larger operand; NaN where either is NaN
    static V f(V a, V b) { return vsel(vunordered(a, b), a + b, vsel(vgt(a, b), a, b)); }
    // d max(a, b) = (g where a > b, g where b > a), g/2 to each at a tie, g to both where a NaN is involved
    static void df(V g, V a, V b, V& ga, V& gb) {
        const V shared = vsel(veq(a, b), vset(0.5f) * g, g);
        ga = vsel(vlt(a, b), vset(0.0f), shared);
        gb = vsel(vgt(a, b), vset(0.0f), shared);
    }
};
struct MinimumF {
    static V f(V a, V b) { return vsel(vunordered(a, b), a + b, vsel(vlt(a, b), a, b)); }
    // d min(a, b) = (g where a < b, g where b < a), g/2 to each at a tie, g to both where a NaN is involved
    static void df(V g, V a, V b, V& ga, V& gb) {
        const V shared = vsel(veq(a, b), vset(0.5f) * g, g);
        ga = vsel(vgt(a, b), vset(0.0f), shared);
        gb = vsel(vlt(a, b), vset(0.0f), shared);
    }
};
struct PowTensorF {
    static V f(V x, V u) { return vpow(x, u); }
    // d(x^u) = (g * u * x^(u-1), 0 where u = 0; g * x^u * log(x), 0 where x = 0 and u >= 0)
    static void df(V g, V x, V u, V& gx, V& gu) {
        const V zero = vset(0.0f);
        gx = vsel(veq(u, zero), zero, g * (u * vpow(x, u - vset(1.0f))));
        gu = vsel(mand(veq(x, zero), vge(u, zero)), zero, g * (vpow(x, u) * vlog(x)));
    }
};

// (out, a, b): in float32, one rounding to T. Operands may broadcast (stride 0).
template <class T, class Op>
void binary_math_loop(char* const* ptrs, const ptrdiff_t* s, size_t n) {
    float xa[kChunk + W], xb[kChunk + W], xo[kChunk + W];
    for (size_t done = 0; done < n; done += kChunk) {
        const size_t m = min_size(kChunk, n - done);
        const ptrdiff_t k = static_cast<ptrdiff_t>(done);
        const float* a = gather<T>(ptrs[1] + k * s[1], s[1], m, xa);
        const float* b = gather<T>(ptrs[2] + k * s[2], s[2], m, xb);
        const bool direct = sizeof(T) == sizeof(float) && s[0] == static_cast<ptrdiff_t>(sizeof(float));
        float* o = direct ? reinterpret_cast<float*>(ptrs[0] + k * s[0]) : xo;
        size_t i = 0;
        for (; i + W <= m; i += W) vstore(o + i, Op::f(vload(a + i), vload(b + i)));
        if (i < m) {
            float pa[W], pb[W], r[W];
            for (size_t j = 0; j < W; ++j) {
                pa[j] = i + j < m ? a[i + j] : 1.0f;
                pb[j] = i + j < m ? b[i + j] : 1.0f;
            }
            vstore(r, Op::f(vload(pa), vload(pb)));
            for (size_t j = 0; i + j < m; ++j) o[i + j] = r[j];
        }
        if (!direct) scatter<T>(xo, ptrs[0] + k * s[0], s[0], m);
    }
}

// (grad_a, grad_b, g, a, b): every step in float32, one rounding to T.
template <class T, class Op>
void binary_math_backward_loop(char* const* ptrs, const ptrdiff_t* s, size_t n) {
    float xg[kChunk + W], xa[kChunk + W], xb[kChunk + W], oa[kChunk + W], ob[kChunk + W];
    for (size_t done = 0; done < n; done += kChunk) {
        const size_t m = min_size(kChunk, n - done);
        const ptrdiff_t k = static_cast<ptrdiff_t>(done);
        const float* g = gather<T>(ptrs[2] + k * s[2], s[2], m, xg);
        const float* a = gather<T>(ptrs[3] + k * s[3], s[3], m, xa);
        const float* b = gather<T>(ptrs[4] + k * s[4], s[4], m, xb);
        size_t i = 0;
        for (; i + W <= m; i += W) {
            V ga, gb;
            Op::df(vload(g + i), vload(a + i), vload(b + i), ga, gb);
            vstore(oa + i, ga);
            vstore(ob + i, gb);
        }
        if (i < m) {
            float pg[W], pa[W], pb[W], ra[W], rb[W];
            for (size_t j = 0; j < W; ++j) {
                pg[j] = i + j < m ? g[i + j] : 0.0f;
                pa[j] = i + j < m ? a[i + j] : 1.0f;
                pb[j] = i + j < m ? b[i + j] : 1.0f;
            }
            V ga, gb;
            Op::df(vload(pg), vload(pa), vload(pb), ga, gb);
            vstore(ra, ga);
            vstore(rb, gb);
            for (size_t j = 0; i + j < m; ++j) {
                oa[i + j] = ra[j];
                ob[i + j] = rb[j];
            }
        }
        scatter<T>(oa, ptrs[0] + k * s[0], s[0], m);
        scatter<T>(ob, ptrs[1] + k * s[1], s[1], m);
    }
}

// (out, cond, a, b) on elements of B's width: bits copied, nothing rounded. The common
// layouts (dense, or one side a single value as in masked_fill) get loops of their own.
template <class B, bool ScalarA, bool ScalarB>
void select_dense(B* __restrict o, const uint8_t* __restrict c, const B* __restrict a, const B* __restrict b, size_t n) {
    for (size_t i = 0; i < n; ++i) o[i] = c[i] ? a[ScalarA ? 0 : i] : b[ScalarB ? 0 : i];
}

template <class B>
void select_loop(char* const* p, const ptrdiff_t* s, size_t n) {
    constexpr ptrdiff_t w = sizeof(B);
    if (s[0] == w && s[1] == 1 && (s[2] == w || s[2] == 0) && (s[3] == w || s[3] == 0)) {
        B* o = reinterpret_cast<B*>(p[0]);
        const auto* c = reinterpret_cast<const uint8_t*>(p[1]);
        const B* a = reinterpret_cast<const B*>(p[2]);
        const B* b = reinterpret_cast<const B*>(p[3]);
        if (s[2] == w && s[3] == w) select_dense<B, false, false>(o, c, a, b, n);
        else if (s[2] == 0 && s[3] == w) select_dense<B, true, false>(o, c, a, b, n);
        else if (s[2] == w) select_dense<B, false, true>(o, c, a, b, n);
        else select_dense<B, true, true>(o, c, a, b, n);
        return;
    }
    // Strides copied first: stores through char* could alias them.
    const ptrdiff_t so = s[0], sc = s[1], sa = s[2], sb = s[3];
    char* out = p[0];
    const char* c = p[1];
    const char* a = p[2];
    const char* b = p[3];
    for (size_t i = 0; i < n; ++i, out += so, c += sc, a += sa, b += sb) __builtin_memcpy(out, *c ? a : b, sizeof(B));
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
    static constexpr Loop binary_math[kBinaryMathOpCount][3] = {
        {binary_math_loop<F16, MaximumF>, binary_math_loop<BF16, MaximumF>, binary_math_loop<float, MaximumF>},
        {binary_math_loop<F16, MinimumF>, binary_math_loop<BF16, MinimumF>, binary_math_loop<float, MinimumF>},
        {binary_math_loop<F16, PowTensorF>, binary_math_loop<BF16, PowTensorF>, binary_math_loop<float, PowTensorF>},
    };
    static constexpr Loop binary_math_backward[kBinaryMathOpCount][3] = {
        {binary_math_backward_loop<F16, MaximumF>, binary_math_backward_loop<BF16, MaximumF>,
         binary_math_backward_loop<float, MaximumF>},
        {binary_math_backward_loop<F16, MinimumF>, binary_math_backward_loop<BF16, MinimumF>,
         binary_math_backward_loop<float, MinimumF>},
        {binary_math_backward_loop<F16, PowTensorF>, binary_math_backward_loop<BF16, PowTensorF>,
         binary_math_backward_loop<float, PowTensorF>},
    };
    __builtin_memcpy(t.binary_math, binary_math, sizeof binary_math);
    __builtin_memcpy(t.binary_math_backward, binary_math_backward, sizeof binary_math_backward);
    t.select[0] = select_loop<uint8_t>;
    t.select[1] = select_loop<uint16_t>;
    t.select[2] = select_loop<uint32_t>;
}

}  // namespace zavra::cpu::simd::ZAVRA_ISA
