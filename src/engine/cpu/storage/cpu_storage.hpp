// CpuStorage: tensor data as one strided array per element type, and its per-type
// dispatching operations.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <utility>
#include <variant>

#include "engine/cpu/array/nd_array.hpp"
#include "engine/cpu/numeric/half.hpp"
#include "engine/cpu/numeric/ops/matmul.hpp"
#include "engine/cpu/simd/kernel_table.hpp"
#include "engine/dtype.hpp"
#include "support/result.hpp"
#include "support/shape.hpp"

namespace zavra::cpu {

class CpuStorage;
using StoragePair = std::pair<CpuStorage, CpuStorage>;

// One flag per axis: 1 where a reduction collapses the axis.
using AxisMask = SmallVector<unsigned char, 8>;

// The axes a reduction names (all when none are given), negative ones counted from the
// end: ValueError for an axis out of range or named twice, in NumPy's words.
Result<AxisMask> reduction_axes(std::size_t ndim, const std::optional<SmallVector<long long, 8>>& axes);

class CpuStorage {
public:
    // Alternatives in DType order.
    using Variant = std::variant<NdArray<f16>, NdArray<bf16>, NdArray<float>, NdArray<bool>>;

private:
    // std::visit without its table of function pointers: a switch the compiler can
    // inline (and fold, where every alternative gives the same offset).
    template <class F>
    decltype(auto) visit_array(F&& f) const noexcept {
        switch (data_.index()) {
            case 0: return f(*std::get_if<0>(&data_));
            case 1: return f(*std::get_if<1>(&data_));
            case 2: return f(*std::get_if<2>(&data_));
            default: return f(*std::get_if<3>(&data_));
        }
    }

public:
    // Made by moving a fresh array in (one move), or copying one.
    template <class T>
    CpuStorage(NdArray<T>&& array) : data_(std::move(array)) {}
    template <class T>
    CpuStorage(const NdArray<T>& array) : data_(array) {}

    DType dtype() const noexcept { return static_cast<DType>(data_.index()); }
    const Variant& variant() const noexcept { return data_; }
    template <class T>
    const NdArray<T>* get_if() const noexcept { return std::get_if<NdArray<T>>(&data_); }

    Shape shape() const { return array_shape(); }
    Strides strides() const { return array_strides(); }
    std::size_t ndim() const noexcept { return array_shape().size(); }

    // Untyped access for the element-wise entry (storage/elementwise).
    // A placeholder 0-d array with no buffer, to be assigned a real one.
    static CpuStorage empty(DType dtype);
    static CpuStorage uninitialized(DType dtype, const Shape& shape, const Strides& strides);
    static CpuStorage uninitialized(DType dtype, const Shape& shape, Strides&& strides);
    // The same, made in place in an operation's result: the array is moved once.
    static Result<CpuStorage> uninitialized_result(DType dtype, const Shape& shape, Strides&& strides);
    // A new row-major array of a float type from row-major float32 values, rounded once.
    static CpuStorage from_float32(const float* values, const Shape& shape, DType dtype);
    // Every call of an operation reads these: inline, one branch per element type.
    const Shape& array_shape() const noexcept {
        return visit_array([](const auto& a) -> const Shape& { return a.shape(); });
    }
    const Strides& array_strides() const noexcept {
        return visit_array([](const auto& a) -> const Strides& { return a.strides(); });
    }
    const char* origin_bytes() const noexcept {  // the element at index (0, ..., 0)
        return visit_array([](const auto& a) { return reinterpret_cast<const char*>(a.origin()); });
    }
    // Only for the builder of a new array, before it is shared.
    char* mutable_bytes() const noexcept {
        return visit_array([](const auto& a) { return reinterpret_cast<char*>(a.mutable_origin()); });
    }

    // Shape operations (storage/shape).
    Result<CpuStorage> reshape(const Shape& shape) const;
    CpuStorage transpose(std::size_t dim0, std::size_t dim1) const;  // throws InternalFailure
    CpuStorage zeros_like() const;
    CpuStorage ones_like() const;
    // The same elements in row-major order: this storage itself (shared) when it already is.
    Result<CpuStorage> contiguous() const;
    bool is_row_major() const noexcept;
    // Views sharing the buffer (storage/shape). The caller validates every argument.
    // The axes in the order `order` names them (order[i]: the input axis that becomes axis i).
    CpuStorage permute(std::span<const std::size_t> order) const;
    // The same elements under `shape` without a copy, when the layout allows one.
    std::optional<CpuStorage> view_as(const Shape& shape) const;
    // This array broadcast to `shape` (zero strides along the new and stretched axes).
    CpuStorage expand(const Shape& shape) const;
    // Elements [start, start + length) along `axis`; with `keep` false (length 1) the
    // axis is dropped.
    CpuStorage narrow(std::size_t axis, std::size_t start, std::size_t length, bool keep) const;
    // A new row-major array of `shape`, zero except for this array written at `start`
    // along `axis` (where this array lacks that axis when `keep` is false): the
    // gradient of a narrowed view.
    CpuStorage embed(const Shape& shape, std::size_t axis, std::size_t start, bool keep) const;
    // The parts (one element type, shapes equal except along `axis`) joined along
    // `axis`, or, with `stack`, along a new axis at `axis` (shapes equal).
    static CpuStorage concat(std::span<const CpuStorage* const> parts, std::size_t axis, bool stack);
    // The same buffer seen from `shift` elements past this origin under `shape` and
    // `strides` (storage/gather); the caller keeps every element inside the buffer.
    CpuStorage window(std::ptrdiff_t shift, Shape shape, Strides strides) const;
    // The elements converted to `to` (one rounding into a 16-bit type; Bool as 0 and 1,
    // any nonzero value true), in this storage's memory order where it is dense.
    Result<CpuStorage> cast(DType to) const;

    // Element-wise arithmetic and comparison (storage/numeric).
    Result<CpuStorage> add(const CpuStorage& other) const;
    Result<CpuStorage> sub(const CpuStorage& other) const;
    Result<CpuStorage> mul(const CpuStorage& other) const;
    Result<CpuStorage> div(const CpuStorage& other) const;
    Result<CpuStorage> eq(const CpuStorage& other) const;
    Result<CpuStorage> ge(const CpuStorage& other) const;
    Result<CpuStorage> gt(const CpuStorage& other) const;
    Result<CpuStorage> le(const CpuStorage& other) const;
    Result<CpuStorage> lt(const CpuStorage& other) const;

    Result<CpuStorage> scalar_add(float s) const;
    Result<CpuStorage> scalar_sub(float s) const;
    Result<CpuStorage> scalar_mul(float s) const;
    Result<CpuStorage> scalar_eq(float s) const;
    Result<CpuStorage> scalar_ge(float s) const;
    Result<CpuStorage> scalar_gt(float s) const;
    Result<CpuStorage> scalar_le(float s) const;
    Result<CpuStorage> scalar_lt(float s) const;

    Result<CpuStorage> matmul(const CpuStorage& other) const;

    // Reductions (storage/reduce). Sums accumulate in float64 and round once per
    // result element; max and min return elements unchanged, NaN wins.
    Result<CpuStorage> sum(const AxisMask& axes, bool keepdims) const;
    Result<CpuStorage> mean(const AxisMask& axes, bool keepdims) const;
    Result<CpuStorage> max(const AxisMask& axes, bool keepdims) const;
    static Result<CpuStorage> backward_sum(const CpuStorage& grad, const Shape& input_shape, const AxisMask& axes,
                                           bool keepdims, bool mean);
    static Result<CpuStorage> backward_max(const CpuStorage& input, const CpuStorage& grad, const AxisMask& axes,
                                           bool keepdims);
    Result<CpuStorage> min(const AxisMask& axes, bool keepdims) const;
    static Result<CpuStorage> backward_min(const CpuStorage& input, const CpuStorage& grad, const AxisMask& axes,
                                           bool keepdims);
    // The index of the first largest (or smallest) element along `axis`, or into the
    // flattened array without one, as float32 whole numbers; a NaN counts as extreme.
    // ValueError for an empty window or one longer than float32 indexes exactly.
    Result<CpuStorage> arg_extreme(std::optional<std::size_t> axis, bool keepdims, bool largest) const;
    // The variance with PyTorch's `correction` (root: the standard deviation), in
    // float64 from two passes, rounded once. Windows run on float32 panels: the data
    // themselves when they are row-major float32 and the reduced axes are one block,
    // else one copy.
    Result<CpuStorage> variance(const AxisMask& axes, double correction, bool keepdims, bool root) const;
    static Result<CpuStorage> backward_variance(const CpuStorage& input, const CpuStorage& grad, const AxisMask& axes,
                                                double correction, bool keepdims, bool root);
    // The product in float64, rounded once.
    Result<CpuStorage> prod(const AxisMask& axes, bool keepdims) const;
    static Result<CpuStorage> backward_prod(const CpuStorage& input, const CpuStorage& grad, const AxisMask& axes,
                                            bool keepdims);
    // log(sum(exp(x))) shifted by the window's maximum, the sum in float64.
    Result<CpuStorage> logsumexp(const AxisMask& axes, bool keepdims) const;
    static Result<CpuStorage> backward_logsumexp(const CpuStorage& input, const CpuStorage& grad,
                                                 const AxisMask& axes, bool keepdims);
    // Running sums along `axis` in float64, each rounded once.
    Result<CpuStorage> cumsum(std::size_t axis) const;
    static Result<CpuStorage> backward_cumsum(const CpuStorage& grad, const Shape& input_shape, std::size_t axis);

    // The sum over the axes along which `shape` was broadcast to this array's shape
    // (storage/reduce), with one rounding per element; nothing when
    // `shape` does not broadcast to this one or the data are Bool.
    std::optional<CpuStorage> reduce_to_shape(const Shape& shape) const;

    // Logical operations (storage/boolean).
    Result<CpuStorage> logical_and(const CpuStorage& other) const;
    Result<CpuStorage> logical_or(const CpuStorage& other) const;
    Result<CpuStorage> logical_xor(const CpuStorage& other) const;
    Result<CpuStorage> logical_not() const;

    // Math functions (storage/math): `param` and `param2` are the operation's numbers
    // (pow's exponent, softplus's beta and threshold, clamp's bounds).
    // The gradient is computed from the incoming gradient, the input and the result.
    Result<CpuStorage> unary(simd::UnaryOp op, float param, float param2 = 0.0f) const;
    static Result<CpuStorage> backward_unary(simd::UnaryOp op, const CpuStorage& grad, const CpuStorage& input,
                                             const CpuStorage& result, float param, float param2 = 0.0f);

    // Functional (storage/functional) and gradient kernels (storage/backward).
    Result<CpuStorage> relu() const;
    static Result<CpuStorage> backward_relu(const CpuStorage& input, const CpuStorage& grad);
    static Result<StoragePair> backward_mul(const CpuStorage& lhs, const CpuStorage& grad, const CpuStorage& rhs);
    static Result<StoragePair> backward_div(const CpuStorage& lhs, const CpuStorage& grad, const CpuStorage& rhs);
    static Result<StoragePair> backward_matmul(const CpuStorage& lhs, const CpuStorage& grad, const CpuStorage& rhs);
    // One side of backward_matmul; the other side's product is only checked.
    static Result<CpuStorage> backward_matmul_one(const CpuStorage& lhs, const CpuStorage& grad, const CpuStorage& rhs,
                                                  MatmulSide side);

private:
    Variant data_;
};

// Gathers and their gradients (storage/gather): blocks of `block_shape` (with
// `block_strides`, in elements) that start `offsets[b]` elements past an origin.

// Block b of `source` for each offset, as a new row-major array [offsets.size(), block_shape...].
CpuStorage gather_blocks(const CpuStorage& source, std::span<const std::ptrdiff_t> offsets, const Shape& block_shape,
                         const Strides& block_strides);
// The gradient of gather_blocks: a new row-major array of `shape` in `grad`'s type
// ([offsets.size(), block_shape...], any layout), zero except where blocks were read,
// where each element is the sum of the gradients of every block that read it, added
// in float32 and rounded once. Offsets and strides are those of the row-major layout
// of `shape`; blocks at offset `skip` contribute nothing.
Result<CpuStorage> scatter_add_blocks(const CpuStorage& grad, const Shape& shape, std::span<const std::ptrdiff_t> offsets,
                                      const Shape& block_shape, const Strides& block_strides, std::ptrdiff_t skip = -1);
// A new row-major array of `shape` in `grad`'s type, zero except for `grad` written
// into the window starting `offset` elements in with `strides` (row-major coordinates
// of `shape`; no element of the window twice): the gradient of a strided view.
CpuStorage embed_window(const CpuStorage& grad, const Shape& shape, std::ptrdiff_t offset, const Strides& strides);

// Writes `n` float32 values into `dst` as `dtype` (a float type), rounding once per element.
void store_float32(const float* src, DType dtype, std::byte* dst, std::size_t n);

// The sum of `grads` (float arrays of `shape` or broadcast from it), each summed down to
// `shape`, times `scale`, written into `out` (row-major float32 of `shape`) or added to
// it when `add`: out + float(sum) * scale, rounded as it reads. A single gradient of
// `shape` is read once; several, or broadcast ones, are summed in float64 and rounded
// once (storage/reduce). RuntimeError, `out` untouched, for a gradient of another shape.
Result<void> add_gradient_sum(std::span<const CpuStorage* const> grads, const Shape& shape, float scale, bool add,
                              float* out);

}  // namespace zavra::cpu
