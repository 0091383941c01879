// Every gradient rule of the core operations, one per node kind, each opening with its
// formula. `grad` (g) has the shape of the node's result; an operand that the operation
// broadcast receives the broadcast-shaped gradient, which the backward pass sums down to
// that operand's shape when the operand is itself a recorded result.
#include "autograd/context.hpp"
#include "autograd/graph.hpp"

namespace zavra::autograd {

namespace {

// Delivers one engine result to a slot.
Result<void> deliver(AutogradContext& ctx, std::size_t id, Result<cpu::CpuStorage> grad) {
    if (!grad) return std::move(grad).error();
    return ctx.accumulate(id, make_storage(std::move(*grad)));
}

// Both gradients come from one engine call, then go left first.
Result<void> deliver_pair(AutogradContext& ctx, std::size_t lhs_id, std::size_t rhs_id,
                          Result<cpu::StoragePair> pair) {
    if (!pair) return std::move(pair).error();
    ZAVRA_CHECK(ctx.accumulate(lhs_id, make_storage(std::move(pair->first))));
    return ctx.accumulate(rhs_id, make_storage(std::move(pair->second)));
}

}  // namespace

// d(a+b) = (g, g)
Result<void> AddNode::backward(AutogradContext& ctx, const StoragePtr& grad) const {
    ZAVRA_CHECK(ctx.accumulate(lhs_id, grad));
    return ctx.accumulate(rhs_id, grad);
}

// d(a-b) = (g, -g)
Result<void> SubNode::backward(AutogradContext& ctx, const StoragePtr& grad) const {
    ZAVRA_CHECK(ctx.accumulate(lhs_id, grad));
    if (!ctx.wants(rhs_id)) return {};
    return deliver(ctx, rhs_id, grad->cpu.scalar_mul(-1.0f));
}

// d(a*b) = (g*b, g*a)
Result<void> MulNode::backward(AutogradContext& ctx, const StoragePtr& grad) const {
    return deliver_pair(ctx, lhs_id, rhs_id, cpu::CpuStorage::backward_mul(lhs->cpu, grad->cpu, rhs->cpu));
}

// d(a/b) = (g/b, -g*a/(b*b))
Result<void> DivNode::backward(AutogradContext& ctx, const StoragePtr& grad) const {
    return deliver_pair(ctx, lhs_id, rhs_id, cpu::CpuStorage::backward_div(lhs->cpu, grad->cpu, rhs->cpu));
}

// d(a@b) = (g @ b^T, a^T @ g), batch axes summed where a or b was broadcast over them.
Result<void> MatmulNode::backward(AutogradContext& ctx, const StoragePtr& grad) const {
    // A product with a constant (say, a batch of inputs) skips the constant's product,
    // which nothing can read; its shapes are still checked, so errors are the same.
    const bool want_lhs = ctx.wants(lhs_id), want_rhs = ctx.wants(rhs_id);
    if (want_lhs && want_rhs) {
        return deliver_pair(ctx, lhs_id, rhs_id, cpu::CpuStorage::backward_matmul(lhs->cpu, grad->cpu, rhs->cpu));
    }
    const auto side = want_lhs ? cpu::MatmulSide::Lhs : cpu::MatmulSide::Rhs;
    return deliver(ctx, want_lhs ? lhs_id : rhs_id,
                   cpu::CpuStorage::backward_matmul_one(lhs->cpu, grad->cpu, rhs->cpu, side));
}

// d(relu x) = g where x > 0, else 0
Result<void> ReluNode::backward(AutogradContext& ctx, const StoragePtr& grad) const {
    return deliver(ctx, input_id, cpu::CpuStorage::backward_relu(input->cpu, grad->cpu));
}

// d(reshape x) = g reshaped to x's shape (a gradient that is not row-major, say a
// transposed one, is copied row-major first: reshaping needs that layout)
Result<void> ReshapeNode::backward(AutogradContext& ctx, const StoragePtr& grad) const {
    ZAVRA_TRY(rows, grad->cpu.contiguous());
    return deliver(ctx, input_id, rows.reshape(input_shape));
}

// d(transpose x) = g with the same two axes exchanged back
Result<void> TransposeNode::backward(AutogradContext& ctx, const StoragePtr& grad) const {
    return deliver(ctx, input_id, grad->cpu.transpose(dim0, dim1));
}

// d(permute x) = g permuted by the inverse order
Result<void> PermuteNode::backward(AutogradContext& ctx, const StoragePtr& grad) const {
    return ctx.accumulate(input_id, make_storage(grad->cpu.permute(std::span<const std::size_t>(inverse.data(), inverse.size()))));
}

// d(expand x) = g summed over the axes the view added or stretched
Result<void> ExpandNode::backward(AutogradContext& ctx, const StoragePtr& grad) const {
    if (grad->cpu.array_shape() == input_shape) return ctx.accumulate(input_id, grad);
    std::optional<cpu::CpuStorage> summed = grad->cpu.reduce_to_shape(input_shape);
    if (!summed) throw InternalFailure("expand: the gradient does not reduce to the input's shape");
    return ctx.accumulate(input_id, make_storage(std::move(*summed)));
}

// d(x[window]) = g in the window, 0 elsewhere
Result<void> SliceNode::backward(AutogradContext& ctx, const StoragePtr& grad) const {
    if (!ctx.wants(input_id)) return {};
    return ctx.accumulate(input_id, make_storage(grad->cpu.embed(input_shape, axis, start, keep)));
}

// d(cat(x1, ..., xn)) = (g's slice of x1, ..., g's slice of xn): views, nothing copied
Result<void> CatNode::backward(AutogradContext& ctx, const StoragePtr& grad) const {
    std::size_t at = 0;
    for (std::size_t i = 0; i < ids.size(); ++i) {
        const std::size_t extent = stack ? 1 : extents[i];
        if (ctx.wants(ids[i])) ZAVRA_CHECK(ctx.accumulate(ids[i], make_storage(grad->cpu.narrow(axis, at, extent, !stack))));
        at += extent;
    }
    return {};
}

// d(contiguous x) = g: the identity
Result<void> IdentityNode::backward(AutogradContext& ctx, const StoragePtr& grad) const {
    return ctx.accumulate(input_id, grad);
}

// d(f(x)) = g * f'(x), from x and y = f(x): each function's formula is beside its functor.
Result<void> UnaryNode::backward(AutogradContext& ctx, const StoragePtr& grad) const {
    return deliver(ctx, input_id, cpu::CpuStorage::backward_unary(op, grad->cpu, input->cpu, result->cpu, param, param2));
}

// d(sum x) = g spread back over the reduced axes; d(mean x) = g / n likewise.
Result<void> SumNode::backward(AutogradContext& ctx, const StoragePtr& grad) const {
    return deliver(ctx, input_id, cpu::CpuStorage::backward_sum(grad->cpu, input_shape, axes, keepdims, mean));
}

// d(max x) = g at the first maximal element of each reduced slice, 0 elsewhere.
Result<void> MaxNode::backward(AutogradContext& ctx, const StoragePtr& grad) const {
    return deliver(ctx, input_id, cpu::CpuStorage::backward_max(input->cpu, grad->cpu, axes, keepdims));
}

// d(x + s) = g: the identity
Result<void> ScalarAddNode::backward(AutogradContext& ctx, const StoragePtr& grad) const {
    return ctx.accumulate(input_id, grad);
}

// d(x - s) = g: the identity
Result<void> ScalarSubNode::backward(AutogradContext& ctx, const StoragePtr& grad) const {
    return ctx.accumulate(input_id, grad);
}

// d(x * s) = g * s
Result<void> ScalarMulNode::backward(AutogradContext& ctx, const StoragePtr& grad) const {
    return deliver(ctx, input_id, grad->cpu.scalar_mul(scalar));
}

// d(x / s) = g * (1/s), rounded as the forward quotient is
Result<void> ScalarDivNode::backward(AutogradContext& ctx, const StoragePtr& grad) const {
    const float reciprocal = 1.0f / scalar;
    return deliver(ctx, input_id, grad->cpu.scalar_mul(reciprocal));
}

}  // namespace zavra::autograd
