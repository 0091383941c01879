// The tensor record and the tensor operations, where computation and recording meet.
#pragma once

#include <initializer_list>
#include <optional>
#include <span>
#include <vector>

#include "autograd/graph.hpp"
#include "engine/storage.hpp"
#include "support/result.hpp"

namespace zavra {

class Tensor {
public:
    Tensor(StoragePtr storage, bool requires_grad, std::optional<autograd::NodeRef> node)
        : node_(node), storage_(std::move(storage)), requires_grad_(requires_grad) {}

    // A new tensor from data; registers a leaf on this thread's tape when it requires grad.
    static Tensor leaf(cpu::CpuStorage data, bool requires_grad);

    const std::optional<autograd::NodeRef>& node() const noexcept { return node_; }
    const StoragePtr& storage() const noexcept { return storage_; }
    bool requires_grad() const noexcept { return requires_grad_; }
    const cpu::CpuStorage& data() const noexcept { return storage_->cpu; }

    // Recorded operations.
    Result<Tensor> add(const Tensor& other) const;
    Result<Tensor> sub(const Tensor& other) const;
    Result<Tensor> mul(const Tensor& other) const;
    Result<Tensor> div(const Tensor& other) const;
    Result<Tensor> matmul(const Tensor& other) const;
    Result<Tensor> scalar_add(float s) const;
    Result<Tensor> scalar_sub(float s) const;
    Result<Tensor> scalar_mul(float s) const;
    Result<Tensor> scalar_div(float s) const;
    Result<Tensor> reshape(const Shape& shape) const;
    Result<Tensor> transpose(std::size_t dim0, std::size_t dim1) const;
    // Views (the callers validate the arguments). `order` is a permutation of the axes.
    Result<Tensor> permute(const Shape& order) const;
    // The same elements under `shape` (same count): a view where the layout allows one,
    // else a row-major copy. The gradient is reshaped back.
    Result<Tensor> view_shape(const Shape& shape) const;
    // Broadcast to `shape`, which this tensor's shape broadcasts to.
    Result<Tensor> expand(const Shape& shape) const;
    Result<Tensor> narrow(std::size_t axis, std::size_t start, std::size_t length, bool keep) const;
    // The parts (at least one, one element type, shapes that agree) joined along `axis`,
    // or stacked along a new axis there.
    static Result<Tensor> cat(std::span<const Tensor* const> parts, std::size_t axis, bool stack);
    // The same data (shared), recorded nowhere.
    Tensor detach() const { return Tensor(storage_, false, std::nullopt); }
    // A row-major copy, or this tensor itself when it already is row-major.
    Result<Tensor> contiguous() const;
    Result<Tensor> relu() const;
    // A math function (param, param2: its numbers, such as pow's exponent or clamp's
    // bounds). Its node keeps the input and the result.
    Result<Tensor> math(cpu::simd::UnaryOp op, float param = 0.0f, float param2 = 0.0f) const;
    Result<Tensor> sum(const cpu::AxisMask& axes, bool keepdims) const;
    Result<Tensor> mean(const cpu::AxisMask& axes, bool keepdims) const;
    Result<Tensor> max(const cpu::AxisMask& axes, bool keepdims) const;

    // Never recorded.
    Result<Tensor> eq(const Tensor& other) const;
    Result<Tensor> ge(const Tensor& other) const;
    Result<Tensor> gt(const Tensor& other) const;
    Result<Tensor> le(const Tensor& other) const;
    Result<Tensor> lt(const Tensor& other) const;
    Result<Tensor> scalar_eq(float s) const;
    Result<Tensor> scalar_ge(float s) const;
    Result<Tensor> scalar_gt(float s) const;
    Result<Tensor> scalar_le(float s) const;
    Result<Tensor> scalar_lt(float s) const;
    Result<Tensor> logical_and(const Tensor& other) const;
    Result<Tensor> logical_or(const Tensor& other) const;
    Result<Tensor> logical_xor(const Tensor& other) const;
    Result<Tensor> logical_not() const;
    Tensor zeros_like() const;
    Tensor ones_like() const;

    // Gradient access on the calling thread's tape.
    StoragePtr grad() const;
    Result<void> backward() const;
    static void clear_graph();

private:
    std::optional<autograd::NodeRef> node_;
    StoragePtr storage_;
    bool requires_grad_;
};

using Operands = std::initializer_list<const Tensor*>;
using OperandSpan = std::span<const Tensor* const>;

// Whether an operation on `operands` records: one of them requires a gradient and the
// calling thread is not inside a no_grad region.
bool records(OperandSpan operands) noexcept;
inline bool records(Operands operands) noexcept { return records(OperandSpan(operands.begin(), operands.size())); }

namespace detail {
// A stale operand (its graph cleared, or another thread's) is an error.
Result<void> check_current(OperandSpan operands);
// Pushes the operands' ids (a new anonymous leaf for one without a node), then the node,
// and notes the result's shape: one exclusive access of the tape.
template <class Make>
Tensor push(OperandSpan operands, StoragePtr result, Make& make) {
    autograd::Tape::Access tape(autograd::Tape::current());
    SmallVector<std::size_t, 4> ids;
    for (const Tensor* t : operands) ids.push_back(t->node() ? t->node()->id : tape->add_anonymous_leaf());
    const std::size_t id = tape->push_node(make(result, static_cast<const std::size_t*>(ids.data())));
    tape->set_shape(id, result->cpu.array_shape());
    return Tensor(std::move(result), true, autograd::NodeRef{id, tape->stamp()});
}
}  // namespace detail

// The one recorder: every recorded operation makes its result through it.
//   return record({&a, &b}, [&] { return data().mul(b.data()); },
//                 [&](const StoragePtr& result, const std::size_t* ids) { return std::make_unique<MulNode>(...); });
// When the operation records, stale operands are refused before anything is computed;
// then `compute()` makes the data, and `make(result, ids)` the node (ids in operand
// order). Otherwise the result is plain data and no node is made.
// `operands` may be any number of tensors (cat); the list form serves the fixed-arity ones.
template <class Compute, class Make>
Result<Tensor> record_many(OperandSpan operands, Compute&& compute, Make&& make) {
    const bool recording = records(operands);
    if (recording) ZAVRA_CHECK(detail::check_current(operands));
    ZAVRA_TRY(data, compute());
    StoragePtr result = make_storage(std::move(data));
    if (!recording) return Tensor(std::move(result), false, std::nullopt);
    return detail::push(operands, std::move(result), make);
}
template <class Compute, class Make>
Result<Tensor> record(Operands operands, Compute&& compute, Make&& make) {
    return record_many(OperandSpan(operands.begin(), operands.size()), std::forward<Compute>(compute), std::forward<Make>(make));
}

}  // namespace zavra
