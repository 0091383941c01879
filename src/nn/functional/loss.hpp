// nn.functional losses: cross_entropy, nll_loss, the binary cross entropies and the
// regression losses (mse, l1, smooth_l1, huber), each one recorded node.
#pragma once

#include <cstdint>
#include <vector>

#include "binding/python.hpp"
#include "support/result.hpp"
#include "tensor/core/tensor.hpp"

namespace zavra::nn::functional {

enum class Reduction { None, Mean, Sum };

// Class-index targets, one per position of `shape` (the input's shape without axis 1).
struct ClassTargets {
    std::vector<std::int64_t> labels;
    Shape shape;
};

struct ClassLossOptions {
    const Tensor* weight = nullptr;  // one weight per class, or none
    std::int64_t ignore_index = -100;
    Reduction reduction = Reduction::Mean;
    double label_smoothing = 0.0;
};

// Logits [N, C] or [N, C, d1, ...] against class indices: -log_softmax(x)[label] per
// position, smoothed, weighted and reduced as PyTorch does.
Result<Tensor> cross_entropy(const Tensor& input, ClassTargets target, const ClassLossOptions& options);
// Logits against class probabilities of the input's shape.
Result<Tensor> cross_entropy(const Tensor& input, const Tensor& target, const ClassLossOptions& options);
// Log-probabilities [N, C, ...] against class indices: -x[label] per position.
Result<Tensor> nll_loss(const Tensor& input, ClassTargets target, const ClassLossOptions& options);

enum class Pointwise { Mse, L1, SmoothL1, Huber, BceWithLogits, Bce };

struct PointwiseOptions {
    Reduction reduction = Reduction::Mean;
    const Tensor* weight = nullptr;      // broadcast to the input's shape
    const Tensor* pos_weight = nullptr;  // binary_cross_entropy_with_logits only
    double param = 1.0;                  // beta of smooth_l1, delta of huber
};

// A loss of input and target of one shape, element by element, then reduced.
Result<Tensor> pointwise_loss(Pointwise kind, const Tensor& input, const Tensor& target, const PointwiseOptions& options);

// The mean of (prediction - target)^2.
inline Result<Tensor> mse_loss(const Tensor& prediction, const Tensor& target) {
    return pointwise_loss(Pointwise::Mse, prediction, target, PointwiseOptions{});
}

extern PyMethodDef cross_entropy_def;
extern PyMethodDef nll_loss_def;
extern PyMethodDef binary_cross_entropy_with_logits_def;
extern PyMethodDef binary_cross_entropy_def;
extern PyMethodDef mse_loss_def;
extern PyMethodDef l1_loss_def;
extern PyMethodDef smooth_l1_loss_def;
extern PyMethodDef huber_loss_def;

}  // namespace zavra::nn::functional
