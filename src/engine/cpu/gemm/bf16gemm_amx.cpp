// bfloat16 and float16 products on AMX tiles (TDPBF16PS), float32 sums.
//
// A tile holds 16 rows of 64 bytes. One TDPBF16PS multiplies a 16 x 16-word tile of A
// (rows of A, words of bfloat16 pairs along k) by a 16 x 16-word tile of B (word rows
// along k, 16 columns) into a 16 x 16 tile of float32 sums. The micro-kernel keeps a
// 32 x 32 block of sums in four tiles and streams two tiles of A and two of B per
// step of 16 words. B is packed as for the AVX-512 BF16 kernel (panels of 32 columns,
// pack_16bit.hpp), its word rows padded with zeros to whole tiles; A is packed per step:
// 32 rows of 16 words, so a tile of A is 1 KiB read at a 64-byte stride.
//
// Rounding. Inside the guard (pack_16bit.hpp) nothing is subnormal, so nothing is flushed.
// The unit does not round each addition as float32 arithmetic does: it accumulates
// the products of a step in its own wider form and rounds once into the float32 sum,
// so a step's sum errs no more than float32 additions of its products could
// (tests/test_matmul_units.py checks the bound). Exact sums stay exact; the error bound of the float32 path still
// holds.
//
// The tile state is requested from the kernel once per process (the processor probe),
// configured on the calling thread by the first product of a batch and released after
// the batch (Gemm16Workspace::release_unit).
// GCC 12 reports the deliberately undefined pass-through operand of its own shuffle
// and cast intrinsics (_mm512_undefined_*) as maybe uninitialised once inlined here.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "engine/cpu/gemm/gemm16.hpp"

#if defined(__AMX_TILE__) && defined(__AMX_BF16__) && defined(__AVX512BF16__)

namespace zavra::cpu::gemm {

namespace {

#include "engine/cpu/gemm/pack_16bit.hpp"

constexpr std::size_t kMr = 32;    // rows of the block of sums: two tiles of A
constexpr std::size_t kStep = 16;  // words along k per tile
constexpr std::size_t kStepWords = kMr * kStep;  // words of A per step of a panel
// Cache blocks in packed words along k, rows of A, columns of B: a kKp x kNr panel of B
// (32 KiB) is reused across the panels of a kMc x kKp block of A (512 KiB, second-level
// cache).
constexpr std::size_t kKp = 256;
constexpr std::size_t kMc = kMr * 16;
constexpr std::size_t kNc = 2048;

// Values of k per step of 16 words.
template <Half16 T>
constexpr std::size_t values_per_step() {
    return T == Half16::BF16 ? 2 * kStep : kStep / 2;
}

// The palette of every product here: eight tiles of 16 rows x 64 bytes. Tiles 0-3 hold
// the sums, 4-5 A, 6-7 B.
struct alignas(64) TileConfig {
    std::uint8_t palette = 1;
    std::uint8_t start_row = 0;
    std::uint8_t reserved[14] = {};
    std::uint16_t bytes_per_row[16] = {64, 64, 64, 64, 64, 64, 64, 64};
    std::uint8_t rows[16] = {16, 16, 16, 16, 16, 16, 16, 16};
};

void release_tiles() { _tile_release(); }

// The tiles of the calling thread, configured by the first product of a workspace and
// released with it (on every path out: a packing buffer that cannot be allocated
// throws). Configuring costs as much as a small product, so a batch does it once.
void configure_tiles(Gemm16Workspace& ws) {
    if (ws.release_unit == &release_tiles) return;
    static const TileConfig config;
    _tile_loadconfig(&config);
    ws.release_unit = &release_tiles;
}

// A row-major bfloat16 panel of A (unit column stride): each row's 32 values of a step
// are its 16 words as they lie in memory.
bool pack_a_panel_rows_bf16(const u16* a, std::ptrdiff_t ars, std::size_t mv, std::size_t kc, std::size_t steps,
                            u32* out) {
    VectorGuard guard;
    for (std::size_t i = 0; i < kMr; ++i) {
        const u16* row = a + static_cast<std::ptrdiff_t>(i < mv ? i : 0) * ars;
        for (std::size_t t = 0; t < steps; ++t) {
            const std::size_t q = t * 2 * kStep;
            // Rows past mv and values past kc are zero, without touching memory.
            const __mmask32 mask = i < mv && q < kc ? first_lanes32(kc - q) : 0;
            const __m512i v = _mm512_maskz_loadu_epi16(mask, row + q);
            guard.check(v);
            _mm512_store_si512(out + t * kStepWords + i * kStep, v);
        }
    }
    return guard.bad == 0;
}

// A bfloat16 panel of A with unit row stride (a transposed view): columns 2p and 2p + 1
// of 16 rows interleaved into words, then 16 x 16 words transposed into rows.
bool pack_a_panel_cols_bf16(const u16* a, std::ptrdiff_t acs, std::size_t mv, std::size_t kc, std::size_t steps,
                            u32* out) {
    VectorGuard guard;
    const __m256i zero = _mm256_setzero_si256();
    for (std::size_t h = 0; h < kMr; h += 16) {
        const std::size_t lines = mv > h ? std::min<std::size_t>(16, mv - h) : 0;
        const __mmask16 rows = static_cast<__mmask16>((1u << lines) - 1);
        const u16* src = a + static_cast<std::ptrdiff_t>(lines ? h : 0);
        for (std::size_t t = 0; t < steps; ++t) {
            __m512 r[16];
#pragma GCC unroll 16
            for (std::size_t w = 0; w < 16; ++w) {
                const std::size_t q = t * 2 * kStep + 2 * w;
                const __m256i c0 = q < kc ? _mm256_maskz_loadu_epi16(rows, src + static_cast<std::ptrdiff_t>(q) * acs)
                                          : zero;
                const __m256i c1 =
                    q + 1 < kc ? _mm256_maskz_loadu_epi16(rows, src + static_cast<std::ptrdiff_t>(q + 1) * acs) : zero;
                guard.check(_mm512_inserti64x4(_mm512_castsi256_si512(c0), c1, 1));
                const __m512i words =
                    _mm512_or_si512(_mm512_cvtepu16_epi32(c0), _mm512_slli_epi32(_mm512_cvtepu16_epi32(c1), 16));
                r[w] = _mm512_castsi512_ps(words);
            }
            transpose_f32_16x16(r);
            u32* dst = out + t * kStepWords + h * kStep;
#pragma GCC unroll 16
            for (std::size_t i = 0; i < 16; ++i) _mm512_store_ps(dst + i * kStep, r[i]);
        }
    }
    return guard.bad == 0;
}

// A block of A (mc x kc) into panels of kMr rows, each `steps` steps of kMr x 16 words;
// zero rows past mc and words past kc.
template <Half16 T>
bool pack_a(const u16* a, std::ptrdiff_t ars, std::ptrdiff_t acs, std::size_t mc, std::size_t kc, std::size_t steps,
            u32* out) {
    constexpr std::size_t per_step = values_per_step<T>();
    for (std::size_t i0 = 0; i0 < mc; i0 += kMr) {
        const std::size_t mv = std::min(kMr, mc - i0);
        u32* panel = out + (i0 / kMr) * steps * kStepWords;
        const u16* src = a + static_cast<std::ptrdiff_t>(i0) * ars;
        if constexpr (T == Half16::BF16) {
            if (acs == 1) {
                if (!pack_a_panel_rows_bf16(src, ars, mv, kc, steps, panel)) return false;
                continue;
            }
            if (ars == 1) {
                if (!pack_a_panel_cols_bf16(src, acs, mv, kc, steps, panel)) return false;
                continue;
            }
        }
        for (std::size_t t = 0; t < steps; ++t) {
            const std::size_t q = t * per_step;
            const std::size_t count = q < kc ? std::min(per_step, kc - q) : 0;
            for (std::size_t i = 0; i < kMr; ++i) {
                u32* dst = panel + t * kStepWords + i * kStep;
                std::size_t filled = 0;
                if (i < mv && count > 0) {
                    const u16* row = src + static_cast<std::ptrdiff_t>(i) * ars + static_cast<std::ptrdiff_t>(q) * acs;
                    if (!pack_a_row<T>(row, acs, count, dst, 1)) return false;
                    filled = words_for<T>(count);
                }
                std::fill(dst + filled, dst + kStep, u32{0});
            }
        }
    }
    return true;
}

// The micro-kernel: a full 32 x 32 block of C (+)= packed A panel x packed B panel over
// `steps` steps of 16 words.
__attribute__((noinline)) void bf16gemm_amx_32x32(std::size_t steps, const u32* pa, const u32* pb, float* c,
                                                  std::ptrdiff_t ldc, bool accumulate) {
    const std::size_t stride = static_cast<std::size_t>(ldc) * sizeof(float);
    float* c1 = c + 16 * ldc;
    if (accumulate) {
        _tile_loadd(0, c, stride);
        _tile_loadd(1, c + 16, stride);
        _tile_loadd(2, c1, stride);
        _tile_loadd(3, c1 + 16, stride);
    } else {
        _tile_zero(0);
        _tile_zero(1);
        _tile_zero(2);
        _tile_zero(3);
    }
    for (std::size_t t = 0; t < steps; ++t) {
        _tile_loadd(4, pa, kStep * sizeof(u32));
        _tile_loadd(5, pa + 16 * kStep, kStep * sizeof(u32));
        _tile_loadd(6, pb, kNr * sizeof(u32));
        _tile_loadd(7, pb + 16, kNr * sizeof(u32));
        _tile_dpbf16ps(0, 4, 6);
        _tile_dpbf16ps(1, 4, 7);
        _tile_dpbf16ps(2, 5, 6);
        _tile_dpbf16ps(3, 5, 7);
        pa += kStepWords;
        pb += kStep * kNr;
    }
    _tile_stored(0, c, stride);
    _tile_stored(1, c + 16, stride);
    _tile_stored(2, c1, stride);
    _tile_stored(3, c1 + 16, stride);
}

// A block at the edge of C (mv < 32 or nv < 32) goes through a full block on the stack;
// rows and columns past mv and nv are zero in the panels and not stored.
void edge_block(std::size_t steps, const u32* pa, const u32* pb, float* c, std::ptrdiff_t ldc, std::size_t mv,
                std::size_t nv, bool accumulate) {
    alignas(64) float block[kMr * kNr] = {};
    if (accumulate) {
        for (std::size_t i = 0; i < mv; ++i) {
            std::memcpy(block + i * kNr, c + static_cast<std::ptrdiff_t>(i) * ldc, nv * sizeof(float));
        }
    }
    bf16gemm_amx_32x32(steps, pa, pb, block, kNr, accumulate);
    for (std::size_t i = 0; i < mv; ++i) {
        std::memcpy(c + static_cast<std::ptrdiff_t>(i) * ldc, block + i * kNr, nv * sizeof(float));
    }
}

// This unit for the blocked product (blocked_16bit.hpp): word rows in whole tiles.
struct Amx {
    static constexpr std::size_t kMr = zavra::cpu::gemm::kMr, kKp = zavra::cpu::gemm::kKp;
    static constexpr std::size_t kMc = zavra::cpu::gemm::kMc, kNc = zavra::cpu::gemm::kNc;
    static std::size_t word_rows(std::size_t words) { return (words + kStep - 1) / kStep * kStep; }
    static void begin(Gemm16Workspace& ws) { configure_tiles(ws); }
    template <Half16 T>
    static bool pack_a(const u16* a, std::ptrdiff_t ars, std::ptrdiff_t acs, std::size_t mc, std::size_t kc,
                       std::size_t rows, u32* out) {
        return gemm::pack_a<T>(a, ars, acs, mc, kc, rows / kStep, out);
    }
    static void multiply(std::size_t rows, const u32* pa, const u32* pb, float* c, std::ptrdiff_t ldc, std::size_t mv,
                         std::size_t nv, bool accumulate, std::uintptr_t) {
        if (mv == kMr && nv == kNr) {
            bf16gemm_amx_32x32(rows / kStep, pa, pb, c, ldc, accumulate);
        } else {
            edge_block(rows / kStep, pa, pb, c, ldc, mv, nv, accumulate);
        }
    }
};

#include "engine/cpu/gemm/blocked_16bit.hpp"

// float16 costs four bfloat16 tile products per multiply-add and twice the packed data:
// slower than the float32 path (the benchmark's forced float16 row shows by how much), so
// float16 stays on float32.
constexpr Gemm16Kernel kKernel{"bf16gemm_amx_32x32", run_unit<Amx>, false};

}  // namespace

const Gemm16Kernel* gemm16_amx() { return &kKernel; }

}  // namespace zavra::cpu::gemm

#else

namespace zavra::cpu::gemm {
const Gemm16Kernel* gemm16_amx() { return nullptr; }
}  // namespace zavra::cpu::gemm

#endif
