// nn.functional.scaled_dot_product_attention: the recorded operation and its binding.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "binding/python.hpp"
#include "support/result.hpp"
#include "tensor/core/tensor.hpp"

namespace zavra::nn::functional {

// softmax(query @ key^T * scale + mask) @ value over the last two axes, the batch axes
// broadcast. `mask` (may be null) is a bool tensor (true takes part) or a float one added
// to the scores; `causal` lets query i see keys j <= i without any mask; `scale` defaults
// to 1 / sqrt(E). One recorded node, which keeps the probabilities at most once.
// Dropout of the probabilities: `keep` is 1 where a probability stays (one byte per score,
// batch + [L, S] row-major), the kept ones are multiplied by 1 / (1 - p).
struct AttentionDropout {
    std::vector<std::uint8_t> keep;
    double p = 0.0;
};

Result<Tensor> scaled_dot_product_attention(const Tensor& query, const Tensor& key, const Tensor& value,
                                            const Tensor* mask, bool causal, std::optional<double> scale,
                                            AttentionDropout* dropout = nullptr);

extern PyMethodDef scaled_dot_product_attention_def;

}  // namespace zavra::nn::functional
