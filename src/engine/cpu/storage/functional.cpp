// relu through the element-wise entry.
#include "engine/cpu/storage/cpu_storage.hpp"
#include "engine/cpu/storage/elementwise.hpp"
#include "support/messages.hpp"

namespace zavra::cpu {

Result<CpuStorage> CpuStorage::relu() const {
    if (dtype() == DType::Bool) return Error::type(messages::unsupported_dtype("relu"));
    // The result keeps the input's layout, so a transposed input gives a transposed result.
    return elementwise(dtype(), {operand_of(*this)}, simd::kernels().relu[static_cast<int>(dtype())],
                       ResultLayout::LikeFirst);
}

}  // namespace zavra::cpu
