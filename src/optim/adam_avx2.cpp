// The fused Adam loop built for the avx2 instruction set.
#define ZAVRA_ADAM_NAME adamf32_avx2_8
#define ZAVRA_ADAM_ISA adam_avx2
#include "optim/adam_kernel.hpp"
