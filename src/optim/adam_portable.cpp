// The fused Adam loop built for the portable instruction set.
#define ZAVRA_ADAM_NAME adamf32_portable_4
#include "optim/adam_kernel.inl"
