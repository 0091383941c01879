// The blocked 16-bit product shared by the bfloat16 units. Included inside an anonymous
// namespace after pack_16bit.hpp by each unit's kernel file.
//
// Blocked like the float32 path: a kc x nc block of B is packed into panels of kNr
// columns, an mc x kc block of A into panels of Unit::kMr rows, and the unit's
// micro-kernel computes each kMr x kNr block of C from one panel of each. `Unit` gives:
//   kMr, kKp, kMc, kNc         rows of a panel of A; cache blocks (kKp in packed words)
//   word_rows(words)           word rows a panel takes for `words` packed words of k
//   begin(ws)                  per-thread set-up of the unit for this workspace
//   pack_a<T>(a, ars, acs, mc, kc, rows, out)   false when a value is outside the guard
//   multiply(rows, pa, pb, c, ldc, mv, nv, accumulate, c_next)
// A panel of A holds rows * kMr words, a panel of B rows * kNr.

template <class Unit, Half16 T>
bool run_blocked(std::size_t m, std::size_t k, std::size_t n, const u16* a, std::ptrdiff_t ars, std::ptrdiff_t acs,
                 const u16* b, std::ptrdiff_t brs, std::ptrdiff_t bcs, float* c, std::ptrdiff_t ldc,
                 Gemm16Workspace& ws) {
    constexpr std::size_t kMr = Unit::kMr;
    // Values of k per full block: two per word for bfloat16, half a word for float16.
    constexpr std::size_t kc_max = T == Half16::BF16 ? 2 * Unit::kKp : Unit::kKp / 2;
    Unit::begin(ws);
    for (std::size_t jc = 0; jc < n; jc += Unit::kNc) {
        const std::size_t nc = std::min(Unit::kNc, n - jc);
        const std::size_t npan = (nc + kNr - 1) / kNr;
        for (std::size_t pc = 0; pc < k; pc += kc_max) {
            const std::size_t kc = std::min(kc_max, k - pc);
            const std::size_t rows = Unit::word_rows(words_for<T>(kc));
            u32* pb = ws.b(npan * rows * kNr);
            if (!pack_b<T>(b + static_cast<std::ptrdiff_t>(pc) * brs + static_cast<std::ptrdiff_t>(jc) * bcs, brs, bcs,
                           kc, nc, pb, rows)) {
                return false;
            }
            for (std::size_t ic = 0; ic < m; ic += Unit::kMc) {
                const std::size_t mc = std::min(Unit::kMc, m - ic);
                const std::size_t mpan = (mc + kMr - 1) / kMr;
                u32* pa = ws.a(mpan * rows * kMr);
                if (!Unit::template pack_a<T>(a + static_cast<std::ptrdiff_t>(ic) * ars +
                                                  static_cast<std::ptrdiff_t>(pc) * acs,
                                              ars, acs, mc, kc, rows, pa)) {
                    return false;
                }
                for (std::size_t jr = 0; jr < npan; ++jr) {
                    const std::size_t nv = std::min(kNr, nc - jr * kNr);
                    float* ccol = c + static_cast<std::ptrdiff_t>(ic) * ldc + static_cast<std::ptrdiff_t>(jc + jr * kNr);
                    for (std::size_t ir = 0; ir < mpan; ++ir) {
                        const std::size_t mv = std::min(kMr, mc - ir * kMr);
                        float* cblock = ccol + static_cast<std::ptrdiff_t>(ir * kMr) * ldc;
                        // The next block of C: below this one, or the top of the next panel.
                        const std::uintptr_t here = reinterpret_cast<std::uintptr_t>(cblock);
                        const std::uintptr_t cnext =
                            ir + 1 < mpan ? here + kMr * static_cast<std::uintptr_t>(ldc) * sizeof(float)
                                          : reinterpret_cast<std::uintptr_t>(ccol) + kNr * sizeof(float);
                        Unit::multiply(rows, pa + ir * rows * kMr, pb + jr * rows * kNr, cblock, ldc, mv, nv, pc > 0,
                                       cnext);
                    }
                }
            }
        }
    }
    return true;
}

template <class Unit>
bool run_unit(Half16 type, std::size_t m, std::size_t k, std::size_t n, const u16* a, std::ptrdiff_t ars,
              std::ptrdiff_t acs, const u16* b, std::ptrdiff_t brs, std::ptrdiff_t bcs, float* c, std::ptrdiff_t ldc,
              Gemm16Workspace& ws) {
    if (type == Half16::BF16) return run_blocked<Unit, Half16::BF16>(m, k, n, a, ars, acs, b, brs, bcs, c, ldc, ws);
    return run_blocked<Unit, Half16::F16>(m, k, n, a, ars, acs, b, brs, bcs, c, ldc, ws);
}
