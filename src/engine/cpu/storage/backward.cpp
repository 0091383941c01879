// Per-type dispatch of the gradient kernels.
#include "engine/cpu/numeric/backward/matmul.hpp"
#include "engine/cpu/storage/cpu_storage.hpp"
#include "engine/cpu/storage/elementwise.hpp"
#include "support/messages.hpp"

namespace zavra::cpu {

namespace {


// Checks the element types and runs `kernel` for the common float type; `wrap`
// turns the kernel's arrays into the result.
template <class Out, class Kernel, class Wrap>
Result<Out> typed_backward(const CpuStorage& lhs, const CpuStorage& grad, const CpuStorage& rhs, Kernel kernel, Wrap wrap) {
    if (grad.dtype() == DType::Bool || lhs.dtype() != grad.dtype() || rhs.dtype() != grad.dtype()) {
        return Error::type(messages::kGradOperandsDtype);
    }
    return std::visit([&](const auto& g) -> Result<Out> {
        using T = typename std::decay_t<decltype(g)>::value_type;
        if constexpr (std::is_same_v<T, bool>) {
            throw InternalFailure("Bool reached a gradient kernel");
        } else {
            ZAVRA_TRY(arrays, kernel(g, *lhs.get_if<T>(), *rhs.get_if<T>()));
            return wrap(std::move(arrays));
        }
    }, grad.variant());
}

template <class Kernel>
Result<StoragePair> pair_backward(const CpuStorage& lhs, const CpuStorage& grad, const CpuStorage& rhs, Kernel kernel) {
    return typed_backward<StoragePair>(lhs, grad, rhs, kernel, [](auto pair) {
        return StoragePair{CpuStorage(std::move(pair.first)), CpuStorage(std::move(pair.second))};
    });
}

}  // namespace

Result<CpuStorage> CpuStorage::backward_relu(const CpuStorage& input, const CpuStorage& grad) {
    if (grad.dtype() == DType::Bool || input.dtype() != grad.dtype()) {
        return Error::type(messages::kGradInputDtype);
    }
    if (grad.array_shape() != input.array_shape()) {
        return Error::runtime("Shape mismatch in relu_backward: grad " + shape_text(grad.array_shape()) + " vs input " +
                              shape_text(input.array_shape()));
    }
    const DType t = grad.dtype();
    return elementwise(t, {operand_of(grad), operand_of(input)}, simd::kernels().relu_backward[static_cast<int>(t)]);
}

// d(a*b) = (g*b, g*a), each product over the broadcast shape of g and the other operand.
Result<StoragePair> CpuStorage::backward_mul(const CpuStorage& lhs, const CpuStorage& grad, const CpuStorage& rhs) {
    if (grad.dtype() == DType::Bool || lhs.dtype() != grad.dtype() || rhs.dtype() != grad.dtype()) {
        return Error::type(messages::kGradOperandsDtype);
    }
    const DType t = grad.dtype();
    simd::Loop mul = simd::kernels().binary[static_cast<int>(simd::BinaryOp::Mul)][static_cast<int>(t)];
    ZAVRA_TRY(gl, elementwise(t, {operand_of(grad), operand_of(rhs)}, mul));
    ZAVRA_TRY(gr, elementwise(t, {operand_of(grad), operand_of(lhs)}, mul));
    return StoragePair{std::move(gl), std::move(gr)};
}

// d(a/b) = (g/b, ((-g)*a)/(b*b)): one pass over the common shape of (g, a, b) writing
// both, every step rounded to the element type.
Result<StoragePair> CpuStorage::backward_div(const CpuStorage& lhs, const CpuStorage& grad, const CpuStorage& rhs) {
    if (grad.dtype() == DType::Bool || lhs.dtype() != grad.dtype() || rhs.dtype() != grad.dtype()) {
        return Error::type(messages::kGradOperandsDtype);
    }
    const DType t = grad.dtype();
    return elementwise2(t, {operand_of(grad), operand_of(lhs), operand_of(rhs)},
                        simd::kernels().div_backward[static_cast<int>(t)]);
}

Result<StoragePair> CpuStorage::backward_matmul(const CpuStorage& lhs, const CpuStorage& grad,
                                                const CpuStorage& rhs) {
    return pair_backward(lhs, grad, rhs,
                         [](const auto& g, const auto& l, const auto& r) { return matmul_backward(g, l, r); });
}

Result<CpuStorage> CpuStorage::backward_matmul_one(const CpuStorage& lhs, const CpuStorage& grad, const CpuStorage& rhs,
                                                   MatmulSide side) {
    return typed_backward<CpuStorage>(
        lhs, grad, rhs, [side](const auto& g, const auto& l, const auto& r) { return matmul_backward_one(g, l, r, side); },
        [](auto array) { return CpuStorage(std::move(array)); });
}

}  // namespace zavra::cpu
