// The per-thread tape: node records in recording order and the gradients last stored for them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "engine/storage.hpp"
#include "support/result.hpp"
#include "support/shape.hpp"

namespace zavra::autograd {

class AutogradContext;

// The gradient rule of one recorded operation (rules: autograd/ops.cpp, and beside
// the row functions in nn/functional). `grad` always has the shape of the operation's
// result; rules hand their operands' gradients to `ctx.accumulate`. Storages are
// immutable, so a rule may pass `grad` itself on.
class BackwardOp {
public:
    virtual ~BackwardOp() = default;
    virtual Result<void> backward(AutogradContext& ctx, const StoragePtr& grad) const = 0;
};

// Node records. A leaf is stored as an empty slot and needs no allocation.
// The kinds share a few field layouts; each kind adds only its gradient rule.

// Two operands known by id.
struct OperandIds : BackwardOp {
    std::size_t lhs_id, rhs_id;
    OperandIds(std::size_t l, std::size_t r) : lhs_id(l), rhs_id(r) {}
};
// Two operands whose data the rule needs: shared references, never copies.
struct SavedOperands : BackwardOp {
    StoragePtr lhs, rhs;
    std::size_t lhs_id, rhs_id;
    SavedOperands(StoragePtr a, StoragePtr b, std::size_t l, std::size_t r)
        : lhs(std::move(a)), rhs(std::move(b)), lhs_id(l), rhs_id(r) {}
};
// One operand and its shape.
struct ShapeOperand : BackwardOp {
    Shape input_shape;
    std::size_t input_id;
    ShapeOperand(Shape shape, std::size_t id) : input_shape(std::move(shape)), input_id(id) {}
};
// One operand and a float32 scalar.
struct ScalarOperand : BackwardOp {
    std::size_t input_id;
    float scalar;
    ScalarOperand(std::size_t id, float s) : input_id(id), scalar(s) {}
};

#define ZAVRA_NODE_KIND(Name, Base)                                                   \
    struct Name final : Base {                                                        \
        using Base::Base;                                                             \
        Result<void> backward(AutogradContext& ctx, const StoragePtr& grad) const override; \
    }

ZAVRA_NODE_KIND(AddNode, OperandIds);
ZAVRA_NODE_KIND(SubNode, OperandIds);
ZAVRA_NODE_KIND(MulNode, SavedOperands);
ZAVRA_NODE_KIND(DivNode, SavedOperands);
ZAVRA_NODE_KIND(MatmulNode, SavedOperands);
ZAVRA_NODE_KIND(ScalarAddNode, ScalarOperand);
ZAVRA_NODE_KIND(ScalarSubNode, ScalarOperand);
ZAVRA_NODE_KIND(ScalarMulNode, ScalarOperand);
ZAVRA_NODE_KIND(ScalarDivNode, ScalarOperand);  // scalar: the divisor
ZAVRA_NODE_KIND(ReshapeNode, ShapeOperand);
// A broadcast view (expand): the gradient is summed back to the input's shape.
ZAVRA_NODE_KIND(ExpandNode, ShapeOperand);
#undef ZAVRA_NODE_KIND

struct ReluNode final : BackwardOp {
    StoragePtr input;
    std::size_t input_id;
    ReluNode(StoragePtr in, std::size_t id) : input(std::move(in)), input_id(id) {}
    Result<void> backward(AutogradContext& ctx, const StoragePtr& grad) const override;
};
struct TransposeNode final : BackwardOp {
    std::size_t input_id, dim0, dim1;
    TransposeNode(std::size_t id, std::size_t d0, std::size_t d1) : input_id(id), dim0(d0), dim1(d1) {}
    Result<void> backward(AutogradContext& ctx, const StoragePtr& grad) const override;
};
// An axis permutation; `inverse` puts the gradient's axes back in the input's order.
struct PermuteNode final : BackwardOp {
    Shape inverse;
    std::size_t input_id;
    PermuteNode(Shape inv, std::size_t id) : inverse(std::move(inv)), input_id(id) {}
    Result<void> backward(AutogradContext& ctx, const StoragePtr& grad) const override;
};
// A window [start, start + extent) along `axis` (split, chunk, a row of iteration;
// `keep` false: the axis was dropped).
struct SliceNode final : BackwardOp {
    Shape input_shape;
    std::size_t input_id, axis, start;
    bool keep;
    SliceNode(Shape shape, std::size_t id, std::size_t a, std::size_t s, bool k)
        : input_shape(std::move(shape)), input_id(id), axis(a), start(s), keep(k) {}
    Result<void> backward(AutogradContext& ctx, const StoragePtr& grad) const override;
};
// cat (or stack: each input one index of a new axis) of any number of inputs.
struct CatNode final : BackwardOp {
    std::vector<std::size_t> ids, extents;  // per input: its id and its extent along `axis`
    std::size_t axis;
    bool stack;
    CatNode(std::vector<std::size_t> i, std::vector<std::size_t> e, std::size_t a, bool s)
        : ids(std::move(i)), extents(std::move(e)), axis(a), stack(s) {}
    Result<void> backward(AutogradContext& ctx, const StoragePtr& grad) const override;
};
// An operation whose gradient is the incoming one unchanged (contiguous).
struct IdentityNode final : BackwardOp {
    std::size_t input_id;
    explicit IdentityNode(std::size_t id) : input_id(id) {}
    Result<void> backward(AutogradContext& ctx, const StoragePtr& grad) const override;
};

// A math function; its rule is the functor's gradient (simd/loops/math.hpp), which states
// the formula.
struct UnaryNode final : BackwardOp {
    StoragePtr input, result;
    std::size_t input_id;
    cpu::simd::UnaryOp op;
    float param, param2;
    UnaryNode(StoragePtr in, StoragePtr out, std::size_t id, cpu::simd::UnaryOp o, float p, float q = 0.0f)
        : input(std::move(in)), result(std::move(out)), input_id(id), op(o), param(p), param2(q) {}
    Result<void> backward(AutogradContext& ctx, const StoragePtr& grad) const override;
};

// sum or mean over `axes`; the rule needs only the input's shape.
struct SumNode final : BackwardOp {
    Shape input_shape;
    cpu::AxisMask axes;
    std::size_t input_id;
    bool keepdims, mean;
    SumNode(Shape shape, cpu::AxisMask a, std::size_t id, bool keep, bool is_mean)
        : input_shape(std::move(shape)), axes(std::move(a)), input_id(id), keepdims(keep), mean(is_mean) {}
    Result<void> backward(AutogradContext& ctx, const StoragePtr& grad) const override;
};
struct MaxNode final : BackwardOp {
    StoragePtr input;
    cpu::AxisMask axes;
    std::size_t input_id;
    bool keepdims;
    MaxNode(StoragePtr in, cpu::AxisMask a, std::size_t id, bool keep)
        : input(std::move(in)), axes(std::move(a)), input_id(id), keepdims(keep) {}
    Result<void> backward(AutogradContext& ctx, const StoragePtr& grad) const override;
};

// Where a tensor's node lives: its index and the stamp of the tape that issued it.
struct NodeRef {
    std::size_t id;
    std::uint64_t stamp;
};

class Tape {
public:
    // The calling thread's tape, created on first use, destroyed with the thread.
    static Tape& current();

    // Every tape, and every clear() of it, gets a stamp unique in the process, so a
    // node id from a cleared graph or another thread is recognised as stale.
    std::uint64_t stamp() const noexcept { return stamp_; }
    bool issued(const NodeRef& ref) const noexcept { return ref.stamp == stamp_; }

    std::size_t add_leaf();
    // A leaf for an operand that has no node id. No tensor carries its id, so no
    // one can read its gradient: the backward pass need not compute it.
    std::size_t add_anonymous_leaf();
    std::size_t push_node(std::unique_ptr<BackwardOp> node);
    void set_grad(std::size_t id, StoragePtr grad);
    StoragePtr get_grad(std::size_t id) const;
    // The shape of the tensor that node `id` made (recorded once its data exist);
    // nothing for an anonymous leaf or an operation that failed.
    void set_shape(std::size_t id, const Shape& shape);
    std::optional<Shape> shape_of(std::size_t id) const;
    void clear();

    std::size_t node_count() const noexcept { return nodes_.size(); }
    // Null for a leaf.
    const BackwardOp* node(std::size_t id) const { return nodes_.at(id).get(); }
    const std::vector<bool>& anonymous_leaves() const noexcept { return anonymous_; }

    // Exclusive use of the tape for the lifetime of the guard; nested use on one
    // thread is an internal failure.
    class Access {
    public:
        explicit Access(Tape& tape);
        ~Access() { tape_.busy_ = false; }
        Access(const Access&) = delete;
        Access& operator=(const Access&) = delete;
        Tape* operator->() const noexcept { return &tape_; }
        Tape& operator*() const noexcept { return tape_; }

    private:
        Tape& tape_;
    };

    Tape();

private:
    std::vector<std::unique_ptr<BackwardOp>> nodes_;
    std::vector<StoragePtr> grads_;
    std::vector<bool> anonymous_;  // entry i: node i is an anonymous leaf
    // Shapes packed as (rank, extents...) runs in one list; entry i of shape_at_ is
    // the start of node i's run plus one, 0 while unknown. Far smaller than a Shape
    // per node on long tapes.
    std::vector<std::size_t> shape_at_;
    std::vector<std::size_t> extents_;
    std::uint64_t stamp_;
    bool busy_ = false;
};

// The recording switch of the calling thread, kept beside its tape: inside any number
// of nested no-recording regions, operations record nothing and their results do not
// require gradients.
bool grad_enabled() noexcept;
void enter_no_grad() noexcept;
// Leaves the innermost region; nothing when the thread is in none.
void exit_no_grad() noexcept;

// The message for a tensor whose node is not on the calling thread's current tape.
const char* stale_graph_message();

}  // namespace zavra::autograd
