// The processor features every kernel family chooses from, probed once per process.
#pragma once

namespace zavra::cpu::simd {

struct Features {
    bool avx2 = false;    // AVX2 + FMA + F16C
    bool avx512 = false;  // AVX-512 F/BW/VL/DQ on top of the above
    bool avx512bf16 = false;
    bool amx = false;  // AMX tiles with bfloat16 products, granted to this process
};

const Features& features();

}  // namespace zavra::cpu::simd
