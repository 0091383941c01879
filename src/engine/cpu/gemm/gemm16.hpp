// 16-bit matrix products on the processor's bfloat16 dot-product units.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace zavra::cpu::gemm {

enum class Half16 { F16, BF16 };

// Packing blocks and the float32 result block of one product, grown on demand and
// reused across the matrices of a batch, on one thread.
struct Gemm16Workspace {
    Gemm16Workspace() = default;
    Gemm16Workspace(const Gemm16Workspace&) = delete;
    Gemm16Workspace& operator=(const Gemm16Workspace&) = delete;
    // State a unit set up on this thread for the workspace's lifetime (AMX tiles stay
    // configured across the matrices of a batch), given back with it.
    void (*release_unit)() = nullptr;
    ~Gemm16Workspace() {
        if (release_unit) release_unit();
    }

    std::unique_ptr<std::uint32_t[]> packed_a, packed_b;
    std::size_t a_words = 0, b_words = 0;
    std::unique_ptr<float[]> c;
    std::size_t c_floats = 0;
    // Each call: a buffer of at least `words` elements, contents unspecified. Throws std::bad_alloc.
    std::uint32_t* a(std::size_t words);
    std::uint32_t* b(std::size_t words);
    float* result(std::size_t floats);
};

// C := A * B for 16-bit operands: A is m x k and B is k x n read through their strides
// (in elements), C is m x n float32, row-major with row stride ldc; m, k, n >= 1.
// Products are exact and sums float32, as on the float32 path; only the order of the
// sums is the kernel's. Returns false, with C unspecified, when an operand lies outside
// the range where the unit computes exactly what IEEE float32 arithmetic would (see the
// guard in the kernel file); the caller then runs the float32 path.
struct Gemm16Kernel {
    const char* name;
    bool (*run)(Half16 type, std::size_t m, std::size_t k, std::size_t n, const std::uint16_t* a, std::ptrdiff_t ars,
                std::ptrdiff_t acs, const std::uint16_t* b, std::ptrdiff_t brs, std::ptrdiff_t bcs, float* c,
                std::ptrdiff_t ldc, Gemm16Workspace& ws);
    // float16 runs as four bfloat16 products, so it pays only on units much faster
    // than the float32 path; whether it does on this unit (bench_matmul's forced rows).
    bool f16_beats_f32;
};

// Each instruction-set build provides its kernel; null when not compiled in.
const Gemm16Kernel* gemm16_avx512bf16();
const Gemm16Kernel* gemm16_amx();

// The units this processor has, best first, chosen once per process from the
// processor probe (gemm16.cpp).
struct MatrixUnits {
    const Gemm16Kernel* units[2] = {};
    int count = 0;
};
const MatrixUnits& matrix_units();

// The unit 16-bit products use: the best one, or the one a test has named; null when
// the processor has none.
const Gemm16Kernel* matrix_unit();

// Which path 16-bit products take: Auto (the unit where it pays), Float32 (always
// widened to float32), Unit (a unit whenever there is one, float16 included: `unit`,
// one of matrix_units(), or the best when null). Process-wide; for tests and
// benchmarks only.
enum class UnitPreference : int { Auto, Float32, Unit };
void set_unit_preference(UnitPreference p, const Gemm16Kernel* unit = nullptr) noexcept;
UnitPreference unit_preference() noexcept;

// The path of the calling thread's last 16-bit product: the unit kernel's name,
// "f32" or "none" before the first one.
void note_matmul_path(const char* name) noexcept;
const char* last_matmul_path() noexcept;

}  // namespace zavra::cpu::gemm
