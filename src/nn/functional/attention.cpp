// nn.functional.scaled_dot_product_attention: softmax(q k^T * scale + mask) v as one
// recorded node, computed block by block of query rows on the library's products, its
// gradient rule (the probabilities kept once, or recomputed from the saved log-sum-exp of
// each row when keeping them would take more memory than the operands) and its binding.
#include "nn/functional/attention.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "binding/arg_binder.hpp"
#include "binding/numpy_api.hpp"
#include "binding/raise.hpp"
#include "binding/threads.hpp"
#include "engine/cpu/gemm/gemm.hpp"
#include "engine/cpu/gemm/gemm16.hpp"
#include "engine/cpu/numeric/ops/broadcast.hpp"
#include "engine/cpu/simd/kernel_table.hpp"
#include "engine/cpu/storage/cpu_storage.hpp"
#include "nn/functional/rows.hpp"
#include "support/buffer.hpp"
#include "support/interrupt.hpp"
#include "support/messages.hpp"
#include "tensor/api/py_tensor.hpp"

namespace zavra::nn::functional {

namespace {

// Query rows per block: their scores against every visible key stay in the second-level
// cache, and a causal block skips the keys after its last row.
constexpr std::size_t kQueryRows = 64;
constexpr float kNoKey = -std::numeric_limits<float>::infinity();

enum class AttnMask { None, Bool, Float };

// The matrices (last two axes) of one operand over the common batch shape: element
// strides, 0 along the axes it is broadcast on.
struct AttnOperand {
    DType dtype = DType::F32;
    const std::byte* origin = nullptr;
    Strides batch;
    std::ptrdiff_t rs = 0, cs = 0;

    // Where the matrix of batch element `flat` (row-major over `shape`) starts.
    const std::byte* matrix(const Shape& shape, std::size_t flat) const {
        std::ptrdiff_t offset = 0;
        for (std::size_t d = shape.size(); d-- > 0;) {
            offset += static_cast<std::ptrdiff_t>(flat % shape[d]) * batch[d];
            flat /= shape[d];
        }
        return origin + offset * static_cast<std::ptrdiff_t>(element_width(dtype));
    }
};

// `storage` read as batch + [rows, cols]; its shape broadcasts to that (checked before).
AttnOperand attn_operand(const cpu::CpuStorage& storage, const Shape& batch, std::size_t rows, std::size_t cols) {
    Shape target = batch;
    target.push_back(rows);
    target.push_back(cols);
    const Strides strides = cpu::broadcast_strides(storage.array_shape(), storage.array_strides(), target);
    AttnOperand out;
    out.dtype = storage.dtype();
    out.origin = reinterpret_cast<const std::byte*>(storage.origin_bytes());
    out.batch = Strides(strides.begin(), strides.end() - 2);
    out.rs = strides[strides.size() - 2];
    out.cs = strides.back();
    return out;
}

struct AttnPlan {
    Shape batch;
    std::size_t count = 0, L = 0, S = 0, E = 0, Ev = 0;
    DType dtype = DType::F32;
    float scale = 1.0f;
    bool causal = false;
    AttnMask mask = AttnMask::None;
    AttnOperand q, k, v, m;
    // Dropout: 1 where a probability is kept (batch + [L, S], row-major), and the factor
    // 1 / (1 - dropout_p) of the kept ones; null without dropout.
    const std::uint8_t* keep = nullptr;
    float keep_scale = 1.0f;

    // Keys row i takes part with: causal attention is the top-left lower triangle.
    std::size_t visible(std::size_t i) const { return causal ? std::min(S, i + 1) : S; }
};

Shape attn_batch_of(const Shape& shape) { return Shape(shape.begin(), shape.end() - 2); }

Result<AttnPlan> plan_attention(const cpu::CpuStorage& q, const cpu::CpuStorage& k, const cpu::CpuStorage& v,
                            const cpu::CpuStorage* mask, bool causal, std::optional<double> scale) {
    const char* names[] = {"query", "key", "value"};
    const cpu::CpuStorage* parts[] = {&q, &k, &v};
    for (int i = 0; i < 3; ++i) {
        if (parts[i]->dtype() == DType::Bool) {
            return py::with_note(Error::type(messages::unsupported_dtype("scaled_dot_product_attention")), names[i]);
        }
        if (parts[i]->ndim() < 2) {
            return Error::value(std::string("scaled_dot_product_attention: ") + names[i] +
                                " must have at least 2 dimensions ([..., rows, features]), got shape " +
                                shape_text(parts[i]->array_shape()));
        }
    }
    if (k.dtype() != q.dtype() || v.dtype() != q.dtype()) {
        return Error::value("scaled_dot_product_attention: query, key and value must have one element type, got " +
                            std::string(python_name(q.dtype())) + ", " + std::string(python_name(k.dtype())) +
                            " and " + std::string(python_name(v.dtype())));
    }
    const Shape& qs = q.array_shape();
    const Shape& ks = k.array_shape();
    const Shape& vs = v.array_shape();
    AttnPlan p;
    p.L = qs[qs.size() - 2];
    p.E = qs.back();
    p.S = ks[ks.size() - 2];
    p.Ev = vs.back();
    if (ks.back() != p.E) {
        return Error::value("scaled_dot_product_attention: key has " + std::to_string(ks.back()) +
                            " features per row but query has " + std::to_string(p.E) + " (query " + shape_text(qs) +
                            ", key " + shape_text(ks) + ")");
    }
    if (vs[vs.size() - 2] != p.S) {
        return Error::value("scaled_dot_product_attention: value has " + std::to_string(vs[vs.size() - 2]) +
                            " rows but key has " + std::to_string(p.S) + " (key " + shape_text(ks) + ", value " +
                            shape_text(vs) + ")");
    }
    Result<Shape> batch = cpu::broadcast_shapes(attn_batch_of(qs), attn_batch_of(ks));
    if (batch) batch = cpu::broadcast_shapes(*batch, attn_batch_of(vs));
    if (!batch) {
        return Error::value("scaled_dot_product_attention: the batch axes of query " + shape_text(qs) + ", key " +
                            shape_text(ks) + " and value " + shape_text(vs) + " do not broadcast");
    }
    p.batch = *batch;
    if (mask) {
        if (causal) {
            return Error::value(
                "scaled_dot_product_attention: attn_mask and is_causal=True cannot be given together "
                "(is_causal is the mask)");
        }
        Shape full = p.batch;
        full.push_back(p.L);
        full.push_back(p.S);
        Result<Shape> joint = cpu::broadcast_shapes(mask->array_shape(), full);
        if (!joint || *joint != full) {
            return py::with_note(Error::value("scaled_dot_product_attention: attn_mask of shape " +
                                              shape_text(mask->array_shape()) + " does not broadcast to " +
                                              shape_text(full) + " ([..., L, S])"),
                                 "attn_mask");
        }
        if (mask->dtype() != DType::Bool && mask->dtype() != q.dtype()) {
            return py::with_note(Error::value("scaled_dot_product_attention: attn_mask must be bool or of the query's "
                                              "element type (" + std::string(python_name(q.dtype())) + "), got " +
                                              std::string(python_name(mask->dtype()))),
                                 "attn_mask");
        }
        p.mask = mask->dtype() == DType::Bool ? AttnMask::Bool : AttnMask::Float;
        p.m = attn_operand(*mask, p.batch, p.L, p.S);
    }
    const std::optional<std::size_t> count = checked_element_count(p.batch);
    if (!count) {
        return Error::value("scaled_dot_product_attention: the batch shape " + shape_text(p.batch) + " is too large");
    }
    p.count = *count;
    p.dtype = q.dtype();
    p.causal = causal;
    p.scale = static_cast<float>(scale ? *scale : 1.0 / std::sqrt(static_cast<double>(p.E)));
    p.q = attn_operand(q, p.batch, p.L, p.E);
    p.k = attn_operand(k, p.batch, p.S, p.E);
    p.v = attn_operand(v, p.batch, p.S, p.Ev);
    return p;
}

// a * b, or SIZE_MAX when that does not fit: extents of broadcast views (expand) can
// multiply past what memory could ever hold, and the workspace then reports that.
constexpr std::size_t attn_mul(std::size_t a, std::size_t b) {
    return b != 0 && a > std::numeric_limits<std::size_t>::max() / b ? std::numeric_limits<std::size_t>::max() : a * b;
}

// One allocation per call, carved into the float arrays of the blocks.
class AttentionWorkspace {
public:
    // Parts of `sizes` floats each, each starting on a cache line.
    template <std::size_t N>
    AttentionWorkspace(const std::size_t (&sizes)[N], float* (&parts)[N]) {
        constexpr std::size_t kMost = std::numeric_limits<std::size_t>::max() / 2;
        std::size_t total = 0;
        for (std::size_t s : sizes) {
            if (s > kMost / sizeof(float) - total - 2 * kLine) throw AllocationFailure::beyond(kMost).purpose(kPurpose);
            total += (s + kLine - 1) / kLine * kLine;
        }
        const std::size_t bytes = total * sizeof(float) + 64;
        try {
            buffer_ = SharedBuffer::allocate(bytes);
        } catch (const std::bad_alloc&) {
            throw AllocationFailure(bytes).purpose(kPurpose);
        }
        const auto base = reinterpret_cast<std::uintptr_t>(buffer_.data());
        auto* next = reinterpret_cast<float*>((base + 63) / 64 * 64);
        for (std::size_t i = 0; i < N; ++i) {
            parts[i] = sizes[i] ? next : nullptr;
            next += (sizes[i] + kLine - 1) / kLine * kLine;
        }
    }

private:
    static constexpr std::size_t kLine = 16;  // floats per cache line
    static constexpr const char* kPurpose = "the workspace of scaled_dot_product_attention";
    SharedBuffer buffer_;
};

// A float32 matrix read through element strides.
struct AttnF32Matrix {
    const float* data;
    std::ptrdiff_t rs, cs;
};

// The matrix at `origin` of `op`'s type as float32: in place when it is float32,
// otherwise widened into `scratch` (rows x cols, row-major) through the kernel table.
AttnF32Matrix attn_as_f32(const AttnOperand& op, const std::byte* origin, std::size_t rows, std::size_t cols,
                          float* scratch) {
    if (op.dtype == DType::F32) return {reinterpret_cast<const float*>(origin), op.rs, op.cs};
    const cpu::simd::Loop convert =
        cpu::simd::kernels().convert[static_cast<int>(DType::F32)][static_cast<int>(op.dtype)];
    const auto width = static_cast<std::ptrdiff_t>(element_width(op.dtype));
    const std::ptrdiff_t strides[2] = {sizeof(float), op.cs * width};
    for (std::size_t r = 0; r < rows && cols; ++r) {
        const std::byte* row = origin + static_cast<std::ptrdiff_t>(r) * op.rs * width;
        char* const ptrs[2] = {reinterpret_cast<char*>(scratch + r * cols),
                               const_cast<char*>(reinterpret_cast<const char*>(row))};
        convert(ptrs, strides, cols);
    }
    return {scratch, static_cast<std::ptrdiff_t>(cols), 1};
}

// out = exp(in) through the element-wise kernels' float32 exp; no overlap.
void attention_exp(const float* in, float* out, std::size_t n) {
    if (!n) return;
    static const cpu::simd::Loop exp_loop =
        cpu::simd::kernels().unary[static_cast<int>(cpu::simd::UnaryOp::Exp)][static_cast<int>(DType::F32)];
    float unused = 0.0f;
    char* const ptrs[3] = {reinterpret_cast<char*>(out), reinterpret_cast<char*>(const_cast<float*>(in)),
                           reinterpret_cast<char*>(&unused)};
    const std::ptrdiff_t strides[3] = {sizeof(float), sizeof(float), 0};
    exp_loop(ptrs, strides, n);
}

typedef float attn_f32x4 __attribute__((vector_size(16)));

inline attn_f32x4 attn_load(const float* p) {
    attn_f32x4 v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// The largest of n values (-inf for none). NaN is passed over: it reaches the row's
// probabilities through the exponentials (attn_block_softmax sees to a row of NaN only).
float attn_max(const float* x, std::size_t n) {
    attn_f32x4 a = {kNoKey, kNoKey, kNoKey, kNoKey}, b = a;
    std::size_t j = 0;
    for (; j + 8 <= n; j += 8) {
        const attn_f32x4 u = attn_load(x + j), w = attn_load(x + j + 4);
        a = u > a ? u : a;
        b = w > b ? w : b;
    }
    a = b > a ? b : a;
    float m = std::max(std::max(a[0], a[1]), std::max(a[2], a[3]));
    for (; j < n; ++j) m = x[j] > m ? x[j] : m;
    return m;
}

// Sum of x[j] * y[j] with eight partial sums (y null: of x alone).
float attn_dot(const float* x, const float* y, std::size_t n) {
    attn_f32x4 a = {}, b = {};
    std::size_t j = 0;
    float tail = 0.0f;
    if (y) {
        for (; j + 8 <= n; j += 8) {
            a += attn_load(x + j) * attn_load(y + j);
            b += attn_load(x + j + 4) * attn_load(y + j + 4);
        }
        for (; j < n; ++j) tail += x[j] * y[j];
    } else {
        for (; j + 8 <= n; j += 8) {
            a += attn_load(x + j);
            b += attn_load(x + j + 4);
        }
        for (; j < n; ++j) tail += x[j];
    }
    const attn_f32x4 c = a + b;
    return ((c[0] + c[2]) + (c[1] + c[3])) + tail;
}

// The 16-bit product unit for q k^T, when the matrix products would use one.
struct AttnScoreUnit {
    const cpu::gemm::Gemm16Kernel* unit = nullptr;
    cpu::gemm::Half16 type = cpu::gemm::Half16::BF16;
    cpu::gemm::Gemm16Workspace ws;

    explicit AttnScoreUnit(DType dtype) {
        if (dtype == DType::F32) return;
        const cpu::gemm::Gemm16Kernel* u = cpu::gemm::matrix_unit();
        const cpu::gemm::UnitPreference pref = cpu::gemm::unit_preference();
        if (!u || pref == cpu::gemm::UnitPreference::Float32) return;
        if (dtype == DType::F16 && !u->f16_beats_f32 && pref != cpu::gemm::UnitPreference::Unit) return;
        unit = u;
        type = dtype == DType::F16 ? cpu::gemm::Half16::F16 : cpu::gemm::Half16::BF16;
    }
};

// One batch element's matrices as the blocks read them.
struct AttnMatrices {
    const std::byte* q16 = nullptr;  // the 16-bit q and k for the unit
    const std::byte* k16 = nullptr;
    AttnF32Matrix q{}, k{}, v{};
    const std::byte* mask = nullptr;
};

// s[r, j] = (q_i . k_j) * scale + mask[i, j] for row i = i0 + r and its visible keys j,
// -inf for the others; rows of n keys (n: the keys of the block's last row).
void attn_block_scores(const AttnPlan& p, const AttnMatrices& x, AttnScoreUnit& unit, std::size_t i0,
                       std::size_t rows, std::size_t n, float* s, float* mask_row) {
    bool done = false;
    if (p.E == 0) {
        std::fill(s, s + rows * n, 0.0f);
        done = true;
    } else if (unit.unit) {
        const auto* q16 = reinterpret_cast<const std::uint16_t*>(x.q16) + static_cast<std::ptrdiff_t>(i0) * p.q.rs;
        done = unit.unit->run(unit.type, rows, p.E, n, q16, p.q.rs, p.q.cs,
                              reinterpret_cast<const std::uint16_t*>(x.k16), p.k.cs, p.k.rs, s,
                              static_cast<std::ptrdiff_t>(n), unit.ws);
        // Outside the unit's exact range: the float32 path from here on.
        if (!done) unit.unit = nullptr;
    }
    if (!done) {
        cpu::gemm::sgemm(rows, p.E, n, x.q.data + static_cast<std::ptrdiff_t>(i0) * x.q.rs, x.q.rs, x.q.cs, x.k.data,
                         x.k.cs, x.k.rs, s, static_cast<std::ptrdiff_t>(n));
    }
    const cpu::simd::Loop to_f32 =
        p.mask == AttnMask::Float
            ? cpu::simd::kernels().convert[static_cast<int>(DType::F32)][static_cast<int>(p.m.dtype)]
            : nullptr;
    const auto mask_width = static_cast<std::ptrdiff_t>(element_width(p.m.dtype));
    // Without features every score is an empty sum, exactly 0 (the default scale is then inf).
    const float scale = p.E ? p.scale : 1.0f;
    for (std::size_t r = 0; r < rows; ++r) {
        const std::size_t i = i0 + r, limit = std::min(n, p.visible(i));
        float* row = s + r * n;
        for (std::size_t j = 0; j < limit; ++j) row[j] *= scale;
        if (p.mask != AttnMask::None && limit) {
            const std::byte* m = x.mask + static_cast<std::ptrdiff_t>(i) * p.m.rs * mask_width;
            if (p.mask == AttnMask::Bool) {
                const auto* keep = reinterpret_cast<const bool*>(m);
                for (std::size_t j = 0; j < limit; ++j) {
                    if (!keep[static_cast<std::ptrdiff_t>(j) * p.m.cs]) row[j] = kNoKey;
                }
            } else {
                const std::ptrdiff_t strides[2] = {sizeof(float), p.m.cs * mask_width};
                char* const ptrs[2] = {reinterpret_cast<char*>(mask_row),
                                       const_cast<char*>(reinterpret_cast<const char*>(m))};
                to_f32(ptrs, strides, limit);
                for (std::size_t j = 0; j < limit; ++j) row[j] += mask_row[j];
            }
        }
        for (std::size_t j = limit; j < n; ++j) row[j] = kNoKey;
    }
}

// prob = exp(s - max) / sum(exp(s - max)) per row of n scores, lse = max + log(sum); a row
// without a visible key (every score -inf) gets probabilities 0 and lse -inf. `s` is
// overwritten.
void attn_block_softmax(float* s, float* prob, float* lse, std::size_t rows, std::size_t n) {
    for (std::size_t r = 0; r < rows; ++r) {
        float* row = s + r * n;
        float* out = prob + r * n;
        const float max = attn_max(row, n);
        if (max == kNoKey) {
            // No visible key, unless NaN hid the maximum: then the row is NaN, as any row
            // holding NaN.
            bool nan = false;
            for (std::size_t j = 0; j < n; ++j) nan = nan || row[j] != row[j];
            std::fill(out, out + n, nan ? std::numeric_limits<float>::quiet_NaN() : 0.0f);
            lse[r] = nan ? std::numeric_limits<float>::quiet_NaN() : kNoKey;
            continue;
        }
        for (std::size_t j = 0; j < n; ++j) row[j] -= max;
        attention_exp(row, out, n);
        const float sum = attn_dot(out, nullptr, n);
        const float inv = 1.0f / sum;
        for (std::size_t j = 0; j < n; ++j) out[j] *= inv;
        lse[r] = max + std::log(sum);
    }
}

// The matrices of batch element b, 16-bit ones widened into the scratch arrays.
AttnMatrices attn_matrices_of(const AttnPlan& p, std::size_t b, float* q_scratch, float* k_scratch, float* v_scratch) {
    AttnMatrices x;
    x.q16 = p.q.matrix(p.batch, b);
    x.k16 = p.k.matrix(p.batch, b);
    x.q = attn_as_f32(p.q, x.q16, p.L, p.E, q_scratch);
    x.k = attn_as_f32(p.k, x.k16, p.S, p.E, k_scratch);
    x.v = attn_as_f32(p.v, p.v.matrix(p.batch, b), p.S, p.Ev, v_scratch);
    if (p.mask != AttnMask::None) x.mask = p.m.matrix(p.batch, b);
    return x;
}

// out = in * keep / (1 - dropout_p) for the rows of one block (of n keys, from result
// row `first`); in place allowed.
void attn_drop(const AttnPlan& p, std::size_t first, std::size_t rows, std::size_t n, const float* in, float* out) {
    for (std::size_t r = 0; r < rows; ++r) {
        const std::uint8_t* keep = p.keep + (first + r) * p.S;
        for (std::size_t j = 0; j < n; ++j) out[r * n + j] = keep[j] ? in[r * n + j] * p.keep_scale : 0.0f;
    }
}

// The probabilities of one batch element as the blocks hold them: each block's rows of
// its visible keys, block after block (causal blocks skip the keys after their last row).
double attn_block_probs(const AttnPlan& p) {
    double total = 0;
    const std::size_t block = std::min(kQueryRows, p.L);
    for (std::size_t i0 = 0; i0 < p.L; i0 += block) {
        const std::size_t rows = std::min(block, p.L - i0);
        total += static_cast<double>(rows) * static_cast<double>(p.visible(i0 + rows - 1));
    }
    return total;
}

// Whether the node keeps the probabilities (float32, once) instead of recomputing them
// from the scores and the log-sum-exp in the backward pass: recomputing repeats the q k^T
// product and the exponentials, keeping costs L x S floats per batch element. They are
// kept while that is at most twice what the node holds anyway (q, k, v and the result),
// so memory stays linear in the operands for long sequences.
bool attn_keeps_probs(const AttnPlan& p) {
    const auto d = [](std::size_t x) { return static_cast<double>(x); };
    const double probs = attn_block_probs(p);
    const double held = (d(p.L) + d(p.S)) * d(p.E) + (d(p.L) + d(p.S)) * d(p.Ev);
    // Operands may be broadcast views, which hold far less than their extents say.
    return probs <= 2.0 * held && probs * d(p.count) <= 0x1p31;
}

// A float32 array of `count` values, for what the node keeps.
std::vector<float> attn_kept(double count) {
    if (count > 0x1p60) {
        throw AllocationFailure::beyond(std::numeric_limits<std::size_t>::max() / 2)
            .purpose("what scaled_dot_product_attention keeps for its gradient");
    }
    return std::vector<float>(static_cast<std::size_t>(count));
}

// Writes the row-major result (batch + [L, Ev], the plan's type) into `out`; with
// `out32`, also its float32 values (16-bit types), with `lse` the log-sum-exp of every
// row, with `probs` the probabilities (attn_block_probs per batch element): what the
// gradient needs.
Result<void> attention_forward(const AttnPlan& p, std::byte* out, float* out32, float* lse_all, float* probs) {
    if (p.count == 0 || p.L == 0) return {};
    const bool f32 = p.dtype == DType::F32;
    const std::size_t block = std::min(kQueryRows, p.L);
    float* part[8];
    const std::size_t sizes[8] = {attn_mul(block, p.S),
                                  probs ? 0 : attn_mul(block, p.S),
                                  p.mask == AttnMask::Float ? p.S : 0,
                                  f32 ? 0 : attn_mul(p.L, p.E),
                                  f32 ? 0 : attn_mul(p.S, p.E),
                                  f32 ? 0 : attn_mul(p.S, p.Ev),
                                  f32 || out32 ? 0 : attn_mul(block, p.Ev),
                                  lse_all ? 0 : block};
    AttentionWorkspace ws(sizes, part);
    float *s = part[0], *mask_row = part[2];
    AttnScoreUnit unit(p.dtype);
    for (std::size_t b = 0; b < p.count; ++b) {
        const AttnMatrices x = attn_matrices_of(p, b, part[3], part[4], part[5]);
        for (std::size_t i0 = 0; i0 < p.L; i0 += block) {
            const std::size_t rows = std::min(block, p.L - i0), n = p.visible(i0 + rows - 1);
            const std::size_t first = b * p.L + i0;  // row of the whole result
            float* prob = probs ? probs : part[1];
            if (probs) probs += rows * n;
            float* lse = lse_all ? lse_all + first : part[7];
            float* o = f32 ? reinterpret_cast<float*>(out) + first * p.Ev : out32 ? out32 + first * p.Ev : part[6];
            if (n == 0) {
                std::fill(o, o + rows * p.Ev, 0.0f);
                std::fill(lse, lse + rows, kNoKey);
            } else {
                attn_block_scores(p, x, unit, i0, rows, n, s, mask_row);
                attn_block_softmax(s, prob, lse, rows, n);
                // With dropout the kept probabilities (scaled) go into the scores' place.
                const float* weights = prob;
                if (p.keep) {
                    attn_drop(p, first, rows, n, prob, s);
                    weights = s;
                }
                // o = p v
                if (p.Ev) {
                    cpu::gemm::sgemm(rows, n, p.Ev, weights, static_cast<std::ptrdiff_t>(n), 1, x.v.data, x.v.rs,
                                     x.v.cs, o, static_cast<std::ptrdiff_t>(p.Ev));
                }
            }
            if (!f32) cpu::store_float32(o, p.dtype, out + first * p.Ev * element_width(p.dtype), rows * p.Ev);
            if (interrupt::stop_requested(rows * n * (p.E + p.Ev) / 4)) return interrupt::stop_error();
        }
    }
    return {};
}

// Where the rule writes each gradient: row-major of batch + the operand's own matrix
// axes, in the operand's type; null when nobody reads it.
struct AttnGrads {
    std::byte *q = nullptr, *k = nullptr, *v = nullptr, *mask = nullptr;
    DType mask_dtype = DType::F32;
};

// dP = dO V^T; dS = P * (dP - rowsum(dO * O)); dq = dS K * scale; dk = dS^T Q * scale;
// dv = P^T dO; dmask = dS. With dropout, D = keep / (1 - p) and O = (P * D) V:
// dP = (dO V^T) * D and dv = (P * D)^T dO (rowsum(dO * O) = rowsum(P * dP) still).
// P is read from `probs` when the forward pass kept it, otherwise recomputed block by
// block from the scores and the saved log-sum-exp: P = exp(s - lse).
Result<void> attention_backward(const AttnPlan& p, const AttnOperand& g, const float* out32, const float* lse_all,
                                const float* probs, const AttnGrads& grads) {
    if (p.count == 0) return {};
    const bool f32 = p.dtype == DType::F32;
    const std::size_t block = std::min(kQueryRows, p.L);
    float* part[12];
    const std::size_t sizes[12] = {probs && !p.keep ? 0 : attn_mul(block, p.S),
                                   probs ? 0 : attn_mul(block, p.S),
                                   attn_mul(block, p.S),
                                   p.mask == AttnMask::Float ? p.S : 0,
                                   f32 ? 0 : attn_mul(p.L, p.E),
                                   f32 ? 0 : attn_mul(p.S, p.E),
                                   f32 ? 0 : attn_mul(p.S, p.Ev),
                                   g.dtype == DType::F32 ? 0 : attn_mul(p.L, p.Ev),
                                   attn_mul(p.S, std::max(p.E, p.Ev)),
                                   f32 ? 0 : attn_mul(block, p.E),
                                   f32 ? 0 : attn_mul(p.S, p.E),
                                   f32 ? 0 : attn_mul(p.S, p.Ev)};
    AttentionWorkspace ws(sizes, part);
    float *s = part[0], *ds = part[2], *mask_row = part[3], *tmp = part[8];
    AttnScoreUnit unit(p.dtype);
    const std::size_t qwidth = element_width(p.dtype);
    for (std::size_t b = 0; b < p.count; ++b) {
        const AttnMatrices x = attn_matrices_of(p, b, part[4], part[5], part[6]);
        const AttnF32Matrix go = attn_as_f32(g, g.matrix(p.batch, b), p.L, p.Ev, part[7]);
        const float* o_all = out32 + b * p.L * p.Ev;
        float* dk = grads.k ? (f32 ? reinterpret_cast<float*>(grads.k) + b * p.S * p.E : part[10]) : nullptr;
        float* dv = grads.v ? (f32 ? reinterpret_cast<float*>(grads.v) + b * p.S * p.Ev : part[11]) : nullptr;
        if (dk) std::fill(dk, dk + p.S * p.E, 0.0f);
        if (dv) std::fill(dv, dv + p.S * p.Ev, 0.0f);
        for (std::size_t i0 = 0; i0 < p.L; i0 += block) {
            const std::size_t rows = std::min(block, p.L - i0), n = p.visible(i0 + rows - 1);
            const std::size_t first = b * p.L + i0;
            float* dq = grads.q ? (f32 ? reinterpret_cast<float*>(grads.q) + first * p.E : part[9]) : nullptr;
            const float* dout = go.data + static_cast<std::ptrdiff_t>(i0) * go.rs;
            const float* prob = probs ? probs : part[1];
            if (probs) probs += rows * n;
            if (n > 0 && !probs) {
                // P = exp(s - lse)
                attn_block_scores(p, x, unit, i0, rows, n, s, mask_row);
                for (std::size_t r = 0; r < rows; ++r) {
                    float* row = s + r * n;
                    const float lse = lse_all[first + r];
                    if (lse == kNoKey) {
                        std::fill(part[1] + r * n, part[1] + (r + 1) * n, 0.0f);
                        continue;
                    }
                    for (std::size_t j = 0; j < n; ++j) row[j] -= lse;
                    attention_exp(row, part[1] + r * n, n);
                }
            }
            if (n > 0) {
                // dP = dO V^T
                if (p.Ev) {
                    cpu::gemm::sgemm(rows, p.Ev, n, dout, go.rs, go.cs, x.v.data, x.v.cs, x.v.rs, ds,
                                     static_cast<std::ptrdiff_t>(n));
                } else {
                    std::fill(ds, ds + rows * n, 0.0f);
                }
                if (p.keep) attn_drop(p, first, rows, n, ds, ds);
                // dS = P * (dP - rowsum(dO * O))
                for (std::size_t r = 0; r < rows; ++r) {
                    const float* o = o_all + (i0 + r) * p.Ev;
                    const float* d = dout + static_cast<std::ptrdiff_t>(r) * go.rs;
                    float dot = 0.0f;
                    if (go.cs == 1) {
                        dot = attn_dot(d, o, p.Ev);
                    } else {
                        for (std::size_t c = 0; c < p.Ev; ++c) dot += d[static_cast<std::ptrdiff_t>(c) * go.cs] * o[c];
                    }
                    const float* pr = prob + r * n;
                    float* dsr = ds + r * n;
                    for (std::size_t j = 0; j < n; ++j) dsr[j] = pr[j] * (dsr[j] - dot);
                }
            }
            if (grads.mask) {
                // dmask = dS, 0 for the keys after the block's last visible one
                const std::size_t width = element_width(grads.mask_dtype);
                for (std::size_t r = 0; r < rows; ++r) {
                    std::byte* row = grads.mask + (first + r) * p.S * width;
                    if (n) cpu::store_float32(ds + r * n, grads.mask_dtype, row, n);
                    std::memset(row + n * width, 0, (p.S - n) * width);
                }
            }
            if (n > 0) {
                for (std::size_t j = 0; j < rows * n; ++j) ds[j] *= p.scale;
            }
            if (dq) {
                // dq = dS K * scale
                if (n > 0 && p.E) {
                    cpu::gemm::sgemm(rows, n, p.E, ds, static_cast<std::ptrdiff_t>(n), 1, x.k.data, x.k.rs, x.k.cs, dq,
                                     static_cast<std::ptrdiff_t>(p.E));
                } else {
                    std::fill(dq, dq + rows * p.E, 0.0f);
                }
                if (!f32) cpu::store_float32(dq, p.dtype, grads.q + first * p.E * qwidth, rows * p.E);
            }
            if (n > 0 && dk && p.E) {
                // dk = dS^T Q * scale
                cpu::gemm::sgemm(n, rows, p.E, ds, 1, static_cast<std::ptrdiff_t>(n),
                                 x.q.data + static_cast<std::ptrdiff_t>(i0) * x.q.rs, x.q.rs, x.q.cs, tmp,
                                 static_cast<std::ptrdiff_t>(p.E));
                for (std::size_t j = 0; j < n * p.E; ++j) dk[j] += tmp[j];
            }
            if (n > 0 && dv && p.Ev) {
                // dv = P^T dO
                const float* weights = prob;
                if (p.keep) {
                    attn_drop(p, first, rows, n, prob, s);
                    weights = s;
                }
                cpu::gemm::sgemm(n, rows, p.Ev, weights, 1, static_cast<std::ptrdiff_t>(n), dout, go.rs, go.cs, tmp,
                                 static_cast<std::ptrdiff_t>(p.Ev));
                for (std::size_t j = 0; j < n * p.Ev; ++j) dv[j] += tmp[j];
            }
            if (interrupt::stop_requested(rows * n * (3 * p.E + 2 * p.Ev) / 4)) return interrupt::stop_error();
        }
        if (!f32 && dk) cpu::store_float32(dk, p.dtype, grads.k + b * p.S * p.E * qwidth, p.S * p.E);
        if (!f32 && dv) cpu::store_float32(dv, p.dtype, grads.v + b * p.S * p.Ev * qwidth, p.S * p.Ev);
    }
    return {};
}

Shape attn_shape(const Shape& batch, std::size_t rows, std::size_t cols) {
    Shape out = batch;
    out.push_back(rows);
    out.push_back(cols);
    return out;
}

// Keeps q, k, v and the mask (shared, not copied), the float32 output (the result itself
// for float32, a float32 copy for 16-bit types, whose rounded values would blur the
// rowsum(dO * O) term), the log-sum-exp of every query row and, where attn_keeps_probs
// says so, the probabilities (once).
struct AttentionNode final : autograd::BackwardOp {
    StoragePtr q, k, v, mask, output;
    std::vector<float> output32, lse, probs;
    std::vector<std::uint8_t> keep;
    float keep_scale = 1.0f;
    std::size_t q_id, k_id, v_id, mask_id;
    bool causal;
    double scale;
    AttentionNode(StoragePtr q_, StoragePtr k_, StoragePtr v_, StoragePtr m_, StoragePtr out, std::vector<float> out32,
                  std::vector<float> lse_, std::vector<float> probs_, const std::size_t* ids, bool causal_,
                  double scale_)
        : q(std::move(q_)), k(std::move(k_)), v(std::move(v_)), mask(std::move(m_)), output(std::move(out)),
          output32(std::move(out32)), lse(std::move(lse_)), probs(std::move(probs_)), q_id(ids[0]), k_id(ids[1]),
          v_id(ids[2]),
          mask_id(mask ? ids[3] : 0), causal(causal_), scale(scale_) {}

    // d(softmax(q k^T * scale + mask) v) =
    //   (dS K * scale, dS^T Q * scale, P^T g, dS) with dS = P * (g V^T - rowsum(g * O))
    Result<void> backward(autograd::AutogradContext& ctx, const StoragePtr& grad) const override {
        ZAVRA_TRY(p, plan_attention(q->cpu, k->cpu, v->cpu, mask ? &mask->cpu : nullptr, causal, scale));
        if (!keep.empty()) {
            p.keep = keep.data();
            p.keep_scale = keep_scale;
        }
        if (grad->cpu.dtype() != p.dtype) return Error::type(messages::kGradInputDtype);
        const AttnOperand g = attn_operand(grad->cpu, p.batch, p.L, p.Ev);
        const bool want_mask = mask && p.mask == AttnMask::Float && ctx.wants(mask_id);
        std::optional<NewStorage> dq, dk, dv, dm;
        AttnGrads out;
        auto make = [&](std::optional<NewStorage>& slot, DType dtype, const Shape& shape) {
            slot.emplace(new_storage(dtype, shape, row_major_strides(shape)));
            return slot->data;
        };
        if (ctx.wants(q_id)) out.q = make(dq, p.dtype, attn_shape(p.batch, p.L, p.E));
        if (ctx.wants(k_id)) out.k = make(dk, p.dtype, attn_shape(p.batch, p.S, p.E));
        if (ctx.wants(v_id)) out.v = make(dv, p.dtype, attn_shape(p.batch, p.S, p.Ev));
        if (want_mask) {
            out.mask_dtype = p.m.dtype;
            out.mask = make(dm, p.m.dtype, attn_shape(p.batch, p.L, p.S));
        }
        const float* o = output ? reinterpret_cast<const float*>(output->cpu.origin_bytes()) : output32.data();
        ZAVRA_CHECK(attention_backward(p, g, o, lse.data(), probs.empty() ? nullptr : probs.data(), out));
        if (out.q) ZAVRA_CHECK(ctx.accumulate(q_id, make_storage(std::move(dq->storage))));
        if (out.k) ZAVRA_CHECK(ctx.accumulate(k_id, make_storage(std::move(dk->storage))));
        if (out.v) ZAVRA_CHECK(ctx.accumulate(v_id, make_storage(std::move(dv->storage))));
        if (out.mask) ZAVRA_CHECK(ctx.accumulate(mask_id, make_storage(std::move(dm->storage))));
        return {};
    }
};

}  // namespace

Result<Tensor> scaled_dot_product_attention(const Tensor& query, const Tensor& key, const Tensor& value,
                                            const Tensor* mask, bool causal, std::optional<double> scale,
                                            AttentionDropout* dropout) {
    ZAVRA_TRY(plan, plan_attention(query.data(), key.data(), value.data(), mask ? &mask->data() : nullptr, causal,
                                   scale));
    if (dropout) {
        if (dropout->keep.size() != plan.count * plan.L * plan.S) {
            throw InternalFailure("scaled_dot_product_attention: a dropout mask of the wrong size");
        }
        plan.keep = dropout->keep.data();
        plan.keep_scale = dropout->p < 1.0 ? static_cast<float>(1.0 / (1.0 - dropout->p)) : 0.0f;
    }
    const double scale_used = scale ? *scale : 1.0 / std::sqrt(static_cast<double>(plan.E));
    const Tensor* operands[4] = {&query, &key, &value, mask};
    const OperandSpan span(operands, mask ? 4 : 3);
    const bool recording = records(span);
    std::vector<float> out32, lse, probs;
    return record_many(
        span,
        [&]() -> Result<cpu::CpuStorage> {
            const Shape shape = attn_shape(plan.batch, plan.L, plan.Ev);
            NewStorage result = new_storage(plan.dtype, shape, row_major_strides(shape));
            if (recording) {
                const double rows = static_cast<double>(plan.count) * static_cast<double>(plan.L);
                lse = attn_kept(rows);
                if (plan.dtype != DType::F32) out32 = attn_kept(rows * static_cast<double>(plan.Ev));
                if (attn_keeps_probs(plan)) probs = attn_kept(static_cast<double>(plan.count) * attn_block_probs(plan));
            }
            ZAVRA_CHECK(attention_forward(plan, result.data, out32.empty() ? nullptr : out32.data(),
                                          recording ? lse.data() : nullptr, probs.empty() ? nullptr : probs.data()));
            return std::move(result.storage);
        },
        [&](const StoragePtr& result, const std::size_t* ids) -> std::unique_ptr<autograd::BackwardOp> {
            const bool f32 = plan.dtype == DType::F32;
            auto node = std::make_unique<AttentionNode>(query.storage(), key.storage(), value.storage(),
                                                        mask ? mask->storage() : nullptr, f32 ? result : nullptr,
                                                        std::move(out32), std::move(lse), std::move(probs), ids, causal,
                                                        scale_used);
            if (dropout) {
                node->keep = std::move(dropout->keep);
                node->keep_scale = plan.keep_scale;
            }
            return node;
        });
}

namespace {

// Which of `count` probabilities dropout keeps: u >= p for `count` float32 uniforms u
// drawn from the calling thread's generator (zavra.random.generator()), in row-major order.
Result<std::vector<std::uint8_t>> attn_draw_keep(std::size_t count, double p) {
    py::PyRef random = py::PyRef::steal(PyImport_ImportModule("zavra.random"));
    if (!random) return Error::python_set();
    py::PyRef generator = py::PyRef::steal(PyObject_CallMethod(random.get(), "generator", nullptr));
    if (!generator) return Error::python_set();
    if (!py::ensure_numpy()) return Error::python_set();
    py::PyRef float32 = py::PyRef::steal(reinterpret_cast<PyObject*>(PyArray_DescrFromType(NPY_FLOAT32)));
    py::PyRef draw = py::PyRef::steal(PyObject_GetAttrString(generator.get(), "random"));
    py::PyRef args = py::PyRef::steal(Py_BuildValue("(n)", static_cast<Py_ssize_t>(count)));
    py::PyRef kwargs = py::PyRef::steal(Py_BuildValue("{s:O}", "dtype", float32.get()));
    if (!float32 || !draw || !args || !kwargs) return Error::python_set();
    py::PyRef drawn = py::PyRef::steal(PyObject_Call(draw.get(), args.get(), kwargs.get()));
    if (!drawn) return Error::python_set();
    py::PyRef array = py::PyRef::steal(
        PyArray_FROM_OTF(drawn.get(), NPY_FLOAT32, NPY_ARRAY_C_CONTIGUOUS | NPY_ARRAY_ALIGNED));
    if (!array) return Error::python_set();
    auto* a = reinterpret_cast<PyArrayObject*>(array.get());
    if (static_cast<std::size_t>(PyArray_SIZE(a)) != count) throw InternalFailure("the generator drew the wrong count");
    const auto* u = static_cast<const float*>(PyArray_DATA(a));
    const auto threshold = static_cast<float>(p);
    std::vector<std::uint8_t> keep(count);
    for (std::size_t i = 0; i < count; ++i) keep[i] = u[i] >= threshold;
    return keep;
}

constexpr const char* kAttentionNames[] = {"query", "key", "value", "attn_mask", "dropout_p", "is_causal", "scale"};
constexpr py::Signature kAttentionSignature{"scaled_dot_product_attention()", kAttentionNames, 7, 3};

PyObject* scaled_dot_product_attention_py(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return py::guard([&]() -> Result<py::PyRef> {
        PyObject* arg[7];
        if (!py::bind(kAttentionSignature, args, PyVectorcall_NARGS(nargs), kwnames, arg)) return Error::python_set();
        for (int i = 0; i < 3; ++i) {
            if (!api::is_tensor(arg[i])) return py::with_note(py::cast_error(arg[i], "Tensor"), kAttentionNames[i]);
        }
        const bool has_mask = arg[3] && arg[3] != Py_None;
        if (has_mask && !api::is_tensor(arg[3])) return py::with_note(py::cast_error(arg[3], "Tensor"), "attn_mask");
        double dropout = 0.0;
        if (arg[4]) {
            if (PyBool_Check(arg[4])) {
                return py::with_note(Error::type("dropout_p must be a float, not bool"), "dropout_p");
            }
            Result<double> parsed = py::to_double(arg[4]);
            if (!parsed) return py::with_note(std::move(parsed).error(), "dropout_p");
            dropout = *parsed;
        }
        if (!(dropout >= 0.0 && dropout <= 1.0)) {
            return Error::value("dropout_p must be in [0, 1], got " + std::to_string(dropout));
        }
        bool causal = false;
        if (arg[5]) {
            Result<bool> parsed = py::to_bool(arg[5]);
            if (!parsed) return py::with_note(std::move(parsed).error(), "is_causal");
            causal = *parsed;
        }
        std::optional<double> scale;
        if (arg[6] && arg[6] != Py_None) {
            if (PyBool_Check(arg[6])) return py::with_note(Error::type("scale must be a float, not bool"), "scale");
            Result<double> parsed = py::to_double(arg[6]);
            if (!parsed) return py::with_note(std::move(parsed).error(), "scale");
            scale = *parsed;
        }
        ZAVRA_TRY(query, api::SharedBorrow::take(arg[0]));
        ZAVRA_TRY(key, api::SharedBorrow::take(arg[1]));
        ZAVRA_TRY(value, api::SharedBorrow::take(arg[2]));
        std::optional<api::SharedBorrow> mask;
        if (has_mask) {
            ZAVRA_TRY(taken, api::SharedBorrow::take(arg[3]));
            mask.emplace(std::move(taken));
        }
        std::optional<AttentionDropout> drop;
        if (dropout > 0.0) {
            ZAVRA_TRY(plan, plan_attention(query->data(), key->data(), value->data(), mask ? &(*mask)->data() : nullptr,
                                           causal, scale));
            const double scores =
                static_cast<double>(plan.count) * static_cast<double>(plan.L) * static_cast<double>(plan.S);
            if (scores > 0x1p60) {
                throw AllocationFailure::beyond(std::numeric_limits<std::size_t>::max() / 2)
                    .purpose("the dropout pattern of scaled_dot_product_attention");
            }
            ZAVRA_TRY(keep, attn_draw_keep(static_cast<std::size_t>(scores), dropout));
            drop.emplace(AttentionDropout{std::move(keep), dropout});
        }
        // Multiply-adds of the two products (E and Ev taken alike), four to an element of work.
        const Shape& qs = query->data().array_shape();
        const Shape& ks = key->data().array_shape();
        const double keys = ks.size() >= 2 ? static_cast<double>(ks[ks.size() - 2]) : 1.0;
        const auto work = static_cast<std::size_t>(std::min(static_cast<double>(element_count(qs)) * keys / 2.0, 1e18));
        ZAVRA_TRY(result, py::detached(work, [&] {
                      return scaled_dot_product_attention(*query, *key, *value, mask ? &**mask : nullptr, causal, scale,
                                                          drop ? &*drop : nullptr);
                  }));
        return api::wrap(std::move(result));
    });
}

}  // namespace

PyMethodDef scaled_dot_product_attention_def = {
    "scaled_dot_product_attention",
    reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(scaled_dot_product_attention_py)),
    METH_FASTCALL | METH_KEYWORDS,
    "scaled_dot_product_attention(query, key, value, attn_mask=None, dropout_p=0.0, is_causal=False, scale=None)\n"
    "--\n\n"
    "softmax(query @ key^T * scale + mask) @ value, as PyTorch's function of that name.\n"
    "`query` is [..., L, E], `key` [..., S, E], `value` [..., S, Ev]; their batch axes\n"
    "broadcast and the result is [..., L, Ev] of their one element type. `attn_mask`\n"
    "broadcasts to [..., L, S]: a bool tensor (True takes part) or a float tensor added to\n"
    "the scores. `is_causal=True` lets query i attend to keys j <= i (the top-left\n"
    "triangle; no mask is built, and the blocks above the diagonal are skipped); it cannot\n"
    "be combined with `attn_mask` (ValueError). `scale` defaults to 1 / sqrt(E). A query\n"
    "that no key may attend to gives a row of zeros (and zero gradients), as PyTorch.\n"
    "16-bit types compute in float32 (the softmax included) and round each result once.\n"
    "`dropout_p` in [0, 1] drops each probability with that chance and scales the kept\n"
    "ones by 1 / (1 - dropout_p), whenever it is given (as PyTorch: pass 0.0 outside\n"
    "training). The pattern comes from the calling thread's generator (`zavra.random`, so\n"
    "`zavra.manual_seed` repeats it): one float32 uniform per score, row-major over\n"
    "[..., L, S], kept where it is >= dropout_p.\n\n"
    "Recorded as one node that keeps the probabilities once (float32) while they take no\n"
    "more memory than the operands, and otherwise recomputes them block by block in the\n"
    "backward pass from the per-row log-sum-exp it saved. A float `attn_mask`\n"
    "that requires a gradient receives one. Broadcast operands keep gradients of the\n"
    "broadcast batch shape, as with matmul.\n\n"
    ">>> import numpy as np\n"
    ">>> from zavra import Tensor, nn\n"
    ">>> q = Tensor(np.ones((1, 2, 4), dtype=np.float32))\n"
    ">>> kv = Tensor(np.arange(12, dtype=np.float32).reshape(1, 3, 4))\n"
    ">>> nn.functional.scaled_dot_product_attention(q, kv, kv, is_causal=True).to_numpy()[0, 0]\n"
    "array([0., 1., 2., 3.], dtype=float32)\n"};

}  // namespace zavra::nn::functional
