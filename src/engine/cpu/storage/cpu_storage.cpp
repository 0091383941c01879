// Untyped construction of CpuStorage: new arrays of an element type named at run time.
#include "engine/cpu/storage/cpu_storage.hpp"

#include <cstdint>
#include <cstring>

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

CpuStorage CpuStorage::uninitialized(DType dtype, const Shape& shape, Strides&& strides) {
    return make_typed(dtype, [&]<class T>() { return NdArray<T>::uninitialized(shape, std::move(strides)); });
}

Result<CpuStorage> CpuStorage::uninitialized_result(DType dtype, const Shape& shape, Strides&& strides) {
    switch (dtype) {
        case DType::F16:
            return Result<CpuStorage>(std::in_place, NdArray<f16>::uninitialized(shape, std::move(strides)));
        case DType::BF16:
            return Result<CpuStorage>(std::in_place, NdArray<bf16>::uninitialized(shape, std::move(strides)));
        case DType::F32:
            return Result<CpuStorage>(std::in_place, NdArray<float>::uninitialized(shape, std::move(strides)));
        case DType::Bool:
            return Result<CpuStorage>(std::in_place, NdArray<bool>::uninitialized(shape, std::move(strides)));
    }
    throw InternalFailure("unknown element type");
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

}  // namespace zavra::cpu
