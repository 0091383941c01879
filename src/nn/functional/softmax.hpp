// nn.functional.softmax and log_softmax: the recorded operation and its bindings.
#pragma once

#include <cstddef>

#include "binding/python.hpp"
#include "support/result.hpp"
#include "tensor/core/tensor.hpp"

namespace zavra::nn::functional {

// Softmax (or, with `log`, log-softmax) along `axis`, negative counting from the end.
Result<Tensor> softmax(const Tensor& input, std::ptrdiff_t axis, bool log);

extern PyMethodDef softmax_def;
extern PyMethodDef log_softmax_def;

}  // namespace zavra::nn::functional
