// PyTensor: the Python object holding one Tensor, its borrow counter and its type.
#pragma once

#include <atomic>
#include <cstdint>

#include "binding/py_ref.hpp"
#include "binding/python.hpp"
#include "binding/threads.hpp"
#include "support/result.hpp"
#include "tensor/core/tensor.hpp"

namespace zavra::api {

struct PyTensor {
    PyObject_HEAD
    Tensor tensor;
    // >= 0: number of shared borrows; -1: exclusively borrowed (never taken today).
    // Taken and given back only by threads attached to the interpreter (the borrow
    // outlives any detached kernel of the call).
    std::atomic<std::intptr_t> borrows;
};

// The Tensor type, created once per process on first use. Borrowed; null with an
// exception set if it cannot be created.
PyTypeObject* tensor_type();

inline bool is_tensor(PyObject* o) { return Py_TYPE(o) == tensor_type(); }

// The element type a dtype argument names: a name ('float32', 'f32', ...), a NumPy or
// ml_dtypes type. ValueError for anything else.
Result<DType> dtype_argument(PyObject* dtype);

// Wraps a record in a new Python Tensor.
Result<py::PyRef> wrap(Tensor tensor);

// Wraps an operation's result, or passes its error on.
inline Result<py::PyRef> wrap_result(Result<Tensor> r) {
    if (!r) return std::move(r).error();
    return wrap(std::move(*r));
}

// A METH_FASTCALL | METH_KEYWORDS function in a PyMethodDef slot (which is typed as the
// two-argument form).
template <class F>
PyCFunction as_cfunction(F f) {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
}

// A shared borrow of a PyTensor for the duration of one call.
class SharedBorrow {
public:
    // The borrow, or an empty one (false) when the tensor is exclusively borrowed: for
    // the operators, which answer NotImplemented then and need no error value.
    static SharedBorrow try_take(PyObject* object) noexcept {
        auto* t = reinterpret_cast<PyTensor*>(object);
        std::intptr_t seen = t->borrows.load(std::memory_order_relaxed);
        if constexpr (py::kAttachedThreadsSerialised) {
            if (seen < 0) return SharedBorrow(nullptr);
            t->borrows.store(seen + 1, std::memory_order_relaxed);
        } else {
            do {
                if (seen < 0) return SharedBorrow(nullptr);
            } while (!t->borrows.compare_exchange_weak(seen, seen + 1, std::memory_order_acquire,
                                                       std::memory_order_relaxed));
        }
        return SharedBorrow(t);
    }
    static Result<SharedBorrow> take(PyObject* object) {
        SharedBorrow borrow = try_take(object);
        if (!borrow) return Error::runtime("Already mutably borrowed");
        return borrow;
    }
    explicit operator bool() const noexcept { return object_ != nullptr; }
    SharedBorrow(SharedBorrow&& o) noexcept : object_(std::exchange(o.object_, nullptr)) {}
    SharedBorrow(const SharedBorrow&) = delete;
    SharedBorrow& operator=(const SharedBorrow&) = delete;
    SharedBorrow& operator=(SharedBorrow&&) = delete;
    ~SharedBorrow() {
        if (!object_) return;
        if constexpr (py::kAttachedThreadsSerialised) {
            object_->borrows.store(object_->borrows.load(std::memory_order_relaxed) - 1, std::memory_order_relaxed);
        } else {
            object_->borrows.fetch_sub(1, std::memory_order_release);
        }
    }
    const Tensor& operator*() const noexcept { return object_->tensor; }
    const Tensor* operator->() const noexcept { return &object_->tensor; }

private:
    explicit SharedBorrow(PyTensor* o) noexcept : object_(o) {}
    PyTensor* object_;
};

// repr.cpp: NumPy-style text of the data with the element type.
PyObject* tensor_repr(PyObject* self);

// Module-level math functions (exp, log, sqrt, tanh, sigmoid), for the module's table.
extern PyMethodDef math_functions[];

// zavra_core._hand_out, the one-pass hand-out of Parameter.tensor().
extern PyMethodDef hand_out_def;
// zavra_core._collect_grad, the one-pass gradient collection of Parameter.pull_grad().
extern PyMethodDef collect_grad_def;

// grad_mode.cpp: is_grad_enabled and the no_grad region functions.
extern PyMethodDef grad_mode_functions[];

// Defined in operators.cpp: the number and comparison slots and the reflected methods.
extern PyType_Slot operator_slots[];
extern PyMethodDef reflected_methods[];
// conversions.cpp: float(), int(), bool(), len() and iteration.
extern PyType_Slot conversion_slots[];
// indexing.cpp: t[key], and the refusal of item assignment.
extern PyType_Slot indexing_slots[];
// views.cpp: the T and mT properties.
extern PyGetSetDef view_properties[];

}  // namespace zavra::api
