// Per-type dispatch of arithmetic, comparison, scalar operations and the matrix product.
#include <cstring>

#include "engine/cpu/gemm/gemm.hpp"
#include "engine/cpu/numeric/ops/matmul.hpp"
#include "engine/cpu/storage/cpu_storage.hpp"
#include "engine/cpu/storage/elementwise.hpp"
#include "support/messages.hpp"

namespace zavra::cpu {

namespace {

using simd::BinaryOp;

constexpr const char* kBoolArithmetic =
    "Arithmetic operations are not supported for Bool data types. Cast to a numeric type first.";

std::string mismatch_message(DType a, DType b) { return messages::dtype_mismatch(debug_name(a), debug_name(b)); }

const char* symbol(BinaryOp op) {
    switch (op) {
        case BinaryOp::Eq: return "==";
        case BinaryOp::Ge: return ">=";
        case BinaryOp::Gt: return ">";
        case BinaryOp::Le: return "<=";
        case BinaryOp::Lt: return "<";
        default: return "?";
    }
}

simd::Loop loop_for(BinaryOp op, DType t) { return simd::kernels().binary[static_cast<int>(op)][static_cast<int>(t)]; }

Result<CpuStorage> arithmetic(const CpuStorage& self, const CpuStorage& other, BinaryOp op) {
    if (self.dtype() != other.dtype()) return Error::value(mismatch_message(self.dtype(), other.dtype()));
    if (self.dtype() == DType::Bool) return Error::type(kBoolArithmetic);
    return elementwise(self.dtype(), {operand_of(self), operand_of(other)}, loop_for(op, self.dtype()));
}

Result<CpuStorage> comparison(const CpuStorage& self, const CpuStorage& other, BinaryOp op) {
    if (self.dtype() != other.dtype()) {
        return Error::runtime(std::string("Tensor device or dtype mismatch for element-wise ") + symbol(op) +
                              " operation.");
    }
    return elementwise(DType::Bool, {operand_of(self), operand_of(other)}, loop_for(op, self.dtype()));
}

// The scalar is rounded to the element type once, before any element; the result
// reuses the operand's dense layout.
Result<CpuStorage> scalar_arithmetic(const CpuStorage& self, float s, BinaryOp op, const char* verb) {
    if (self.dtype() == DType::Bool) {
        return Error::value(std::string("Tensor DType invalid during scalar ") + verb +
                            ". Cannot operate between Bool and scalar.");
    }
    const ScalarBox scalar(self.dtype(), s);
    return elementwise(self.dtype(), {operand_of(self), scalar.operand()}, loop_for(op, self.dtype()),
                       ResultLayout::LikeFirst);
}

Result<CpuStorage> scalar_comparison(const CpuStorage& self, float s, BinaryOp op) {
    if (self.dtype() == DType::Bool) {
        return Error::runtime(std::string("Tensor device or dtype mismatch for scalar ") + symbol(op) +
                              " operation.");
    }
    const ScalarBox scalar(self.dtype(), s);
    return elementwise(DType::Bool, {operand_of(self), scalar.operand()}, loop_for(op, self.dtype()),
                       ResultLayout::LikeFirst);
}

// A product of two float32 matrices (rank 2, inner extents agreeing): the one kernel
// call the batched walk would make for them, without planning batch axes.
Result<CpuStorage> matrix_product(const NdArray<float>& a, const NdArray<float>& b) {
    const std::size_t m = a.shape()[0], k = a.shape()[1], n = b.shape()[1];
    Result<CpuStorage> out(std::in_place, NdArray<float>::row_major(Shape{m, n}));
    float* c = reinterpret_cast<float*>(out->mutable_bytes());
    if (m == 0 || n == 0) return out;
    if (k == 0) {
        std::memset(c, 0, m * n * sizeof(float));  // an empty sum
        return out;
    }
    gemm::sgemm(m, k, n, a.origin(), a.strides()[0], a.strides()[1], b.origin(), b.strides()[0], b.strides()[1], c,
                static_cast<std::ptrdiff_t>(n));
    return out;
}

}  // namespace

Result<CpuStorage> CpuStorage::add(const CpuStorage& o) const { return arithmetic(*this, o, BinaryOp::Add); }
Result<CpuStorage> CpuStorage::sub(const CpuStorage& o) const { return arithmetic(*this, o, BinaryOp::Sub); }
Result<CpuStorage> CpuStorage::mul(const CpuStorage& o) const { return arithmetic(*this, o, BinaryOp::Mul); }
Result<CpuStorage> CpuStorage::div(const CpuStorage& o) const { return arithmetic(*this, o, BinaryOp::Div); }
Result<CpuStorage> CpuStorage::eq(const CpuStorage& o) const { return comparison(*this, o, BinaryOp::Eq); }
Result<CpuStorage> CpuStorage::ge(const CpuStorage& o) const { return comparison(*this, o, BinaryOp::Ge); }
Result<CpuStorage> CpuStorage::gt(const CpuStorage& o) const { return comparison(*this, o, BinaryOp::Gt); }
Result<CpuStorage> CpuStorage::le(const CpuStorage& o) const { return comparison(*this, o, BinaryOp::Le); }
Result<CpuStorage> CpuStorage::lt(const CpuStorage& o) const { return comparison(*this, o, BinaryOp::Lt); }

Result<CpuStorage> CpuStorage::scalar_add(float s) const { return scalar_arithmetic(*this, s, BinaryOp::Add, "add"); }
Result<CpuStorage> CpuStorage::scalar_sub(float s) const { return scalar_arithmetic(*this, s, BinaryOp::Sub, "sub"); }
Result<CpuStorage> CpuStorage::scalar_mul(float s) const {
    return scalar_arithmetic(*this, s, BinaryOp::Mul, "product");
}
Result<CpuStorage> CpuStorage::scalar_eq(float s) const { return scalar_comparison(*this, s, BinaryOp::Eq); }
Result<CpuStorage> CpuStorage::scalar_ge(float s) const { return scalar_comparison(*this, s, BinaryOp::Ge); }
Result<CpuStorage> CpuStorage::scalar_gt(float s) const { return scalar_comparison(*this, s, BinaryOp::Gt); }
Result<CpuStorage> CpuStorage::scalar_le(float s) const { return scalar_comparison(*this, s, BinaryOp::Le); }
Result<CpuStorage> CpuStorage::scalar_lt(float s) const { return scalar_comparison(*this, s, BinaryOp::Lt); }

Result<CpuStorage> CpuStorage::matmul(const CpuStorage& other) const {
    if (dtype() != other.dtype()) return Error::value(mismatch_message(dtype(), other.dtype()));
    if (dtype() == DType::Bool) return Error::type(kBoolArithmetic);
    if (const NdArray<float>* a = get_if<float>()) {
        const NdArray<float>& b = *other.get_if<float>();
        if (a->ndim() == 2 && b.ndim() == 2 && a->shape()[1] == b.shape()[0]) return matrix_product(*a, b);
    }
    return std::visit([&](const auto& a) -> Result<CpuStorage> {
        using T = typename std::decay_t<decltype(a)>::value_type;
        if constexpr (std::is_same_v<T, bool>) {
            throw InternalFailure("Bool reached the matrix product");
        } else {
            ZAVRA_TRY(out, MatmulOps<T>::do_matmul(a, *other.get_if<T>()));
            return CpuStorage(std::move(out));
        }
    }, data_);
}

}  // namespace zavra::cpu
