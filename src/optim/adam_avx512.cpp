// The fused Adam loop built for the avx512 instruction set.
#define ZAVRA_ADAM_NAME adamf32_avx512_16
#define ZAVRA_ADAM_ISA adam_avx512
#include "optim/adam_kernel.hpp"
