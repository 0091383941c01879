// Convolution on the float32 product: im2col tiles of whole output rows, sized to stay
// in the second-level cache while the product packs them, or, with stride 1 and enough
// channels, products of the padded image shifted once per kernel tap.
#include "engine/cpu/conv/conv.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "engine/cpu/gemm/gemm.hpp"
#include "support/buffer.hpp"
#include "support/interrupt.hpp"

namespace zavra::cpu::conv {

namespace {

// Floats of one tile of columns: the unfolded rows plus the product's packed copy of
// them stay within a 512 KiB second-level cache.
constexpr std::size_t kTileFloats = std::size_t{48} << 10;

// Scratch from the per-thread block cache that result buffers use, so that the columns
// of one step reuse those of the last.
class Scratch {
public:
    explicit Scratch(std::size_t floats) : bytes_(std::max<std::size_t>(floats, 1) * sizeof(float)) {
        data_ = static_cast<float*>(SharedBuffer::take_block(bytes_));
        if (!data_) throw AllocationFailure(bytes_).purpose("the workspace of a convolution");
    }
    ~Scratch() { SharedBuffer::give_block(data_, bytes_); }
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;
    float* get() const noexcept { return data_; }

private:
    std::size_t bytes_;
    float* data_;
};

// The weight's gradient sums over the positions of each tile and adds the tiles up:
// tiles deeper than the second-level cache keep those additions few; the product
// packs its own blocks of them anyway.
constexpr std::size_t kDeepTileFloats = std::size_t{256} << 10;

// Output rows per tile of at most `floats` columns' elements: at least one, at most all.
std::size_t tile_rows(const Geometry& g, std::size_t floats = kTileFloats) {
    const std::size_t per_row = g.depth() * g.out_w;
    return std::clamp<std::size_t>(floats / std::max<std::size_t>(per_row, 1), 1, g.out_h);
}

// The output columns [lo, hi) whose input column ow * s + offset lies in [0, width).
struct Span {
    std::size_t lo, hi;
};
Span inside(std::ptrdiff_t offset, std::size_t s, std::size_t width, std::size_t out_w) {
    const auto st = static_cast<std::ptrdiff_t>(s);
    const std::ptrdiff_t lo = offset >= 0 ? 0 : (-offset + st - 1) / st;
    const std::ptrdiff_t end = static_cast<std::ptrdiff_t>(width) - offset;  // ow * s < end
    const std::ptrdiff_t hi = end <= 0 ? 0 : (end + st - 1) / st;
    const auto w = static_cast<std::ptrdiff_t>(out_w);
    const std::ptrdiff_t a = std::clamp<std::ptrdiff_t>(lo, 0, w), b = std::clamp<std::ptrdiff_t>(hi, a, w);
    return {static_cast<std::size_t>(a), static_cast<std::size_t>(b)};
}

// col [depth, rows * out_w] := the windows of output rows [oh0, oh0 + rows) of one
// group's channels `x` (in_group planes).
void im2col(const Geometry& g, const float* x, std::size_t oh0, std::size_t rows, float* col) {
    const std::size_t ld = rows * g.out_w, plane = g.height * g.width;
    for (std::size_t c = 0; c < g.in_group(); ++c) {
        for (std::size_t ki = 0; ki < g.kh; ++ki) {
            for (std::size_t kj = 0; kj < g.kw; ++kj) {
                float* dst = col + ((c * g.kh + ki) * g.kw + kj) * ld;
                const std::ptrdiff_t offset =
                    static_cast<std::ptrdiff_t>(kj * g.dw) - static_cast<std::ptrdiff_t>(g.pad_left);
                const Span in = inside(offset, g.sw, g.width, g.out_w);
                for (std::size_t r = 0; r < rows; ++r, dst += g.out_w) {
                    const std::ptrdiff_t ih = static_cast<std::ptrdiff_t>((oh0 + r) * g.sh + ki * g.dh) -
                                              static_cast<std::ptrdiff_t>(g.pad_top);
                    if (ih < 0 || ih >= static_cast<std::ptrdiff_t>(g.height) || in.lo == in.hi) {
                        std::memset(dst, 0, g.out_w * sizeof(float));
                        continue;
                    }
                    const float* src = x + c * plane + static_cast<std::size_t>(ih) * g.width;
                    std::memset(dst, 0, in.lo * sizeof(float));
                    if (g.sw == 1) {
                        std::memcpy(dst + in.lo, src + static_cast<std::ptrdiff_t>(in.lo) + offset,
                                    (in.hi - in.lo) * sizeof(float));
                    } else {
                        for (std::size_t ow = in.lo; ow < in.hi; ++ow) {
                            dst[ow] = src[static_cast<std::ptrdiff_t>(ow * g.sw) + offset];
                        }
                    }
                    std::memset(dst + in.hi, 0, (g.out_w - in.hi) * sizeof(float));
                }
            }
        }
    }
}

// x += the columns folded back onto the image: the adjoint of im2col.
void col2im(const Geometry& g, const float* col, std::size_t oh0, std::size_t rows, float* x) {
    const std::size_t ld = rows * g.out_w, plane = g.height * g.width;
    for (std::size_t c = 0; c < g.in_group(); ++c) {
        for (std::size_t ki = 0; ki < g.kh; ++ki) {
            for (std::size_t kj = 0; kj < g.kw; ++kj) {
                const float* src = col + ((c * g.kh + ki) * g.kw + kj) * ld;
                const std::ptrdiff_t offset =
                    static_cast<std::ptrdiff_t>(kj * g.dw) - static_cast<std::ptrdiff_t>(g.pad_left);
                const Span in = inside(offset, g.sw, g.width, g.out_w);
                for (std::size_t r = 0; r < rows; ++r, src += g.out_w) {
                    const std::ptrdiff_t ih = static_cast<std::ptrdiff_t>((oh0 + r) * g.sh + ki * g.dh) -
                                              static_cast<std::ptrdiff_t>(g.pad_top);
                    if (ih < 0 || ih >= static_cast<std::ptrdiff_t>(g.height)) continue;
                    float* dst = x + c * plane + static_cast<std::size_t>(ih) * g.width;
                    if (g.sw == 1) {
                        float* d = dst + static_cast<std::ptrdiff_t>(in.lo) + offset;
                        const float* s = src + in.lo;
                        const std::size_t n = in.hi - in.lo;
                        for (std::size_t i = 0; i < n; ++i) d[i] += s[i];
                    } else {
                        for (std::size_t ow = in.lo; ow < in.hi; ++ow) {
                            dst[static_cast<std::ptrdiff_t>(ow * g.sw) + offset] += src[ow];
                        }
                    }
                }
            }
        }
    }
}

std::size_t work_of(std::size_t m, std::size_t k, std::size_t n) { return m * k * n / 4; }

// A stride-1 convolution needs no unfolding: the image is copied once, padded and
// position-major (each grid position's channels together), into a grid as wide as the
// padded rows; each kernel tap is then a product of the grid shifted by the tap's
// offset, read in place, by that tap's weights. The products of all taps accumulate
// into an output on the same grid, whose rows are the output rows followed by the
// (discarded) positions where the kernel would cross a row's end. The positions are
// the product's long axis, its rows: the product runs faster that way round than with
// the few channels as rows. Each product is as deep as the channels: below this many,
// unfolding is faster.
constexpr std::size_t kShiftedMinChannels = 64;

// Grid positions per tile: the tile's output and the grid rows it reads stay within
// the second-level cache while every tap's product passes over them.
constexpr std::size_t kShiftedTileFloats = std::size_t{64} << 10;
// The weight's gradient adds its products into one small block per tap: deeper tiles
// keep those passes few.
constexpr std::size_t kShiftedDeepTileFloats = std::size_t{128} << 10;

struct Grid {
    std::size_t wp, hp, rows;  // padded width and height; positions held (zeros past hp * wp)
    std::size_t taps;
};

bool shifted(const Geometry& g) {
    return g.sh == 1 && g.sw == 1 && !g.pointwise() && g.in_group() >= kShiftedMinChannels;
}

Grid grid_of(const Geometry& g) {
    Grid d{};
    d.wp = g.out_w + g.dw * (g.kw - 1);
    d.hp = g.out_h + g.dh * (g.kh - 1);
    // The last tap's shift reads past the last row's discarded positions by this much.
    d.rows = d.hp * d.wp + g.dw * (g.kw - 1);
    d.taps = g.kh * g.kw;
    return d;
}

// grid [rows, in_group] := one group's channels `x` ([in_group, height, width]),
// zero-padded and position-major.
void pad_into(const Geometry& g, const Grid& d, const float* x, float* grid) {
    const std::size_t cin = g.in_group(), plane = g.height * g.width;
    std::memset(grid, 0, d.rows * cin * sizeof(float));
    // Stride 1: the padded grid holds every input element (padding is never negative).
    for (std::size_t ih = 0; ih < g.height; ++ih) {
        float* row = grid + ((ih + g.pad_top) * d.wp + g.pad_left) * cin;
        // Blocks of channels: each column of the block is then one run of the grid.
        constexpr std::size_t kBlock = 16;
        for (std::size_t c0 = 0; c0 < cin; c0 += kBlock) {
            const std::size_t cn = std::min(kBlock, cin - c0);
            for (std::size_t iw = 0; iw < g.width; ++iw) {
                const float* src = x + c0 * plane + ih * g.width + iw;
                float* dst = row + iw * cin + c0;
                for (std::size_t c = 0; c < cn; ++c) dst[c] = src[c * plane];
            }
        }
    }
}

// Whether no element of x is an infinity or NaN (all exponent bits set): integer
// operations, which the compiler vectorises.
bool all_finite(const float* x, std::size_t count) {
    std::uint32_t bad = 0;
    for (std::size_t i = 0; i < count; ++i) {
        std::uint32_t bits;
        std::memcpy(&bits, x + i, sizeof bits);
        bad |= static_cast<std::uint32_t>((bits & 0x7f800000u) == 0x7f800000u);
    }
    return bad == 0;
}

bool shifted_forward(const Geometry& g, const float* x, const float* w, const float* bias, float* y) {
    const Grid d = grid_of(g);
    const std::size_t cin = g.in_group(), cout = g.out_group(), P = g.positions();
    const std::size_t plane = g.height * g.width;
    // The weight per group and tap as [cin, cout]: the right-hand operand of each product.
    Scratch taps(g.out_channels * cin * d.taps);
    for (std::size_t grp = 0; grp < g.groups; ++grp) {
        for (std::size_t o = 0; o < cout; ++o) {
            for (std::size_t c = 0; c < cin; ++c) {
                const float* src = w + ((grp * cout + o) * cin + c) * d.taps;
                for (std::size_t t = 0; t < d.taps; ++t) taps.get()[((grp * d.taps + t) * cin + c) * cout + o] = src[t];
            }
        }
    }
    const std::size_t rows = std::clamp<std::size_t>(kShiftedTileFloats / ((cin + cout) * d.wp), 1, g.out_h);
    Scratch grid(d.rows * cin);
    Scratch tile(rows * d.wp * cout);
    const auto ldo = static_cast<std::ptrdiff_t>(cout);
    for (std::size_t n = 0; n < g.batch; ++n) {
        for (std::size_t grp = 0; grp < g.groups; ++grp) {
            pad_into(g, d, x + (n * g.channels + grp * cin) * plane, grid.get());
            const float* wg = taps.get() + grp * d.taps * cin * cout;
            float* yg = y + (n * g.out_channels + grp * cout) * P;
            for (std::size_t oh0 = 0; oh0 < g.out_h; oh0 += rows) {
                const std::size_t r = std::min(rows, g.out_h - oh0), cols = r * d.wp;
                for (std::size_t t = 0; t < d.taps; ++t) {
                    const std::size_t shift = (t / g.kw) * g.dh * d.wp + (t % g.kw) * g.dw;
                    gemm::sgemm(cols, cin, cout, grid.get() + (oh0 * d.wp + shift) * cin,
                                static_cast<std::ptrdiff_t>(cin), 1, wg + t * cin * cout, ldo, 1, tile.get(), ldo,
                                t > 0);
                }
                // The tile [positions, cout] into y's planes, in blocks of positions that
                // stay in the first-level cache while each channel's run is written.
                constexpr std::size_t kRun = 16;
                for (std::size_t i = 0; i < r; ++i) {
                    const float* src = tile.get() + i * d.wp * cout;
                    float* dst = yg + (oh0 + i) * g.out_w;
                    for (std::size_t j0 = 0; j0 < g.out_w; j0 += kRun) {
                        const std::size_t jn = std::min(kRun, g.out_w - j0);
                        for (std::size_t o = 0; o < cout; ++o) {
                            const float* s = src + j0 * cout + o;
                            float* out = dst + o * P + j0;
                            if (bias) {
                                const float b = bias[grp * cout + o];
                                for (std::size_t j = 0; j < jn; ++j) out[j] = s[j * cout] + b;
                            } else {
                                for (std::size_t j = 0; j < jn; ++j) out[j] = s[j * cout];
                            }
                        }
                    }
                }
                if (interrupt::stop_requested(work_of(cout, cin * d.taps, cols))) return false;
            }
        }
    }
    return true;
}

// dw [out_channels, in_group, kh, kw] := the weight's gradient, on the same grid: per
// tap, dw_tap [cout, cin] = dy on the grid [cout, positions] x the grid shifted
// [positions, cin], both operands read along their rows. dy is laid on the grid with
// zeros at the discarded positions, which then add nothing as long as the image
// elements they meet are finite; an image with an infinity or NaN is multiplied one
// output row at a time instead, which meets no other element.
bool shifted_backward_weight(const Geometry& g, const float* dy, const float* x, float* dw) {
    const Grid d = grid_of(g);
    const std::size_t cin = g.in_group(), cout = g.out_group(), P = g.positions();
    const std::size_t plane = g.height * g.width;
    const std::size_t rows = std::clamp<std::size_t>(kShiftedDeepTileFloats / ((cin + cout) * d.wp), 1, g.out_h);
    Scratch grid(d.rows * cin);
    Scratch tile(cout * rows * d.wp);
    Scratch sums(g.groups * d.taps * cout * cin);  // [group, tap, cout, cin]
    const auto ldi = static_cast<std::ptrdiff_t>(cin);
    for (std::size_t n = 0; n < g.batch; ++n) {
        for (std::size_t grp = 0; grp < g.groups; ++grp) {
            const float* xg = x + (n * g.channels + grp * cin) * plane;
            const bool finite = all_finite(xg, cin * plane);
            pad_into(g, d, xg, grid.get());
            const float* yg = dy + (n * g.out_channels + grp * cout) * P;
            float* sg = sums.get() + grp * d.taps * cout * cin;
            const std::size_t step = finite ? rows : 1;
            for (std::size_t oh0 = 0; oh0 < g.out_h; oh0 += step) {
                const std::size_t r = std::min(step, g.out_h - oh0);
                const float* a = yg + oh0 * g.out_w;
                std::size_t cols = g.out_w;
                auto ars = static_cast<std::ptrdiff_t>(P);
                if (finite) {
                    cols = r * d.wp;
                    for (std::size_t o = 0; o < cout; ++o) {
                        const float* src = yg + o * P + oh0 * g.out_w;
                        float* dst = tile.get() + o * cols;
                        for (std::size_t i = 0; i < r; ++i, src += g.out_w, dst += d.wp) {
                            std::memcpy(dst, src, g.out_w * sizeof(float));
                            std::memset(dst + g.out_w, 0, (d.wp - g.out_w) * sizeof(float));
                        }
                    }
                    a = tile.get();
                    ars = static_cast<std::ptrdiff_t>(cols);
                }
                const bool first = n == 0 && oh0 == 0;
                for (std::size_t t = 0; t < d.taps; ++t) {
                    const std::size_t shift = (t / g.kw) * g.dh * d.wp + (t % g.kw) * g.dw;
                    gemm::sgemm(cout, cols, cin, a, ars, 1, grid.get() + (oh0 * d.wp + shift) * cin, ldi, 1,
                                sg + t * cout * cin, ldi, !first);
                }
                if (interrupt::stop_requested(work_of(cout, cin * d.taps, cols))) return false;
            }
        }
    }
    for (std::size_t grp = 0; grp < g.groups; ++grp) {
        const float* sg = sums.get() + grp * d.taps * cout * cin;
        for (std::size_t o = 0; o < cout; ++o) {
            float* dst = dw + (grp * cout + o) * cin * d.taps;
            for (std::size_t c = 0; c < cin; ++c) {
                for (std::size_t t = 0; t < d.taps; ++t) dst[c * d.taps + t] = sg[(t * cout + o) * cin + c];
            }
        }
    }
    return true;
}

}  // namespace

bool forward(const Geometry& g, const float* x, const float* w, const float* bias, float* y) {
    const std::size_t K = g.depth(), P = g.positions(), cin = g.in_group(), cout = g.out_group();
    const std::size_t plane = g.height * g.width;
    const auto ldp = static_cast<std::ptrdiff_t>(P);
    if (P == 0 || g.out_channels == 0) return true;
    if (shifted(g)) return shifted_forward(g, x, w, bias, y);
    const bool direct = g.pointwise();
    const std::size_t rows = tile_rows(g);
    Scratch col(direct ? 0 : K * rows * g.out_w);
    for (std::size_t n = 0; n < g.batch; ++n) {
        for (std::size_t grp = 0; grp < g.groups; ++grp) {
            const float* xg = x + (n * g.channels + grp * cin) * plane;
            const float* wg = w + grp * cout * K;
            float* yg = y + (n * g.out_channels + grp * cout) * P;
            if (cin == 0) {
                std::memset(yg, 0, cout * P * sizeof(float));
                continue;
            }
            if (direct) {
                gemm::sgemm(cout, K, P, wg, static_cast<std::ptrdiff_t>(K), 1, xg, ldp, 1, yg, ldp);
                if (interrupt::stop_requested(work_of(cout, K, P))) return false;
                continue;
            }
            for (std::size_t oh0 = 0; oh0 < g.out_h; oh0 += rows) {
                const std::size_t r = std::min(rows, g.out_h - oh0), cols = r * g.out_w;
                im2col(g, xg, oh0, r, col.get());
                gemm::sgemm(cout, K, cols, wg, static_cast<std::ptrdiff_t>(K), 1, col.get(),
                            static_cast<std::ptrdiff_t>(cols), 1, yg + oh0 * g.out_w, ldp);
                if (interrupt::stop_requested(work_of(cout, K, cols))) return false;
            }
        }
        if (bias) {
            for (std::size_t c = 0; c < g.out_channels; ++c) {
                float* row = y + (n * g.out_channels + c) * P;
                const float b = bias[c];
                for (std::size_t p = 0; p < P; ++p) row[p] += b;
            }
        }
    }
    return true;
}

namespace {

// The flipped product has the input's channels (per group) as its rows: below this
// many, the product runs far from its best and the fold-back path is faster.
constexpr std::size_t kTransposedMinRows = 64;

// With stride 1 the input's gradient is itself a convolution: of dy by the weight with
// its kernel flipped and its channel axes exchanged, padded by the kernel's reach less
// the forward padding. It runs as a forward pass, with no fold-back and no zero fill.
bool transposed_forward(const Geometry& g, const float* dy, const float* w, float* dx) {
    Geometry t = g;
    t.channels = g.out_channels;
    t.out_channels = g.channels;
    t.height = g.out_h;
    t.width = g.out_w;
    t.out_h = g.height;
    t.out_w = g.width;
    t.pad_top = g.dh * (g.kh - 1) - g.pad_top;
    t.pad_left = g.dw * (g.kw - 1) - g.pad_left;
    const std::size_t cin = g.in_group(), cout = g.out_group(), taps = g.kh * g.kw;
    Scratch flipped(g.out_channels * cin * taps);
    float* f = flipped.get();
    for (std::size_t grp = 0; grp < g.groups; ++grp) {
        for (std::size_t o = 0; o < cout; ++o) {
            for (std::size_t c = 0; c < cin; ++c) {
                const float* src = w + ((grp * cout + o) * cin + c) * taps;
                float* dst = f + ((grp * cin + c) * cout + o) * taps;
                for (std::size_t k = 0; k < taps; ++k) dst[k] = src[taps - 1 - k];
            }
        }
    }
    return forward(t, dy, f, nullptr, dx);
}

}  // namespace

bool backward_input(const Geometry& g, const float* dy, const float* w, float* dx) {
    if (g.sh == 1 && g.sw == 1 && !g.pointwise() && g.pad_top <= g.dh * (g.kh - 1) &&
        g.pad_left <= g.dw * (g.kw - 1) && g.out_channels > 0 && g.in_group() >= kTransposedMinRows) {
        return transposed_forward(g, dy, w, dx);
    }
    const std::size_t K = g.depth(), P = g.positions(), cin = g.in_group(), cout = g.out_group();
    const std::size_t plane = g.height * g.width;
    const auto ldp = static_cast<std::ptrdiff_t>(P);
    const bool direct = g.pointwise() && cout > 0;
    if (!direct) std::memset(dx, 0, g.batch * g.channels * plane * sizeof(float));
    if (P == 0 || cout == 0 || cin == 0) return true;
    const std::size_t rows = tile_rows(g);
    Scratch col(direct ? 0 : K * rows * g.out_w);
    for (std::size_t n = 0; n < g.batch; ++n) {
        for (std::size_t grp = 0; grp < g.groups; ++grp) {
            float* xg = dx + (n * g.channels + grp * cin) * plane;
            const float* wg = w + grp * cout * K;
            const float* yg = dy + (n * g.out_channels + grp * cout) * P;
            // d(W col) / d col = W^T: each tile's columns, then folded back.
            if (direct) {
                gemm::sgemm(K, cout, P, wg, 1, static_cast<std::ptrdiff_t>(K), yg, ldp, 1, xg, ldp);
                if (interrupt::stop_requested(work_of(cout, K, P))) return false;
                continue;
            }
            for (std::size_t oh0 = 0; oh0 < g.out_h; oh0 += rows) {
                const std::size_t r = std::min(rows, g.out_h - oh0), cols = r * g.out_w;
                gemm::sgemm(K, cout, cols, wg, 1, static_cast<std::ptrdiff_t>(K), yg + oh0 * g.out_w, ldp, 1,
                            col.get(), static_cast<std::ptrdiff_t>(cols));
                col2im(g, col.get(), oh0, r, xg);
                if (interrupt::stop_requested(work_of(cout, K, cols))) return false;
            }
        }
    }
    return true;
}

bool backward_weight(const Geometry& g, const float* dy, const float* x, float* dw, float* dbias) {
    const std::size_t K = g.depth(), P = g.positions(), cin = g.in_group(), cout = g.out_group();
    const std::size_t plane = g.height * g.width;
    const auto ldp = static_cast<std::ptrdiff_t>(P);
    if (P == 0 || cout == 0 || g.batch == 0) std::memset(dw, 0, g.out_channels * K * sizeof(float));
    if (dbias) {
        for (std::size_t c = 0; c < g.out_channels; ++c) {
            double total = 0.0;
            for (std::size_t n = 0; n < g.batch; ++n) {
                const float* row = dy + (n * g.out_channels + c) * P;
                float s0 = 0.0f, s1 = 0.0f, s2 = 0.0f, s3 = 0.0f;
                std::size_t p = 0;
                for (; p + 4 <= P; p += 4) {
                    s0 += row[p];
                    s1 += row[p + 1];
                    s2 += row[p + 2];
                    s3 += row[p + 3];
                }
                for (; p < P; ++p) s0 += row[p];
                total += static_cast<double>((s0 + s1) + (s2 + s3));
            }
            dbias[c] = static_cast<float>(total);
        }
    }
    if (P == 0 || cout == 0 || K == 0 || g.batch == 0) return true;
    if (shifted(g)) return shifted_backward_weight(g, dy, x, dw);
    const bool direct = g.pointwise();
    const std::size_t rows = tile_rows(g, kDeepTileFloats);
    // The product runs as dw^T = col dy^T: the columns are then read along their rows,
    // which the product packs faster than a transposed operand. Each tile's product
    // goes to `part` and is added into dw^T; the first one of a group is written there
    // directly; dw is its transpose, per group.
    Scratch col(direct ? 0 : K * rows * g.out_w);
    Scratch part(K * cout);
    Scratch transposed(g.out_channels * K);
    const auto ldo = static_cast<std::ptrdiff_t>(cout);
    for (std::size_t n = 0; n < g.batch; ++n) {
        for (std::size_t grp = 0; grp < g.groups; ++grp) {
            const float* xg = x + (n * g.channels + grp * cin) * plane;
            float* tg = transposed.get() + grp * cout * K;
            const float* yg = dy + (n * g.out_channels + grp * cout) * P;
            for (std::size_t oh0 = 0; oh0 < g.out_h; oh0 += rows) {
                const std::size_t r = direct ? g.out_h : std::min(rows, g.out_h - oh0), cols = r * g.out_w;
                const float* a = xg;
                std::ptrdiff_t ars = ldp;
                if (!direct) {
                    im2col(g, xg, oh0, r, col.get());
                    a = col.get();
                    ars = static_cast<std::ptrdiff_t>(cols);
                }
                // d(W col) / dW = dy col^T
                const bool first = n == 0 && oh0 == 0;
                float* out = first ? tg : part.get();
                gemm::sgemm(K, cols, cout, a, ars, 1, yg + oh0 * g.out_w, 1, ldp, out, ldo);
                if (!first) {
                    const float* s = part.get();
                    for (std::size_t i = 0; i < cout * K; ++i) tg[i] += s[i];
                }
                if (interrupt::stop_requested(work_of(cout, K, cols))) return false;
                if (direct) break;
            }
        }
    }
    for (std::size_t grp = 0; grp < g.groups; ++grp) {
        const float* tg = transposed.get() + grp * cout * K;
        float* wg = dw + grp * cout * K;
        for (std::size_t k = 0; k < K; ++k) {
            for (std::size_t o = 0; o < cout; ++o) wg[o * K + k] = tg[k * cout + o];
        }
    }
    return true;
}

}  // namespace zavra::cpu::conv
