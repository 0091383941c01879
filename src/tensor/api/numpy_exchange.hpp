// NumPy exchange: storages copied in from arrays and handed back out as new arrays.
// The engine knows nothing of Python; this is where its storages meet NumPy.
#pragma once

#include "binding/py_ref.hpp"
#include "binding/python.hpp"
#include "engine/cpu/storage/cpu_storage.hpp"
#include "support/result.hpp"
#include "support/shape.hpp"

namespace zavra::api {

// A row-major copy of `array`, whose elements must already be of `dtype` in native
// byte order (any strides, aligned or not).
cpu::CpuStorage storage_from_numpy(PyObject* array, DType dtype);

// A new NumPy array holding the storage's elements; large arrays take their memory
// from the block cache.
Result<py::PyRef> storage_to_numpy(const cpu::CpuStorage& storage);

// A new row-major float32 NumPy array of `shape`, uninitialised, for its maker to fill.
Result<py::PyRef> new_float32_array(const Shape& shape);

}  // namespace zavra::api
