// Binding NumPy's C API without a data race, and finding the bfloat16 dtype.
#define ZAVRA_NUMPY_API_DEFINE
#include "binding/numpy_api.hpp"

#include <atomic>

#include "binding/py_ref.hpp"
#include "binding/threads.hpp"

namespace zavra::py {

namespace {

std::atomic<bool> numpy_ready{false};
Mutex numpy_lock;

}  // namespace

bool ensure_numpy() {
    if (numpy_ready.load(std::memory_order_acquire)) return true;
    // NumPy's importer writes process globals. With the GIL it is serialised by the
    // interpreter; without it, the lock keeps the writes to one thread at a time.
    numpy_lock.lock();
    bool ok = numpy_ready.load(std::memory_order_acquire) || PyArray_ImportNumPyAPI() == 0;
    if (ok) numpy_ready.store(true, std::memory_order_release);
    numpy_lock.unlock();
    return ok;
}

PyArray_Descr* bfloat16_descr() {
    static std::atomic<PyArray_Descr*> cached{nullptr};
    if (PyArray_Descr* d = cached.load(std::memory_order_acquire)) return d;
    if (!ensure_numpy()) return nullptr;
    PyRef numpy = PyRef::steal(PyImport_ImportModule("numpy"));
    if (!numpy) return nullptr;
    PyRef dtype = PyRef::steal(PyObject_CallMethod(numpy.get(), "dtype", "s", "bfloat16"));
    if (!dtype) return nullptr;
    if (!PyArray_DescrCheck(dtype.get())) {
        PyErr_SetString(PyExc_TypeError, "numpy.dtype('bfloat16') did not return a dtype");
        return nullptr;
    }
    return publish_once(cached, reinterpret_cast<PyArray_Descr*>(dtype.release()));
}

}  // namespace zavra::py
