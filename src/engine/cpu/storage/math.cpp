// The math functions and their gradients through the element-wise entry.
#include "engine/cpu/numeric/half.hpp"
#include "engine/cpu/storage/cpu_storage.hpp"
#include "engine/cpu/storage/elementwise.hpp"
#include "support/messages.hpp"

namespace zavra::cpu {

namespace {

// A function's two numbers as one single-value operand (the loops read both floats).
struct Numbers {
    alignas(8) float values[2];
    Operand operand() const { return Operand{reinterpret_cast<const char*>(values), nullptr, nullptr, sizeof values}; }
};

// clamp's bounds are values of the element type, as in PyTorch: a bound between two
// 16-bit values would otherwise decide the gradient of the element just inside it.
Numbers numbers_for(simd::UnaryOp op, DType dtype, float p, float q) {
    if (op == simd::UnaryOp::Clamp && dtype == DType::F16) return {{widen(narrow<f16>(p)), widen(narrow<f16>(q))}};
    if (op == simd::UnaryOp::Clamp && dtype == DType::BF16) return {{widen(narrow<bf16>(p)), widen(narrow<bf16>(q))}};
    return {{p, q}};
}

}  // namespace

Result<CpuStorage> CpuStorage::unary(simd::UnaryOp op, float param, float param2) const {
    if (dtype() == DType::Bool) {
        return Error::type(messages::unsupported_dtype(simd::unary_name(op)));
    }
    const Numbers p = numbers_for(op, dtype(), param, param2);
    return elementwise(dtype(), {operand_of(*this), p.operand()},
                       simd::kernels().unary[static_cast<int>(op)][static_cast<int>(dtype())], ResultLayout::LikeFirst);
}

Result<CpuStorage> CpuStorage::backward_unary(simd::UnaryOp op, const CpuStorage& grad, const CpuStorage& input,
                                              const CpuStorage& result, float param, float param2) {
    if (grad.dtype() == DType::Bool || input.dtype() != grad.dtype()) {
        return Error::type(messages::kGradInputDtype);
    }
    const Numbers p = numbers_for(op, grad.dtype(), param, param2);
    // The gradient may arrive broadcast to a larger shape; input and result follow it.
    return elementwise(grad.dtype(), {operand_of(grad), operand_of(input), operand_of(result), p.operand()},
                       simd::kernels().unary_backward[static_cast<int>(op)][static_cast<int>(grad.dtype())]);
}

}  // namespace zavra::cpu
