// Pooling over the last two axes of planes of dense row-major float32, and constant
// padding of strided arrays of any element size.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zavra::cpu::conv {

struct PoolGeometry {
    std::size_t planes, height, width;  // input [planes, height, width]
    std::size_t kh, kw, sh, sw, dh, dw;
    std::size_t pad_top, pad_left;
    std::size_t out_h, out_w;
};

// Each returns false when an interrupt stopped it (outputs then unspecified).

// y := the maximum of each window (padding never wins; NaN does); `argmax` (may be
// null) := the offset within its plane of the first maximal element of each window.
bool max_pool_forward(const PoolGeometry& g, const float* x, float* y, std::int32_t* argmax);
// dx := dy sent to the argmax of each window (dx is written whole).
bool max_pool_backward(const PoolGeometry& g, const float* dy, const std::int32_t* argmax, float* dx);
// Means of windows (no dilation): divided by the window's size within the padded
// input when `include_pad`, else by its elements inside the input.
bool avg_pool_forward(const PoolGeometry& g, bool include_pad, const float* x, float* y);
bool avg_pool_backward(const PoolGeometry& g, bool include_pad, const float* dy, float* dx);
// Adaptive bins: output row i averages input rows floor(i*H/oh) to ceil((i+1)*H/oh).
bool adaptive_avg_forward(std::size_t planes, std::size_t h, std::size_t w, std::size_t oh, std::size_t ow,
                          const float* x, float* y);
bool adaptive_avg_backward(std::size_t planes, std::size_t h, std::size_t w, std::size_t oh, std::size_t ow,
                           const float* dy, float* dx);

// dst (row-major, out_shape) := src (shape, strides in elements) placed at offset
// before[d] along each axis (negative: cropped), `value` (elem_size bytes) elsewhere.
void pad_constant(std::size_t elem_size, std::size_t rank, const std::size_t* shape, const std::ptrdiff_t* strides,
                  const std::byte* src, const std::ptrdiff_t* before, const std::size_t* out_shape,
                  const std::byte* value, std::byte* dst);

}  // namespace zavra::cpu::conv
