// Reductions (sum, max, min and their helpers), in a per-target body (see elements.hpp for the rule).
#pragma once

#include "engine/cpu/simd/loops/elements.hpp"

namespace zavra::cpu::simd::ZAVRA_ISA {
namespace {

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
#elif defined(__AVX2__)
    for (; i + 8 <= n; i += 8) {
        __m256d lo = _mm256_cvtps_pd(_mm_loadu_ps(x + i));
        __m256d hi = _mm256_cvtps_pd(_mm_loadu_ps(x + i + 4));
        _mm256_storeu_pd(acc + i, _mm256_add_pd(_mm256_loadu_pd(acc + i), lo));
        _mm256_storeu_pd(acc + i + 4, _mm256_add_pd(_mm256_loadu_pd(acc + i + 4), hi));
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

// The larger (Largest) or smaller of a running extremum and x; a NaN, once seen, stays.
// The comparisons are combined without a branch so that rows of them vectorise.
template <bool Largest>
inline float pick(float m, float x) {
    const bool take = (Largest ? x > m : x < m) | (x != x);
    return take ? x : m;
}

// pick over a contiguous run, starting from m. The vector loops keep partial extrema
// and only note whether a NaN went by; when one did, the plain loop finds the first.
template <bool Largest>
float extreme_run(const float* __restrict x, size_t n, float m) {
    if (m != m) return m;
    size_t i = 0;
#if defined(__AVX512F__)
    if (n >= 32) {
        __m512 v0 = _mm512_set1_ps(m), v1 = v0;
        __mmask16 nan = 0;
        for (; i + 32 <= n; i += 32) {
            __m512 a = _mm512_loadu_ps(x + i), b = _mm512_loadu_ps(x + i + 16);
            nan |= _mm512_cmp_ps_mask(a, a, _CMP_UNORD_Q) | _mm512_cmp_ps_mask(b, b, _CMP_UNORD_Q);
            v0 = Largest ? _mm512_max_ps(v0, a) : _mm512_min_ps(v0, a);
            v1 = Largest ? _mm512_max_ps(v1, b) : _mm512_min_ps(v1, b);
        }
        if (nan) i = 0;
        else m = Largest ? _mm512_reduce_max_ps(_mm512_max_ps(v0, v1)) : _mm512_reduce_min_ps(_mm512_min_ps(v0, v1));
    }
#elif defined(__AVX2__)
    if (n >= 32) {
        __m256 v0 = _mm256_set1_ps(m), v1 = v0, v2 = v0, v3 = v0;
        __m256 nan = _mm256_setzero_ps();
        for (; i + 32 <= n; i += 32) {
            __m256 a = _mm256_loadu_ps(x + i), b = _mm256_loadu_ps(x + i + 8);
            __m256 c = _mm256_loadu_ps(x + i + 16), d = _mm256_loadu_ps(x + i + 24);
            nan = _mm256_or_ps(nan, _mm256_or_ps(_mm256_cmp_ps(a, b, _CMP_UNORD_Q), _mm256_cmp_ps(c, d, _CMP_UNORD_Q)));
            v0 = Largest ? _mm256_max_ps(v0, a) : _mm256_min_ps(v0, a);
            v1 = Largest ? _mm256_max_ps(v1, b) : _mm256_min_ps(v1, b);
            v2 = Largest ? _mm256_max_ps(v2, c) : _mm256_min_ps(v2, c);
            v3 = Largest ? _mm256_max_ps(v3, d) : _mm256_min_ps(v3, d);
        }
        if (_mm256_movemask_ps(nan)) {
            i = 0;
        } else {
            __m256 v = Largest ? _mm256_max_ps(_mm256_max_ps(v0, v1), _mm256_max_ps(v2, v3))
                               : _mm256_min_ps(_mm256_min_ps(v0, v1), _mm256_min_ps(v2, v3));
            float lanes[8];
            _mm256_storeu_ps(lanes, v);
            for (float l : lanes) m = pick<Largest>(m, l);
        }
    }
#else
    float part[8];
    for (size_t k = 0; k < 8; ++k) part[k] = m;
    for (; i + 8 <= n; i += 8) {
        for (size_t k = 0; k < 8; ++k) part[k] = pick<Largest>(part[k], x[i + k]);
    }
    for (size_t k = 0; k < 8; ++k) m = pick<Largest>(m, part[k]);
#endif
    for (; i < n; ++i) m = pick<Largest>(m, x[i]);
    return m;
}

// (x, acc): acc = max(acc, x) (or min) in float32, exact: the values are the elements
// themselves. A kept inner axis (a row of extrema) goes through in runs, too.
template <class T, bool Largest>
void extreme_loop(char* const* p, const ptrdiff_t* s, size_t n) {
    const char* x = p[0];
    char* acc = p[1];
    const ptrdiff_t sx = s[0], sa = s[1];
    float buf[kChunk];
    if (sa == 0) {
        float m = Elem<float>::load(acc);
        for (size_t done = 0; done < n; done += kChunk) {
            size_t c = min_size(kChunk, n - done);
            const float* f = gather<T>(x + static_cast<ptrdiff_t>(done) * sx, sx, c, buf);
            m = extreme_run<Largest>(f, c, m);
        }
        Elem<float>::store(acc, m);
        return;
    }
    if (sa == static_cast<ptrdiff_t>(sizeof(float))) {
        float* __restrict a = reinterpret_cast<float*>(acc);
        for (size_t done = 0; done < n; done += kChunk) {
            size_t c = min_size(kChunk, n - done);
            const float* __restrict f = gather<T>(x + static_cast<ptrdiff_t>(done) * sx, sx, c, buf);
            for (size_t i = 0; i < c; ++i) a[done + i] = pick<Largest>(a[done + i], f[i]);
        }
        return;
    }
    for (size_t i = 0; i < n; ++i, x += sx, acc += sa) {
        Elem<float>::store(acc, pick<Largest>(Elem<float>::load(acc), Elem<T>::load(x)));
    }
}

// (grad_x, x, max, grad, taken): walked in the logical order of grad_x, so the first
// element of a slice equal to its maximum (or minimum) (or its first NaN) receives the gradient.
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

}  // namespace

// The reductions' part of the kernel table.
void fill_reductions(KernelTable& t) {
    static constexpr Loop sum[3] = {sum_loop<F16>, sum_loop<BF16>, sum_loop<float>};
    static constexpr Loop max[3] = {extreme_loop<F16, true>, extreme_loop<BF16, true>, extreme_loop<float, true>};
    static constexpr Loop min[3] = {extreme_loop<F16, false>, extreme_loop<BF16, false>, extreme_loop<float, false>};
    static constexpr Loop max_backward[3] = {max_backward_loop<F16>, max_backward_loop<BF16>, max_backward_loop<float>};
    static constexpr Loop divide_by_f32[3] = {divide_by_f32_loop<F16>, divide_by_f32_loop<BF16>,
                                              divide_by_f32_loop<float>};
    __builtin_memcpy(t.sum, sum, sizeof sum);
    __builtin_memcpy(t.max, max, sizeof max);
    __builtin_memcpy(t.min, min, sizeof min);
    __builtin_memcpy(t.max_backward, max_backward, sizeof max_backward);
    __builtin_memcpy(t.divide_by_f32, divide_by_f32, sizeof divide_by_f32);
}

}  // namespace zavra::cpu::simd::ZAVRA_ISA
