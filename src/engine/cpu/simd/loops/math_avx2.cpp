// The math loops built for the avx2 instruction set.
#define ZAVRA_ISA avx2
#include "engine/cpu/simd/loops/math.hpp"
