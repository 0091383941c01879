// The fused Adam loop built for the portable instruction set.
#define ZAVRA_ADAM_NAME adamf32_portable_4
#define ZAVRA_ADAM_ISA adam_portable
#include "optim/adam_kernel.hpp"
