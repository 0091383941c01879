// Layout queries of CpuStorage shared by every alternative.
#include "engine/cpu/storage/cpu_storage.hpp"

#include <cstdint>
#include <cstring>

namespace zavra::cpu {

Shape CpuStorage::shape() const {
    return std::visit([](const auto& a) { return a.shape(); }, data_);
}

Strides CpuStorage::strides() const {
    return std::visit([](const auto& a) { return a.strides(); }, data_);
}

std::size_t CpuStorage::ndim() const {
    return std::visit([](const auto& a) { return a.ndim(); }, data_);
}

}  // namespace zavra::cpu

namespace zavra::cpu {

namespace {

template <class F>
CpuStorage make_typed(DType dtype, F&& make) {
    switch (dtype) {
        case DType::F16: return CpuStorage(make.template operator()<f16>());
        case DType::BF16: return CpuStorage(make.template operator()<bf16>());
        case DType::F32: return CpuStorage(make.template operator()<float>());
        case DType::Bool: return CpuStorage(make.template operator()<bool>());
    }
    throw InternalFailure("unknown element type");
}

}  // namespace

CpuStorage CpuStorage::empty(DType dtype) {
    return make_typed(dtype, []<class T>() { return NdArray<T>(); });
}

CpuStorage CpuStorage::uninitialized(DType dtype, const Shape& shape, const Strides& strides) {
    return make_typed(dtype, [&]<class T>() { return NdArray<T>::uninitialized(shape, strides); });
}

CpuStorage CpuStorage::from_float32(const float* values, const Shape& shape, DType dtype) {
    if (dtype == DType::Bool) throw InternalFailure("from_float32: not a float type");
    CpuStorage out = uninitialized(dtype, shape, row_major_strides(shape));
    store_float32(values, dtype, reinterpret_cast<std::byte*>(out.mutable_bytes()), element_count(shape));
    return out;
}

void store_float32(const float* src, DType dtype, std::byte* dst, std::size_t n) {
    const auto& table = simd::kernels();
    switch (dtype) {
        case DType::F16: table.narrow_f16(src, reinterpret_cast<std::uint16_t*>(dst), n); return;
        case DType::BF16: table.narrow_bf16(src, reinterpret_cast<std::uint16_t*>(dst), n); return;
        case DType::F32:
            if (n && reinterpret_cast<const std::byte*>(src) != dst) std::memcpy(dst, src, n * sizeof(float));
            return;
        case DType::Bool: break;
    }
    throw InternalFailure("store_float32: not a float type");
}

const Shape& CpuStorage::array_shape() const noexcept {
    return std::visit([](const auto& a) -> const Shape& { return a.shape(); }, data_);
}

const Strides& CpuStorage::array_strides() const noexcept {
    return std::visit([](const auto& a) -> const Strides& { return a.strides(); }, data_);
}

const char* CpuStorage::origin_bytes() const noexcept {
    return std::visit([](const auto& a) { return reinterpret_cast<const char*>(a.origin()); }, data_);
}

char* CpuStorage::mutable_bytes() const noexcept {
    return std::visit([](const auto& a) { return reinterpret_cast<char*>(a.mutable_origin()); }, data_);
}

}  // namespace zavra::cpu
