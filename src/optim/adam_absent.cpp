// The x86 Adam builds on processors without them: each reports that it is not available,
// so the portable one is chosen. Built everywhere, empty on x86, where the real files
// define these.
#if !defined(__x86_64__) && !defined(__i386__)

#include "optim/adam.hpp"

namespace zavra::optim {
AdamKernel adam_avx2() { return nullptr; }
AdamKernel adam_avx512() { return nullptr; }
}  // namespace zavra::optim

#endif
