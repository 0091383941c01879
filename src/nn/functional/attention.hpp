// nn.functional.scaled_dot_product_attention: the recorded operation and its binding.
#pragma once

#include <optional>

#include "binding/python.hpp"
#include "support/result.hpp"
#include "tensor/core/tensor.hpp"

namespace zavra::nn::functional {

// softmax(query @ key^T * scale + mask) @ value over the last two axes, the batch axes
// broadcast. `mask` (may be null) is a bool tensor (true takes part) or a float one added
// to the scores; `causal` lets query i see keys j <= i without any mask; `scale` defaults
// to 1 / sqrt(E). One recorded node, which keeps the probabilities at most once.
Result<Tensor> scaled_dot_product_attention(const Tensor& query, const Tensor& key, const Tensor& value,
                                            const Tensor* mask, bool causal, std::optional<double> scale);

extern PyMethodDef scaled_dot_product_attention_def;

}  // namespace zavra::nn::functional
