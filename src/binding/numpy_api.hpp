// Access to NumPy's C API, bound once per process on first use.
#pragma once

#include "binding/python.hpp"

#define PY_ARRAY_UNIQUE_SYMBOL zavra_ARRAY_API
#define NPY_NO_DEPRECATED_API NPY_2_0_API_VERSION
#ifndef ZAVRA_NUMPY_API_DEFINE
#define NO_IMPORT_ARRAY
#endif
#include <numpy/arrayobject.h>

namespace zavra::py {

// Imports NumPy's multiarray module and binds its C API, with NumPy's version
// checks. False with a Python exception set on failure.
bool ensure_numpy();

// NumPy's dtype of ml_dtypes.bfloat16, looked up once (importing ml_dtypes) and kept for
// the process. Borrowed; null with an exception set when it cannot be had.
PyArray_Descr* bfloat16_descr();

// NumPy's memory policy for arrays we fill and hand out (to_numpy(), grad()): their
// data come from our per-thread block cache (support/buffer.hpp) and go back to it when
// NumPy frees them. The arrays stay ordinary owners of their data. Borrowed; null with
// an exception set on failure.
PyObject* block_cache_handler();

// For its lifetime, arrays NumPy allocates on this thread take their data from
// `handler`; the policy in force before is restored at the end. ok() is false, with an
// exception set, when the policy could not be changed.
class UsingHandler {
public:
    explicit UsingHandler(PyObject* handler) noexcept : previous_(PyDataMem_SetHandler(handler)) {}
    ~UsingHandler() {
        if (!previous_) return;
        // The array's creation may have failed: its exception waits while the policy is put back.
        PyObject* pending = take_raised_exception();
        PyObject* replaced = PyDataMem_SetHandler(previous_);
        if (replaced) {
            Py_DECREF(replaced);
        } else {
            PyErr_WriteUnraisable(nullptr);  // cannot happen: the context variable exists
        }
        Py_DECREF(previous_);
        restore_raised_exception(pending);
    }
    UsingHandler(const UsingHandler&) = delete;
    UsingHandler& operator=(const UsingHandler&) = delete;
    bool ok() const noexcept { return previous_ != nullptr; }

private:
    PyObject* previous_;
};

}  // namespace zavra::py
