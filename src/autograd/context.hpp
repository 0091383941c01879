// AutogradContext: the gradients gathered during one backward pass.
#pragma once

#include <vector>

#include "autograd/graph.hpp"
#include "engine/storage.hpp"
#include "support/result.hpp"

namespace zavra::autograd {

class AutogradContext {
public:
    AutogradContext(std::size_t slots, const Tape& tape) : grads_(slots), tape_(tape) {}

    // Whether anyone can read the gradient of `id`: not for an anonymous leaf.
    bool wants(std::size_t id) const {
        const auto& anonymous = tape_.anonymous_leaves();
        return id >= anonymous.size() || !anonymous[id];
    }

    // Adds `grad` into slot `id`; on failure the slot keeps what it had. Gradients of
    // one shape are added as they are (a broadcast operand keeps its broadcast-shaped
    // gradient); gradients of different shapes are first each summed over their
    // broadcast axes down to the shape of the slot's tensor.
    Result<void> accumulate(std::size_t id, StoragePtr grad);
    // `grad` summed over the axes along which node `id`'s result was broadcast, down to
    // that result's shape; unchanged when it has that shape (or the shape is unknown).
    Result<StoragePtr> to_own_shape(std::size_t id, StoragePtr grad) const;
    void set_grad(std::size_t id, StoragePtr grad);
    StoragePtr take(std::size_t id);

    std::vector<StoragePtr>& slots() noexcept { return grads_; }

private:
    std::vector<StoragePtr> grads_;
    const Tape& tape_;
};

}  // namespace zavra::autograd
