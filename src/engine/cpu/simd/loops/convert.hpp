// Conversions between element types, in a per-target body (see elements.hpp for the rule).
#pragma once

#include "engine/cpu/simd/loops/elements.hpp"

namespace zavra::cpu::simd::ZAVRA_ISA {
namespace {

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

}  // namespace

// The conversions' part of the kernel table.
void fill_conversions(KernelTable& t) {
#define ZAVRA_CONVERT_ROW(To) {convert_loop<To, F16>, convert_loop<To, BF16>, convert_loop<To, float>, convert_loop<To, Bool>},
    static constexpr Loop convert[4][4] = {ZAVRA_CONVERT_ROW(F16) ZAVRA_CONVERT_ROW(BF16) ZAVRA_CONVERT_ROW(float)
                                               ZAVRA_CONVERT_ROW(Bool)};
#undef ZAVRA_CONVERT_ROW
    __builtin_memcpy(t.convert, convert, sizeof convert);
    t.widen_f16 = widen_f16_run;
    t.widen_bf16 = widen_bf16_run;
    t.narrow_f16 = narrow_f16_run;
    t.narrow_bf16 = narrow_bf16_run;
}

}  // namespace zavra::cpu::simd::ZAVRA_ISA
