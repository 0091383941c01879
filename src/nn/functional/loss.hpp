// nn.functional.cross_entropy and mse_loss: the recorded operations and their bindings.
#pragma once

#include <cstdint>
#include <vector>

#include "binding/python.hpp"
#include "support/result.hpp"
#include "tensor/core/tensor.hpp"

namespace zavra::nn::functional {

// Mean over the batch of -log_softmax(logits)[i, labels[i]]; logits of shape [N, C].
Result<Tensor> cross_entropy(const Tensor& logits, std::vector<std::int64_t> labels);
// Mean of (prediction - target)^2 over operands of one shape.
Result<Tensor> mse_loss(const Tensor& prediction, const Tensor& target);

extern PyMethodDef cross_entropy_def;
extern PyMethodDef mse_loss_def;

}  // namespace zavra::nn::functional
