// The operations of the casts family (casts.cpp) that the operators use too.
#pragma once

#include "engine/cpu/simd/kernel_table.hpp"
#include "support/result.hpp"
#include "tensor/core/tensor.hpp"

namespace zavra::api {

// A 0-d tensor holding `value` rounded once to `dtype`, recorded nowhere: the number
// side of `number - t` and `number ** t`, broadcast by the operation.
Tensor constant_scalar(float value, DType dtype);

// maximum, minimum or pow of two tensors of one float type, broadcast; recorded, each
// operand's gradient of the broadcast shape.
Result<Tensor> binary_math(cpu::simd::BinaryMathOp op, const Tensor& a, const Tensor& b);

}  // namespace zavra::api
