// NumPy exchange: building a CpuStorage from an array and handing one back.
#include "tensor/api/numpy_exchange.hpp"

#include <cstring>
#include <optional>
#include <type_traits>

#include "binding/numpy_api.hpp"
#include "binding/py_ref.hpp"
#include "binding/threads.hpp"
#include "engine/cpu/iter/elementwise.hpp"
#include "engine/cpu/simd/kernel_table.hpp"

namespace zavra::api {

using cpu::CpuStorage;
using cpu::NdArray;
using py::PyRef;

namespace {

// The walk in logical order; byte strides of the source need not be multiples of
// the element width (NumPy allows unaligned arrays), so they are passed as bytes.
// The kernel table's same-type conversion is a copy through any byte strides.
void strided_copy(const Shape& shape, char* dst, const Strides& dst_strides, std::size_t dst_unit, const char* src,
                  const Strides& src_strides, std::size_t src_unit, DType dtype) {
    cpu::iter::Operand ops[2] = {{dst, dst_strides.data(), dst_unit},
                                 {const_cast<char*>(src), src_strides.data(), src_unit}};
    const auto t = static_cast<int>(dtype);
    cpu::iter::for_each(shape, ops, 2, cpu::simd::kernels().convert[t][t]);
}

template <class T>
CpuStorage array_from_numpy(PyArrayObject* array, DType dtype) {
    const int nd = PyArray_NDIM(array);
    const npy_intp* dims = PyArray_DIMS(array);
    Shape shape(dims, dims + nd);
    NdArray<T> out = NdArray<T>::row_major(shape);
    const std::size_t n = out.size();
    if (n == 0) return CpuStorage(std::move(out));
    char* dst = reinterpret_cast<char*>(out.mutable_origin());
    if (PyArray_IS_C_CONTIGUOUS(array)) {
        std::memcpy(dst, PyArray_DATA(array), n * sizeof(T));
    } else {
        const npy_intp* bs = PyArray_STRIDES(array);
        Strides src_strides(bs, bs + nd);
        strided_copy(shape, dst, out.strides(), sizeof(T), static_cast<const char*>(PyArray_DATA(array)),
                     src_strides, 1, dtype);
    }
    if constexpr (std::is_same_v<T, bool>) {
        // NumPy copies bool arrays byte for byte, so a bool array viewed from other
        // bytes may hold values other than 0 and 1; the kernels rely on 0 and 1.
        auto* bytes = reinterpret_cast<unsigned char*>(dst);
        for (std::size_t i = 0; i < n; ++i) bytes[i] = bytes[i] != 0;
    }
    return CpuStorage(std::move(out));
}

PyArray_Descr* descr_for(DType dtype) {
    switch (dtype) {
        case DType::F16: return PyArray_DescrFromType(NPY_FLOAT16);
        case DType::F32: return PyArray_DescrFromType(NPY_FLOAT32);
        case DType::Bool: return PyArray_DescrFromType(NPY_BOOL);
        case DType::BF16: {
            PyArray_Descr* d = py::bfloat16_descr();
            Py_XINCREF(d);
            return d;
        }
    }
    return nullptr;
}

// Arrays of at least this many bytes take their memory from our block cache.
constexpr std::size_t kCachedArrayBytes = std::size_t{16} << 10;

// A new NumPy array of `descr` (stolen), row-major or with `flags`' order.
Result<PyRef> new_array(PyArray_Descr* descr, SmallVector<npy_intp, 8>& dims, int flags, std::size_t bytes) {
    // Gradients and results handed out every training step are megabytes: from our
    // block cache they reuse last step's memory, where malloc would map and unmap
    // it each step (page faults, and with other threads running a cross-core TLB
    // flush per unmapping).
    std::optional<py::UsingHandler> cached;
    if (bytes >= kCachedArrayBytes) {
        PyObject* handler = py::block_cache_handler();
        if (handler) cached.emplace(handler);
        if (!handler || !cached->ok()) {
            Py_DECREF(descr);
            return Error::python_set();
        }
    }
    PyRef out = PyRef::steal(PyArray_NewFromDescr(&PyArray_Type, descr, static_cast<int>(dims.size()), dims.data(),
                                                  nullptr, nullptr, flags, nullptr));
    if (!out) return Error::python_set();
    return out;
}

template <class T>
Result<PyRef> array_to_numpy(const NdArray<T>& a, DType dtype) {
    if (!py::ensure_numpy()) return Error::python_set();
    const std::size_t nd = a.ndim();
    SmallVector<npy_intp, 8> dims(a.shape().begin(), a.shape().end());
    const bool row_major = is_standard_layout(a.shape(), a.strides());
    const bool column_major = !row_major && is_column_major_layout(a.shape(), a.strides());
    PyArray_Descr* descr = descr_for(dtype);  // stolen below
    if (!descr) return Error::python_set();
    const std::size_t n = a.size();
    ZAVRA_TRY(out, new_array(descr, dims, column_major ? NPY_ARRAY_F_CONTIGUOUS : 0, n * sizeof(T)));
    auto* arr = reinterpret_cast<PyArrayObject*>(out.get());
    if (n > 0) {
        char* dst = static_cast<char*>(PyArray_DATA(arr));
        if (row_major || column_major) {
            std::memcpy(dst, a.origin(), n * sizeof(T));
        } else {
            const npy_intp* bs = PyArray_STRIDES(arr);
            Strides dst_strides(bs, bs + nd);
            strided_copy(a.shape(), dst, dst_strides, 1, reinterpret_cast<const char*>(a.origin()), a.strides(),
                         sizeof(T), dtype);
        }
        py::handed_over(dst);  // filled: from here on only Python passes the array around
    }
    return out;
}

}  // namespace

Result<PyRef> new_float32_array(const Shape& shape) {
    if (!py::ensure_numpy()) return Error::python_set();
    SmallVector<npy_intp, 8> dims(shape.begin(), shape.end());
    return new_array(PyArray_DescrFromType(NPY_FLOAT32), dims, 0, element_count(shape) * sizeof(float));
}

CpuStorage storage_from_numpy(PyObject* object, DType dtype) {
    auto* array = reinterpret_cast<PyArrayObject*>(object);
    switch (dtype) {
        case DType::F16: return array_from_numpy<f16>(array, dtype);
        case DType::BF16: return array_from_numpy<bf16>(array, dtype);
        case DType::F32: return array_from_numpy<float>(array, dtype);
        case DType::Bool: return array_from_numpy<bool>(array, dtype);
    }
    throw InternalFailure("unknown element type");
}

Result<PyRef> storage_to_numpy(const CpuStorage& storage) {
    const DType t = storage.dtype();
    return std::visit([t](const auto& a) { return array_to_numpy(a, t); }, storage.variant());
}

}  // namespace zavra::api
