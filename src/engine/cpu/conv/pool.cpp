// Pooling loops over planes, and the constant padding copy.
#include "engine/cpu/conv/pool.hpp"

#include <algorithm>
#include <cstring>
#include <vector>

#include "support/interrupt.hpp"

namespace zavra::cpu::conv {

namespace {

// The window of output (oh, ow) clipped to the input: rows [h0, h1), columns [w0, w1)
// in steps of the dilation; the first tap of each axis may lie before the input.
struct Window {
    // The first tap of output (oh, ow) on each axis; e.g. sh 2 and pad_top 1 give -1 for oh 0, a
    // row above the input that the caller skips.
    std::ptrdiff_t h0, w0;  // first tap, possibly negative
};

// Only the first tap is computed here; max_pool_forward adds i * dh and j * dw itself and checks
// each tap against the input.
Window window_of(const PoolGeometry& g, std::size_t oh, std::size_t ow) {
    return {static_cast<std::ptrdiff_t>(oh * g.sh) - static_cast<std::ptrdiff_t>(g.pad_top),
            static_cast<std::ptrdiff_t>(ow * g.sw) - static_cast<std::ptrdiff_t>(g.pad_left)};
}

// Reports the work of one whole plane, out_h * out_w outputs at work_per_output each, and returns
// true when the caller must stop.
bool poll_plane(const PoolGeometry& g, std::size_t work_per_output) {
    return interrupt::stop_requested(g.out_h * g.out_w * work_per_output);
}

// Averaging bounds as PyTorch counts them: the divisor with padding is the window
// clipped to the padded input (a ceil-mode window may reach past it).
struct AvgBounds {
    // Half-open ranges already clipped to the input, with h1 >= h0 and w1 >= w0, so the summing
    // loops may run zero times but never wrap.
    std::size_t h0, h1, w0, w1;
    // Either the window area counting padding cells or only the in-input cells, chosen by
    // include_pad.
    float divisor;
};

// Example on one axis with height 4, pad_top 1, kh 3, sh 2 and oh 2 (a ceil-mode output): h0 = 3,
// and h1 = min(6, 5) = 5, so the padded extent is 2; clipping to the input leaves rows [3, 4), an
// inner extent of 1.
AvgBounds avg_bounds(const PoolGeometry& g, bool include_pad, std::size_t oh, std::size_t ow) {
    const auto H = static_cast<std::ptrdiff_t>(g.height), W = static_cast<std::ptrdiff_t>(g.width);
    std::ptrdiff_t h0 = static_cast<std::ptrdiff_t>(oh * g.sh) - static_cast<std::ptrdiff_t>(g.pad_top);
    std::ptrdiff_t w0 = static_cast<std::ptrdiff_t>(ow * g.sw) - static_cast<std::ptrdiff_t>(g.pad_left);
    // The end is capped at H + pad_top, so padding after the input is taken to be as wide as
    // pad_top; taps past it count in neither divisor.
    std::ptrdiff_t h1 = std::min<std::ptrdiff_t>(h0 + static_cast<std::ptrdiff_t>(g.kh), H + static_cast<std::ptrdiff_t>(g.pad_top));
    std::ptrdiff_t w1 = std::min<std::ptrdiff_t>(w0 + static_cast<std::ptrdiff_t>(g.kw), W + static_cast<std::ptrdiff_t>(g.pad_left));
    // Taken before clipping, so it still counts the padding cells that lie inside the window.
    const std::ptrdiff_t padded = (h1 - h0) * (w1 - w0);
    h0 = std::max<std::ptrdiff_t>(h0, 0);
    w0 = std::max<std::ptrdiff_t>(w0, 0);
    h1 = std::min(h1, H);
    w1 = std::min(w1, W);
    // Each extent is floored at zero first, so a window lying wholly in the padding gets an inner
    // count of 0.
    const std::ptrdiff_t inner = std::max<std::ptrdiff_t>(h1 - h0, 0) * std::max<std::ptrdiff_t>(w1 - w0, 0);
    // max(h1, h0) keeps an empty range from turning into a negative span before the cast to
    // size_t.
    return {static_cast<std::size_t>(h0), static_cast<std::size_t>(std::max(h1, h0)), static_cast<std::size_t>(w0),
            static_cast<std::size_t>(std::max(w1, w0)), static_cast<float>(include_pad ? padded : inner)};
}

}  // namespace

// Padding never takes part, since out-of-range taps are skipped rather than read as zeros. argmax,
// when not null, gets each winner's flat index within its own plane, or -1 when no tap of the
// window lies inside the input.
bool max_pool_forward(const PoolGeometry& g, const float* x, float* y, std::int32_t* argmax) {
    const std::size_t plane = g.height * g.width, out_plane = g.out_h * g.out_w;
    const auto H = static_cast<std::ptrdiff_t>(g.height), W = static_cast<std::ptrdiff_t>(g.width);
    for (std::size_t p = 0; p < g.planes; ++p) {
        const float* xp = x + p * plane;
        float* yp = y + p * out_plane;
        std::int32_t* ap = argmax ? argmax + p * out_plane : nullptr;
        for (std::size_t oh = 0; oh < g.out_h; ++oh) {
            for (std::size_t ow = 0; ow < g.out_w; ++ow) {
                const Window win = window_of(g, oh, ow);
                // This starting value is written out only when every tap is skipped; otherwise the
                // first in-range tap replaces it because at is still -1.
                float best = 0.0f;
                std::ptrdiff_t at = -1;
                for (std::size_t i = 0; i < g.kh; ++i) {
                    const std::ptrdiff_t h = win.h0 + static_cast<std::ptrdiff_t>(i * g.dh);
                    if (h < 0 || h >= H) continue;
                    const float* row = xp + h * W;
                    for (std::size_t j = 0; j < g.kw; ++j) {
                        const std::ptrdiff_t w = win.w0 + static_cast<std::ptrdiff_t>(j * g.dw);
                        if (w < 0 || w >= W) continue;
                        const float v = row[w];
                        // The first maximum wins, and the first NaN over any number.
                        if (at < 0 || v > best || (v != v && best == best)) {
                            best = v;
                            // The index is relative to the plane; max_pool_backward adds the plane
                            // offset through dx + p * plane.
                            at = h * W + w;
                        }
                    }
                }
                yp[oh * g.out_w + ow] = best;
                if (ap) ap[oh * g.out_w + ow] = static_cast<std::int32_t>(at);
            }
        }
        // Polling happens only between planes, so a stop leaves the planes after p unwritten.
        if (poll_plane(g, g.kh * g.kw)) return false;
    }
    return true;
}

// Needs the argmax written by max_pool_forward with the same geometry. dx is zeroed first and
// accumulated, because overlapping windows can pick the same input cell, and every gradient routed
// there adds up.
bool max_pool_backward(const PoolGeometry& g, const float* dy, const std::int32_t* argmax, float* dx) {
    const std::size_t plane = g.height * g.width, out_plane = g.out_h * g.out_w;
    std::memset(dx, 0, g.planes * plane * sizeof(float));
    for (std::size_t p = 0; p < g.planes; ++p) {
        float* xp = dx + p * plane;
        const float* yp = dy + p * out_plane;
        const std::int32_t* ap = argmax + p * out_plane;
        for (std::size_t i = 0; i < out_plane; ++i) {
            // A -1 marks a window with no tap inside the input, and its gradient goes nowhere.
            if (ap[i] >= 0) xp[ap[i]] += yp[i];
        }
        if (poll_plane(g, 1)) return false;
    }
    return true;
}

// Each output is the sum over the clipped window divided by the divisor from avg_bounds, so cells
// in the padding add nothing to the total but may still count in the divisor.
bool avg_pool_forward(const PoolGeometry& g, bool include_pad, const float* x, float* y) {
    const std::size_t plane = g.height * g.width, out_plane = g.out_h * g.out_w;
    for (std::size_t p = 0; p < g.planes; ++p) {
        const float* xp = x + p * plane;
        float* yp = y + p * out_plane;
        for (std::size_t oh = 0; oh < g.out_h; ++oh) {
            for (std::size_t ow = 0; ow < g.out_w; ++ow) {
                const AvgBounds b = avg_bounds(g, include_pad, oh, ow);
                float total = 0.0f;
                for (std::size_t h = b.h0; h < b.h1; ++h) {
                    for (std::size_t w = b.w0; w < b.w1; ++w) total += xp[h * g.width + w];
                }
                yp[oh * g.out_w + ow] = total / b.divisor;
            }
        }
        if (poll_plane(g, g.kh * g.kw)) return false;
    }
    return true;
}

// The exact transpose of avg_pool_forward: each output gradient is divided by the same divisor and
// added to every in-input cell of its window, and padding cells receive nothing.
bool avg_pool_backward(const PoolGeometry& g, bool include_pad, const float* dy, float* dx) {
    const std::size_t plane = g.height * g.width, out_plane = g.out_h * g.out_w;
    std::memset(dx, 0, g.planes * plane * sizeof(float));
    for (std::size_t p = 0; p < g.planes; ++p) {
        float* xp = dx + p * plane;
        const float* yp = dy + p * out_plane;
        for (std::size_t oh = 0; oh < g.out_h; ++oh) {
            for (std::size_t ow = 0; ow < g.out_w; ++ow) {
                const AvgBounds b = avg_bounds(g, include_pad, oh, ow);
                const float share = yp[oh * g.out_w + ow] / b.divisor;
                for (std::size_t h = b.h0; h < b.h1; ++h) {
                    for (std::size_t w = b.w0; w < b.w1; ++w) xp[h * g.width + w] += share;
                }
            }
        }
        if (poll_plane(g, g.kh * g.kw)) return false;
    }
    return true;
}

namespace {

// Bins are [floor(i * in / out), ceil((i + 1) * in / out)); for in 5 and out 3 they are [0, 2),
// [1, 4) and [3, 5), which overlap and together cover every input cell.
std::size_t bin_start(std::size_t i, std::size_t in, std::size_t out) { return i * in / out; }
std::size_t bin_end(std::size_t i, std::size_t in, std::size_t out) { return ((i + 1) * in + out - 1) / out; }

}  // namespace

// Each output averages its rectangle of bins over the input plane; the bins do not depend on any
// stride or padding.
bool adaptive_avg_forward(std::size_t planes, std::size_t h, std::size_t w, std::size_t oh, std::size_t ow,
                          const float* x, float* y) {
    for (std::size_t p = 0; p < planes; ++p) {
        const float* xp = x + p * h * w;
        float* yp = y + p * oh * ow;
        for (std::size_t i = 0; i < oh; ++i) {
            const std::size_t h0 = bin_start(i, h, oh), h1 = bin_end(i, h, oh);
            for (std::size_t j = 0; j < ow; ++j) {
                const std::size_t w0 = bin_start(j, w, ow), w1 = bin_end(j, w, ow);
                float total = 0.0f;
                for (std::size_t r = h0; r < h1; ++r) {
                    for (std::size_t c = w0; c < w1; ++c) total += xp[r * w + c];
                }
                // The divisor is the bin's own area, so for in 5 and out 3 it is 2, 3 and 2 along
                // that axis.
                yp[i * ow + j] = total / static_cast<float>((h1 - h0) * (w1 - w0));
            }
        }
        // The work reported per plane is its input size plus its output size.
        if (interrupt::stop_requested(h * w + oh * ow)) return false;
    }
    return true;
}

// Overlapping bins each add their share to a shared cell, which is why dx is cleared first and
// then accumulated.
bool adaptive_avg_backward(std::size_t planes, std::size_t h, std::size_t w, std::size_t oh, std::size_t ow,
                           const float* dy, float* dx) {
    std::memset(dx, 0, planes * h * w * sizeof(float));
    for (std::size_t p = 0; p < planes; ++p) {
        float* xp = dx + p * h * w;
        const float* yp = dy + p * oh * ow;
        for (std::size_t i = 0; i < oh; ++i) {
            const std::size_t h0 = bin_start(i, h, oh), h1 = bin_end(i, h, oh);
            for (std::size_t j = 0; j < ow; ++j) {
                const std::size_t w0 = bin_start(j, w, ow), w1 = bin_end(j, w, ow);
                const float share = yp[i * ow + j] / static_cast<float>((h1 - h0) * (w1 - w0));
                for (std::size_t r = h0; r < h1; ++r) {
                    for (std::size_t c = w0; c < w1; ++c) xp[r * w + c] += share;
                }
            }
        }
        if (interrupt::stop_requested(h * w + oh * ow)) return false;
    }
    return true;
}

namespace {

// Copies the elem_size bytes of value into each of count consecutive elements, so it serves any
// element type.
void fill(std::byte* dst, std::size_t count, std::size_t elem_size, const std::byte* value) {
    for (std::size_t i = 0; i < count; ++i) std::memcpy(dst + i * elem_size, value, elem_size);
}

// One axis of pad_constant; `inner` is the element count of a result slice below it.
void pad_axis(std::size_t axis, std::size_t rank, std::size_t elem_size, const std::size_t* shape,
              const std::ptrdiff_t* strides, const std::byte* src, const std::ptrdiff_t* before,
              const std::size_t* out_shape, const std::size_t* inner, const std::byte* value, std::byte* dst) {
    const auto out = static_cast<std::ptrdiff_t>(out_shape[axis]);
    const auto in = static_cast<std::ptrdiff_t>(shape[axis]);
    // Result positions [lo, hi) hold input elements lo - before .. hi - before - 1.
    const std::ptrdiff_t lo = std::clamp<std::ptrdiff_t>(before[axis], 0, out);
    const std::ptrdiff_t hi = std::clamp<std::ptrdiff_t>(before[axis] + in, lo, out);
    // The result is dense, so one position on this axis spans inner[axis] elements, and this is
    // their size in bytes.
    const std::size_t slice = inner[axis] * elem_size;
    fill(dst, static_cast<std::size_t>(lo) * inner[axis], elem_size, value);
    fill(dst + static_cast<std::size_t>(hi) * slice, static_cast<std::size_t>(out - hi) * inner[axis], elem_size, value);
    // Source strides are in elements and may differ from the dense result layout; this converts
    // them to a byte step.
    const std::ptrdiff_t step = strides[axis] * static_cast<std::ptrdiff_t>(elem_size);
    for (std::ptrdiff_t o = lo; o < hi; ++o) {
        const std::byte* s = src + (o - before[axis]) * step;
        std::byte* d = dst + static_cast<std::size_t>(o) * slice;
        if (axis + 1 < rank) {
            pad_axis(axis + 1, rank, elem_size, shape, strides, s, before, out_shape, inner, value, d);
        } else {
            // On the last axis the source may be strided, so each element is copied alone.
            std::memcpy(d, s, elem_size);
        }
    }
}

// The last axis of a contiguous source run: one copy per row.
void pad_rows(std::size_t axis, std::size_t rank, std::size_t elem_size, const std::size_t* shape,
              const std::ptrdiff_t* strides, const std::byte* src, const std::ptrdiff_t* before,
              const std::size_t* out_shape, const std::size_t* inner, const std::byte* value, std::byte* dst) {
    // Same clipping as pad_axis; it differs only on the last axis, which is copied as one block
    // because pad_constant chose this path only when that axis is contiguous or of length 1.
    const auto out = static_cast<std::ptrdiff_t>(out_shape[axis]);
    const auto in = static_cast<std::ptrdiff_t>(shape[axis]);
    const std::ptrdiff_t lo = std::clamp<std::ptrdiff_t>(before[axis], 0, out);
    const std::ptrdiff_t hi = std::clamp<std::ptrdiff_t>(before[axis] + in, lo, out);
    if (axis + 1 == rank) {
        fill(dst, static_cast<std::size_t>(lo), elem_size, value);
        // The run starts at input element lo - before; when hi equals lo the copy has length zero.
        std::memcpy(dst + static_cast<std::size_t>(lo) * elem_size,
                    src + (lo - before[axis]) * static_cast<std::ptrdiff_t>(elem_size),
                    static_cast<std::size_t>(hi - lo) * elem_size);
        fill(dst + static_cast<std::size_t>(hi) * elem_size, static_cast<std::size_t>(out - hi), elem_size, value);
        return;
    }
    const std::size_t slice = inner[axis] * elem_size;
    fill(dst, static_cast<std::size_t>(lo) * inner[axis], elem_size, value);
    fill(dst + static_cast<std::size_t>(hi) * slice, static_cast<std::size_t>(out - hi) * inner[axis], elem_size, value);
    const std::ptrdiff_t step = strides[axis] * static_cast<std::ptrdiff_t>(elem_size);
    for (std::ptrdiff_t o = lo; o < hi; ++o) {
        pad_rows(axis + 1, rank, elem_size, shape, strides, src + (o - before[axis]) * step, before, out_shape, inner,
                 value, dst + static_cast<std::size_t>(o) * slice);
    }
}

}  // namespace

// Writes the dense result of shape out_shape from a strided source, recursing axis by axis, with
// before[d] cells of value leading each axis (negative values crop) and the rest after the input
// filled with value.
void pad_constant(std::size_t elem_size, std::size_t rank, const std::size_t* shape, const std::ptrdiff_t* strides,
                  const std::byte* src, const std::ptrdiff_t* before, const std::size_t* out_shape,
                  const std::byte* value, std::byte* dst) {
    std::size_t total = 1;
    for (std::size_t d = 0; d < rank; ++d) total *= out_shape[d];
    // A result with no elements writes nothing, even when the input has some.
    if (total == 0) return;
    if (rank == 0) {
        // A rank-0 tensor is a single element and has nothing to pad.
        std::memcpy(dst, src, elem_size);
        return;
    }
    std::vector<std::size_t> inner(rank);
    std::size_t count = 1;
    // Dense row-major element counts below each axis; e.g. out_shape [2, 3, 4] gives inner [12, 4,
    // 1].
    for (std::size_t d = rank; d-- > 0;) {
        inner[d] = count;
        count *= out_shape[d];
    }
    std::size_t in_total = 1;
    for (std::size_t d = 0; d < rank; ++d) in_total *= shape[d];
    // An empty input pads to all `value`.
    if (in_total == 0) {
        fill(dst, total, elem_size, value);
        return;
    }
    // A last axis of length 1 holds only element 0, so its stride never matters and the block copy
    // in pad_rows still applies.
    if (strides[rank - 1] == 1 || shape[rank - 1] == 1) {
        pad_rows(0, rank, elem_size, shape, strides, src, before, out_shape, inner.data(), value, dst);
    } else {
        pad_axis(0, rank, elem_size, shape, strides, src, before, out_shape, inner.data(), value, dst);
    }
}

}  // namespace zavra::cpu::conv
