// nn.functional.layer_norm and rms_norm: one node each, the statistics of every row in
// float32 and a closed-form rule that needs only the input, the weight and the saved
// per-row mean and reciprocal deviation. Also the masked scaling behind dropout, whose
// node keeps the mask as bytes.
#include "nn/functional/norms.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "binding/arg_binder.hpp"
#include "binding/raise.hpp"
#include "binding/threads.hpp"
#include "engine/cpu/simd/kernel_table.hpp"
#include "nn/functional/rows.hpp"
#include "support/interrupt.hpp"
#include "support/messages.hpp"
#include "tensor/api/axis_args.hpp"
#include "tensor/api/py_tensor.hpp"

namespace zavra::nn::functional {

namespace {

// Four float32 lanes: the width every x86-64 build has (a wider vector type would
// change the calling convention between builds).
typedef float nv4 __attribute__((vector_size(16)));

// Copies through memcpy, so the pointer needs no 16-byte alignment; any float address inside a run
// works.
inline nv4 nload(const float* p) {
    nv4 v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
inline void nstore(float* p, nv4 v) { std::memcpy(p, &v, sizeof v); }
// Adds the lanes in a fixed pairing, (0 + 2) + (1 + 3), so the same four values always give the
// same float sum.
inline float nhsum(nv4 v) { return (v[0] + v[2]) + (v[1] + v[3]); }
// Adding a scalar to the zero vector broadcasts it to all four lanes.
inline nv4 nsplat(float s) { return nv4{} + s; }

// Float32 runs of a float storage in row-major element order: straight from a row-major
// float32 storage, widened run by run from a row-major 16-bit one (so a 16-bit input is
// never copied whole), else from one row-major float32 copy made up front.
class Runs {
public:
    // A row-major storage is read in place and keeps its own dtype; any other layout is copied
    // once into `copy_` as row-major float32. `copy_` belongs to this object, so `origin_` stays
    // valid as long as the Runs does. `longest` sizes the widening buffer, so no `read` may ask
    // for more elements than that.
    Runs(const FloatData& data, std::size_t longest) {
        if (is_row_major(data.shape, data.strides)) {
            origin_ = data.origin;
            dtype_ = data.dtype;
        } else {
            origin_ = reinterpret_cast<const std::byte*>(rows_f32(data, row_major_strides(data.shape), copy_));
            dtype_ = DType::F32;
        }
        if (dtype_ != DType::F32) buffer_.resize(longest);
    }
    // Elements [at, at + n); valid until the next call.
    const float* read(std::size_t at, std::size_t n) {
        // For float32, `at` is an element offset into the storage, and the pointer goes straight
        // into it with no copy.
        if (dtype_ == DType::F32) return reinterpret_cast<const float*>(origin_) + at;
        // For 16-bit data, `at` counts 16-bit elements. The widened run goes into `buffer_` and
        // replaces the previous one, which is why a pointer lasts only until the next `read`.
        const auto* bits = reinterpret_cast<const std::uint16_t*>(origin_) + at;
        const auto& table = cpu::simd::kernels();
        if (dtype_ == DType::F16) table.widen_f16(bits, buffer_.data(), n);
        else table.widen_bf16(bits, buffer_.data(), n);
        return buffer_.data();
    }

private:
    const std::byte* origin_ = nullptr;
    DType dtype_ = DType::F32;
    std::vector<float> copy_, buffer_;
};

// Float32 runs written into a new row-major storage: in place for float32, else through
// a buffer rounded once per element when the run ends.
class RunWriter {
public:
    // `out` must be a new row-major storage of `dtype`. Only 16-bit types need the staging buffer
    // of `longest` floats.
    RunWriter(DType dtype, std::byte* out, std::size_t longest) : out_(out), dtype_(dtype) {
        if (dtype_ != DType::F32) buffer_.resize(longest);
    }
    // For 16-bit output this returns the one shared buffer, so each `begin` must be followed by
    // its `end` before the next `begin`, or the earlier run is lost.
    float* begin(std::size_t at) {
        return dtype_ == DType::F32 ? reinterpret_cast<float*>(out_) + at : buffer_.data();
    }
    void end(std::size_t at, std::size_t n) {
        // `at * 2` is the byte offset, since every type other than float32 handled here is two
        // bytes wide; `store_float32` rounds each float once into `dtype_`.
        if (dtype_ != DType::F32) cpu::store_float32(buffer_.data(), dtype_, out_ + at * 2, n);
    }

private:
    std::byte* out_;
    DType dtype_;
    std::vector<float> buffer_;
};

// Two accumulators take blocks of eight, one more block of four follows, then a scalar tail. For n
// = 13 that is one block of eight, one of four and one tail element.
inline float sum_of(const float* x, std::size_t n) {
    nv4 a = {}, b = {};
    std::size_t j = 0;
    for (; j + 8 <= n; j += 8) {
        a += nload(x + j);
        b += nload(x + j + 4);
    }
    for (; j + 4 <= n; j += 4) a += nload(x + j);
    float tail = 0.0f;
    for (; j < n; ++j) tail += x[j];
    return nhsum(a + b) + tail;
}

// sum((x - m)^2): the second pass of a two-pass variance (no cancellation of x^2 terms).
inline float squares_about(const float* x, std::size_t n, float m) {
    // Subtracting the mean before squaring keeps the terms small. With m = 0 the function returns
    // the plain sum of squares, which rms_norm relies on.
    const nv4 mv = nsplat(m);
    nv4 a = {}, b = {};
    std::size_t j = 0;
    for (; j + 8 <= n; j += 8) {
        const nv4 u = nload(x + j) - mv, v = nload(x + j + 4) - mv;
        a += u * u;
        b += v * v;
    }
    for (; j + 4 <= n; j += 4) {
        const nv4 u = nload(x + j) - mv;
        a += u * u;
    }
    float tail = 0.0f;
    for (; j < n; ++j) tail += (x[j] - m) * (x[j] - m);
    return nhsum(a + b) + tail;
}

// y = (x - m) * s [* w] [+ b]
template <bool W, bool B>
void write_row(const float* x, float* y, std::size_t n, float m, float s, const float* w, const float* b) {
    // `W` and `B` are template flags, so the per-element loop has no runtime branch. `w` and `b`
    // are indexed by column and are the same for every row.
    const nv4 mv = nsplat(m), sv = nsplat(s);
    std::size_t j = 0;
    for (; j + 4 <= n; j += 4) {
        nv4 v = (nload(x + j) - mv) * sv;
        if constexpr (W) v *= nload(w + j);
        if constexpr (B) v += nload(b + j);
        nstore(y + j, v);
    }
    for (; j < n; ++j) {
        float v = (x[j] - m) * s;
        if constexpr (W) v *= w[j];
        if constexpr (B) v += b[j];
        y[j] = v;
    }
}

template <bool W, bool B>
void forward_rows(Runs& x, RunWriter& y, std::size_t rows, std::size_t cols, const float* w, const float* b,
                  float eps, bool rms, float* mean, float* rstd) {
    // Callers run this only when rows and cols are both non-zero, so `inv_n` is finite.
    const float inv_n = 1.0f / static_cast<float>(cols);
    for (std::size_t r = 0; r < rows; ++r) {
        const float* xr = x.read(r * cols, cols);
        // For layer_norm on [1, 2, 3]: m = 2, the squares about m sum to 2, the variance is 2/3
        // and s = 1 / sqrt(0.6667 + 1e-5) ≈ 1.2247, giving [-1.2247, 0, 1.2247]. For rms_norm on
        // [3, 4] with eps 0: m = 0, the mean square is 12.5 and s ≈ 0.2828, giving [0.8485,
        // 1.1314].
        const float m = rms ? 0.0f : sum_of(xr, cols) * inv_n;
        const float s = 1.0f / std::sqrt(squares_about(xr, cols, m) * inv_n + eps);
        // `mean` is empty for rms_norm, so it is written only for layer_norm, while `rstd` is
        // written on every row.
        if (!rms) mean[r] = m;
        rstd[r] = s;
        write_row<W, B>(xr, y.begin(r * cols), cols, m, s, w, b);
        // The row must be flushed before the next row's `begin`, because the 16-bit staging buffer
        // is reused.
        y.end(r * cols, cols);
        // An interrupt stops the pass early and leaves the remaining rows unwritten. The caller
        // checks `interrupt::stopped()` and returns an error, so a partial result is never
        // returned.
        if (interrupt::stop_requested(cols)) return;
    }
}

// The weight's and bias's gradients add up over every row: float32 partial sums over
// blocks of rows, gathered in float64, so the error does not grow with the batch.
constexpr std::size_t kPartialRows = 64;

// One pass over the rows for every gradient the node needs (`dx` null when the input's
// is not wanted, `dw`/`db` null likewise). xh = (x - m) * s, gw = g * w:
//   dx = s * (gw - mean(gw) - xh * mean(gw * xh))   (rms: without the mean(gw) term)
template <bool W>
void backward_rows(Runs& g, Runs& x, std::size_t rows, std::size_t cols, const float* w, const float* mean,
                   const float* rstd, RunWriter* dx, double* dw, double* db) {
    // `gw_row` keeps g * w for the dx pass (only with a weight; without one, `gr` is used). `pw`
    // and `pb` are the float32 per-column partial sums for the weight and bias.
    const float inv_n = 1.0f / static_cast<float>(cols);
    std::vector<float> gw_row(W ? cols : 0), pw(dw ? cols : 0), pb(db ? cols : 0);
    auto gather = [&] {
        // Moves each partial into its float64 total and zeroes it, so every row is counted exactly
        // once.
        for (std::size_t j = 0; dw && j < cols; ++j) dw[j] += pw[j], pw[j] = 0.0f;
        for (std::size_t j = 0; db && j < cols; ++j) db[j] += pb[j], pb[j] = 0.0f;
    };
    for (std::size_t r = 0; r < rows; ++r) {
        const float* gr = g.read(r * cols, cols);
        const float* xr = x.read(r * cols, cols);
        // rms_norm passes a null `mean`, so m = 0 and xh = x * rstd.
        const float m = mean ? mean[r] : 0.0f, s = rstd[r];
        const nv4 mv = nsplat(m), sv = nsplat(s);
        nv4 sum_gw = {}, sum_gwxh = {};
        std::size_t j = 0;
        // One pass builds the row sums of gw and gw * xh that dx needs. It also adds g * xh to the
        // weight partials and g to the bias partials; both use the unweighted g.
        for (; j + 4 <= cols; j += 4) {
            const nv4 gv = nload(gr + j), xh = (nload(xr + j) - mv) * sv;
            nv4 gw = gv;
            if constexpr (W) {
                gw *= nload(w + j);
                nstore(gw_row.data() + j, gw);
            }
            sum_gw += gw;
            sum_gwxh += gw * xh;
            if (dw) nstore(pw.data() + j, nload(pw.data() + j) + gv * xh);
            if (db) nstore(pb.data() + j, nload(pb.data() + j) + gv);
        }
        float tail_gw = 0.0f, tail_gwxh = 0.0f;
        for (; j < cols; ++j) {
            const float xh = (xr[j] - m) * s;
            float gw = gr[j];
            if constexpr (W) gw *= w[j], gw_row[j] = gw;
            tail_gw += gw;
            tail_gwxh += gw * xh;
            if (dw) pw[j] += gr[j] * xh;
            if (db) pb[j] += gr[j];
        }
        if (dx) {
            // `a` is mean(gw), and rms_norm leaves it out; `c` is mean(gw * xh). Both are needed
            // whole before any dx element can be written, hence the second loop.
            const float a = mean ? (nhsum(sum_gw) + tail_gw) * inv_n : 0.0f;
            const float c = (nhsum(sum_gwxh) + tail_gwxh) * inv_n;
            const float* gw = W ? gw_row.data() : gr;
            float* out = dx->begin(r * cols);
            const nv4 av = nsplat(a), cv = nsplat(c);
            std::size_t k = 0;
            for (; k + 4 <= cols; k += 4) {
                const nv4 xh = (nload(xr + k) - mv) * sv;
                nstore(out + k, sv * (nload(gw + k) - av - xh * cv));
            }
            // The tail recomputes xh in scalar form with the same formula as the vector lanes.
            for (; k < cols; ++k) out[k] = s * (gw[k] - a - (xr[k] - m) * s * c);
            dx->end(r * cols, cols);
        }
        // With 100 rows, a gather runs after row 64 and the final gather adds the other 36, so no
        // float32 partial holds more than 64 rows.
        if ((r + 1) % kPartialRows == 0) gather();
        // Returning here skips the final gather. This matters only when stopped, and the caller
        // then returns an error instead of the gradients.
        if (interrupt::stop_requested(cols)) return;
    }
    gather();
}

const char* norm_name(bool rms) { return rms ? "rms_norm" : "layer_norm"; }

// Holds what the closed-form backward needs. The input and weight storages are shared, and the
// per-row statistics are moved in from the forward pass.
struct NormNode final : autograd::BackwardOp {
    // The input and the weight (null without one) are shared, never copied; of the bias
    // only its shape and type are needed.
    StoragePtr input, weight;
    std::vector<float> mean, rstd;  // per row; mean empty for rms_norm
    std::size_t rows, cols;
    // The ids are the positions of the recorded operands. `weight_id` and `bias_id` are zero and
    // never read when that operand is absent.
    std::size_t input_id, weight_id, bias_id;  // ids of absent operands unused
    bool has_bias, rms;
    Shape bias_shape;
    DType bias_dtype;

    // Only the bias's shape and dtype are copied, since its values never enter any gradient.
    NormNode(StoragePtr x, StoragePtr w, const Tensor* bias, std::vector<float>&& m, std::vector<float>&& s,
             std::size_t nrows, std::size_t ncols, std::size_t xid, std::size_t wid, std::size_t bid, bool is_rms)
        : input(std::move(x)), weight(std::move(w)), mean(std::move(m)), rstd(std::move(s)), rows(nrows),
          cols(ncols), input_id(xid), weight_id(wid), bias_id(bid), has_bias(bias != nullptr), rms(is_rms),
          bias_shape(bias ? bias->data().array_shape() : Shape{}), bias_dtype(bias ? bias->data().dtype() : DType::F32) {}

    // d(layer_norm) with xh = (x - mean) * rstd, gw = g * w:
    //   dx = rstd * (gw - mean_row(gw) - xh * mean_row(gw * xh)), dw = sum_rows(g * xh), db = sum_rows(g)
    // d(rms_norm) with xh = x * rstd: dx = rstd * (gw - xh * mean_row(gw * xh)), dw = sum_rows(g * xh)
    Result<void> backward(autograd::AutogradContext& ctx, const StoragePtr& grad) const override {
        // The input storage is a float type, because `normalize` refused it otherwise, so the
        // dereference holds. The gradient must be a float of the same dtype.
        const FloatData x = *float_data(input->cpu);
        std::optional<FloatData> g = float_data(grad->cpu);
        if (!g || g->dtype != x.dtype) return Error::type(messages::kGradInputDtype);
        // Each gradient is computed only if the context wants it, and a weight or bias gradient
        // only if that operand exists.
        const bool want_x = ctx.wants(input_id), want_w = weight && ctx.wants(weight_id),
                   want_b = has_bias && ctx.wants(bias_id);
        std::vector<float> w_scratch;
        const float* w = nullptr;
        // The weight goes to row-major float32 once; `w_scratch` owns that copy when one is
        // needed.
        if (weight) {
            const FloatData wd = *float_data(weight->cpu);
            w = rows_f32(wd, row_major_strides(wd.shape), w_scratch);
        }
        std::optional<NewStorage> dx;
        if (want_x) dx = new_storage(x.dtype, x.shape, row_major_strides(x.shape));
        std::vector<double> dw(want_w ? cols : 0), db(want_b ? cols : 0);
        // With zero rows or columns, dx has no elements and dw/db stay all zeros.
        if (rows && cols && (want_x || want_w || want_b)) {
            // Separate Runs for g and x give each its own widening buffer, so reading x does not
            // overwrite the g row in use.
            Runs gr(*g, cols), xr(x, cols);
            std::optional<RunWriter> out;
            if (dx) out.emplace(x.dtype, dx->data, cols);
            const float* m = rms ? nullptr : mean.data();
            double* pdw = want_w ? dw.data() : nullptr;
            double* pdb = want_b ? db.data() : nullptr;
            if (w) backward_rows<true>(gr, xr, rows, cols, w, m, rstd.data(), out ? &*out : nullptr, pdw, pdb);
            else backward_rows<false>(gr, xr, rows, cols, w, m, rstd.data(), out ? &*out : nullptr, pdw, pdb);
            // Discards any partly written dx and partial sums and returns the interrupt error.
            if (interrupt::stopped()) return interrupt::stop_error();
        }
        if (dx) ZAVRA_CHECK(ctx.accumulate(input_id, make_storage(std::move(dx->storage))));
        // A parameter's gradient has its shape and element type.
        auto parameter_grad = [](const std::vector<double>& sums, const Shape& shape, DType dtype) {
            std::vector<float> values(sums.begin(), sums.end());
            return make_storage(cpu::CpuStorage::from_float32(values.data(), shape, dtype));
        };
        if (want_w) {
            ZAVRA_CHECK(ctx.accumulate(weight_id, parameter_grad(dw, weight->cpu.array_shape(), weight->cpu.dtype())));
        }
        if (want_b) ZAVRA_CHECK(ctx.accumulate(bias_id, parameter_grad(db, bias_shape, bias_dtype)));
        return {};
    }
};

}  // namespace

// `normalized` must be a suffix of the input's shape, which norm_call checks; otherwise `lead`
// would wrap. For shape [2, 3, 4] and normalized [4]: lead = 2, rows = 6, cols = 4.
Result<Tensor> normalize(const Tensor& input, const Shape& normalized, const Tensor* weight, const Tensor* bias,
                         float eps, bool rms) {
    std::optional<FloatData> data = float_data(input.data());
    if (!data) return Error::type(messages::unsupported_dtype(norm_name(rms)));
    const Shape& shape = data->shape;
    const std::size_t lead = shape.size() - normalized.size();
    std::size_t rows = 1;
    for (std::size_t i = 0; i < lead; ++i) rows *= shape[i];
    const std::size_t cols = element_count(normalized);
    std::vector<float> w_scratch, b_scratch;
    const float* w = nullptr;
    const float* b = nullptr;
    // Weight and bias are turned into float32 laid out in the row-major order of `normalized`, so
    // column j lines up with element j of each row.
    if (weight) w = rows_f32(*float_data(weight->data()), row_major_strides(normalized), w_scratch);
    if (bias) b = rows_f32(*float_data(bias->data()), row_major_strides(normalized), b_scratch);
    // The operands are the input, then the weight and the bias when present. The ids given to the
    // node lambda follow this order, so the bias id is ids[1] without a weight and ids[2] with
    // one.
    const Tensor* operands[3] = {&input, nullptr, nullptr};
    std::size_t count = 1;
    if (weight) operands[count++] = weight;
    if (bias) operands[count++] = bias;
    // Captured by reference: the forward lambda fills these, and the node lambda moves them into
    // the NormNode.
    std::vector<float> mean(rms ? 0 : rows), rstd(rows);
    return record_many(
        OperandSpan(operands, count),
        [&]() -> Result<cpu::CpuStorage> {
            NewStorage result = new_storage(data->dtype, shape, row_major_strides(shape));
            if (rows && cols) {
                Runs x(*data, cols);
                RunWriter y(data->dtype, result.data, cols);
                float* m = mean.data();
                // The four instantiations cover every combination of weight and bias present or
                // absent.
                if (w && b) forward_rows<true, true>(x, y, rows, cols, w, b, eps, rms, m, rstd.data());
                else if (w) forward_rows<true, false>(x, y, rows, cols, w, b, eps, rms, m, rstd.data());
                else if (b) forward_rows<false, true>(x, y, rows, cols, w, b, eps, rms, m, rstd.data());
                else forward_rows<false, false>(x, y, rows, cols, w, b, eps, rms, m, rstd.data());
                if (interrupt::stopped()) return interrupt::stop_error();
            }
            return std::move(result.storage);
        },
        [&](const StoragePtr&, const std::size_t* ids) -> std::unique_ptr<autograd::BackwardOp> {
            // When an operand is absent its id is set to zero, and the NormNode never reads that
            // id.
            const std::size_t wid = weight ? ids[1] : 0, bid = bias ? ids[weight ? 2 : 1] : 0;
            return std::make_unique<NormNode>(input.storage(), weight ? weight->storage() : nullptr, bias,
                                              std::move(mean), std::move(rstd), rows, cols, ids[0], wid, bid, rms);
        });
}

// ---- masked scaling (dropout) ----------------------------------------------------------------

namespace {

// out = x * (mask * scale), in runs; x * 0 keeps a NaN or infinite input NaN, as
// PyTorch's dropout does.
void masked_runs(Runs& x, const std::uint8_t* mask, float scale, RunWriter& out, std::size_t n) {
    // Works in runs of 4096 elements, the same length the Runs and RunWriter buffers in `masked`
    // are sized for.
    constexpr std::size_t kRun = 4096;
    for (std::size_t at = 0; at < n; at += kRun) {
        const std::size_t c = std::min(kRun, n - at);
        const float* in = x.read(at, c);
        float* y = out.begin(at);
        const std::uint8_t* m = mask + at;
        // The mask byte is 0 or 1, so with scale 2 a kept element is doubled and a dropped one
        // becomes x * 0.
        for (std::size_t j = 0; j < c; ++j) y[j] = in[j] * (static_cast<float>(m[j]) * scale);
        out.end(at, c);
        // Stops early on an interrupt; `masked` then returns the stop error.
        if (interrupt::stop_requested(c)) return;
    }
}

// Used both for the forward result and for the gradient, since both scale by the same mask.
Result<cpu::CpuStorage> masked(const FloatData& x, const std::uint8_t* mask, float scale) {
    const std::size_t n = element_count(x.shape);
    NewStorage result = new_storage(x.dtype, x.shape, row_major_strides(x.shape));
    if (n) {
        // Buffers never exceed the element count, and never exceed the run length.
        Runs in(x, std::min<std::size_t>(n, 4096));
        RunWriter out(x.dtype, result.data, std::min<std::size_t>(n, 4096));
        masked_runs(in, mask, scale, out, n);
        if (interrupt::stopped()) return interrupt::stop_error();
    }
    return std::move(result.storage);
}

struct MaskNode final : autograd::BackwardOp {
    // The mask storage is shared with the forward pass, and byte j is element j in row-major
    // order.
    StoragePtr mask;  // row-major bool
    std::size_t input_id;
    float scale;
    MaskNode(StoragePtr m, std::size_t id, float s) : mask(std::move(m)), input_id(id), scale(s) {}

    // d(x * mask * scale) = g * mask * scale
    Result<void> backward(autograd::AutogradContext& ctx, const StoragePtr& grad) const override {
        std::optional<FloatData> g = float_data(grad->cpu);
        if (!g) return Error::type(messages::kGradInputDtype);
        const auto* bits = reinterpret_cast<const std::uint8_t*>(mask->cpu.origin_bytes());
        // The gradient has the input's shape, so the mask bytes line up element for element.
        ZAVRA_TRY(result, masked(*g, bits, scale));
        return ctx.accumulate(input_id, make_storage(std::move(result)));
    }
};

}  // namespace

Result<Tensor> masked_scale(const Tensor& input, const Tensor& mask, float scale) {
    std::optional<FloatData> data = float_data(input.data());
    if (!data) return Error::type(messages::unsupported_dtype("dropout"));
    // The mask has to match the input's shape exactly; it is not broadcast.
    if (mask.data().dtype() != DType::Bool || mask.data().array_shape() != data->shape) {
        return Error::value("dropout: the mask must be a bool tensor of the input's shape");
    }
    StoragePtr bits = mask.storage();
    // A strided mask is made contiguous so that `masked` can index its bytes by row-major element
    // number.
    if (!mask.data().is_row_major()) {
        ZAVRA_TRY(dense, mask.data().contiguous());
        bits = make_storage(std::move(dense));
    }
    return record(
        {&input},
        [&]() -> Result<cpu::CpuStorage> {
            return masked(*data, reinterpret_cast<const std::uint8_t*>(bits->cpu.origin_bytes()), scale);
        },
        [&](const StoragePtr&, const std::size_t* ids) -> std::unique_ptr<autograd::BackwardOp> {
            // The node keeps `bits`, which is the contiguous copy when one was made, so the
            // backward pass sees the same layout.
            return std::make_unique<MaskNode>(bits, ids[0], scale);
        });
}

// ---- bindings ------------------------------------------------------------------------------------

namespace {

// normalized_shape: an int or a sequence of ints.
Result<Shape> to_normalized_shape(PyObject* value) {
    // Python's bool is a subclass of int, so it is excluded here and goes to `to_shape` instead.
    if (PyLong_Check(value) && !PyBool_Check(value)) {
        ZAVRA_TRY(v, api::args::integer(value, "normalized_shape"));
        if (v < 0) return Error::value("normalized_shape must hold sizes of 0 or more, got " + std::to_string(v));
        return Shape{static_cast<std::size_t>(v)};
    }
    Result<Shape> shape = py::to_shape(value);
    if (!shape) return py::with_note(std::move(shape).error(), "normalized_shape");
    return shape;
}

// A float tensor argument, or null for None / absent.
Result<std::optional<api::SharedBorrow>> optional_tensor(PyObject* value, const char* name, const char* op) {
    // An absent or None argument gives an empty optional, not an error.
    if (!value || value == Py_None) return std::optional<api::SharedBorrow>();
    if (!api::is_tensor(value)) return py::with_note(py::cast_error(value, "Tensor"), name);
    ZAVRA_TRY(b, api::SharedBorrow::take(value));
    if (b->data().dtype() == DType::Bool) {
        return Error::type(std::string(op) + "(): " + name + " must be a float tensor, got a bool one");
    }
    return std::optional<api::SharedBorrow>(std::move(b));
}

// Checks every argument and all shapes while holding the Python state; only then does it hand
// `normalize` to `py::detached`.
PyObject* norm_call(bool rms, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static constexpr const char* kLayerNames[] = {"input", "normalized_shape", "weight", "bias", "eps"};
    static constexpr const char* kRmsNames[] = {"input", "normalized_shape", "weight", "eps"};
    static constexpr py::Signature kLayer{"layer_norm()", kLayerNames, 5, 2};
    static constexpr py::Signature kRms{"rms_norm()", kRmsNames, 4, 2};
    return py::guard([&]() -> Result<py::PyRef> {
        const std::string op = norm_name(rms);
        PyObject* arg[5] = {};
        if (!py::bind(rms ? kRms : kLayer, args, PyVectorcall_NARGS(nargs), kwnames, arg)) return Error::python_set();
        // rms_norm has no bias parameter, so its eps sits in slot 3 instead of slot 4.
        PyObject* bias_arg = rms ? nullptr : arg[3];
        PyObject* eps_arg = rms ? arg[3] : arg[4];
        if (!api::is_tensor(arg[0])) return py::with_note(py::cast_error(arg[0], "Tensor"), "input");
        ZAVRA_TRY(normalized, to_normalized_shape(arg[1]));
        // `keep` holds a reference to the input object for as long as the borrow taken from it is
        // in use.
        py::PyRef keep = py::PyRef::borrow(arg[0]);
        ZAVRA_TRY(input, api::SharedBorrow::take(keep.get()));
        const cpu::CpuStorage& x = input->data();
        if (x.dtype() == DType::Bool) return Error::type(messages::unsupported_dtype(op));
        const Shape& shape = x.array_shape();
        // For input shape [2, 3, 4] and normalized [3, 4], the checks compare 3 with 3 and 4 with
        // 4. A longer normalized shape fails at once.
        bool fits = normalized.size() <= shape.size();
        for (std::size_t i = 0; fits && i < normalized.size(); ++i) {
            fits = normalized[i] == shape[shape.size() - normalized.size() + i];
        }
        if (!fits) {
            std::string star = shape_text(normalized);
            // This drops the first character of the shape text and prefixes "[*", adding ", "
            // unless normalized is empty. It builds the shape the caller should have passed.
            star = "[*" + std::string(normalized.empty() ? "" : ", ") + star.substr(1);
            return Error::value(op + "(): normalized_shape " + shape_text(normalized) +
                                " must be the last axes of input; expected input of shape " + star + ", got " +
                                shape_text(shape));
        }
        ZAVRA_TRY(weight, optional_tensor(arg[2], "weight", op.c_str()));
        ZAVRA_TRY(bias, optional_tensor(bias_arg, "bias", op.c_str()));
        const std::pair<const char*, const std::optional<api::SharedBorrow>*> params[2] = {{"weight", &weight},
                                                                                           {"bias", &bias}};
        for (const auto& [param, t] : params) {
            // A weight or bias must have exactly the shape of normalized_shape; it is not
            // broadcast.
            if (*t && (**t)->data().array_shape() != normalized) {
                return Error::value(op + "(): " + param + " has shape " + shape_text((**t)->data().array_shape()) +
                                    ", expected normalized_shape " + shape_text(normalized));
            }
        }
        // 1e-5 is the layer_norm default. An eps that is given is parsed as a double and narrowed
        // to float32 when it is passed to `normalize`.
        double eps = 1e-5;
        if (eps_arg && eps_arg != Py_None) {
            Result<double> parsed = py::to_double(eps_arg);
            if (!parsed) return py::with_note(std::move(parsed).error(), "eps");
            eps = *parsed;
        } else if (rms) {
            // PyTorch's default: the machine epsilon of the input's type.
            eps = x.dtype() == DType::F16 ? 0x1p-10 : x.dtype() == DType::BF16 ? 0x1p-7 : 0x1p-23;
        }
        const Tensor* w = weight ? &**weight : nullptr;
        const Tensor* b = bias ? &**bias : nullptr;
        // The work estimate comes from the input's full shape, not from the normalized axes.
        return api::wrap_result(py::detached(py::elementwise_work(shape), [&] {
            return normalize(*input, normalized, w, b, static_cast<float>(eps), rms);
        }));
    });
}

PyObject* layer_norm_py(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return norm_call(false, args, nargs, kwnames);
}
PyObject* rms_norm_py(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return norm_call(true, args, nargs, kwnames);
}

// All three arguments are required; `scale` is parsed as a double and narrowed to float32.
PyObject* masked_scale_py(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static constexpr const char* kNames[] = {"input", "mask", "scale"};
    static constexpr py::Signature kSignature{"_masked_scale()", kNames, 3, 3};
    return py::guard([&]() -> Result<py::PyRef> {
        PyObject* arg[3];
        if (!py::bind(kSignature, args, PyVectorcall_NARGS(nargs), kwnames, arg)) return Error::python_set();
        if (!api::is_tensor(arg[0])) return py::with_note(py::cast_error(arg[0], "Tensor"), "input");
        if (!api::is_tensor(arg[1])) return py::with_note(py::cast_error(arg[1], "Tensor"), "mask");
        Result<double> scale = py::to_double(arg[2]);
        if (!scale) return py::with_note(std::move(scale).error(), "scale");
        py::PyRef keep_x = py::PyRef::borrow(arg[0]), keep_m = py::PyRef::borrow(arg[1]);
        ZAVRA_TRY(input, api::SharedBorrow::take(keep_x.get()));
        ZAVRA_TRY(mask, api::SharedBorrow::take(keep_m.get()));
        return api::wrap_result(py::detached(py::elementwise_work(input->data().array_shape()), [&] {
            return masked_scale(*input, *mask, static_cast<float>(*scale));
        }));
    });
}

}  // namespace

// The docstring's first line, then "--" and a blank line, gives Python the call signature; the
// example row [1, 2, 3] matches the trace in `forward_rows`.
PyMethodDef layer_norm_def = {
    "layer_norm", api::as_cfunction(layer_norm_py), METH_FASTCALL | METH_KEYWORDS,
    "layer_norm(input, normalized_shape, weight=None, bias=None, eps=1e-05)\n--\n\n"
    "(x - mean) / sqrt(var + eps) * weight + bias over the last axes of `input`, those\n"
    "of `normalized_shape` (an int or a sequence of ints): the mean and the biased\n"
    "variance of every such row, in float32 whatever the input's type (16-bit results\n"
    "round once). `weight` and `bias` (optional, any float type) have the shape\n"
    "normalized_shape and apply to every row. Recorded as one node that keeps the input\n"
    "and each row's mean and reciprocal deviation; with xh the normalised row and\n"
    "gw = g * weight, the input's gradient is rstd * (gw - mean(gw) - xh * mean(gw * xh)),\n"
    "the weight's sum(g * xh) and the bias's sum(g) over the rows.\n\n"
    "Raises ValueError when normalized_shape is not the end of the input's shape or\n"
    "weight/bias have another shape, TypeError for a bool input or weight.\n\n"
    ">>> from zavra import Tensor, nn\n"
    ">>> nn.functional.layer_norm(Tensor([[1.0, 2.0, 3.0]]), 3).to_numpy().round(4)\n"
    "array([[-1.2247,  0.    ,  1.2247]], dtype=float32)\n"};

PyMethodDef rms_norm_def = {
    "rms_norm", api::as_cfunction(rms_norm_py), METH_FASTCALL | METH_KEYWORDS,
    "rms_norm(input, normalized_shape, weight=None, eps=None)\n--\n\n"
    "x / sqrt(mean(x^2) + eps) * weight over the last axes of `input`, those of\n"
    "`normalized_shape` (an int or a sequence of ints), in float32 whatever the input's\n"
    "type (16-bit results round once). eps=None means the machine epsilon of the input's\n"
    "type, as in PyTorch. `weight` (optional) has the shape normalized_shape. Recorded as\n"
    "one node that keeps the input and each row's reciprocal root mean square; with\n"
    "xh = x * rstd and gw = g * weight, the input's gradient is\n"
    "rstd * (gw - xh * mean(gw * xh)) and the weight's sum(g * xh) over the rows.\n\n"
    "Raises ValueError when normalized_shape is not the end of the input's shape or\n"
    "weight has another shape, TypeError for a bool input or weight.\n\n"
    ">>> from zavra import Tensor, nn\n"
    ">>> nn.functional.rms_norm(Tensor([[3.0, 4.0]]), [2], eps=0.0).to_numpy().round(4)\n"
    "array([[0.8485, 1.1314]], dtype=float32)\n"};

// Registered without a docstring.
PyMethodDef masked_scale_def = {"_masked_scale", api::as_cfunction(masked_scale_py), METH_FASTCALL | METH_KEYWORDS,
                                nullptr};

}  // namespace zavra::nn::functional
