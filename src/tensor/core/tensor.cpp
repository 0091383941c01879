// Tensor operations: each computes its data and records its node through `record`.
#include "tensor/core/tensor.hpp"

#include "autograd/engine.hpp"

namespace zavra {

namespace {

using autograd::NodeRef;
using autograd::Tape;

using Node = std::unique_ptr<autograd::BackwardOp>;

Error stale_error() { return Error::runtime(autograd::stale_graph_message()); }

Result<Tensor> constant(Result<cpu::CpuStorage> data) {
    if (!data) return std::move(data).error();
    return Tensor(make_storage(std::move(*data)), false, std::nullopt);
}

}  // namespace

bool records(OperandSpan operands) noexcept {
    bool wanted = false;
    for (const Tensor* t : operands) wanted = wanted || t->requires_grad();
    return wanted && autograd::grad_enabled();
}

Result<void> detail::check_current(OperandSpan operands) {
    const Tape& tape = Tape::current();
    for (const Tensor* t : operands) {
        if (t->node() && !tape.issued(*t->node())) return stale_error();
    }
    return {};
}

Tensor Tensor::leaf(cpu::CpuStorage data, bool requires_grad) {
    std::optional<NodeRef> node;
    if (requires_grad) {
        Tape::Access tape(Tape::current());
        node = NodeRef{tape->add_leaf(), tape->stamp()};
        tape->set_shape(node->id, data.shape());
    }
    return Tensor(make_storage(std::move(data)), requires_grad, node);
}

Result<Tensor> Tensor::add(const Tensor& o) const {
    return record({this, &o}, [&] { return data().add(o.data()); },
                  [](const StoragePtr&, const std::size_t* id) -> Node { return std::make_unique<autograd::AddNode>(id[0], id[1]); });
}
Result<Tensor> Tensor::sub(const Tensor& o) const {
    return record({this, &o}, [&] { return data().sub(o.data()); },
                  [](const StoragePtr&, const std::size_t* id) -> Node { return std::make_unique<autograd::SubNode>(id[0], id[1]); });
}
Result<Tensor> Tensor::mul(const Tensor& o) const {
    return record({this, &o}, [&] { return data().mul(o.data()); }, [&](const StoragePtr&, const std::size_t* id) -> Node {
        return std::make_unique<autograd::MulNode>(storage(), o.storage(), id[0], id[1]);
    });
}
Result<Tensor> Tensor::div(const Tensor& o) const {
    return record({this, &o}, [&] { return data().div(o.data()); }, [&](const StoragePtr&, const std::size_t* id) -> Node {
        return std::make_unique<autograd::DivNode>(storage(), o.storage(), id[0], id[1]);
    });
}
Result<Tensor> Tensor::matmul(const Tensor& o) const {
    return record({this, &o}, [&] { return data().matmul(o.data()); }, [&](const StoragePtr&, const std::size_t* id) -> Node {
        return std::make_unique<autograd::MatmulNode>(storage(), o.storage(), id[0], id[1]);
    });
}

namespace {

// An operation of one tensor and a float32 scalar whose node keeps only the scalar.
template <class NodeKind, class Compute>
Result<Tensor> with_scalar(const Tensor& t, float s, Compute compute) {
    return record({&t}, compute,
                  [s](const StoragePtr&, const std::size_t* id) -> Node { return std::make_unique<NodeKind>(id[0], s); });
}

}  // namespace

Result<Tensor> Tensor::scalar_add(float s) const {
    return with_scalar<autograd::ScalarAddNode>(*this, s, [&] { return data().scalar_add(s); });
}
Result<Tensor> Tensor::scalar_sub(float s) const {
    return with_scalar<autograd::ScalarSubNode>(*this, s, [&] { return data().scalar_sub(s); });
}
Result<Tensor> Tensor::scalar_mul(float s) const {
    return with_scalar<autograd::ScalarMulNode>(*this, s, [&] { return data().scalar_mul(s); });
}
Result<Tensor> Tensor::scalar_div(float s) const {
    // One reciprocal in float32, then a product: the quotient is rounded twice.
    const float reciprocal = 1.0f / s;
    return with_scalar<autograd::ScalarDivNode>(*this, s, [&] { return data().scalar_mul(reciprocal); });
}

Result<Tensor> Tensor::reshape(const Shape& shape) const {
    return record({this}, [&] { return data().reshape(shape); }, [&](const StoragePtr&, const std::size_t* id) -> Node {
        return std::make_unique<autograd::ReshapeNode>(data().shape(), id[0]);
    });
}

Result<Tensor> Tensor::transpose(std::size_t dim0, std::size_t dim1) const {
    return record({this}, [&]() -> Result<cpu::CpuStorage> { return data().transpose(dim0, dim1); },
                  [&](const StoragePtr&, const std::size_t* id) -> Node {
                      return std::make_unique<autograd::TransposeNode>(id[0], dim0, dim1);
                  });
}

Result<Tensor> Tensor::permute(const Shape& order) const {
    return record({this}, [&]() -> Result<cpu::CpuStorage> {
        return data().permute(std::span<const std::size_t>(order.data(), order.size()));
    }, [&](const StoragePtr&, const std::size_t* id) -> Node {
        Shape inverse(order.size(), 0);
        for (std::size_t i = 0; i < order.size(); ++i) inverse[order[i]] = i;
        return std::make_unique<autograd::PermuteNode>(std::move(inverse), id[0]);
    });
}

Result<Tensor> Tensor::view_shape(const Shape& shape) const {
    return record({this}, [&]() -> Result<cpu::CpuStorage> {
        if (std::optional<cpu::CpuStorage> view = data().view_as(shape)) return std::move(*view);
        ZAVRA_TRY(rows, data().contiguous());
        return rows.reshape(shape);
    }, [&](const StoragePtr&, const std::size_t* id) -> Node {
        return std::make_unique<autograd::ReshapeNode>(data().shape(), id[0]);
    });
}

Result<Tensor> Tensor::expand(const Shape& shape) const {
    return record({this}, [&]() -> Result<cpu::CpuStorage> { return data().expand(shape); },
                  [&](const StoragePtr&, const std::size_t* id) -> Node {
                      return std::make_unique<autograd::ExpandNode>(data().shape(), id[0]);
                  });
}

Result<Tensor> Tensor::narrow(std::size_t axis, std::size_t start, std::size_t length, bool keep) const {
    return record({this}, [&]() -> Result<cpu::CpuStorage> { return data().narrow(axis, start, length, keep); },
                  [&](const StoragePtr&, const std::size_t* id) -> Node {
                      return std::make_unique<autograd::SliceNode>(data().shape(), id[0], axis, start, keep);
                  });
}

Result<Tensor> Tensor::cat(std::span<const Tensor* const> parts, std::size_t axis, bool stack) {
    return record_many(parts, [&]() -> Result<cpu::CpuStorage> {
        std::vector<const cpu::CpuStorage*> data;
        data.reserve(parts.size());
        for (const Tensor* t : parts) data.push_back(&t->data());
        return cpu::CpuStorage::concat(data, axis, stack);
    }, [&](const StoragePtr&, const std::size_t* id) -> Node {
        std::vector<std::size_t> extents;
        extents.reserve(parts.size());
        for (const Tensor* t : parts) extents.push_back(stack ? 1 : t->data().array_shape()[axis]);
        return std::make_unique<autograd::CatNode>(std::vector<std::size_t>(id, id + parts.size()), std::move(extents),
                                                   axis, stack);
    });
}

Result<Tensor> Tensor::contiguous() const {
    if (data().is_row_major()) return *this;
    return record({this}, [&] { return data().contiguous(); },
                  [](const StoragePtr&, const std::size_t* id) -> Node { return std::make_unique<autograd::IdentityNode>(id[0]); });
}

Result<Tensor> Tensor::relu() const {
    return record({this}, [&] { return data().relu(); }, [&](const StoragePtr&, const std::size_t* id) -> Node {
        return std::make_unique<autograd::ReluNode>(storage(), id[0]);
    });
}

Result<Tensor> Tensor::math(cpu::simd::UnaryOp op, float param, float param2) const {
    return record({this}, [&] { return data().unary(op, param, param2); }, [&](const StoragePtr& result, const std::size_t* id) -> Node {
        return std::make_unique<autograd::UnaryNode>(storage(), result, id[0], op, param, param2);
    });
}

Result<Tensor> Tensor::sum(const cpu::AxisMask& axes, bool keepdims) const {
    return record({this}, [&] { return data().sum(axes, keepdims); }, [&](const StoragePtr&, const std::size_t* id) -> Node {
        return std::make_unique<autograd::SumNode>(data().shape(), axes, id[0], keepdims, false);
    });
}

Result<Tensor> Tensor::mean(const cpu::AxisMask& axes, bool keepdims) const {
    return record({this}, [&] { return data().mean(axes, keepdims); }, [&](const StoragePtr&, const std::size_t* id) -> Node {
        return std::make_unique<autograd::SumNode>(data().shape(), axes, id[0], keepdims, true);
    });
}

Result<Tensor> Tensor::max(const cpu::AxisMask& axes, bool keepdims) const {
    return record({this}, [&] { return data().max(axes, keepdims); }, [&](const StoragePtr&, const std::size_t* id) -> Node {
        return std::make_unique<autograd::MaxNode>(storage(), axes, id[0], keepdims);
    });
}

Result<Tensor> Tensor::eq(const Tensor& o) const { return constant(data().eq(o.data())); }
Result<Tensor> Tensor::ge(const Tensor& o) const { return constant(data().ge(o.data())); }
Result<Tensor> Tensor::gt(const Tensor& o) const { return constant(data().gt(o.data())); }
Result<Tensor> Tensor::le(const Tensor& o) const { return constant(data().le(o.data())); }
Result<Tensor> Tensor::lt(const Tensor& o) const { return constant(data().lt(o.data())); }
Result<Tensor> Tensor::scalar_eq(float s) const { return constant(data().scalar_eq(s)); }
Result<Tensor> Tensor::scalar_ge(float s) const { return constant(data().scalar_ge(s)); }
Result<Tensor> Tensor::scalar_gt(float s) const { return constant(data().scalar_gt(s)); }
Result<Tensor> Tensor::scalar_le(float s) const { return constant(data().scalar_le(s)); }
Result<Tensor> Tensor::scalar_lt(float s) const { return constant(data().scalar_lt(s)); }
Result<Tensor> Tensor::logical_and(const Tensor& o) const { return constant(data().logical_and(o.data())); }
Result<Tensor> Tensor::logical_or(const Tensor& o) const { return constant(data().logical_or(o.data())); }
Result<Tensor> Tensor::logical_xor(const Tensor& o) const { return constant(data().logical_xor(o.data())); }
Result<Tensor> Tensor::logical_not() const { return constant(data().logical_not()); }
Tensor Tensor::zeros_like() const { return Tensor(make_storage(data().zeros_like()), false, std::nullopt); }
Tensor Tensor::ones_like() const { return Tensor(make_storage(data().ones_like()), false, std::nullopt); }

StoragePtr Tensor::grad() const {
    if (!node_) return nullptr;
    Tape& tape = Tape::current();
    if (!tape.issued(*node_)) return nullptr;  // stale: its graph is gone
    return tape.get_grad(node_->id);
}

Result<void> Tensor::backward() const {
    if (!requires_grad_) return Error::value("backward() called on tensor that does not require grad");
    if (!node_ || !Tape::current().issued(*node_)) return stale_error();
    return autograd::run_backward(node_->id, make_storage(data().ones_like()));
}

void Tensor::clear_graph() {
    Tape::Access tape(Tape::current());
    tape->clear();
}

}  // namespace zavra
