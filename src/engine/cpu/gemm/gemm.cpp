// Choice between the small-matrix kernel and BLIS, stride normalisation, and the BLIS calls.
#include "engine/cpu/gemm/gemm.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <memory>
#include <new>
#include <tuple>
#include <vector>

#include "engine/cpu/gemm/blis_kernels.hpp"
#include "engine/cpu/gemm/small_gemm.hpp"
#include "engine/cpu/simd/features.hpp"
#include "support/buffer.hpp"
#include "support/interrupt.hpp"

namespace zavra::cpu::gemm {

namespace {

// Where the register-blocked kernel beats BLIS, per instruction set: a BLIS call has a
// fixed cost and packs both operands, which pays off only for large products. The
// crossovers: with AVX-512 (our micro-kernel in BLIS, whose generic
// routine packs its 32-column panels of B) near 400^3 multiply-adds for square
// products, and at every size when A has at most 128 rows or B at most 16 columns;
// with AVX2 (BLIS's own kernels, including its small-matrix path) near 100^3; the
// portable loops only for the tiniest products.
// With AVX2, also for any size when k is at most 16 and B is stored transposed (as in
// g @ w.T of a backward pass): both of BLIS's paths are slower than our kernel there,
// its small-matrix path by far.
struct SmallLimits {
    double work;                  // m * n * k at most
    std::size_t rows;             // or m at most
    std::size_t cols;             // or n at most
    std::size_t transposed_depth; // or k at most with B stored transposed
};
constexpr SmallLimits kAvx512Limits{400.0 * 400.0 * 400.0, 128, 16, 0};
constexpr SmallLimits kAvx2Limits{100.0 * 100.0 * 100.0, 0, 0, 16};
constexpr SmallLimits kPortableLimits{16.0 * 16.0 * 16.0, 0, 0, 0};

// BLIS's small-matrix path (sup) multiplies without packing. With AVX2 (BLIS's own
// kernels) it is slower than BLIS's packed path once C has 512 columns and the other
// two extents reach 128, where packing pays for itself, and at most sizes with B stored
// transposed, whose elements it then reads with a stride; faster otherwise.
struct PackedFrom {
    std::size_t m, n, k; // C of m x n or larger, k or deeper: packed
    bool transposed_b;   // and every product whose B is stored transposed
};
constexpr std::size_t kNever = std::numeric_limits<std::size_t>::max();
constexpr PackedFrom kAvx2PackedFrom{128, 512, 128, true};

// Block sizes for our AVX-512 micro-kernel. Blocks of A (mc x kc, 1.3 MiB) and the
// current panel of B stay in the second-level cache; a deep kc halves the passes
// over C compared with BLIS's own choice.
constexpr dim_t kMc = 24;  // in multiples of mr
constexpr dim_t kKc = 1024;
constexpr dim_t kNc = 4096;

enum class Isa { Portable, Avx2, Avx512 };

Isa detect_isa() {
    const simd::Features& f = simd::features();
    return f.avx512 ? Isa::Avx512 : f.avx2 ? Isa::Avx2 : Isa::Portable;
}

void set_blocksize(cntx_t& ctx, bszid_t id, dim_t value) {
    ctx.blkszs[id].v[BLIS_FLOAT] = value;
    ctx.blkszs[id].e[BLIS_FLOAT] = value;
}

struct Engine {
    SmallGemm small = nullptr;
    SmallLimits limits = kPortableLimits;
    // BLIS's own context for this processor with our kernels installed, when we have
    // better ones; otherwise BLIS chooses.
    bool own_context = false;
    cntx_t context{};
    // Products from this size on skip BLIS's small-matrix path (always with our kernels:
    // that path runs BLIS's AVX2 kernels, not ours).
    PackedFrom packed_from{kNever, kNever, kNever, false};

    cntx_t* blis_context() const { return own_context ? const_cast<cntx_t*>(&context) : nullptr; }
};

// Chosen once, at first use, from the processor's features; no configuration is read.
Engine build_engine() {
    Engine e;
    const Isa isa = detect_isa();
    if (isa == Isa::Avx512 && small_gemm_avx512()) {
        e.small = small_gemm_avx512();
        e.limits = kAvx512Limits;
    } else if (isa != Isa::Portable && small_gemm_avx2()) {
        e.small = small_gemm_avx2();
        e.limits = kAvx2Limits;
        e.packed_from = kAvx2PackedFrom;
    } else {
        e.small = small_gemm_portable();
    }
    if (isa == Isa::Avx512) {
        if (const BlisKernels* k = blis_kernels_avx512()) {
            e.context = *bli_gks_query_cntx();
            cntx_t& ctx = e.context;
            set_blocksize(ctx, BLIS_MR, k->mr);
            set_blocksize(ctx, BLIS_NR, k->nr);
            set_blocksize(ctx, BLIS_MC, kMc * k->mr);
            set_blocksize(ctx, BLIS_KC, kKc);
            set_blocksize(ctx, BLIS_NC, kNc);
            ctx.l3_nat_ukrs[BLIS_GEMM_UKR].ptr[BLIS_FLOAT] = reinterpret_cast<void_fp>(k->gemm);
            ctx.l3_vir_ukrs[BLIS_GEMM_UKR].ptr[BLIS_FLOAT] = reinterpret_cast<void_fp>(k->gemm);
            ctx.l3_nat_ukrs_prefs[BLIS_GEMM_UKR].v[BLIS_FLOAT] = k->row_preferred;
            ctx.packm_kers[k->mr].ptr[BLIS_FLOAT] = reinterpret_cast<void_fp>(k->pack_a);
            e.own_context = true;
            e.packed_from = PackedFrom{0, 0, 0, true};
        }
    }
    return e;
}

const Engine& engine() {
    // Function-local static: built once, thread-safely. Not const itself, since BLIS
    // takes its context through a non-const pointer (it only reads it).
    static Engine e = build_engine();
    return e;
}

struct Matrix {
    const float* data;
    dim_t rows, cols;
    inc_t rs, cs;
};

// The stride of an axis of extent 1 never moves a pointer, so it may hold anything;
// replace it by the value BLIS expects of a row or column vector.
void normalise(Matrix& x) {
    if (x.rows == 1 && x.cols == 1) {
        x.rs = 1;
        x.cs = 1;
    } else if (x.rows == 1) {
        x.rs = x.cs == 1 ? x.cols : 1;
    } else if (x.cols == 1) {
        x.cs = x.rs == 1 ? x.rows : 1;
    }
}

// BLIS stops the process on strides it rejects: positive strides only, and one of
// them must step over the whole extent of the other (no two elements share an address).
bool blis_accepts(const Matrix& x) {
    if (x.rs <= 0 || x.cs <= 0) return false;
    if (x.cs == 1) return x.rows == 1 || x.rs >= x.cols;
    if (x.rs == 1) return x.cols == 1 || x.cs >= x.rows;
    return x.rs < x.cs ? x.cs / x.rows >= x.rs : x.rs / x.cols >= x.cs;
}

// Dense copy of x, walking the source along its smaller stride, for layouts BLIS cannot
// take (negative or overlapping strides; arrays of this library never have them).
// Matrices with no unit stride go to BLIS as they are: its packing gathers them anyway,
// so copying them first would only add a pass.
std::unique_ptr<float[]> dense_copy(Matrix& x) {
    const auto count = static_cast<std::size_t>(x.rows * x.cols);
    std::unique_ptr<float[]> copy;
    try {
        copy = std::make_unique_for_overwrite<float[]>(count);
    } catch (const std::bad_alloc&) {
        const std::size_t extents[] = {static_cast<std::size_t>(x.rows), static_cast<std::size_t>(x.cols)};
        throw AllocationFailure(count * sizeof(float)).purpose("a dense copy of a product's operand").shape(extents);
    }
    float* out = copy.get();
    const inc_t rs = x.rs < 0 ? -x.rs : x.rs;
    const inc_t cs = x.cs < 0 ? -x.cs : x.cs;
    if (rs <= cs) {
        for (dim_t j = 0; j < x.cols; ++j) {
            const float* col = x.data + j * x.cs;
            for (dim_t i = 0; i < x.rows; ++i) out[j * x.rows + i] = col[i * x.rs];
        }
        x = Matrix{copy.get(), x.rows, x.cols, 1, x.rows};
    } else {
        for (dim_t i = 0; i < x.rows; ++i) {
            const float* row = x.data + i * x.rs;
            for (dim_t j = 0; j < x.cols; ++j) out[i * x.cols + j] = row[j * x.cs];
        }
        x = Matrix{copy.get(), x.rows, x.cols, x.cols, 1};
    }
    normalise(x);
    return copy;
}

// Whether BLIS must take its packed path rather than its small-matrix one.
bool needs_packing(const PackedFrom& p, std::size_t m, std::size_t n, std::size_t k, bool transposed_b) {
    return (m >= p.m && n >= p.n && k >= p.k) || (p.transposed_b && transposed_b);
}

// C := A * B, or C += A * B when `accumulate`.
void blis_gemm(const Engine& e, Matrix a, Matrix b, float* c, inc_t ldc, bool packed, bool accumulate) {
    normalise(a);
    normalise(b);
    Matrix out{c, a.rows, b.cols, ldc, 1};
    normalise(out);
    std::unique_ptr<float[]> a_copy, b_copy;
    if (!blis_accepts(a)) a_copy = dense_copy(a);
    if (!blis_accepts(b)) b_copy = dense_copy(b);

    float one = 1.0f, beta = accumulate ? 1.0f : 0.0f;
    rntm_t rntm;
    bli_rntm_init(&rntm);
    bli_rntm_set_num_threads(1, &rntm);
    if (packed) bli_rntm_disable_l3_sup(&rntm);
    bli_sgemm_ex(BLIS_NO_TRANSPOSE, BLIS_NO_TRANSPOSE, out.rows, out.cols, a.cols, &one, const_cast<float*>(a.data),
                 a.rs, a.cs, const_cast<float*>(b.data), b.rs, b.cs, &beta, c, out.rs, out.cs, e.blis_context(), &rntm);
}

// BLIS stops the process when an allocation of its own fails (its initialisation,
// and the packing blocks its memory pools hand out). Those pools keep every block
// they grow, one pair per caller at a time, so once k callers have been inside BLIS
// together, k concurrent calls allocate nothing more. A call that could make a pool
// grow first checks that the memory is there (a trial allocation of the largest
// workspace, freed at once); when it is not, the product runs on our own kernel,
// which needs no workspace. Another thread may still take that memory in the gap
// between the trial and BLIS's own request: this narrows the window, it cannot close it.
class BlisGate {
public:
    // How many callers are inside BLIS with this one, or 0 when this one may not
    // enter; a nonzero answer must be followed by leave().
    int enter() {
        const int concurrent = inside_.fetch_add(1, std::memory_order_acq_rel) + 1;
        if (concurrent <= proven_.load(std::memory_order_acquire)) return concurrent;
        void* trial = std::malloc(kWorkspaceBytes);
        if (!trial) {
            inside_.fetch_sub(1, std::memory_order_acq_rel);
            return 0;
        }
        std::free(trial);
        return concurrent;
    }
    void leave(int served) {
        int seen = proven_.load(std::memory_order_relaxed);
        while (seen < served && !proven_.compare_exchange_weak(seen, served, std::memory_order_acq_rel)) {
        }
        inside_.fetch_sub(1, std::memory_order_acq_rel);
    }

private:
    // A packed panel of B (kc x nc floats), a block of A (mc x kc) and room for
    // BLIS's own initialisation and bookkeeping.
    static constexpr std::size_t kWorkspaceBytes =
        static_cast<std::size_t>(kKc) * kNc * sizeof(float) + static_cast<std::size_t>(kMc) * 16 * kKc * sizeof(float) +
        (std::size_t{8} << 20);
    std::atomic<int> inside_{0};
    std::atomic<int> proven_{0};
};

BlisGate& blis_gate() {
    static BlisGate gate;
    return gate;
}

// A large product runs as several kernel calls, so that an interrupt can stop it
// between two of them (BLIS cannot be stopped inside a call): blocks of at most about
// kCallWork multiply-adds, a few milliseconds to a few tens, products up to that in one
// call as before. Blocks are cut where cutting costs nothing first: BLIS works through
// C in column blocks of NC and, on its packed path, through k in steps of KC, adding
// each step's product into C; whole column blocks and whole steps (C += A B for the
// later ones) repeat exactly its own work, sums in the same order, bit for bit. Only
// when that is not enough are rows and columns cut, into blocks that each pack their
// rows of A and their columns of B again, a share of their work that falls as they
// widen: as square as the sizes allow, never narrower than kMinCut. Our own kernel
// packs nothing: it is cut along the longer side of C.
constexpr double kCallWork = double(1 << 29);
constexpr std::size_t kMinCut = 256;
constexpr std::size_t kCutAlign = 32;  // a multiple of every kernel's register block

struct Blocks {
    std::size_t rows, cols, depth;  // of every block but the last along each axis
};

double work_of(std::size_t r, std::size_t c, std::size_t d) {
    return static_cast<double>(r) * static_cast<double>(c) * static_cast<double>(d);
}

// `extent` in `count` equal parts, rounded up to kCutAlign.
std::size_t part_of(std::size_t extent, std::size_t count) {
    const std::size_t size = (extent + count - 1) / count;
    return std::min(extent, (size + kCutAlign - 1) / kCutAlign * kCutAlign);
}

// `extent` in equal parts of at most about `want` (at least `least`): no sliver left over.
std::size_t even_cut(std::size_t extent, double want, std::size_t least) {
    const std::size_t target = std::max(least, static_cast<std::size_t>(want));
    if (target >= extent) return extent;
    return part_of(extent, (extent + target - 1) / target);
}

// BLIS's small-matrix path chooses its loop order from the micro-panels of C in each
// direction (m / MR against n / NR, or the other way round for a transposed problem),
// and the two orders round differently: its blocks are cut only where every block
// sees the choice the whole product would. Empty (mr 0) on the other paths.
struct PanelOrder {
    std::size_t mr = 0, nr = 0;
    bool keeps(std::size_t m, std::size_t n, std::size_t rows, std::size_t cols) const {
        if (mr == 0 || nr == 0) return true;
        auto order = [this](std::size_t r, std::size_t c) { return (r / mr >= c / nr) * 2 + (c / mr >= r / nr); };
        const int whole = order(m, n);
        const std::size_t last_rows = m - (m - 1) / rows * rows, last_cols = n - (n - 1) / cols * cols;
        return order(rows, cols) == whole && order(last_rows, cols) == whole && order(rows, last_cols) == whole &&
               order(last_rows, last_cols) == whole;
    }
};

// Rows and columns of blocks of at most about `area` elements of an m x n result
// (parts are rounded up to kCutAlign: a little over is as good), never narrower than
// kMinCut: the pair that keeps BLIS's loop order, fits, and packs the least again;
// the smallest when none fits.
Blocks cut_area(std::size_t m, std::size_t n, std::size_t depth, double area, const PanelOrder& order) {
    Blocks best{m, n, depth};
    bool best_keeps = false, best_fits = false;
    double best_score = -std::numeric_limits<double>::infinity();
    for (std::size_t row_count = 1;; ++row_count) {
        const std::size_t rows = part_of(m, row_count);
        for (std::size_t col_count = 1;; ++col_count) {
            const std::size_t cols = part_of(n, col_count);
            const double size = static_cast<double>(rows) * static_cast<double>(cols);
            const bool keeps = order.keeps(m, n, rows, cols), fits = size <= 1.125 * area;
            const double score = fits ? -(1.0 / static_cast<double>(rows) + 1.0 / static_cast<double>(cols)) : -size;
            if (std::tie(keeps, fits, score) > std::tie(best_keeps, best_fits, best_score)) {
                best = Blocks{rows, cols, depth};
                best_keeps = keeps;
                best_fits = fits;
                best_score = score;
            }
            // Narrower columns only pack more.
            if ((fits && keeps) || cols <= kMinCut) break;
        }
        if (rows <= kMinCut) break;
    }
    return best;
}

// The blocks of a product of m x k by k x n. `nc` and `kc`: BLIS's column block and
// step of k on the path taken (0: not cut there), nc 0 for our own kernel.
Blocks blocks(std::size_t m, std::size_t k, std::size_t n, std::size_t nc, std::size_t kc, const PanelOrder& order) {
    Blocks b{m, n, k};
    if (work_of(m, n, k) <= kCallWork) return b;
    if (nc == 0) {
        if (m >= n) b.rows = even_cut(m, kCallWork / work_of(1, n, k), kCutAlign);
        else b.cols = even_cut(n, kCallWork / work_of(m, 1, k), kCutAlign);
        return b;
    }
    if (n > nc) b.cols = std::min(n, nc * std::max<std::size_t>(1, static_cast<std::size_t>(kCallWork / work_of(m, nc, k))));
    if (kc != 0 && k > kc) {
        b.depth = std::min(k, kc * std::max<std::size_t>(1, static_cast<std::size_t>(kCallWork / work_of(m, b.cols, kc))));
    }
    if (work_of(m, b.cols, b.depth) <= kCallWork) return b;
    return cut_area(m, n, b.depth, kCallWork / static_cast<double>(b.depth), order);
}

}  // namespace

void sgemm(std::size_t m, std::size_t k, std::size_t n, const float* a, std::ptrdiff_t ars, std::ptrdiff_t acs,
           const float* b, std::ptrdiff_t brs, std::ptrdiff_t bcs, float* c, std::ptrdiff_t ldc, bool accumulate) {
    const Engine& e = engine();
    const double work = static_cast<double>(m) * static_cast<double>(n) * static_cast<double>(k);
    // B stored transposed: unit stride along k, columns apart.
    const bool transposed_b = brs == 1 && n > 1;
    bool small = work <= e.limits.work || m <= e.limits.rows || n <= e.limits.cols ||
                 (transposed_b && k <= e.limits.transposed_depth);
    BlisGate& gate = blis_gate();
    const int served = small ? 0 : gate.enter();
    if (served == 0) small = true;
    // The gate is left on every path; dense_copy may throw std::bad_alloc.
    struct Leave {
        BlisGate& gate;
        int served;
        bool ok = false;
        ~Leave() {
            if (served != 0) ok ? gate.leave(served) : gate.leave(0);
        }
    } leave{gate, served};
    // The path is chosen for the whole product, so that every block takes it: BLIS
    // would take its small-matrix path for a block whose sides fall below its
    // thresholds although the product as a whole goes to the packed path.
    bool packed = false;
    std::size_t nc = 0, kc = 0;
    PanelOrder order;
    if (!small) {
        cntx_t* ctx = e.blis_context() ? e.blis_context() : bli_gks_query_cntx();
        packed = needs_packing(e.packed_from, m, n, k, transposed_b) ||
                 !bli_cntx_l3_sup_thresh_is_met(BLIS_FLOAT, static_cast<dim_t>(m), static_cast<dim_t>(n),
                                                static_cast<dim_t>(k), ctx);
        if (packed) {
            nc = static_cast<std::size_t>(bli_cntx_get_blksz_def_dt(BLIS_FLOAT, BLIS_NC, ctx));
            // Steps of k repeat BLIS's own only when it never stretches its last one.
            const dim_t step = bli_cntx_get_blksz_def_dt(BLIS_FLOAT, BLIS_KC, ctx);
            if (step > 0 && step == bli_cntx_get_blksz_max_dt(BLIS_FLOAT, BLIS_KC, ctx)) {
                kc = static_cast<std::size_t>(step);
            }
        } else {
            // The small-matrix path sums all of k in its registers: k is never cut there.
            nc = static_cast<std::size_t>(bli_cntx_get_l3_sup_blksz_def_dt(BLIS_FLOAT, BLIS_NC, ctx));
            order.mr = static_cast<std::size_t>(bli_cntx_get_l3_sup_blksz_def_dt(BLIS_FLOAT, BLIS_MR, ctx));
            order.nr = static_cast<std::size_t>(bli_cntx_get_l3_sup_blksz_def_dt(BLIS_FLOAT, BLIS_NR, ctx));
        }
    }
    const Blocks block = blocks(m, k, n, small ? 0 : nc, kc, order);
    const bool cut = block.rows < m || block.cols < n || block.depth < k;
    for (std::size_t j = 0; j < n; j += block.cols) {
        const std::size_t cols = std::min(block.cols, n - j);
        for (std::size_t i = 0; i < m; i += block.rows) {
            const std::size_t rows = std::min(block.rows, m - i);
            float* tc = c + static_cast<std::ptrdiff_t>(i) * ldc + static_cast<std::ptrdiff_t>(j);
            for (std::size_t p = 0; p < k; p += block.depth) {
                const std::size_t depth = std::min(block.depth, k - p);
                const float* ta = a + static_cast<std::ptrdiff_t>(i) * ars + static_cast<std::ptrdiff_t>(p) * acs;
                const float* tb = b + static_cast<std::ptrdiff_t>(p) * brs + static_cast<std::ptrdiff_t>(j) * bcs;
                if (small && accumulate) {
                    // Our kernel only writes: its product goes through a block of its own.
                    std::vector<float> part(rows * cols);
                    e.small(rows, depth, cols, ta, ars, acs, tb, brs, bcs, part.data(),
                            static_cast<std::ptrdiff_t>(cols));
                    for (std::size_t r = 0; r < rows; ++r) {
                        float* row = tc + static_cast<std::ptrdiff_t>(r) * ldc;
                        const float* from = part.data() + r * cols;
                        for (std::size_t q = 0; q < cols; ++q) row[q] += from[q];
                    }
                } else if (small) {
                    e.small(rows, depth, cols, ta, ars, acs, tb, brs, bcs, tc, ldc);
                } else {
                    blis_gemm(e,
                              Matrix{ta, static_cast<dim_t>(rows), static_cast<dim_t>(depth), static_cast<inc_t>(ars),
                                     static_cast<inc_t>(acs)},
                              Matrix{tb, static_cast<dim_t>(depth), static_cast<dim_t>(cols), static_cast<inc_t>(brs),
                                     static_cast<inc_t>(bcs)},
                              tc, static_cast<inc_t>(ldc), packed, accumulate || p > 0);
                }
                if (cut && interrupt::stop_requested(rows * cols * depth / 4)) {
                    leave.ok = true;
                    return;
                }
            }
        }
    }
    leave.ok = true;
}

}  // namespace zavra::cpu::gemm
