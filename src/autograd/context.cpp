// Gradient accumulation during a backward pass.
#include "autograd/context.hpp"

namespace zavra::autograd {

Result<void> AutogradContext::accumulate(std::size_t id, StoragePtr grad) {
    if (id >= grads_.size()) grads_.resize(id + 1);
    StoragePtr& slot = grads_[id];
    if (!slot) {
        slot = std::move(grad);
        return {};
    }
    const Shape have = slot->cpu.shape(), incoming = grad->cpu.shape();
    if (have != incoming) {
        if (std::optional<Shape> own = tape_.shape_of(id)) {
            std::optional<cpu::CpuStorage> a = have == *own ? std::nullopt : slot->cpu.reduce_to_shape(*own);
            std::optional<cpu::CpuStorage> b = incoming == *own ? std::nullopt : grad->cpu.reduce_to_shape(*own);
            const bool reducible = (a || have == *own) && (b || incoming == *own);
            if (reducible) {
                ZAVRA_TRY(sum, (a ? *a : slot->cpu).add(b ? *b : grad->cpu));
                slot = make_storage(std::move(sum));
                return {};
            }
        }
    }
    // Same shapes, or shapes the tensor's own does not explain: the broadcasting sum.
    ZAVRA_TRY(sum, slot->cpu.add(grad->cpu));
    slot = make_storage(std::move(sum));
    return {};
}

Result<StoragePtr> AutogradContext::to_own_shape(std::size_t id, StoragePtr grad) const {
    std::optional<Shape> own = tape_.shape_of(id);
    if (!own || grad->cpu.array_shape() == *own) return grad;
    std::optional<cpu::CpuStorage> reduced = grad->cpu.reduce_to_shape(*own);
    if (!reduced) {
        return Error::runtime("gradient of shape " + shape_text(grad->cpu.array_shape()) +
                              " does not broadcast from its result's shape " + shape_text(*own));
    }
    return make_storage(std::move(*reduced));
}

void AutogradContext::set_grad(std::size_t id, StoragePtr grad) {
    if (id >= grads_.size()) grads_.resize(id + 1);
    grads_[id] = std::move(grad);
}

StoragePtr AutogradContext::take(std::size_t id) {
    return id < grads_.size() ? std::move(grads_[id]) : nullptr;
}

}  // namespace zavra::autograd
