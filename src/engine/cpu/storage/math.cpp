// The math functions and their gradients through the element-wise entry.
#include "engine/cpu/storage/cpu_storage.hpp"
#include "engine/cpu/storage/elementwise.hpp"
#include "support/messages.hpp"

namespace zavra::cpu {

Result<CpuStorage> CpuStorage::unary(simd::UnaryOp op, float param) const {
    if (dtype() == DType::Bool) {
        return Error::type(messages::unsupported_dtype(simd::unary_name(op)));
    }
    const ScalarBox p(DType::F32, param);
    return elementwise(dtype(), {operand_of(*this), p.operand()},
                       simd::kernels().unary[static_cast<int>(op)][static_cast<int>(dtype())], ResultLayout::LikeFirst);
}

Result<CpuStorage> CpuStorage::backward_unary(simd::UnaryOp op, const CpuStorage& grad, const CpuStorage& input,
                                              const CpuStorage& result, float param) {
    if (grad.dtype() == DType::Bool || input.dtype() != grad.dtype()) {
        return Error::type(messages::kGradInputDtype);
    }
    const ScalarBox p(DType::F32, param);
    // The gradient may arrive broadcast to a larger shape; input and result follow it.
    return elementwise(grad.dtype(), {operand_of(grad), operand_of(input), operand_of(result), p.operand()},
                       simd::kernels().unary_backward[static_cast<int>(op)][static_cast<int>(grad.dtype())]);
}

}  // namespace zavra::cpu
