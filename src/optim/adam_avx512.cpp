// The fused Adam loop built for the avx512 instruction set.
#define ZAVRA_ADAM_NAME adamf32_avx512_16
#include "optim/adam_kernel.inl"
