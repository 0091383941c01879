// The inner loops of every element-wise kernel, one table per instruction set.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zavra::cpu::simd {

// An inner loop over n elements. ptrs[0] (and ptrs[1] for two-result loops) are
// outputs, the rest inputs; strides are in bytes and may be zero or negative.
using Loop = void (*)(char* const* ptrs, const std::ptrdiff_t* strides, std::size_t n);

enum class BinaryOp : int { Add, Sub, Mul, Div, Eq, Ge, Gt, Le, Lt };
inline constexpr int kBinaryOpCount = 9;
enum class LogicalOp : int { And, Or, Xor };
inline constexpr int kLogicalOpCount = 3;
// Two-operand functions with a gradient to both operands (broadcasting, float types).
enum class BinaryMathOp : int { Maximum, Minimum, Pow };
inline constexpr int kBinaryMathOpCount = 3;

// The one-operand math functions. Adding one: a name here, its functor (value and
// gradient) in loops/math.hpp, a binding line. X(Enum, functor, Python name)
// A function takes up to two numbers (p, q): pow's exponent, softplus's beta and
// threshold, clamp's bounds.
#define ZAVRA_UNARY_OPS(X)              \
    X(Neg, NegF, "neg")                 \
    X(Abs, AbsF, "abs")                 \
    X(Exp, ExpF, "exp")                 \
    X(Log, LogF, "log")                 \
    X(Sqrt, SqrtF, "sqrt")              \
    X(Tanh, TanhF, "tanh")              \
    X(Sigmoid, SigmoidF, "sigmoid")     \
    X(Pow, PowF, "pow")                 \
    X(Log1p, Log1pF, "log1p")           \
    X(Expm1, Expm1F, "expm1")           \
    X(Erf, ErfF, "erf")                 \
    X(Gelu, GeluF, "gelu")              \
    X(GeluTanh, GeluTanhF, "gelu")      \
    X(Silu, SiluF, "silu")              \
    X(Softplus, SoftplusF, "softplus")  \
    X(LeakyRelu, LeakyReluF, "leaky_relu") \
    X(Elu, EluF, "elu")                 \
    X(Clamp, ClampF, "clamp")

#define ZAVRA_UNARY_ENUM(E, F, N) E,
enum class UnaryOp : int { ZAVRA_UNARY_OPS(ZAVRA_UNARY_ENUM) Count };
#undef ZAVRA_UNARY_ENUM
inline constexpr int kUnaryOpCount = static_cast<int>(UnaryOp::Count);

constexpr const char* unary_name(UnaryOp op) {
#define ZAVRA_UNARY_NAME(E, F, N) \
    if (op == UnaryOp::E) return N;
    ZAVRA_UNARY_OPS(ZAVRA_UNARY_NAME)
#undef ZAVRA_UNARY_NAME
    return "?";
}

// Index by DType position: F16, BF16, F32, Bool. Unsupported entries are null.
struct KernelTable {
    const char* name;
    Loop binary[kBinaryOpCount][4];
    Loop logical[kLogicalOpCount];
    Loop logical_not;
    Loop relu[3];
    Loop relu_backward[3];  // (out, grad, input)
    Loop div_backward[3];   // (grad_lhs, grad_rhs, grad, lhs, rhs)
    // Reductions walk (input, accumulator): the accumulator has stride 0 along reduced axes.
    Loop sum[3];            // (x, acc: double): acc += x
    Loop max[3];            // (x, acc: float): acc = max(acc, x), NaN wins
    Loop min[3];            // (x, acc: float): acc = min(acc, x), NaN wins
    // (grad_x, x, max, grad, taken: byte): grad to the first maximal element of each slice.
    Loop max_backward[3];
    Loop divide_by_f32[3];  // (out, x, s: float): x / s in float32, rounded once
    Loop unary[kUnaryOpCount][3];           // (out, x, (p, q): two floats)
    Loop unary_backward[kUnaryOpCount][3];  // (grad_x, g, x, y, (p, q)); y is the forward result
    Loop binary_math[kBinaryMathOpCount][3];           // (out, a, b)
    Loop binary_math_backward[kBinaryMathOpCount][3];  // (grad_a, grad_b, g, a, b)
    // (out, cond: bool, a, b): a where cond, else b; by element width 1, 2, 4 (bits copied).
    Loop select[3];
    // (out, x): [to][from], every pair of element types; the one strided widen/narrow path.
    Loop convert[4][4];
    void (*widen_f16)(const std::uint16_t* in, float* out, std::size_t n);
    void (*widen_bf16)(const std::uint16_t* in, float* out, std::size_t n);
    void (*narrow_f16)(const float* in, std::uint16_t* out, std::size_t n);
    void (*narrow_bf16)(const float* in, std::uint16_t* out, std::size_t n);
};

// The best table this processor supports, chosen once.
const KernelTable& kernels();

// Each instruction-set build provides one table; null when not compiled in.
const KernelTable* portable_table();
const KernelTable* avx2_table();
const KernelTable* avx512_table();

}  // namespace zavra::cpu::simd
