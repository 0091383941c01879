// Binding NumPy's C API without a data race, and finding the bfloat16 dtype.
#define ZAVRA_NUMPY_API_DEFINE
#include "binding/numpy_api.hpp"

#include <atomic>
#include <cstdint>
#include <cstring>

#include "binding/py_ref.hpp"
#include "binding/threads.hpp"
#include "support/buffer.hpp"

namespace zavra::py {

namespace {

std::atomic<bool> numpy_ready{false};
Mutex numpy_lock;

// The allocator behind block_cache_handler(). NumPy's wrappers around it report to
// tracemalloc, as for its own allocator.
void* block_malloc(void*, std::size_t bytes) { return SharedBuffer::take_block(bytes); }
void* block_calloc(void*, std::size_t count, std::size_t size) {
    if (size && count > SIZE_MAX / size) return nullptr;
    void* p = SharedBuffer::take_block(count * size);
    if (p) std::memset(p, 0, count * size);
    return p;
}
void* block_realloc(void*, void* old, std::size_t bytes) {
    if (old) taken_back(old);
    return SharedBuffer::resize_block(old, bytes);
}
void block_free(void*, void* p, std::size_t bytes) {
    if (!p) return;
    taken_back(p);  // possibly on another thread than the one that filled it
    SharedBuffer::give_block(p, bytes);
}

PyDataMem_Handler block_handler = {
    "zavra_block_cache", 1, {nullptr, block_malloc, block_calloc, block_realloc, block_free}};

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
    // ml_dtypes defines the type and registers it with NumPy. Its import takes most of a
    // second, so it is imported here, when a bfloat16 array first crosses to or from
    // NumPy, and not with zavra.
    PyRef ml_dtypes = PyRef::steal(PyImport_ImportModule("ml_dtypes"));
    if (!ml_dtypes) return nullptr;
    PyRef type = PyRef::steal(PyObject_GetAttrString(ml_dtypes.get(), "bfloat16"));
    if (!type) return nullptr;
    PyArray_Descr* dtype = nullptr;
    if (!PyArray_DescrConverter(type.get(), &dtype)) return nullptr;  // a new reference on success
    return publish_once(cached, dtype);
}

PyObject* block_cache_handler() {
    static std::atomic<PyObject*> cached{nullptr};
    if (PyObject* h = cached.load(std::memory_order_acquire)) return h;
    if (!ensure_numpy()) return nullptr;
    // NumPy finds the policy by this capsule name; the handler is static, never freed.
    PyObject* made = PyCapsule_New(&block_handler, "mem_handler", nullptr);
    if (!made) return nullptr;
    return publish_once(cached, made);
}

}  // namespace zavra::py
