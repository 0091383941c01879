// Arithmetic, comparison, logical and relu loops, in a per-target body (see elements.hpp for the rule).
#pragma once

#include "engine/cpu/simd/loops/elements.hpp"

namespace zavra::cpu::simd::ZAVRA_ISA {
namespace {

struct AddF { static float f(float a, float b) { return a + b; } };
struct SubF { static float f(float a, float b) { return a - b; } };
struct MulF { static float f(float a, float b) { return a * b; } };
struct DivF { static float f(float a, float b) { return a / b; } };
#if defined(__AVX512F__)
// Ordered, quiet predicates: false whenever a NaN is involved, like the scalar forms.
#define ZAVRA_CMP_MASK(pred) \
    static __mmask64 mask(__m512 a, __m512 b) { return _mm512_cmp_ps_mask(a, b, pred); }
#else
#define ZAVRA_CMP_MASK(pred)
#endif
struct EqF { static bool f(float a, float b) { return a == b; } ZAVRA_CMP_MASK(_CMP_EQ_OQ) };
struct GeF { static bool f(float a, float b) { return a >= b; } ZAVRA_CMP_MASK(_CMP_GE_OQ) };
struct GtF { static bool f(float a, float b) { return a > b; } ZAVRA_CMP_MASK(_CMP_GT_OQ) };
struct LeF { static bool f(float a, float b) { return a <= b; } ZAVRA_CMP_MASK(_CMP_LE_OQ) };
struct LtF { static bool f(float a, float b) { return a < b; } ZAVRA_CMP_MASK(_CMP_LT_OQ) };
#undef ZAVRA_CMP_MASK

// Arithmetic: out[i] = Op(a[i], b[i]) in float32, rounded to T.
template <class T, class Op>
void arith_loop(char* const* p, const ptrdiff_t* s, size_t n) {
    char* out = p[0];
    const char* a = p[1];
    const char* b = p[2];
    constexpr ptrdiff_t w = sizeof(T);
    if constexpr (sizeof(T) == sizeof(float)) {
        if (s[0] == w) {
            float* __restrict o = reinterpret_cast<float*>(out);
            if (s[1] == w && s[2] == w) {
                const float* __restrict x = reinterpret_cast<const float*>(a);
                const float* __restrict y = reinterpret_cast<const float*>(b);
                for (size_t i = 0; i < n; ++i) o[i] = Op::f(x[i], y[i]);
                return;
            }
            if (s[1] == w && s[2] == 0) {
                const float* __restrict x = reinterpret_cast<const float*>(a);
                const float y = Elem<float>::load(b);
                for (size_t i = 0; i < n; ++i) o[i] = Op::f(x[i], y);
                return;
            }
            if (s[1] == 0 && s[2] == w) {
                const float x = Elem<float>::load(a);
                const float* __restrict y = reinterpret_cast<const float*>(b);
                for (size_t i = 0; i < n; ++i) o[i] = Op::f(x, y[i]);
                return;
            }
        }
        // Other strides: one pass, no staging buffers (short runs of exchanged axes).
        // The strides are copied first: stores through char* could alias them.
        const ptrdiff_t so = s[0], sa = s[1], sb = s[2];
        for (size_t i = 0; i < n; ++i, out += so, a += sa, b += sb) {
            Elem<float>::store(out, Op::f(Elem<float>::load(a), Elem<float>::load(b)));
        }
        return;
    }
    float xa[kChunk], xb[kChunk], xo[kChunk];
    for (size_t done = 0; done < n; done += kChunk) {
        size_t m = min_size(kChunk, n - done);
        const float* fa = gather<T>(a + static_cast<ptrdiff_t>(done) * s[1], s[1], m, xa);
        const float* fb = gather<T>(b + static_cast<ptrdiff_t>(done) * s[2], s[2], m, xb);
        for (size_t i = 0; i < m; ++i) xo[i] = Op::f(fa[i], fb[i]);
        scatter<T>(xo, out + static_cast<ptrdiff_t>(done) * s[0], s[0], m);
    }
}

// Comparison: out is bool.
template <class T, class Op>
void compare_loop(char* const* p, const ptrdiff_t* s, size_t n) {
    char* out = p[0];
    const char* a = p[1];
    const char* b = p[2];
    if constexpr (sizeof(T) == sizeof(float)) {
        constexpr ptrdiff_t w = sizeof(float);
        if (s[0] == 1 && s[1] == w && (s[2] == w || s[2] == 0)) {
            uint8_t* __restrict o = reinterpret_cast<uint8_t*>(out);
            const float* __restrict x = reinterpret_cast<const float*>(a);
            if (s[2] == w) {
                const float* __restrict y = reinterpret_cast<const float*>(b);
                size_t i = 0;
#if defined(__AVX512BW__)
                // 64 results per step: four compare masks joined into one byte mask.
                const __m512i one = _mm512_set1_epi8(1);
                for (; i + 64 <= n; i += 64) {
                    __mmask64 m0 = Op::mask(_mm512_loadu_ps(x + i), _mm512_loadu_ps(y + i));
                    __mmask64 m1 = Op::mask(_mm512_loadu_ps(x + i + 16), _mm512_loadu_ps(y + i + 16));
                    __mmask64 m2 = Op::mask(_mm512_loadu_ps(x + i + 32), _mm512_loadu_ps(y + i + 32));
                    __mmask64 m3 = Op::mask(_mm512_loadu_ps(x + i + 48), _mm512_loadu_ps(y + i + 48));
                    __mmask64 m = m0 | (m1 << 16) | (m2 << 32) | (m3 << 48);
                    _mm512_storeu_si512(o + i, _mm512_maskz_mov_epi8(m, one));
                }
#endif
                for (; i < n; ++i) o[i] = Op::f(x[i], y[i]);
            } else {
                const float y = Elem<float>::load(b);
                for (size_t i = 0; i < n; ++i) o[i] = Op::f(x[i], y);
            }
            return;
        }
        const ptrdiff_t so = s[0], sa = s[1], sb = s[2];
        for (size_t i = 0; i < n; ++i, out += so, a += sa, b += sb) {
            *out = Op::f(Elem<float>::load(a), Elem<float>::load(b));
        }
        return;
    }
    float xa[kChunk], xb[kChunk];
    bool xo[kChunk];
    for (size_t done = 0; done < n; done += kChunk) {
        size_t m = min_size(kChunk, n - done);
        const float* fa = gather<T>(a + static_cast<ptrdiff_t>(done) * s[1], s[1], m, xa);
        const float* fb = gather<T>(b + static_cast<ptrdiff_t>(done) * s[2], s[2], m, xb);
        char* o = out + static_cast<ptrdiff_t>(done) * s[0];
        if (s[0] == 1) {
            bool* __restrict ob = reinterpret_cast<bool*>(o);
            for (size_t i = 0; i < m; ++i) ob[i] = Op::f(fa[i], fb[i]);
        } else {
            for (size_t i = 0; i < m; ++i) xo[i] = Op::f(fa[i], fb[i]);
            const ptrdiff_t so = s[0];
            for (size_t i = 0; i < m; ++i, o += so) *o = xo[i];
        }
    }
}

// Boolean comparisons and logical operations work on bytes holding 0 or 1.
struct BEq { static uint8_t f(uint8_t a, uint8_t b) { return a == b; } };
struct BGe { static uint8_t f(uint8_t a, uint8_t b) { return a >= b; } };
struct BGt { static uint8_t f(uint8_t a, uint8_t b) { return a > b; } };
struct BLe { static uint8_t f(uint8_t a, uint8_t b) { return a <= b; } };
struct BLt { static uint8_t f(uint8_t a, uint8_t b) { return a < b; } };
struct BAnd { static uint8_t f(uint8_t a, uint8_t b) { return a & b; } };
struct BOr { static uint8_t f(uint8_t a, uint8_t b) { return a | b; } };
struct BXor { static uint8_t f(uint8_t a, uint8_t b) { return a ^ b; } };

template <class Op>
void byte_loop(char* const* p, const ptrdiff_t* s, size_t n) {
    uint8_t* out = reinterpret_cast<uint8_t*>(p[0]);
    const uint8_t* a = reinterpret_cast<const uint8_t*>(p[1]);
    const uint8_t* b = reinterpret_cast<const uint8_t*>(p[2]);
    if (s[0] == 1 && s[1] == 1 && s[2] == 1) {
        uint8_t* __restrict o = out;
        for (size_t i = 0; i < n; ++i) o[i] = Op::f(a[i], b[i]);
        return;
    }
    if (s[0] == 1 && s[1] == 1 && s[2] == 0) {
        const uint8_t y = *b;
        for (size_t i = 0; i < n; ++i) out[i] = Op::f(a[i], y);
        return;
    }
    // Strides copied first: byte stores could alias them.
    const ptrdiff_t so = s[0], sa = s[1], sb = s[2];
    for (size_t i = 0; i < n; ++i, out += so, a += sa, b += sb) *out = Op::f(*a, *b);
}

void not_loop(char* const* p, const ptrdiff_t* s, size_t n) {
    uint8_t* out = reinterpret_cast<uint8_t*>(p[0]);
    const uint8_t* a = reinterpret_cast<const uint8_t*>(p[1]);
    if (s[0] == 1 && s[1] == 1) {
        for (size_t i = 0; i < n; ++i) out[i] = a[i] ^ 1u;
        return;
    }
    const ptrdiff_t so = s[0], sa = s[1];
    for (size_t i = 0; i < n; ++i, out += so, a += sa) *out = *a ^ 1u;
}

// x > 0 on the element's own type. For the 16-bit types a positive value (up to
// +infinity) is exactly a bit pattern in [1, +inf]; -0, negatives and NaN are not.
template <class T>
struct Positive;
template <>
struct Positive<float> {
    using Bits = float;
    static bool f(float x) { return x > 0.0f; }
    static constexpr float zero = 0.0f;
};
template <>
struct Positive<F16> {
    using Bits = uint16_t;
    static bool f(uint16_t h) { return static_cast<uint16_t>(h - 1u) < 0x7c00u; }
    static constexpr uint16_t zero = 0;
};
template <>
struct Positive<BF16> {
    using Bits = uint16_t;
    static bool f(uint16_t h) { return static_cast<uint16_t>(h - 1u) < 0x7f80u; }
    static constexpr uint16_t zero = 0;
};

template <class T>
void relu_loop(char* const* p, const ptrdiff_t* s, size_t n) {
    using B = typename Positive<T>::Bits;
    constexpr ptrdiff_t w = sizeof(B);
    if (s[0] == w && s[1] == w) {
        B* __restrict o = reinterpret_cast<B*>(p[0]);
        const B* __restrict x = reinterpret_cast<const B*>(p[1]);
        for (size_t i = 0; i < n; ++i) o[i] = Positive<T>::f(x[i]) ? x[i] : Positive<T>::zero;
        return;
    }
    const ptrdiff_t so = s[0], sx = s[1];
    char* out = p[0];
    const char* in = p[1];
    for (size_t i = 0; i < n; ++i, out += so, in += sx) {
        B x;
        __builtin_memcpy(&x, in, sizeof x);
        B r = Positive<T>::f(x) ? x : Positive<T>::zero;
        __builtin_memcpy(out, &r, sizeof r);
    }
}

// (out, grad, input): grad where input > 0, +0 elsewhere; bits copied unchanged.
template <class T>
void relu_backward_loop(char* const* p, const ptrdiff_t* s, size_t n) {
    using B = typename Positive<T>::Bits;
    constexpr ptrdiff_t w = sizeof(B);
    if (s[0] == w && s[1] == w && s[2] == w) {
        B* __restrict o = reinterpret_cast<B*>(p[0]);
        const B* __restrict g = reinterpret_cast<const B*>(p[1]);
        const B* __restrict x = reinterpret_cast<const B*>(p[2]);
        for (size_t i = 0; i < n; ++i) o[i] = Positive<T>::f(x[i]) ? g[i] : Positive<T>::zero;
        return;
    }
    const ptrdiff_t so = s[0], sg = s[1], sx = s[2];
    char* out = p[0];
    const char* pg = p[1];
    const char* px = p[2];
    for (size_t i = 0; i < n; ++i, out += so, pg += sg, px += sx) {
        B g, x;
        __builtin_memcpy(&g, pg, sizeof g);
        __builtin_memcpy(&x, px, sizeof x);
        B r = Positive<T>::f(x) ? g : Positive<T>::zero;
        __builtin_memcpy(out, &r, sizeof r);
    }
}

// (grad_lhs, grad_rhs, g, a, b): g / b and ((-g) * a) / (b * b), each step rounded
// to T; the negation only flips the sign.
template <class T>
void div_backward_loop(char* const* p, const ptrdiff_t* s, size_t n) {
    float xg[kChunk], xa[kChunk], xb[kChunk], gl[kChunk], gr[kChunk];
    for (size_t done = 0; done < n; done += kChunk) {
        size_t m = min_size(kChunk, n - done);
        ptrdiff_t d = static_cast<ptrdiff_t>(done);
        const float* g = gather<T>(p[2] + d * s[2], s[2], m, xg);
        const float* a = gather<T>(p[3] + d * s[3], s[3], m, xa);
        const float* b = gather<T>(p[4] + d * s[4], s[4], m, xb);
        for (size_t i = 0; i < m; ++i) {
            gl[i] = g[i] / b[i];
            float num = Elem<T>::round(-g[i] * a[i]);
            float den = Elem<T>::round(b[i] * b[i]);
            gr[i] = num / den;
        }
        scatter<T>(gl, p[0] + d * s[0], s[0], m);
        scatter<T>(gr, p[1] + d * s[1], s[1], m);
    }
}

}  // namespace

// The arithmetic, comparison, logical and relu part of the kernel table.
void fill_arithmetic(KernelTable& t) {
    static constexpr Loop binary[kBinaryOpCount][4] = {
        {arith_loop<F16, AddF>, arith_loop<BF16, AddF>, arith_loop<float, AddF>, nullptr},
        {arith_loop<F16, SubF>, arith_loop<BF16, SubF>, arith_loop<float, SubF>, nullptr},
        {arith_loop<F16, MulF>, arith_loop<BF16, MulF>, arith_loop<float, MulF>, nullptr},
        {arith_loop<F16, DivF>, arith_loop<BF16, DivF>, arith_loop<float, DivF>, nullptr},
        {compare_loop<F16, EqF>, compare_loop<BF16, EqF>, compare_loop<float, EqF>, byte_loop<BEq>},
        {compare_loop<F16, GeF>, compare_loop<BF16, GeF>, compare_loop<float, GeF>, byte_loop<BGe>},
        {compare_loop<F16, GtF>, compare_loop<BF16, GtF>, compare_loop<float, GtF>, byte_loop<BGt>},
        {compare_loop<F16, LeF>, compare_loop<BF16, LeF>, compare_loop<float, LeF>, byte_loop<BLe>},
        {compare_loop<F16, LtF>, compare_loop<BF16, LtF>, compare_loop<float, LtF>, byte_loop<BLt>},
    };
    static constexpr Loop logical[kLogicalOpCount] = {byte_loop<BAnd>, byte_loop<BOr>, byte_loop<BXor>};
    static constexpr Loop relu[3] = {relu_loop<F16>, relu_loop<BF16>, relu_loop<float>};
    static constexpr Loop relu_backward[3] = {relu_backward_loop<F16>, relu_backward_loop<BF16>,
                                              relu_backward_loop<float>};
    static constexpr Loop div_backward[3] = {div_backward_loop<F16>, div_backward_loop<BF16>, div_backward_loop<float>};
    __builtin_memcpy(t.binary, binary, sizeof binary);
    __builtin_memcpy(t.logical, logical, sizeof logical);
    t.logical_not = not_loop;
    __builtin_memcpy(t.relu, relu, sizeof relu);
    __builtin_memcpy(t.relu_backward, relu_backward, sizeof relu_backward);
    __builtin_memcpy(t.div_backward, div_backward, sizeof div_backward);
}

}  // namespace zavra::cpu::simd::ZAVRA_ISA
