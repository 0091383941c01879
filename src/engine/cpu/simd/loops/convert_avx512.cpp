// The convert loops built for the avx512 instruction set.
#define ZAVRA_ISA avx512
#include "engine/cpu/simd/loops/convert.hpp"
