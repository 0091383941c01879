// nn.functional.layer_norm, rms_norm and dropout's masked scaling: the recorded
// operations and their bindings.
#pragma once

#include <optional>

#include "binding/python.hpp"
#include "support/result.hpp"
#include "support/shape.hpp"
#include "tensor/core/tensor.hpp"

namespace zavra::nn::functional {

// Normalises `input` over its trailing axes `normalized` (which must end its shape):
// (x - mean) / sqrt(var + eps) * weight + bias, or with `rms`, x / sqrt(mean(x^2) + eps) *
// weight. `weight` and `bias` (null when absent) have the shape `normalized`.
Result<Tensor> normalize(const Tensor& input, const Shape& normalized, const Tensor* weight, const Tensor* bias,
                         float eps, bool rms);

// input * mask * scale (`mask`: a bool tensor of the input's shape); the node keeps the
// mask as it is (a byte per element) and scales the gradient the same way.
Result<Tensor> masked_scale(const Tensor& input, const Tensor& mask, float scale);

extern PyMethodDef layer_norm_def;
extern PyMethodDef rms_norm_def;
// Private helper of zavra.nn.functional.dropout, which draws the mask.
extern PyMethodDef masked_scale_def;

}  // namespace zavra::nn::functional
