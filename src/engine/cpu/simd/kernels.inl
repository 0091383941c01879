// Generic inner loops, compiled once per instruction set.
// The including file defines ZAVRA_ISA (a namespace name) and ZAVRA_TABLE_NAME and
// is compiled with that instruction set's flags. Everything here lives in that
// namespace and uses no inline library templates, so no definition compiled with
// wider instructions can leak into another build.

#include <cstddef>
#include <cstdint>

#if defined(__F16C__) || defined(__AVX512F__)
// GCC 12's AVX-512 conversion intrinsics trip a false -Wmaybe-uninitialized.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>
#endif

#include <sleef.h>

#include "engine/cpu/simd/kernel_table.hpp"

namespace zavra::cpu::simd::ZAVRA_ISA {
namespace {

#include "engine/cpu/numeric/half_convert.inl"

using std::ptrdiff_t;
using std::size_t;

struct F16 {
    uint16_t bits;
};
struct BF16 {
    uint16_t bits;
};

constexpr size_t kChunk = 256;

inline size_t min_size(size_t a, size_t b) { return a < b ? a : b; }

// ---- bulk conversions of contiguous runs ----------------------------------

void widen_f16_run(const uint16_t* __restrict in, float* __restrict out, size_t n) {
    size_t i = 0;
#if defined(__AVX512F__)
    for (; i + 16 <= n; i += 16) {
        __m256i h = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + i));
        _mm512_storeu_ps(out + i, _mm512_cvtph_ps(h));
    }
#elif defined(__F16C__)
    for (; i + 8 <= n; i += 8) {
        __m128i h = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
        _mm256_storeu_ps(out + i, _mm256_cvtph_ps(h));
    }
#endif
    for (; i < n; ++i) out[i] = f16_bits_to_f32(in[i]);
}

void narrow_f16_run(const float* __restrict in, uint16_t* __restrict out, size_t n) {
    size_t i = 0;
#if defined(__AVX512F__)
    for (; i + 16 <= n; i += 16) {
        __m256i h = _mm512_cvtps_ph(_mm512_loadu_ps(in + i), _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), h);
    }
#elif defined(__F16C__)
    for (; i + 8 <= n; i += 8) {
        __m128i h = _mm256_cvtps_ph(_mm256_loadu_ps(in + i), _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), h);
    }
#endif
    for (; i < n; ++i) out[i] = f32_to_f16_bits(in[i]);
}

void widen_bf16_run(const uint16_t* __restrict in, float* __restrict out, size_t n) {
    uint32_t* o = reinterpret_cast<uint32_t*>(out);
    for (size_t i = 0; i < n; ++i) o[i] = static_cast<uint32_t>(in[i]) << 16;
}

void narrow_bf16_run(const float* __restrict in, uint16_t* __restrict out, size_t n) {
    const uint32_t* x = reinterpret_cast<const uint32_t*>(in);
    // Branch-free so that it vectorises; the same formula as f32_to_bf16_bits.
    for (size_t i = 0; i < n; ++i) {
        uint32_t v = x[i];
        uint32_t rounded = (v + 0x7fffu + ((v >> 16) & 1u)) >> 16;
        uint32_t quiet = (v >> 16) | 0x0040u;
        out[i] = static_cast<uint16_t>((v & 0x7fffffffu) > 0x7f800000u ? quiet : rounded);
    }
}

// ---- element traits ---------------------------------------------------------

template <class T>
struct Elem;

template <>
struct Elem<float> {
    static float load(const char* p) {
        float v;
        __builtin_memcpy(&v, p, sizeof v);
        return v;
    }
    static void store(char* p, float v) { __builtin_memcpy(p, &v, sizeof v); }
    static void widen_run(const char* in, float* out, size_t n) { __builtin_memcpy(out, in, n * sizeof(float)); }
    static void narrow_run(const float* in, char* out, size_t n) { __builtin_memcpy(out, in, n * sizeof(float)); }
    static float round(float v) { return v; }
    static bool positive_bits(const char* p) { return load(p) > 0.0f; }
};

template <>
struct Elem<F16> {
    static float load(const char* p) {
        uint16_t h;
        __builtin_memcpy(&h, p, 2);
        return f16_bits_to_f32(h);
    }
    static void store(char* p, float v) {
        uint16_t h = f32_to_f16_bits(v);
        __builtin_memcpy(p, &h, 2);
    }
    static void widen_run(const char* in, float* out, size_t n) {
        widen_f16_run(reinterpret_cast<const uint16_t*>(in), out, n);
    }
    static void narrow_run(const float* in, char* out, size_t n) {
        narrow_f16_run(in, reinterpret_cast<uint16_t*>(out), n);
    }
    static float round(float v) { return f16_bits_to_f32(f32_to_f16_bits(v)); }
};

template <>
struct Elem<BF16> {
    static float load(const char* p) {
        uint16_t h;
        __builtin_memcpy(&h, p, 2);
        return bf16_bits_to_f32(h);
    }
    static void store(char* p, float v) {
        uint16_t h = f32_to_bf16_bits(v);
        __builtin_memcpy(p, &h, 2);
    }
    static void widen_run(const char* in, float* out, size_t n) {
        widen_bf16_run(reinterpret_cast<const uint16_t*>(in), out, n);
    }
    static void narrow_run(const float* in, char* out, size_t n) {
        narrow_bf16_run(in, reinterpret_cast<uint16_t*>(out), n);
    }
    static float round(float v) { return bf16_bits_to_f32(f32_to_bf16_bits(v)); }
};

// Widen n elements read with a byte stride into a float buffer.
template <class T>
inline const float* gather(const char* p, ptrdiff_t stride, size_t n, float* buf) {
    if (stride == static_cast<ptrdiff_t>(sizeof(T))) {
        Elem<T>::widen_run(p, buf, n);
    } else if (stride == 0) {
        float v = Elem<T>::load(p);
        for (size_t i = 0; i < n; ++i) buf[i] = v;
    } else {
        for (size_t i = 0; i < n; ++i) buf[i] = Elem<T>::load(p + static_cast<ptrdiff_t>(i) * stride);
    }
    return buf;
}

template <>
inline const float* gather<float>(const char* p, ptrdiff_t stride, size_t n, float* buf) {
    if (stride == static_cast<ptrdiff_t>(sizeof(float))) return reinterpret_cast<const float*>(p);
    if (stride == 0) {
        float v = Elem<float>::load(p);
        for (size_t i = 0; i < n; ++i) buf[i] = v;
    } else {
        for (size_t i = 0; i < n; ++i) buf[i] = Elem<float>::load(p + static_cast<ptrdiff_t>(i) * stride);
    }
    return buf;
}

template <class T>
inline void scatter(const float* buf, char* p, ptrdiff_t stride, size_t n) {
    if (stride == static_cast<ptrdiff_t>(sizeof(T))) {
        Elem<T>::narrow_run(buf, p, n);
    } else {
        for (size_t i = 0; i < n; ++i) Elem<T>::store(p + static_cast<ptrdiff_t>(i) * stride, buf[i]);
    }
}

// ---- the element functions ----------------------------------------------------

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

// ---- conversions between element types ---------------------------------------

// Element types a conversion reads or writes: the float types through Elem, Bool as
// bytes holding 0 or 1.
struct Bool {};

// (out, x): x converted to the output's type, one rounding (float32 to a 16-bit type)
// or none (widening, copies). Bool reads as 0 or 1; any nonzero float (NaN too) is true.
template <class To, class From>
void convert_loop(char* const* p, const ptrdiff_t* s, size_t n) {
    char* out = p[0];
    const char* in = p[1];
    if constexpr (__is_same(To, Bool) && __is_same(From, Bool)) {
        for (size_t i = 0; i < n; ++i) out[static_cast<ptrdiff_t>(i) * s[0]] = in[static_cast<ptrdiff_t>(i) * s[1]];
    } else if constexpr (__is_same(To, Bool)) {
        for (size_t i = 0; i < n; ++i) {
            const float v = Elem<From>::load(in + static_cast<ptrdiff_t>(i) * s[1]);
            out[static_cast<ptrdiff_t>(i) * s[0]] = static_cast<char>(v != 0.0f);
        }
    } else if constexpr (__is_same(From, Bool)) {
        for (size_t i = 0; i < n; ++i) {
            Elem<To>::store(out + static_cast<ptrdiff_t>(i) * s[0], in[static_cast<ptrdiff_t>(i) * s[1]] ? 1.0f : 0.0f);
        }
    } else {
        float buf[kChunk];
        for (size_t done = 0; done < n; done += kChunk) {
            const size_t m = min_size(kChunk, n - done);
            const ptrdiff_t k = static_cast<ptrdiff_t>(done);
            scatter<To>(gather<From>(in + k * s[1], s[1], m, buf), out + k * s[0], s[0], m);
        }
    }
}

// ---- reductions ---------------------------------------------------------------

// The float64 sum of a contiguous float32 run: every element is exact in float64 and
// the run is split over independent partial sums, so the error stays far below the
// pairwise summation of float32.
double sum_run(const float* __restrict x, size_t n) {
    size_t i = 0;
    double total = 0.0;
#if defined(__AVX512F__)
    __m512d a0 = _mm512_setzero_pd(), a1 = _mm512_setzero_pd(), a2 = _mm512_setzero_pd(), a3 = _mm512_setzero_pd();
    for (; i + 32 <= n; i += 32) {
        __m512 v0 = _mm512_loadu_ps(x + i);
        __m512 v1 = _mm512_loadu_ps(x + i + 16);
        a0 = _mm512_add_pd(a0, _mm512_cvtps_pd(_mm512_castps512_ps256(v0)));
        a1 = _mm512_add_pd(a1, _mm512_cvtps_pd(_mm256_castpd_ps(_mm512_extractf64x4_pd(_mm512_castps_pd(v0), 1))));
        a2 = _mm512_add_pd(a2, _mm512_cvtps_pd(_mm512_castps512_ps256(v1)));
        a3 = _mm512_add_pd(a3, _mm512_cvtps_pd(_mm256_castpd_ps(_mm512_extractf64x4_pd(_mm512_castps_pd(v1), 1))));
    }
    double lanes[8];
    _mm512_storeu_pd(lanes, _mm512_add_pd(_mm512_add_pd(a0, a1), _mm512_add_pd(a2, a3)));
    for (double v : lanes) total += v;
#elif defined(__AVX2__)
    __m256d a0 = _mm256_setzero_pd(), a1 = _mm256_setzero_pd(), a2 = _mm256_setzero_pd(), a3 = _mm256_setzero_pd();
    for (; i + 16 <= n; i += 16) {
        a0 = _mm256_add_pd(a0, _mm256_cvtps_pd(_mm_loadu_ps(x + i)));
        a1 = _mm256_add_pd(a1, _mm256_cvtps_pd(_mm_loadu_ps(x + i + 4)));
        a2 = _mm256_add_pd(a2, _mm256_cvtps_pd(_mm_loadu_ps(x + i + 8)));
        a3 = _mm256_add_pd(a3, _mm256_cvtps_pd(_mm_loadu_ps(x + i + 12)));
    }
    double lanes[4];
    _mm256_storeu_pd(lanes, _mm256_add_pd(_mm256_add_pd(a0, a1), _mm256_add_pd(a2, a3)));
    for (double v : lanes) total += v;
#else
    double part[4] = {0.0, 0.0, 0.0, 0.0};
    for (; i + 4 <= n; i += 4) {
        for (size_t k = 0; k < 4; ++k) part[k] += static_cast<double>(x[i + k]);
    }
    total = (part[0] + part[1]) + (part[2] + part[3]);
#endif
    for (; i < n; ++i) total += static_cast<double>(x[i]);
    return total;
}

// acc[i] += x[i] in float64 over a contiguous run (a row added into a row of sums).
void add_run(const float* __restrict x, double* __restrict acc, size_t n) {
    size_t i = 0;
#if defined(__AVX512F__)
    for (; i + 16 <= n; i += 16) {
        __m512 v = _mm512_loadu_ps(x + i);
        __m512d lo = _mm512_cvtps_pd(_mm512_castps512_ps256(v));
        __m512d hi = _mm512_cvtps_pd(_mm256_castpd_ps(_mm512_extractf64x4_pd(_mm512_castps_pd(v), 1)));
        _mm512_storeu_pd(acc + i, _mm512_add_pd(_mm512_loadu_pd(acc + i), lo));
        _mm512_storeu_pd(acc + i + 8, _mm512_add_pd(_mm512_loadu_pd(acc + i + 8), hi));
    }
#endif
    for (; i < n; ++i) acc[i] += static_cast<double>(x[i]);
}

inline double load_double(const char* p) {
    double v;
    __builtin_memcpy(&v, p, sizeof v);
    return v;
}
inline void store_double(char* p, double v) { __builtin_memcpy(p, &v, sizeof v); }

// (x, acc): acc += x in float64.
template <class T>
void sum_loop(char* const* p, const ptrdiff_t* s, size_t n) {
    const char* x = p[0];
    char* acc = p[1];
    const ptrdiff_t sx = s[0], sa = s[1];
    float buf[kChunk];
    if (sa == 0) {
        double total = 0.0;
        for (size_t done = 0; done < n; done += kChunk) {
            size_t m = min_size(kChunk, n - done);
            total += sum_run(gather<T>(x + static_cast<ptrdiff_t>(done) * sx, sx, m, buf), m);
        }
        store_double(acc, load_double(acc) + total);
        return;
    }
    if (sa == static_cast<ptrdiff_t>(sizeof(double))) {
        for (size_t done = 0; done < n; done += kChunk) {
            size_t m = min_size(kChunk, n - done);
            const float* f = gather<T>(x + static_cast<ptrdiff_t>(done) * sx, sx, m, buf);
            add_run(f, reinterpret_cast<double*>(acc) + done, m);
        }
        return;
    }
    for (size_t i = 0; i < n; ++i, x += sx, acc += sa) store_double(acc, load_double(acc) + Elem<T>::load(x));
}

// The larger of a running maximum and x; a NaN, once seen, stays.
inline float max_nan(float m, float x) { return (x > m || x != x) ? x : m; }

// max_nan over a contiguous run, starting from m.
float max_run(const float* __restrict x, size_t n, float m) {
    if (m != m) return m;
    size_t i = 0;
#if defined(__AVX512F__)
    if (n >= 32) {
        __m512 v0 = _mm512_set1_ps(m), v1 = v0;
        __mmask16 nan = 0;
        for (; i + 32 <= n; i += 32) {
            __m512 a = _mm512_loadu_ps(x + i), b = _mm512_loadu_ps(x + i + 16);
            nan |= _mm512_cmp_ps_mask(a, a, _CMP_UNORD_Q) | _mm512_cmp_ps_mask(b, b, _CMP_UNORD_Q);
            v0 = _mm512_max_ps(v0, a);
            v1 = _mm512_max_ps(v1, b);
        }
        // A NaN seen: the plain loop below finds the first one and keeps it.
        if (nan) i = 0;
        else m = _mm512_reduce_max_ps(_mm512_max_ps(v0, v1));
    }
#else
    float part[8];
    for (size_t k = 0; k < 8; ++k) part[k] = m;
    for (; i + 8 <= n; i += 8) {
        for (size_t k = 0; k < 8; ++k) part[k] = max_nan(part[k], x[i + k]);
    }
    for (size_t k = 0; k < 8; ++k) m = max_nan(m, part[k]);
#endif
    for (; i < n; ++i) m = max_nan(m, x[i]);
    return m;
}

// (x, acc): acc = max(acc, x) in float32 (exact: the values are the elements themselves).
template <class T>
void max_loop(char* const* p, const ptrdiff_t* s, size_t n) {
    const char* x = p[0];
    char* acc = p[1];
    const ptrdiff_t sx = s[0], sa = s[1];
    float buf[kChunk];
    if (sa == 0) {
        float m = Elem<float>::load(acc);
        for (size_t done = 0; done < n; done += kChunk) {
            size_t c = min_size(kChunk, n - done);
            const float* f = gather<T>(x + static_cast<ptrdiff_t>(done) * sx, sx, c, buf);
            m = max_run(f, c, m);
        }
        Elem<float>::store(acc, m);
        return;
    }
    for (size_t i = 0; i < n; ++i, x += sx, acc += sa) {
        Elem<float>::store(acc, max_nan(Elem<float>::load(acc), Elem<T>::load(x)));
    }
}

// (grad_x, x, max, grad, taken): walked in the logical order of grad_x, so the first
// element of a slice equal to its maximum (or its first NaN) receives the gradient.
template <class T>
void max_backward_loop(char* const* p, const ptrdiff_t* s, size_t n) {
    char* out = p[0];
    const char* x = p[1];
    const char* m = p[2];
    const char* g = p[3];
    char* taken = p[4];
    const ptrdiff_t so = s[0], sx = s[1], sm = s[2], sg = s[3], st = s[4];
    for (size_t i = 0; i < n; ++i, out += so, x += sx, m += sm, g += sg, taken += st) {
        const float xv = Elem<T>::load(x), mv = Elem<T>::load(m);
        const bool hit = !*taken && (xv == mv || (xv != xv && mv != mv));
        if (hit) *taken = 1;
        Elem<T>::store(out, hit ? Elem<T>::load(g) : 0.0f);
    }
}

// (out, x, s): x / s with s a float32 number, one rounding to T.
template <class T>
void divide_by_f32_loop(char* const* p, const ptrdiff_t* s, size_t n) {
    const float d = Elem<float>::load(p[2]);
    float xa[kChunk], xo[kChunk];
    for (size_t done = 0; done < n; done += kChunk) {
        size_t m = min_size(kChunk, n - done);
        ptrdiff_t k = static_cast<ptrdiff_t>(done);
        const float* x = gather<T>(p[1] + k * s[1], s[1], m, xa);
        for (size_t i = 0; i < m; ++i) xo[i] = x[i] / d;
        scatter<T>(xo, p[0] + k * s[0], s[0], m);
    }
}

// ---- math functions ----------------------------------------------------------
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

const KernelTable table = {
    ZAVRA_TABLE_NAME,
    {
        {arith_loop<F16, AddF>, arith_loop<BF16, AddF>, arith_loop<float, AddF>, nullptr},
        {arith_loop<F16, SubF>, arith_loop<BF16, SubF>, arith_loop<float, SubF>, nullptr},
        {arith_loop<F16, MulF>, arith_loop<BF16, MulF>, arith_loop<float, MulF>, nullptr},
        {arith_loop<F16, DivF>, arith_loop<BF16, DivF>, arith_loop<float, DivF>, nullptr},
        {compare_loop<F16, EqF>, compare_loop<BF16, EqF>, compare_loop<float, EqF>, byte_loop<BEq>},
        {compare_loop<F16, GeF>, compare_loop<BF16, GeF>, compare_loop<float, GeF>, byte_loop<BGe>},
        {compare_loop<F16, GtF>, compare_loop<BF16, GtF>, compare_loop<float, GtF>, byte_loop<BGt>},
        {compare_loop<F16, LeF>, compare_loop<BF16, LeF>, compare_loop<float, LeF>, byte_loop<BLe>},
        {compare_loop<F16, LtF>, compare_loop<BF16, LtF>, compare_loop<float, LtF>, byte_loop<BLt>},
    },
    {byte_loop<BAnd>, byte_loop<BOr>, byte_loop<BXor>},
    not_loop,
    {relu_loop<F16>, relu_loop<BF16>, relu_loop<float>},
    {relu_backward_loop<F16>, relu_backward_loop<BF16>, relu_backward_loop<float>},
    {div_backward_loop<F16>, div_backward_loop<BF16>, div_backward_loop<float>},
    {sum_loop<F16>, sum_loop<BF16>, sum_loop<float>},
    {max_loop<F16>, max_loop<BF16>, max_loop<float>},
    {max_backward_loop<F16>, max_backward_loop<BF16>, max_backward_loop<float>},
    {divide_by_f32_loop<F16>, divide_by_f32_loop<BF16>, divide_by_f32_loop<float>},
#define ZAVRA_UNARY_ROW(E, F, N) {unary_loop<F16, F>, unary_loop<BF16, F>, unary_loop<float, F>},
    {ZAVRA_UNARY_OPS(ZAVRA_UNARY_ROW)},
#undef ZAVRA_UNARY_ROW
#define ZAVRA_UNARY_ROW(E, F, N) {unary_backward_loop<F16, F>, unary_backward_loop<BF16, F>, unary_backward_loop<float, F>},
    {ZAVRA_UNARY_OPS(ZAVRA_UNARY_ROW)},
#undef ZAVRA_UNARY_ROW
#define ZAVRA_CONVERT_ROW(To) {convert_loop<To, F16>, convert_loop<To, BF16>, convert_loop<To, float>, convert_loop<To, Bool>},
    {ZAVRA_CONVERT_ROW(F16) ZAVRA_CONVERT_ROW(BF16) ZAVRA_CONVERT_ROW(float) ZAVRA_CONVERT_ROW(Bool)},
#undef ZAVRA_CONVERT_ROW
    widen_f16_run,
    widen_bf16_run,
    narrow_f16_run,
    narrow_bf16_run,
};

}  // namespace
}  // namespace zavra::cpu::simd::ZAVRA_ISA

#if defined(__F16C__) || defined(__AVX512F__)
#pragma GCC diagnostic pop
#endif
