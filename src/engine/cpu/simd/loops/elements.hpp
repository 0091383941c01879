// The element types as the loops see them, in a per-target body: bulk conversions of
// contiguous runs, per-element loads and stores of each float type, strided gathers into
// float32 buffers and scatters back. Every loop family includes this first.
//
// Per-target bodies (the headers in this folder) are included by files named
// *_<isa>.cpp, which define ZAVRA_ISA (a namespace name) and are compiled with that
// instruction set's flags. Everything in them lives in that namespace (file-local) and
// uses no inline library templates, so no definition compiled with wider instructions
// can leak into another build.
#pragma once

#include <cstddef>
#include <cstdint>

#if defined(__F16C__) || defined(__AVX512F__)
// GCC 12's AVX-512 conversion intrinsics trip a false -Wmaybe-uninitialized; the
// per-target file is nothing but its loops, so the setting holds to its end.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>
#endif

#include "engine/cpu/simd/kernel_table.hpp"

namespace zavra::cpu::simd::ZAVRA_ISA {
namespace {

#include "engine/cpu/numeric/half_convert.hpp"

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

}  // namespace
}  // namespace zavra::cpu::simd::ZAVRA_ISA
