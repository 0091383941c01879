// Packing of 16-bit operands for the bfloat16 dot-product units (AVX-512 BF16 and
// AMX), with the range guard. Included inside an anonymous namespace by files compiled
// with AVX-512 BF16 flags, so each gets its own internal copy.
//
// Both units multiply pairs of bfloat16 values along k and add both products of a
// pair into one float32 sum, so operands are packed as 32-bit words of pairs: a word
// of A holds a[i][2p] (low half) and a[i][2p+1] (high half), a word of B holds
// b[2p][j] and b[2p+1][j]. A packed panel of B is kNr columns wide, word rows of kNr
// words; both units read it as it is.
//
// float16 runs through an exact split: a binary16 value x is hi + lo with hi its
// float32 pattern cut to the upper 16 bits (a bfloat16) and lo = x - hi. x has 11
// significant bits, hi keeps 8 of them, so lo has at most 3 and is a bfloat16 too;
// the exponent range of binary16 (down to 2^-24) lies inside the normal range of
// bfloat16. Then a*b = hi_a*hi_b + lo_a*hi_b + hi_a*lo_b + lo_a*lo_b, every product
// exact in float32. Each k contributes two words to each operand: A gives (hi_a, lo_a)
// twice, B gives (hi_b, hi_b) then (lo_b, lo_b).
//
// The guard. These units read subnormal inputs as zero and flush subnormal results
// (products and sums) to zero, where float32 arithmetic keeps them; and it is not
// specified how they treat Inf and NaN against IEEE arithmetic. Packing therefore
// checks every operand value and the product goes to the float32 path when any is
// Inf, NaN, or nonzero with magnitude below 2^-56. Proof that nothing is flushed
// otherwise: a nonzero bfloat16 with magnitude >= 2^-56 is M * 2^(e-7) with integer
// M and e >= -56, a multiple of 2^-63; so every product is a multiple of 2^-126, and
// so is every exact sum of such values. A float32 value nearest to a multiple of
// 2^-126 stays one: if its magnitude is below 2^-102 it needs at most 24 bits above
// 2^-126 and is exact; otherwise the float32 grid near it (spacing >= 2^-125) lies on
// multiples of 2^-126. Zero aside, a multiple of 2^-126 has magnitude >= 2^-126, the
// smallest normal float32: whatever the order or grouping of the sums, no input,
// product or partial sum is ever subnormal. float16 values (>= 2^-24 when nonzero)
// and their split halves always pass the size test; a float16 Inf or NaN fails it.

#include "engine/cpu/gemm/transpose_f32_16x16.hpp"

using u16 = std::uint16_t;
using u32 = std::uint32_t;

constexpr std::size_t kNr = 32;  // columns of a packed panel of B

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
    transpose_f32_16x16(r);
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

// A block of B (kc x nc) into panels of kNr columns, zero columns past nc. Each panel
// takes kp_rows >= words_for<T>(kc) word rows, the rows past the words zero (a unit
// that reads whole tiles of rows needs them).
template <Half16 T>
bool pack_b(const u16* b, std::ptrdiff_t brs, std::ptrdiff_t bcs, std::size_t kc, std::size_t nc, u32* out,
            std::size_t kp_rows) {
    const std::size_t kp = words_for<T>(kc);
    for (std::size_t j0 = 0; j0 < nc; j0 += kNr) {
        const std::size_t nv = std::min(kNr, nc - j0);
        u32* panel = out + (j0 / kNr) * kp_rows * kNr;
        const u16* src = b + static_cast<std::ptrdiff_t>(j0) * bcs;
        bool packed = false;
        if constexpr (T == Half16::BF16) {
            if (bcs == 1) {
                if (!pack_b_panel_rows_bf16(src, brs, nv, kc, panel)) return false;
                packed = true;
            } else if (brs == 1) {
                if (!pack_b_panel_cols_bf16(src, bcs, nv, kc, panel)) return false;
                packed = true;
            }
        }
        if (!packed) {
            for (std::size_t j = 0; j < nv; ++j) {
                if (!pack_b_col<T>(src + static_cast<std::ptrdiff_t>(j) * bcs, brs, kc, panel + j, kNr)) return false;
            }
            for (std::size_t p = 0; p < kp; ++p) {
                for (std::size_t j = nv; j < kNr; ++j) panel[p * kNr + j] = 0;
            }
        }
        std::fill(panel + kp * kNr, panel + kp_rows * kNr, u32{0});
    }
    return true;
}
