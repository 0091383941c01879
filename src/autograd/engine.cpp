// The descending sweep and the transfer of gradients onto the tape.
#include "autograd/engine.hpp"

#include "autograd/context.hpp"
#include "autograd/graph.hpp"
#include "support/interrupt.hpp"

namespace zavra::autograd {

namespace {
// What a rule counts for between two interrupt polls, beside the polls of its own
// kernels: a small rule's bookkeeping is worth about this many element-wise elements.
constexpr std::size_t kRuleWork = 1024;
}  // namespace

Result<void> run_backward(std::size_t root_id, StoragePtr seed) {
    Tape::Access tape(Tape::current());
    const std::size_t count = tape->node_count();
    if (root_id >= count) index_out_of_bounds(count, root_id);

    AutogradContext ctx(count, *tape);
    ctx.set_grad(root_id, std::move(seed));
    for (std::size_t i = root_id + 1; i-- > 0;) {
        StoragePtr grad = ctx.take(i);
        if (!grad) continue;
        if (const BackwardOp* node = tape->node(i)) {
            // A consumer that broadcast this result handed back a bigger gradient: it is
            // summed to the result's own shape first, so every rule sees its output's shape.
            ZAVRA_TRY(own, ctx.to_own_shape(i, std::move(grad)));
            grad = std::move(own);
            ZAVRA_CHECK(node->backward(ctx, grad));
            // Between rules an interrupt stops the pass, before anything is stored.
            ZAVRA_CHECK(interrupt::checkpoint(kRuleWork));
        }
        ctx.set_grad(i, std::move(grad));
    }
    // A kernel of the last rules may have stopped without the rule noticing.
    if (interrupt::stopped()) return interrupt::stop_error();

    auto& slots = ctx.slots();
    for (std::size_t i = 0; i < slots.size(); ++i) {
        if (slots[i] && ctx.wants(i)) tape->set_grad(i, std::move(slots[i]));
    }
    return {};
}

}  // namespace zavra::autograd
