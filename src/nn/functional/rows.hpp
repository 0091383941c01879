// What the row-wise functions (softmax, losses) share: raw access to float storages,
// float32 row buffers and the row kernels themselves. They record through the one
// recorder (`record`, tensor/core/tensor.hpp) like every other operation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "autograd/context.hpp"
#include "autograd/graph.hpp"
#include "support/result.hpp"
#include "support/shape.hpp"
#include "tensor/core/tensor.hpp"

namespace zavra::nn::functional {

// The elements of a float storage as bytes: the one place that knows how a
// storage holds its array, so the kernels below stay untyped.
struct FloatData {
    DType dtype;
    const std::byte* origin;  // element at index (0, ..., 0)
    Shape shape;
    Strides strides;  // in elements
};

// Nothing for Bool storage.
std::optional<FloatData> float_data(const cpu::CpuStorage& storage);

// A new uninitialised float storage and where to write it, before it is shared.
struct NewStorage {
    cpu::CpuStorage storage;
    std::byte* data;
};
// `strides` must describe a dense block (a permutation of a row-major layout).
NewStorage new_storage(DType dtype, const Shape& shape, const Strides& strides);

// Strides of a dense layout of `shape` in which axis `axis` is the innermost: rows
// along that axis are contiguous, the other axes keep their row-major order.
Strides innermost_axis_strides(const Shape& shape, std::size_t axis);

// Float32 copy of `data` laid out with `layout` (dense strides in elements).
// When `data` already is float32 in exactly that layout, it is used in place and
// `scratch` stays empty.
const float* rows_f32(const FloatData& data, const Strides& layout, std::vector<float>& scratch);

// Float32 values of `shape` laid out with `src_layout`, written into a row-major `dst`
// of `dtype`, rounding once per element (cpu::store_float32 where the layouts agree).
void store_row_major(const float* src, const Strides& src_layout, const Shape& shape, DType dtype, std::byte* dst);
// Whether a dense layout of `shape` is the row-major one (extents of 1 ignored).
bool is_row_major(const Shape& shape, const Strides& layout);

// The value of a one-element float storage (a 0-d loss's gradient), widened to float32.
float single_value(const cpu::CpuStorage& storage);

// out = exp(in), out = log(in) through the element-wise kernels' float32 functions (SLEEF,
// 1 ulp, in the build this processor runs); `in` and `out` must not overlap.
void exp_f32(const float* in, float* out, std::size_t n);
void log_f32(const float* in, float* out, std::size_t n);

// Row kernels over `rows` contiguous rows of `cols` float32 values (outputs never
// alias inputs). Gradients: from the incoming gradient `g` and the saved result `y`.
void softmax_rows(const float* in, float* out, std::size_t rows, std::size_t cols);
void log_softmax_rows(const float* in, float* out, std::size_t rows, std::size_t cols);
void softmax_backward_rows(const float* g, const float* y, float* out, std::size_t rows, std::size_t cols);
void log_softmax_backward_rows(const float* g, const float* y, float* out, std::size_t rows, std::size_t cols);
// Per row of cross_entropy: the maximum m and log(sum(exp(x - m))) (log_softmax is then
// (x - m) - log_sum, no copy of it kept). With `smooth`, also sum_j w_j (x_j - m) in
// double (w_j = 1 without `class_weight`), label smoothing's ingredient. One pass for the
// maximum and one for the sum of exponentials, in blocks that run across short rows.
void logsumexp_rows(const float* in, std::size_t rows, std::size_t cols, const float* class_weight, float* maxima,
                    float* log_sums, double* smooth);
// The gradient of cross_entropy with respect to its logits, per row r of the softmax
// p = exp((x - m) - log_sum) recomputed from the row statistics:
//   out_j = a_r * p_j - b_r * w_j, then out[label_r] -= c_r;  a row whose label is < 0 is zero.
struct CrossEntropyRowScales {
    const float* a;
    const float* b;  // null when no smoothing
    const float* c;
};
void cross_entropy_grad_rows(const float* in, const float* maxima, const float* log_sums, const std::int64_t* labels,
                             const float* class_weight, CrossEntropyRowScales scales, float* out, std::size_t rows,
                             std::size_t cols);

}  // namespace zavra::nn::functional
