// bfloat16 and float16 products on AVX-512 BF16 dot products (VDPBF16PS), float32 sums.
//
// Each VDPBF16PS multiplies 16 pairs of bfloat16 values from each source and adds
// both products of a pair to one float32 lane. So both operands are packed in pairs
// along k: a word of A holds a[i][2p] (low half) and a[i][2p+1] (high half), a word
// of B holds b[2p][j] and b[2p+1][j]. Blocked like the float32 path: a block of B is
// packed into panels of kNr columns, a block of A into panels of kMr rows, and the
// micro-kernel keeps a kMr x kNr block of float32 sums in registers.
//
// Packing, the float16 split and the range guard are shared with the AMX kernel
// (pack_16bit.hpp). Inside the guard no input, product or partial sum is ever subnormal,
// and this unit rounds each addition as IEEE float32 arithmetic does (to nearest
// even; overflow to Inf): the result is a float32 sum in the kernel's order.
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

#include "engine/cpu/gemm/pack_16bit.hpp"

constexpr std::size_t kMr = 14;  // rows of the register block: 28 accumulators
// Cache blocks in packed words along k, and rows of A / columns of B: a kKp x kNr
// panel of B (32 KiB) is reused across the panels of a kMc x kKp block of A (336 KiB,
// second-level cache). A deeper kKp means fewer passes over the float32 sums; at 256
// the panel of B is as large as a first-level data cache.
constexpr std::size_t kKp = 256;
constexpr std::size_t kMc = kMr * 24;
constexpr std::size_t kNc = 2048;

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

// A block of A (mc x kc) into panels of kMr rows, zero rows past mc.
template <Half16 T>
bool pack_a(const u16* a, std::ptrdiff_t ars, std::ptrdiff_t acs, std::size_t mc, std::size_t kc, u32* out) {
    const std::size_t kp = words_for<T>(kc);  // the panel's word rows: this unit pads none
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

// This unit for the blocked product (blocked_16bit.hpp).
struct Avx512Bf16 {
    static constexpr std::size_t kMr = zavra::cpu::gemm::kMr, kKp = zavra::cpu::gemm::kKp;
    static constexpr std::size_t kMc = zavra::cpu::gemm::kMc, kNc = zavra::cpu::gemm::kNc;
    static std::size_t word_rows(std::size_t words) { return words; }
    static void begin(Gemm16Workspace&) {}
    template <Half16 T>
    static bool pack_a(const u16* a, std::ptrdiff_t ars, std::ptrdiff_t acs, std::size_t mc, std::size_t kc,
                       std::size_t, u32* out) {
        return gemm::pack_a<T>(a, ars, acs, mc, kc, out);
    }
    static void multiply(std::size_t rows, const u32* pa, const u32* pb, float* c, std::ptrdiff_t ldc, std::size_t mv,
                         std::size_t nv, bool accumulate, std::uintptr_t c_next) {
        bf16gemm_avx512bf16_14x32(rows, pa, pb, c, ldc, mv, nv, accumulate, c_next);
    }
};

#include "engine/cpu/gemm/blocked_16bit.hpp"

// float16 costs four bfloat16 products per multiply-add, twice the float32 path's
// instruction count on this unit, so float16 stays on float32.
constexpr Gemm16Kernel kKernel{"bf16gemm_avx512bf16_14x32", run_unit<Avx512Bf16>, false};

}  // namespace

const Gemm16Kernel* gemm16_avx512bf16() { return &kKernel; }

}  // namespace zavra::cpu::gemm

#else

namespace zavra::cpu::gemm {
const Gemm16Kernel* gemm16_avx512bf16() { return nullptr; }
}  // namespace zavra::cpu::gemm

#endif
