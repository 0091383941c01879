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

// Row kernels over `rows` contiguous rows of `cols` float32 values (outputs never
// alias inputs). Gradients: from the incoming gradient `g` and the saved result `y`.
void softmax_rows(const float* in, float* out, std::size_t rows, std::size_t cols);
void log_softmax_rows(const float* in, float* out, std::size_t rows, std::size_t cols);
void softmax_backward_rows(const float* g, const float* y, float* out, std::size_t rows, std::size_t cols);
void log_softmax_backward_rows(const float* g, const float* y, float* out, std::size_t rows, std::size_t cols);
// Mean over the rows of log(sum(exp(row))) - row[label], in double. With `probs`,
// also the softmax of each row (the gradient's ingredient). Labels are in range.
double cross_entropy_rows(const float* in, const std::int64_t* labels, float* probs, std::size_t rows,
                          std::size_t cols);

}  // namespace zavra::nn::functional
