// Two-dimensional convolution (a one-dimensional one has height 1) as matrix products:
// the image is unfolded into columns (im2col) in tiles of whole output rows, each tile
// multiplied by the weights on the float32 product, and folded back (col2im) for the
// gradient of the input; with stride 1 and many channels, the padded image is instead
// multiplied in place once per kernel tap, shifted by the tap's offset. All arrays are
// dense row-major float32.
#pragma once

#include <cstddef>

namespace zavra::cpu::conv {

struct Geometry {
    std::size_t batch, channels, height, width;  // input [batch, channels, height, width]
    std::size_t out_channels, groups;            // weight [out_channels, channels / groups, kh, kw]
    std::size_t kh, kw, sh, sw, dh, dw;          // kernel, stride, dilation
    std::size_t pad_top, pad_left;               // zeros before; those after only shape out_h, out_w
    std::size_t out_h, out_w;

    std::size_t in_group() const noexcept { return channels / groups; }
    std::size_t out_group() const noexcept { return out_channels / groups; }
    std::size_t depth() const noexcept { return in_group() * kh * kw; }  // columns of a weight row
    std::size_t positions() const noexcept { return out_h * out_w; }
    // A 1x1 kernel with stride 1 and no padding reads the image as it is: no unfolding.
    bool pointwise() const noexcept {
        return kh == 1 && kw == 1 && sh == 1 && sw == 1 && pad_top == 0 && pad_left == 0 && out_h == height &&
               out_w == width;
    }
};

// Each returns false when an interrupt stopped it between two tiles (outputs then
// unspecified); throws AllocationFailure when its workspace cannot be had.

// y [batch, out_channels, out_h, out_w] := x (*) w, plus bias[c] (when not null).
bool forward(const Geometry& g, const float* x, const float* w, const float* bias, float* y);
// dx [batch, channels, height, width] := the gradient of the input for dy.
bool backward_input(const Geometry& g, const float* dy, const float* w, float* dx);
// dw [out_channels, channels / groups, kh, kw] := the gradient of the weight; dbias
// [out_channels] (when not null) := dy summed over the batch and positions.
bool backward_weight(const Geometry& g, const float* dy, const float* x, float* dw, float* dbias);

}  // namespace zavra::cpu::conv
