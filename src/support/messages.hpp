// The error messages that more than one operation raises, in one table, so that every
// operation says the same thing in the same words. A message raised in one place only
// stays beside its check.
#pragma once

#include <string>
#include <string_view>

namespace zavra::messages {

// An operation given an element type it has no meaning for (bool to a float function).
inline std::string unsupported_dtype(std::string_view op) {
    return "Tensor Dtype not supported for this operation: " + std::string(op);
}

// Two float operands of different element types (`a`, `b`: their debug names); types
// are never promoted silently, so the message names the conversion that fixes it.
inline std::string dtype_mismatch(std::string_view a, std::string_view b) {
    return "Tensor DType mismatch during binary execution. Cannot operate between " + std::string(a) + " and " +
           std::string(b) + ". Convert one operand first, e.g. with .to(dtype).";
}

// A gradient rule given a gradient of another element type than its input's.
inline constexpr const char* kGradInputDtype = "DType mismatch between gradient and input during unary backward pass.";
inline constexpr const char* kGradOperandsDtype = "DType mismatch between gradient and operands during backward pass.";

}  // namespace zavra::messages
