// Storage access, float32 row buffers and the row kernels of softmax and the losses.
#include "nn/functional/rows.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#include "engine/cpu/iter/elementwise.hpp"
#include "engine/cpu/simd/kernel_table.hpp"

namespace zavra::nn::functional {

// Turns tensor storage into contiguous float32 rows and runs per-row kernels over them: shifted
// exponentials, softmax and log-softmax with their gradients, and the log-sum-exp and gradient
// passes of cross-entropy. float_data views a storage's bytes, shape and strides and refuses Bool.
// rows_f32 returns those bytes in place when they are already float32 in the wanted layout, and
// otherwise widens or converts them into a caller's scratch vector. store_row_major converts
// float32 results back to the tensor's dtype. Exp and log go through the SIMD kernel table in
// blocks that cross row boundaries, and cross_entropy_grad_rows needs the maxima and log-sums that
// logsumexp_rows produced for the same input.
std::optional<FloatData> float_data(const cpu::CpuStorage& storage) {
    if (storage.dtype() == DType::Bool) return std::nullopt;
    return FloatData{storage.dtype(), reinterpret_cast<const std::byte*>(storage.origin_bytes()), storage.array_shape(),
                     storage.array_strides()};
}

namespace {

// Axes of length 0 or 1 are skipped, since their stride never moves between two elements, so
// layouts that differ only there address the same data.
bool same_layout(const Shape& shape, const Strides& a, const Strides& b) {
    for (std::size_t i = 0; i < shape.size(); ++i) {
        if (shape[i] > 1 && a[i] != b[i]) return false;
    }
    return true;
}

// These are compiler vector extensions with four 4-byte lanes; comparing two f32x4 values yields
// an i32x4 mask of 0 or -1 per lane.
typedef float f32x4 __attribute__((vector_size(16)));
typedef std::int32_t i32x4 __attribute__((vector_size(16)));

// memcpy loads four floats without assuming p is 16-byte aligned.
inline f32x4 load4(const float* p) {
    f32x4 v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// A row holding NaN has NaN as its maximum, so it gives NaN throughout.
inline float row_max(const float* x, std::size_t n) {
    const float low = -std::numeric_limits<float>::infinity();
    // Lanes start at -infinity, so an empty row (n = 0) returns -infinity.
    f32x4 a = {low, low, low, low}, b = a;
    i32x4 nan = {};
    std::size_t j = 0;
    for (; j + 8 <= n; j += 8) {
        const f32x4 u = load4(x + j), v = load4(x + j + 4);
        a = u > a ? u : a;
        b = v > b ? v : b;
        // u != u holds only in NaN lanes, and the greater-than selects above never pick NaN, so
        // NaN has to be tracked in its own mask.
        nan |= (u != u) | (v != v);
    }
    float m = low;
    bool seen_nan = false;
    for (int k = 0; k < 4; ++k) {
        m = a[k] > m ? a[k] : m;
        m = b[k] > m ? b[k] : m;
        seen_nan = seen_nan || nan[k];
    }
    for (; j < n; ++j) {
        m = x[j] > m ? x[j] : m;
        seen_nan = seen_nan || x[j] != x[j];
    }
    return seen_nan ? std::numeric_limits<float>::quiet_NaN() : m;
}

// Eight interleaved partial sums: faster, and the error grows with n/8, not n.
inline float row_sum(const float* x, std::size_t n) {
    f32x4 a = {}, b = {};
    std::size_t j = 0;
    for (; j + 8 <= n; j += 8) {
        a += load4(x + j);
        b += load4(x + j + 4);
    }
    float tail = 0.0f;
    for (; j < n; ++j) tail += x[j];
    const f32x4 c = a + b;
    // For n = 11, eight elements go through the two vector sums and three through tail.
    return ((c[0] + c[2]) + (c[1] + c[3])) + tail;
}

// out = exp(x - max(row)). The differences go through a block on the stack that runs
// across rows, so that short rows still reach the exp kernel in long runs.
void shifted_exp(const float* in, float* out, std::size_t rows, std::size_t cols, float* maxima) {
    // Each row's maximum is found before any exponent is taken, so maxima must hold rows entries.
    for (std::size_t r = 0; r < rows; ++r) maxima[r] = row_max(in + r * cols, cols);
    constexpr std::size_t kBlock = 512;
    float diff[kBlock];
    std::size_t r = 0, j = 0, done = 0;
    while (r < rows) {
        std::size_t m = 0;
        while (m < kBlock && r < rows) {
            // With cols = 300, the first block takes row 0's 300 values and then 212 from row 1,
            // leaving j = 212 for the next block.
            const std::size_t take = std::min(kBlock - m, cols - j);
            const float* x = in + r * cols + j;
            const float max = maxima[r];
            for (std::size_t k = 0; k < take; ++k) diff[m + k] = x[k] - max;
            m += take;
            j += take;
            if (j == cols) {
                j = 0;
                ++r;
            }
        }
        // Outputs are written densely at out + done in input order, so out has the same rows ×
        // cols layout as in.
        exp_f32(diff, out + done, m);
        done += m;
    }
}

}  // namespace

namespace {

void unary_f32(cpu::simd::UnaryOp op, const float* in, float* out, std::size_t n) {
    // An empty range returns before the kernel table is consulted.
    if (!n) return;
    const cpu::simd::Loop loop = cpu::simd::kernels().unary[static_cast<int>(op)][static_cast<int>(DType::F32)];
    float unused = 0.0f;
    // The loop takes three operand pointers and strides; the third points at a local float with
    // stride 0, so it never moves.
    char* const ptrs[3] = {reinterpret_cast<char*>(out), reinterpret_cast<char*>(const_cast<float*>(in)),
                           reinterpret_cast<char*>(&unused)};
    const std::ptrdiff_t strides[3] = {sizeof(float), sizeof(float), 0};
    loop(ptrs, strides, n);
}

}  // namespace

void exp_f32(const float* in, float* out, std::size_t n) { unary_f32(cpu::simd::UnaryOp::Exp, in, out, n); }
void log_f32(const float* in, float* out, std::size_t n) { unary_f32(cpu::simd::UnaryOp::Log, in, out, n); }

NewStorage new_storage(DType dtype, const Shape& shape, const Strides& strides) {
    // Bool is refused here as it is in float_data; the storage is uninitialised and the returned
    // pointer is its writable bytes for the kernel to fill.
    if (dtype == DType::Bool) throw InternalFailure("Bool reached a float row kernel");
    cpu::CpuStorage storage = cpu::CpuStorage::uninitialized(dtype, shape, strides);
    auto* data = reinterpret_cast<std::byte*>(storage.mutable_bytes());
    return NewStorage{std::move(storage), data};
}

// Gives strides that make `axis` the innermost in memory while the other axes keep their order.
// For shape {2,3,4} and axis 1, moved is {2,4,3} with dense strides {12,3,1}, so the result is
// {12,1,3}.
Strides innermost_axis_strides(const Shape& shape, std::size_t axis) {
    Shape moved;
    for (std::size_t i = 0; i < shape.size(); ++i) {
        if (i != axis) moved.push_back(shape[i]);
    }
    moved.push_back(shape[axis]);
    const Strides dense = row_major_strides(moved);
    Strides out(shape.size());
    for (std::size_t i = 0, k = 0; i < shape.size(); ++i) out[i] = i == axis ? dense.back() : dense[k++];
    return out;
}

// Data that is already float32 in `layout` comes back in place with no copy. Any other case fills
// scratch, and the pointer then stays valid only while scratch is not resized or destroyed.
const float* rows_f32(const FloatData& data, const Strides& layout, std::vector<float>& scratch) {
    if (data.dtype == DType::F32 && same_layout(data.shape, data.strides, layout)) return reinterpret_cast<const float*>(data.origin);
    const std::size_t n = element_count(data.shape);
    scratch.resize(n);
    if (data.dtype != DType::F32 && same_layout(data.shape, data.strides, layout)) {
        // Already in the wanted order: one vector widening pass over the block.
        const auto& table = cpu::simd::kernels();
        const auto* bits = reinterpret_cast<const std::uint16_t*>(data.origin);
        if (data.dtype == DType::F16) table.widen_f16(bits, scratch.data(), n);
        else table.widen_bf16(bits, scratch.data(), n);
        return scratch.data();
    }
    // The general path walks the shape with the convert loop, reading at the source strides and
    // writing scratch at `layout`'s strides.
    const cpu::simd::Loop loop = cpu::simd::kernels().convert[static_cast<int>(DType::F32)][static_cast<int>(data.dtype)];
    // This is the source element width: 4 bytes for float32, otherwise 2 for the half-width types.
    const std::size_t width = data.dtype == DType::F32 ? 4 : 2;
    cpu::iter::Operand ops[2] = {
        {reinterpret_cast<char*>(scratch.data()), layout.data(), sizeof(float)},
        {reinterpret_cast<char*>(const_cast<std::byte*>(data.origin)), data.strides.data(), width},
    };
    cpu::iter::for_each(data.shape, ops, 2, loop);
    return scratch.data();
}

bool is_row_major(const Shape& shape, const Strides& layout) {
    return same_layout(shape, layout, row_major_strides(shape));
}

void store_row_major(const float* src, const Strides& src_layout, const Shape& shape, DType dtype, std::byte* dst) {
    // A source that is already row-major is stored in one dense pass of element_count values.
    if (is_row_major(shape, src_layout)) {
        cpu::store_float32(src, dtype, dst, element_count(shape));
        return;
    }
    const cpu::simd::Loop loop = cpu::simd::kernels().convert[static_cast<int>(dtype)][static_cast<int>(DType::F32)];
    const Strides dst_layout = row_major_strides(shape);
    cpu::iter::Operand ops[2] = {
        {reinterpret_cast<char*>(dst), dst_layout.data(), dtype == DType::F32 ? 4u : 2u},
        {reinterpret_cast<char*>(const_cast<float*>(src)), src_layout.data(), sizeof(float)},
    };
    cpu::iter::for_each(shape, ops, 2, loop);
}

// The value is read through rows_f32 with the storage's own strides, so float32 needs no copy.
// Bool, or any count other than one, raises InternalFailure.
float single_value(const cpu::CpuStorage& storage) {
    std::optional<FloatData> data = float_data(storage);
    if (!data || element_count(data->shape) != 1) throw InternalFailure("a loss's gradient is not one float value");
    std::vector<float> scratch;
    return *rows_f32(*data, data->strides, scratch);
}

void softmax_rows(const float* in, float* out, std::size_t rows, std::size_t cols) {
    std::vector<float> maxima(rows);
    shifted_exp(in, out, rows, cols, maxima.data());
    for (std::size_t r = 0; r < rows; ++r) {
        float* y = out + r * cols;
        // One reciprocal per row replaces cols divisions. After the shift every exponent is at
        // most 0 and the row maximum gives exp(0) = 1, so a finite row sums to at least 1.
        const float inverse = 1.0f / row_sum(y, cols);
        for (std::size_t j = 0; j < cols; ++j) y[j] *= inverse;
    }
}

void log_softmax_rows(const float* in, float* out, std::size_t rows, std::size_t cols) {
    std::vector<float> maxima(rows);
    // shifted_exp is used here only for the row sums; out is then overwritten with the
    // log-probabilities.
    shifted_exp(in, out, rows, cols, maxima.data());
    for (std::size_t r = 0; r < rows; ++r) {
        const float* x = in + r * cols;
        float* y = out + r * cols;
        // (x - m) - log(sum exp(x - m)): adding m to the logarithm first would lose
        // its digits when m is large.
        const float log_sum = std::log(row_sum(y, cols));
        const float m = maxima[r];
        for (std::size_t j = 0; j < cols; ++j) y[j] = (x[j] - m) - log_sum;
    }
}

// d x = y * (g - sum(g * y))   (y = softmax(x))
void softmax_backward_rows(const float* g, const float* y, float* out, std::size_t rows, std::size_t cols) {
    for (std::size_t r = 0; r < rows; ++r) {
        const float* gr = g + r * cols;
        const float* yr = y + r * cols;
        float* d = out + r * cols;
        // d first holds g·y so that row_sum gives the dot product without another buffer; it is
        // then overwritten in place.
        for (std::size_t j = 0; j < cols; ++j) d[j] = gr[j] * yr[j];
        const float dot = row_sum(d, cols);
        for (std::size_t j = 0; j < cols; ++j) d[j] = yr[j] * (gr[j] - dot);
    }
}

// d x = g - exp(y) * sum(g)   (y = log_softmax(x), so exp(y) = softmax(x))
void log_softmax_backward_rows(const float* g, const float* y, float* out, std::size_t rows, std::size_t cols) {
    // All rows' exp(y) go through one batched call before each row is finished.
    exp_f32(y, out, rows * cols);
    for (std::size_t r = 0; r < rows; ++r) {
        const float* gr = g + r * cols;
        float* d = out + r * cols;
        const float total = row_sum(gr, cols);
        for (std::size_t j = 0; j < cols; ++j) d[j] = gr[j] - d[j] * total;
    }
}

namespace {

// Where one row's piece sits in a block of differences that runs across rows.
struct Piece {
    // row is the source row, at is the offset inside the block, and len is the number of elements
    // taken from that row.
    std::size_t row, at, len;
};

// Blocks of exponentials stay in the first-level cache.
constexpr std::size_t kRowBlock = 1024;

// Fills `diff` (kRowBlock elements at most) with x - shift[row] (minus second[row] too when
// given) from row `r`, column `j` on, crossing into the following rows; `pieces` records
// which part came from which row. Returns the number filled and advances (r, j).

std::size_t fill_block(const float* in, std::size_t rows, std::size_t cols, const float* shift, float* diff,
                       std::vector<Piece>& pieces, std::size_t& r, std::size_t& j, const float* second = nullptr) {
    // pieces is cleared for each block so its entries index the current diff only. A row split
    // across two blocks gets one Piece in each.
    pieces.clear();
    std::size_t m = 0;
    while (m < kRowBlock && r < rows) {
        const std::size_t take = std::min(kRowBlock - m, cols - j);
        const float* x = in + r * cols + j;
        const float s = shift[r];
        if (second) {
            const float t = second[r];
            // (x - m) - log_sum: the large maximum goes first, as in log_softmax.
            for (std::size_t k = 0; k < take; ++k) diff[m + k] = (x[k] - s) - t;
        } else {
            for (std::size_t k = 0; k < take; ++k) diff[m + k] = x[k] - s;
        }
        pieces.push_back({r, m, take});
        m += take;
        j += take;
        if (j == cols) {
            j = 0;
            ++r;
        }
    }
    return m;
}

}  // namespace

// For each row, maxima receives the maximum and log_sums receives log(sum exp(x - max)), so the
// row's logsumexp is maxima + log_sums. When smooth is given, it also gets the row's sum of (x -
// max) in double, weighted per column by class_weight when that is given.
void logsumexp_rows(const float* in, std::size_t rows, std::size_t cols, const float* class_weight, float* maxima,
                    float* log_sums, double* smooth) {
    if (!rows) return;
    for (std::size_t r = 0; r < rows; ++r) {
        maxima[r] = row_max(in + r * cols, cols);
        log_sums[r] = 0.0f;
        if (smooth) smooth[r] = 0.0;
    }
    alignas(32) float diff[kRowBlock];
    alignas(32) float e[kRowBlock];
    std::vector<Piece> pieces;
    // A block of 1024 holds at most 1024/cols whole rows plus a partial row at each end, which is
    // where the +2 comes from. With cols = 0 every sum stays 0 and its log is -infinity.
    pieces.reserve(cols ? std::min(kRowBlock, kRowBlock / cols + 2) : 1);
    std::size_t r = 0, j = 0;
    while (r < rows) {
        // Only the block's first piece can start mid-row, at first_column; each later piece starts
        // at column 0, which is why column is reset after every piece.
        const std::size_t first_column = j;
        const std::size_t m = fill_block(in, rows, cols, maxima, diff, pieces, r, j);
        if (smooth) {
            std::size_t column = first_column;
            for (const Piece& p : pieces) {
                if (class_weight) {
                    double acc = 0.0;
                    // The weighted product is computed in float, and only the accumulation is
                    // widened to double.
                    for (std::size_t k = 0; k < p.len; ++k) acc += static_cast<double>(class_weight[column + k] * diff[p.at + k]);
                    smooth[p.row] += acc;
                } else {
                    smooth[p.row] += static_cast<double>(row_sum(diff + p.at, p.len));
                }
                column = 0;
            }
        }
        exp_f32(diff, e, m);
        // A row spanning two blocks adds both partial sums before the final log below.
        for (const Piece& p : pieces) log_sums[p.row] += row_sum(e + p.at, p.len);
    }
    for (std::size_t q = 0; q < rows; ++q) log_sums[q] = std::log(log_sums[q]);
}

// Each element becomes the softmax p = exp(x - max - log_sum) for its row. Rows with a label of 0
// or more then become a·p - b·w, or a·p - b without class_weight, or a·p when b is 0, and c is
// subtracted at the label column. Rows with a negative label become all zeros, and out is dense
// rows × cols.
void cross_entropy_grad_rows(const float* in, const float* maxima, const float* log_sums, const std::int64_t* labels,
                             const float* class_weight, CrossEntropyRowScales scales, float* out, std::size_t rows,
                             std::size_t cols) {
    if (!rows || !cols) return;
    alignas(32) float diff[kRowBlock];
    std::vector<Piece> pieces;
    std::size_t r = 0, j = 0, done = 0;
    while (r < rows) {
        const std::size_t first_column = j;
        // Passing log_sums as the second shift makes diff the log-softmax, so its exponential is
        // the softmax directly.
        const std::size_t m = fill_block(in, rows, cols, maxima, diff, pieces, r, j, log_sums);
        float* o = out + done;
        exp_f32(diff, o, m);
        std::size_t column = first_column;
        for (const Piece& p : pieces) {
            float* d = o + p.at;
            if (labels[p.row] < 0) {
                std::fill(d, d + p.len, 0.0f);
            } else {
                const float a = scales.a[p.row];
                // A null scales.b counts as 0, which skips class_weight entirely.
                const float b = scales.b ? scales.b[p.row] : 0.0f;
                if (b == 0.0f) {
                    for (std::size_t k = 0; k < p.len; ++k) d[k] *= a;
                } else if (class_weight) {
                    const float* w = class_weight + column;
                    for (std::size_t k = 0; k < p.len; ++k) d[k] = a * d[k] - b * w[k];
                } else {
                    for (std::size_t k = 0; k < p.len; ++k) d[k] = a * d[k] - b;
                }
                const auto label = static_cast<std::size_t>(labels[p.row]);
                // The label is compared only with this piece's column range, so a row split across
                // blocks gets c subtracted once, in the block holding that column. A label of cols
                // or more matches no piece and is never subtracted.
                if (label >= column && label < column + p.len) d[label - column] -= scales.c[p.row];
            }
            column = 0;
        }
        done += m;
    }
}

}  // namespace zavra::nn::functional
