// The reduce loops built for the portable instruction set.
#define ZAVRA_ISA portable
#include "engine/cpu/simd/loops/reduce.hpp"
