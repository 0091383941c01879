// bfloat16 and float16 products on AVX-512 BF16 dot products (VDPBF16PS), float32 sums.
//
// Each VDPBF16PS multiplies 16 pairs of bfloat16 values from each source and adds
// both products of a pair to one float32 lane. So both operands are packed in pairs
// along k: a word of A holds a[i][2p] (low half) and a[i][2p+1] (high half), a word
// of B holds b[2p][j] and b[2p+1][j]. Blocked like the float32 path: a block of B is
// packed into panels of kNr columns, a block of A into panels of kMr rows, and the
// micro-kernel keeps a kMr x kNr block of float32 sums in registers.
//
// float16 runs through an exact split: a binary16 value x is hi + lo with hi its
// float32 pattern cut to the upper 16 bits (a bfloat16) and lo = x - hi. x has 11
// significant bits, hi keeps 8 of them, so lo has at most 3 and is a bfloat16 too;
// the exponent range of binary16 (down to 2^-24) lies inside the normal range of
// bfloat16. Then a*b = hi_a*hi_b + lo_a*hi_b + hi_a*lo_b + lo_a*lo_b, every product
// exact in float32. Each k contributes two words to each operand: A gives (hi_a, lo_a)
// twice, B gives (hi_b, hi_b) then (lo_b, lo_b).
//
// The guard. This unit reads subnormal inputs as zero and flushes subnormal results
// (products and sums) to zero, where float32 arithmetic keeps them; and it is not
// specified how it treats Inf and NaN against IEEE arithmetic. Packing therefore
// checks every operand value and the product goes to the float32 path when any is
// Inf, NaN, or nonzero with magnitude below 2^-56. Proof that nothing is flushed
// otherwise: a nonzero bfloat16 with magnitude >= 2^-56 is M * 2^(e-7) with integer
// M and e >= -56, a multiple of 2^-63; so every product is a multiple of 2^-126, and
// so is every exact sum of such values. A float32 sum s of multiples of 2^-126 stays
// one: if |s| < 2^-102 it needs at most 24 bits above 2^-126 and is exact; otherwise
// the rounding grid near s (spacing >= 2^-125) lies on multiples of 2^-126. Zero
// aside, a multiple of 2^-126 has magnitude >= 2^-126, the smallest normal float32:
// no input, product or partial sum is ever subnormal, and the unit rounds as IEEE
// float32 arithmetic does (to nearest even; overflow to Inf). float16
// values (>= 2^-24 when nonzero) and their split halves always pass the size test;
// a float16 Inf or NaN fails it.
// GCC 12 reports the deliberately undefined pass-through operand of its own shuffle
// and cast intrinsics (_mm512_undefined_*) as maybe uninitialised once inlined here.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>

#include <algorithm>
#include <cstdint>

#include "engine/cpu/gemm/gemm16.hpp"

#if defined(__AVX512BF16__) && defined(__AVX512F__)

namespace zavra::cpu::gemm {

namespace {

#include "engine/cpu/gemm/transpose16.inl"

using u16 = std::uint16_t;
using u32 = std::uint32_t;

constexpr std::size_t kMr = 14;  // rows of the register block: 28 accumulators
constexpr std::size_t kNr = 32;  // columns: two vectors of 16 float32 sums
// Cache blocks in packed words along k, and rows of A / columns of B: a kKp x kNr
// panel of B (32 KiB) is reused across the panels of a kMc x kKp block of A (336 KiB,
// second-level cache). kKp measured best among 128 to 384 (AVX-512 BF16 on Zen 4): a
// deeper block means fewer passes over the float32 sums.
constexpr std::size_t kKp = 256;
constexpr std::size_t kMc = kMr * 24;
constexpr std::size_t kNc = 2048;

// 1 when a bfloat16 pattern is Inf, NaN, or nonzero with magnitude below 2^-56
// (biased exponent below 71 = 127 - 56); see the guard above.
inline u32 outside_bf16(u16 v) {
    const u32 mag = v & 0x7fffu;
    return static_cast<u32>(mag != 0) & static_cast<u32>(mag - 0x2380u >= 0x7f80u - 0x2380u);
}
inline u32 outside_f16(u16 v) { return static_cast<u32>((v & 0x7c00u) == 0x7c00u); }

// The exact (hi, lo) bfloat16 split of a finite float16.
struct Split {
    u32 hi, lo;
};
inline Split split_f16(u16 v) {
    const float x = _cvtsh_ss(v);
    u32 bits;
    __builtin_memcpy(&bits, &x, 4);
    const u32 hi_bits = bits & 0xffff0000u;
    float hi;
    __builtin_memcpy(&hi, &hi_bits, 4);
    const float lo = x - hi;  // exact
    u32 lo_bits;
    __builtin_memcpy(&lo_bits, &lo, 4);
    return {hi_bits >> 16, lo_bits >> 16};
}

// Words per packed k block of kc values.
template <Half16 T>
constexpr std::size_t words_for(std::size_t kc) {
    return T == Half16::BF16 ? (kc + 1) / 2 : 2 * kc;
}
// Values of k per full block.
template <Half16 T>
constexpr std::size_t kc_block() {
    return T == Half16::BF16 ? 2 * kKp : kKp / 2;
}

// The words of one row of A (words along its k) into out[p * stride]; false when a
// value is outside the guard.
template <Half16 T>
bool pack_a_row(const u16* row, std::ptrdiff_t step, std::size_t kc, u32* out, std::size_t stride) {
    u32 bad = 0;
    if constexpr (T == Half16::BF16) {
        const std::size_t pairs = kc / 2;
        for (std::size_t p = 0; p < pairs; ++p) {
            const u16 x0 = row[static_cast<std::ptrdiff_t>(2 * p) * step];
            const u16 x1 = row[static_cast<std::ptrdiff_t>(2 * p + 1) * step];
            bad |= outside_bf16(x0) | outside_bf16(x1);
            out[p * stride] = x0 | (u32{x1} << 16);
        }
        if (kc % 2) {
            const u16 x0 = row[static_cast<std::ptrdiff_t>(kc - 1) * step];
            bad |= outside_bf16(x0);
            out[pairs * stride] = x0;
        }
    } else {
        for (std::size_t q = 0; q < kc; ++q) {
            const u16 x = row[static_cast<std::ptrdiff_t>(q) * step];
            bad |= outside_f16(x);
            const Split s = split_f16(x);
            const u32 word = s.hi | (s.lo << 16);
            out[2 * q * stride] = word;
            out[(2 * q + 1) * stride] = word;
        }
    }
    return bad == 0;
}

// The words of one column of B (words along its k) into out[p * stride].
template <Half16 T>
bool pack_b_col(const u16* col, std::ptrdiff_t step, std::size_t kc, u32* out, std::size_t stride) {
    if constexpr (T == Half16::BF16) {
        return pack_a_row<T>(col, step, kc, out, stride);
    } else {
        u32 bad = 0;
        for (std::size_t q = 0; q < kc; ++q) {
            const u16 x = col[static_cast<std::ptrdiff_t>(q) * step];
            bad |= outside_f16(x);
            const Split s = split_f16(x);
            out[2 * q * stride] = s.hi | (s.hi << 16);
            out[(2 * q + 1) * stride] = s.lo | (s.lo << 16);
        }
        return bad == 0;
    }
}

// The guard on 32 bfloat16 values at once: lanes outside it set in `bad`.
struct VectorGuard {
    const __m512i mag_mask = _mm512_set1_epi16(0x7fff);
    const __m512i low = _mm512_set1_epi16(0x2380);
    const __m512i top = _mm512_set1_epi16(0x7f7f);
    __mmask32 bad = 0;
    void check(__m512i v) {
        const __m512i mag = _mm512_and_si512(v, mag_mask);
        const __mmask32 nonzero = _mm512_test_epi16_mask(mag, mag);
        bad |= nonzero & (_mm512_cmplt_epu16_mask(mag, low) | _mm512_cmpgt_epu16_mask(mag, top));
    }
};

inline __mmask32 first_lanes32(std::size_t count) {
    return count >= 32 ? ~__mmask32{0} : static_cast<__mmask32>((1u << count) - 1);
}

// A row-major bfloat16 panel of B (unit column stride), the common case: pairs of rows
// interleaved 32 columns at a time, the guard checked on whole vectors.
bool pack_b_panel_rows_bf16(const u16* b, std::ptrdiff_t brs, std::size_t nv, std::size_t kc, u32* out) {
    const __mmask32 cols = first_lanes32(nv);  // zero columns past nv
    const __m512i lo_idx = _mm512_set_epi16(47, 15, 46, 14, 45, 13, 44, 12, 43, 11, 42, 10, 41, 9, 40, 8, 39, 7, 38,
                                            6, 37, 5, 36, 4, 35, 3, 34, 2, 33, 1, 32, 0);
    const __m512i hi_idx = _mm512_add_epi16(lo_idx, _mm512_set1_epi16(16));
    VectorGuard guard;
    const std::size_t pairs = kc / 2;
    for (std::size_t p = 0; p < pairs; ++p) {
        const __m512i r0 = _mm512_maskz_loadu_epi16(cols, b + static_cast<std::ptrdiff_t>(2 * p) * brs);
        const __m512i r1 = _mm512_maskz_loadu_epi16(cols, b + static_cast<std::ptrdiff_t>(2 * p + 1) * brs);
        guard.check(r0);
        guard.check(r1);
        _mm512_storeu_si512(out + p * kNr, _mm512_permutex2var_epi16(r0, lo_idx, r1));
        _mm512_storeu_si512(out + p * kNr + 16, _mm512_permutex2var_epi16(r0, hi_idx, r1));
    }
    if (kc % 2) {
        const __m512i r0 = _mm512_maskz_loadu_epi16(cols, b + static_cast<std::ptrdiff_t>(kc - 1) * brs);
        guard.check(r0);
        const __m512i zero = _mm512_setzero_si512();
        _mm512_storeu_si512(out + pairs * kNr, _mm512_permutex2var_epi16(r0, lo_idx, zero));
        _mm512_storeu_si512(out + pairs * kNr + 16, _mm512_permutex2var_epi16(r0, hi_idx, zero));
    }
    return guard.bad == 0;
}

// Up to 16 vectors of 32 bfloat16 values, each read along unit stride, transposed as
// 16 x 16 words: r[i] is line i of the source on entry, word column i on exit.
// `lines` rows start at src + i * line_stride, `count` values of each are read
// (zero past it, which also pads an odd k); rows past `lines` are zero.
inline bool load_words_transposed(const u16* src, std::ptrdiff_t line_stride, std::size_t lines, std::size_t count,
                                  __m512 r[16]) {
    VectorGuard guard;
    const __mmask32 mask = first_lanes32(count);
#pragma GCC unroll 16
    for (std::size_t i = 0; i < 16; ++i) {
        // A line past `lines` is read with an empty mask: zero, and no memory touched.
        const __m512i v =
            _mm512_maskz_loadu_epi16(i < lines ? mask : 0, src + static_cast<std::ptrdiff_t>(i < lines ? i : 0) * line_stride);
        guard.check(v);
        r[i] = _mm512_castsi512_ps(v);
    }
    transpose16(r);
    return guard.bad == 0;
}

// A bfloat16 panel of A with unit column stride (row-major rows): 32 values of each
// row at a time, transposed into 16 words of kMr rows.
bool pack_a_panel_rows_bf16(const u16* a, std::ptrdiff_t ars, std::size_t mv, std::size_t kc, u32* out) {
    __m512 r[16];
    for (std::size_t q = 0; q < kc; q += 32) {
        if (!load_words_transposed(a + q, ars, mv, kc - q, r)) return false;
        const std::size_t words = std::min<std::size_t>(16, (kc - q + 1) / 2);
        u32* dst = out + (q / 2) * kMr;
        if (words == 16) {
            // Unrolled, so r stays in registers.
#pragma GCC unroll 16
            for (std::size_t p = 0; p < 16; ++p) {
                _mm512_mask_storeu_epi32(dst + p * kMr, (1u << kMr) - 1, _mm512_castps_si512(r[p]));
            }
        } else {
            for (std::size_t p = 0; p < words; ++p) {
                _mm512_mask_storeu_epi32(dst + p * kMr, (1u << kMr) - 1, _mm512_castps_si512(r[p]));
            }
        }
    }
    return true;
}

// A bfloat16 panel of A with unit row stride (a transposed view): the columns 2p and
// 2p + 1 interleaved into the words of pair p.
bool pack_a_panel_cols_bf16(const u16* a, std::ptrdiff_t acs, std::size_t mv, std::size_t kc, u32* out) {
    VectorGuard guard;
    const __mmask32 rows = first_lanes32(mv);
    const std::size_t kp = (kc + 1) / 2;
    for (std::size_t p = 0; p < kp; ++p) {
        const __m512i c0 = _mm512_maskz_loadu_epi16(rows, a + static_cast<std::ptrdiff_t>(2 * p) * acs);
        const __m512i c1 = 2 * p + 1 < kc
                               ? _mm512_maskz_loadu_epi16(rows, a + static_cast<std::ptrdiff_t>(2 * p + 1) * acs)
                               : _mm512_setzero_si512();
        guard.check(c0);
        guard.check(c1);
        const __m512i w = _mm512_or_si512(_mm512_cvtepu16_epi32(_mm512_castsi512_si256(c0)),
                                          _mm512_slli_epi32(_mm512_cvtepu16_epi32(_mm512_castsi512_si256(c1)), 16));
        _mm512_mask_storeu_epi32(out + p * kMr, (1u << kMr) - 1, w);
    }
    return guard.bad == 0;
}

// A bfloat16 panel of B with unit row stride (a transposed view): the words of each
// column are contiguous, 16 columns transposed at a time.
bool pack_b_panel_cols_bf16(const u16* b, std::ptrdiff_t bcs, std::size_t nv, std::size_t kc, u32* out) {
    __m512 r[16];
    for (std::size_t h = 0; h < kNr; h += 16) {
        // Columns past nv are zero; a half with none still writes its zeros.
        const std::size_t lines = nv > h ? std::min<std::size_t>(16, nv - h) : 0;
        const u16* src = b + static_cast<std::ptrdiff_t>(lines ? h : 0) * bcs;
        for (std::size_t q = 0; q < kc; q += 32) {
            if (!load_words_transposed(src + static_cast<std::ptrdiff_t>(q), bcs, lines, kc - q, r)) {
                return false;
            }
            const std::size_t words = std::min<std::size_t>(16, (kc - q + 1) / 2);
            u32* dst = out + (q / 2) * kNr + h;
            if (words == 16) {
#pragma GCC unroll 16
                for (std::size_t p = 0; p < 16; ++p) _mm512_storeu_ps(dst + p * kNr, r[p]);
            } else {
                for (std::size_t p = 0; p < words; ++p) _mm512_storeu_ps(dst + p * kNr, r[p]);
            }
        }
    }
    return true;
}

// A block of B (kc x nc) into panels of kNr columns, zero columns past nc.
template <Half16 T>
bool pack_b(const u16* b, std::ptrdiff_t brs, std::ptrdiff_t bcs, std::size_t kc, std::size_t nc, u32* out) {
    const std::size_t kp = words_for<T>(kc);
    for (std::size_t j0 = 0; j0 < nc; j0 += kNr) {
        const std::size_t nv = std::min(kNr, nc - j0);
        u32* panel = out + (j0 / kNr) * kp * kNr;
        const u16* src = b + static_cast<std::ptrdiff_t>(j0) * bcs;
        if constexpr (T == Half16::BF16) {
            if (bcs == 1) {
                if (!pack_b_panel_rows_bf16(src, brs, nv, kc, panel)) return false;
                continue;
            }
            if (brs == 1) {
                if (!pack_b_panel_cols_bf16(src, bcs, nv, kc, panel)) return false;
                continue;
            }
        }
        for (std::size_t j = 0; j < nv; ++j) {
            if (!pack_b_col<T>(src + static_cast<std::ptrdiff_t>(j) * bcs, brs, kc, panel + j, kNr)) return false;
        }
        for (std::size_t p = 0; p < kp; ++p) {
            for (std::size_t j = nv; j < kNr; ++j) panel[p * kNr + j] = 0;
        }
    }
    return true;
}

// A block of A (mc x kc) into panels of kMr rows, zero rows past mc.
template <Half16 T>
bool pack_a(const u16* a, std::ptrdiff_t ars, std::ptrdiff_t acs, std::size_t mc, std::size_t kc, u32* out) {
    const std::size_t kp = words_for<T>(kc);
    for (std::size_t i0 = 0; i0 < mc; i0 += kMr) {
        const std::size_t mv = std::min(kMr, mc - i0);
        u32* panel = out + (i0 / kMr) * kp * kMr;
        const u16* src = a + static_cast<std::ptrdiff_t>(i0) * ars;
        if constexpr (T == Half16::BF16) {
            // Rows past mv are written as zeros by both.
            if (acs == 1) {
                if (!pack_a_panel_rows_bf16(src, ars, mv, kc, panel)) return false;
                continue;
            }
            if (ars == 1) {
                if (!pack_a_panel_cols_bf16(src, acs, mv, kc, panel)) return false;
                continue;
            }
        }
        for (std::size_t i = 0; i < mv; ++i) {
            const u16* row = a + static_cast<std::ptrdiff_t>(i0 + i) * ars;
            if (!pack_a_row<T>(row, acs, kc, panel + i, kMr)) return false;
        }
        for (std::size_t p = 0; p < kp; ++p) {
            for (std::size_t i = mv; i < kMr; ++i) panel[p * kMr + i] = 0;
        }
    }
    return true;
}

// The micro-kernel: C[0:mv, 0:nv] (+)= packed A panel x packed B panel over kp words.
// Rows and columns past mv and nv are zero in the panels and not stored.
__attribute__((noinline)) void bf16gemm_avx512bf16_14x32(std::size_t kp, const u32* pa, const u32* pb, float* c,
                                                         std::ptrdiff_t ldc, std::size_t mv, std::size_t nv,
                                                         bool accumulate, std::uintptr_t c_next) {
    // The next call's block of C comes into cache while this one computes. Its address
    // is an integer: it may lie past the end of C, where a prefetch is harmless.
    const std::uintptr_t row_bytes = static_cast<std::uintptr_t>(ldc) * sizeof(float);
#pragma GCC unroll 14
    for (std::size_t i = 0; i < kMr; ++i) {
        _mm_prefetch(reinterpret_cast<const char*>(c_next + i * row_bytes), _MM_HINT_T0);
        _mm_prefetch(reinterpret_cast<const char*>(c_next + i * row_bytes + 64), _MM_HINT_T0);
    }
    const __mmask16 m0 = nv >= 16 ? __mmask16(0xffff) : static_cast<__mmask16>((1u << nv) - 1);
    const __mmask16 m1 = nv >= 32 ? __mmask16(0xffff) : nv > 16 ? static_cast<__mmask16>((1u << (nv - 16)) - 1) : 0;
    __m512 acc0[kMr], acc1[kMr];
#pragma GCC unroll 14
    for (std::size_t i = 0; i < kMr; ++i) {
        if (accumulate && i < mv) {
            acc0[i] = _mm512_maskz_loadu_ps(m0, c + static_cast<std::ptrdiff_t>(i) * ldc);
            acc1[i] = _mm512_maskz_loadu_ps(m1, c + static_cast<std::ptrdiff_t>(i) * ldc + 16);
        } else {
            acc0[i] = _mm512_setzero_ps();
            acc1[i] = _mm512_setzero_ps();
        }
    }
    for (std::size_t p = 0; p < kp; ++p) {
        const __m512bh b0 = (__m512bh)_mm512_loadu_si512(pb);
        const __m512bh b1 = (__m512bh)_mm512_loadu_si512(pb + 16);
#pragma GCC unroll 14
        for (std::size_t i = 0; i < kMr; ++i) {
            const __m512bh a = (__m512bh)_mm512_set1_epi32(static_cast<int>(pa[i]));
            acc0[i] = _mm512_dpbf16_ps(acc0[i], a, b0);
            acc1[i] = _mm512_dpbf16_ps(acc1[i], a, b1);
        }
        pa += kMr;
        pb += kNr;
    }
#pragma GCC unroll 14
    for (std::size_t i = 0; i < kMr; ++i) {
        if (i < mv) {
            _mm512_mask_storeu_ps(c + static_cast<std::ptrdiff_t>(i) * ldc, m0, acc0[i]);
            _mm512_mask_storeu_ps(c + static_cast<std::ptrdiff_t>(i) * ldc + 16, m1, acc1[i]);
        }
    }
}

template <Half16 T>
bool run_typed(std::size_t m, std::size_t k, std::size_t n, const u16* a, std::ptrdiff_t ars, std::ptrdiff_t acs,
               const u16* b, std::ptrdiff_t brs, std::ptrdiff_t bcs, float* c, std::ptrdiff_t ldc,
               Gemm16Workspace& ws) {
    constexpr std::size_t kc_max = kc_block<T>();
    for (std::size_t jc = 0; jc < n; jc += kNc) {
        const std::size_t nc = std::min(kNc, n - jc);
        const std::size_t npan = (nc + kNr - 1) / kNr;
        for (std::size_t pc = 0; pc < k; pc += kc_max) {
            const std::size_t kc = std::min(kc_max, k - pc);
            const std::size_t kp = words_for<T>(kc);
            u32* pb = ws.b(npan * kp * kNr);
            if (!pack_b<T>(b + static_cast<std::ptrdiff_t>(pc) * brs + static_cast<std::ptrdiff_t>(jc) * bcs, brs, bcs,
                           kc, nc, pb)) {
                return false;
            }
            for (std::size_t ic = 0; ic < m; ic += kMc) {
                const std::size_t mc = std::min(kMc, m - ic);
                const std::size_t mpan = (mc + kMr - 1) / kMr;
                u32* pa = ws.a(mpan * kp * kMr);
                if (!pack_a<T>(a + static_cast<std::ptrdiff_t>(ic) * ars + static_cast<std::ptrdiff_t>(pc) * acs, ars,
                               acs, mc, kc, pa)) {
                    return false;
                }
                for (std::size_t jr = 0; jr < npan; ++jr) {
                    const std::size_t nv = std::min(kNr, nc - jr * kNr);
                    float* ccol = c + static_cast<std::ptrdiff_t>(ic) * ldc + static_cast<std::ptrdiff_t>(jc + jr * kNr);
                    for (std::size_t ir = 0; ir < mpan; ++ir) {
                        const std::size_t mv = std::min(kMr, mc - ir * kMr);
                        float* cblock = ccol + static_cast<std::ptrdiff_t>(ir * kMr) * ldc;
                        const std::uintptr_t here = reinterpret_cast<std::uintptr_t>(cblock);
                        const std::uintptr_t cnext =
                            ir + 1 < mpan ? here + kMr * static_cast<std::uintptr_t>(ldc) * sizeof(float)
                                          : reinterpret_cast<std::uintptr_t>(ccol) + kNr * sizeof(float);
                        bf16gemm_avx512bf16_14x32(kp, pa + ir * kp * kMr, pb + jr * kp * kNr, cblock, ldc, mv, nv,
                                                  pc > 0, cnext);
                    }
                }
            }
        }
    }
    return true;
}

bool run(Half16 type, std::size_t m, std::size_t k, std::size_t n, const u16* a, std::ptrdiff_t ars,
         std::ptrdiff_t acs, const u16* b, std::ptrdiff_t brs, std::ptrdiff_t bcs, float* c, std::ptrdiff_t ldc,
         Gemm16Workspace& ws) {
    if (type == Half16::BF16) return run_typed<Half16::BF16>(m, k, n, a, ars, acs, b, brs, bcs, c, ldc, ws);
    return run_typed<Half16::F16>(m, k, n, a, ars, acs, b, brs, bcs, c, ldc, ws);
}

// float16 costs four bfloat16 products per multiply-add, twice the float32 path's
// instruction count on this unit: measured slower, so float16 stays on float32.
constexpr Gemm16Kernel kKernel{"bf16gemm_avx512bf16_14x32", run, false};

}  // namespace

const Gemm16Kernel* gemm16_avx512bf16() { return &kKernel; }

}  // namespace zavra::cpu::gemm

#else

namespace zavra::cpu::gemm {
const Gemm16Kernel* gemm16_avx512bf16() { return nullptr; }
}  // namespace zavra::cpu::gemm

#endif
