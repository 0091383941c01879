// The convert loops built for the portable instruction set.
#define ZAVRA_ISA portable
#include "engine/cpu/simd/loops/convert.hpp"
