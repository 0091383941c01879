// The per-thread tape.
#include "autograd/graph.hpp"

#include <atomic>

namespace zavra::autograd {

namespace {

std::uint64_t next_stamp() {
    static std::atomic<std::uint64_t> counter{1};
    return counter.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

namespace {
thread_local std::size_t no_grad_depth = 0;
}  // namespace

bool grad_enabled() noexcept { return no_grad_depth == 0; }
void enter_no_grad() noexcept { ++no_grad_depth; }
void exit_no_grad() noexcept {
    if (no_grad_depth > 0) --no_grad_depth;
}

const char* stale_graph_message() {
    return "This tensor's graph is gone: it was recorded before Tensor.clear_graph() or on another thread. "
           "Build the tensor again (for example from its to_numpy() data) on this thread.";
}

Tape::Tape() : stamp_(next_stamp()) {}

Tape& Tape::current() {
    thread_local Tape tape;
    return tape;
}

Tape::Access::Access(Tape& tape) : tape_(tape) {
    if (tape_.busy_) throw InternalFailure("already borrowed: the tape of this thread is in use");
    tape_.busy_ = true;
}

std::size_t Tape::add_leaf() { return push_node(nullptr); }

std::size_t Tape::add_anonymous_leaf() {
    const std::size_t id = push_node(nullptr);
    anonymous_.back() = true;
    return id;
}

std::size_t Tape::push_node(std::unique_ptr<BackwardOp> node) {
    const std::size_t id = nodes_.size();
    // Make room in all three lists before changing any, so that a failed allocation
    // leaves the tape as it was. Capacity grows geometrically (by the vectors' own
    // rule), so recording costs O(1) amortised however long the tape is.
    auto grow = [id](auto& list) {
        if (list.capacity() <= id) list.reserve(id < 16 ? 32 : 2 * id);
    };
    grow(nodes_);
    grow(anonymous_);
    grow(shape_at_);
    if (grads_.size() <= id) grow(grads_);
    nodes_.push_back(std::move(node));
    anonymous_.push_back(false);
    shape_at_.push_back(0);
    if (grads_.size() <= id) grads_.resize(id + 1);
    else grads_[id].reset();
    return id;
}

void Tape::set_grad(std::size_t id, StoragePtr grad) {
    if (id >= grads_.size()) grads_.resize(id + 1);
    grads_[id] = std::move(grad);
}

StoragePtr Tape::get_grad(std::size_t id) const {
    // Storages are immutable, so sharing the stored one is as good as a copy.
    return id < grads_.size() ? grads_[id] : nullptr;
}

void Tape::set_shape(std::size_t id, const Shape& shape) {
    if (id >= shape_at_.size()) return;
    if (extents_.capacity() < extents_.size() + shape.size() + 1) {
        extents_.reserve(2 * (extents_.size() + shape.size() + 1));
    }
    shape_at_[id] = extents_.size() + 1;
    extents_.push_back(shape.size());
    extents_.insert(extents_.end(), shape.begin(), shape.end());
}

std::optional<Shape> Tape::shape_of(std::size_t id) const {
    if (id >= shape_at_.size() || shape_at_[id] == 0) return std::nullopt;
    const std::size_t* run = extents_.data() + (shape_at_[id] - 1);
    return Shape(run + 1, run + 1 + run[0]);
}

void Tape::clear() {
    // Drop nodes in id order, then the gradients; release the memory too.
    for (auto& node : nodes_) node.reset();
    std::vector<std::unique_ptr<BackwardOp>>().swap(nodes_);
    std::vector<StoragePtr>().swap(grads_);
    std::vector<bool>().swap(anonymous_);
    std::vector<std::size_t>().swap(shape_at_);
    std::vector<std::size_t>().swap(extents_);
    stamp_ = next_stamp();
}

}  // namespace zavra::autograd
