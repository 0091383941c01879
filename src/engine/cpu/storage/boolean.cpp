// The logical operations through the element-wise entry.
#include "engine/cpu/storage/cpu_storage.hpp"
#include "engine/cpu/storage/elementwise.hpp"

namespace zavra::cpu {

namespace {

Result<CpuStorage> logical(const CpuStorage& self, const CpuStorage& other, simd::LogicalOp op) {
    if (self.dtype() != DType::Bool || other.dtype() != DType::Bool) {
        return Error::runtime("Logical operations are only supported for Bool data types.");
    }
    return elementwise(DType::Bool, {operand_of(self), operand_of(other)},
                       simd::kernels().logical[static_cast<int>(op)]);
}

}  // namespace

Result<CpuStorage> CpuStorage::logical_and(const CpuStorage& o) const { return logical(*this, o, simd::LogicalOp::And); }
Result<CpuStorage> CpuStorage::logical_or(const CpuStorage& o) const { return logical(*this, o, simd::LogicalOp::Or); }
Result<CpuStorage> CpuStorage::logical_xor(const CpuStorage& o) const { return logical(*this, o, simd::LogicalOp::Xor); }

Result<CpuStorage> CpuStorage::logical_not() const {
    if (dtype() != DType::Bool) return Error::runtime("Logical NOT is only supported for Bool data type.");
    return elementwise(DType::Bool, {operand_of(*this)}, simd::kernels().logical_not, ResultLayout::LikeFirst);
}

}  // namespace zavra::cpu
