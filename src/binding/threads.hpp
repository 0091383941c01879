// Everything the module needs to run on several threads, on GIL and free-threaded
// interpreters alike: releasing the interpreter around long kernels, locks and
// critical sections that exist only where there is no GIL, publishing an object
// once. No other file tests Py_GIL_DISABLED.
#pragma once

#include <atomic>
#include <cstddef>
#include <limits>
#include <utility>

#include "binding/python.hpp"
#include "support/shape.hpp"

namespace zavra::py {

// ---- releasing the interpreter around a kernel ------------------------------------

// Work (elements of an element-wise kernel) below which a kernel keeps the thread
// attached. Detaching and attaching again are cheap uncontended, but getting the GIL
// back from a thread running Python can take longer than a small kernel runs, so only
// kernels long enough to outweigh that wait let go of it. (NumPy's ufuncs draw the line
// far lower.)
inline constexpr std::size_t kDetachWork = std::size_t{1} << 16;

// Detaches the calling thread from the interpreter for its lifetime when `work` reaches
// kDetachWork. With the GIL, other threads run Python (and other kernels) meanwhile;
// without it, a stop-the-world pause (the collector) need not wait for the kernel.
// While detached, nothing Python-visible may be touched: no PyObject, no reference
// count, no error indicator, no Python allocator. Kernels, the thread's own tape and
// error values (never Foreign ones) qualify, and so does dropping storages: they own
// no Python object, since data are copied at the NumPy boundary (a zero-copy import
// would have to change that). A C++ exception leaving the scope attaches the thread
// again before anything catches it.
class Detach {
public:
    explicit Detach(std::size_t work) noexcept : state_(work >= kDetachWork ? PyEval_SaveThread() : nullptr) {}
    ~Detach() {
        if (state_) PyEval_RestoreThread(state_);
    }
    Detach(const Detach&) = delete;
    Detach& operator=(const Detach&) = delete;

private:
    PyThreadState* state_;
};

// Runs `kernel()` detached when `work` is large enough and returns its result; the
// result is handed back after the thread is attached again. The one line a binding
// needs around a tensor operation:
//     auto r = py::detached(py::elementwise_work(t.data().shape()), [&] { return t.relu(); });
template <class Kernel>
auto detached(std::size_t work, Kernel&& kernel) {
    Detach released(work);
    return std::forward<Kernel>(kernel)();
}

// Work of an element-wise kernel: its largest operand stands for the broadcast result.
// Shapes are those of existing arrays, so their element counts are addressable.
inline std::size_t elementwise_work(const Shape& a) noexcept { return element_count(a); }
inline std::size_t elementwise_work(const Shape& a, const Shape& b) noexcept {
    const std::size_t x = element_count(a), y = element_count(b);
    return x > y ? x : y;
}

// Work of a matrix product: its multiply-adds, m*k*n per matrix (a vector operand
// contributes no extra axis), four to an element-wise element (they run from cache
// in wide registers).
inline std::size_t product_work(const Shape& a, const Shape& b) noexcept {
    if (a.size() <= 1) return element_count(b) / 4;
    if (b.size() <= 1) return element_count(a) / 4;
    const std::size_t x = element_count(a), n = b[b.size() - 1];
    if (n != 0 && x > std::numeric_limits<std::size_t>::max() / n) return std::numeric_limits<std::size_t>::max();
    return x * n / 4;
}

// ---- locks that only exist without the GIL -----------------------------------------

// A mutex for a few lines touching process globals. Without the GIL it is a PyMutex,
// which detaches the thread while it waits (so it cannot deadlock against a
// stop-the-world pause); with the GIL the interpreter already serialises the section,
// as long as nothing in it releases the GIL.
class Mutex {
public:
    void lock() noexcept {
#ifdef Py_GIL_DISABLED
        PyMutex_Lock(&mutex_);
#endif
    }
    void unlock() noexcept {
#ifdef Py_GIL_DISABLED
        PyMutex_Unlock(&mutex_);
#endif
    }

private:
#ifdef Py_GIL_DISABLED
    PyMutex mutex_ = {0};
#endif
};

// A critical section on one Python object: exclusive use of its mutable state against
// other threads' critical sections on it. Suspended (and resumed) by the interpreter
// when the thread blocks, like the GIL, so it may be held across Python calls.
class CriticalSection {
public:
#ifdef Py_GIL_DISABLED
    explicit CriticalSection(PyObject* object) noexcept { PyCriticalSection_Begin(&section_, object); }
    ~CriticalSection() { PyCriticalSection_End(&section_); }
#else
    explicit CriticalSection(PyObject*) noexcept {}
#endif
    CriticalSection(const CriticalSection&) = delete;
    CriticalSection& operator=(const CriticalSection&) = delete;

private:
#ifdef Py_GIL_DISABLED
    PyCriticalSection section_;
#endif
};

// ---- counters kept by attached threads ----------------------------------------------

// Whether the interpreter lets one attached thread run at a time (it has a GIL). A count
// that only attached threads change (a tensor's borrows) then needs no read-modify-write
// instruction: the GIL's hand-over orders every change, so a load and a store will do.
#ifdef Py_GIL_DISABLED
inline constexpr bool kAttachedThreadsSerialised = false;
#else
inline constexpr bool kAttachedThreadsSerialised = true;
#endif

// ---- publishing an object once -----------------------------------------------------

// Publishes `made` (a new reference) in `slot` for the life of the process, unless
// another thread published one first: then `made` is dropped and the first is
// returned. Readers load the slot with acquire order.
template <class T>
T* publish_once(std::atomic<T*>& slot, T* made) noexcept {
    T* expected = nullptr;
    if (!slot.compare_exchange_strong(expected, made, std::memory_order_acq_rel)) {
        Py_DECREF(reinterpret_cast<PyObject*>(made));
        return expected;
    }
    return made;
}

// ---- hand-overs the thread sanitizer cannot see -------------------------------------

// The sanitizer sees only this module: a NumPy array we fill on one thread travels to
// another through the (uninstrumented) interpreter and may be freed there, through our
// block allocator. Marking the filled block as handed over, and taken back where it is
// freed, tells the sanitizer what the interpreter guarantees: the filling happened first.
#if defined(__SANITIZE_THREAD__)
extern "C" void __tsan_release(void* addr);
extern "C" void __tsan_acquire(void* addr);
inline void handed_over(void* block) noexcept { __tsan_release(block); }
inline void taken_back(void* block) noexcept { __tsan_acquire(block); }
#else
inline void handed_over(void*) noexcept {}
inline void taken_back(void*) noexcept {}
#endif

// ---- modules -----------------------------------------------------------------------

// Declares that a module made at run time needs no GIL (importing it would otherwise
// turn the GIL back on in a free-threaded interpreter).
inline int mark_gil_not_used(PyObject* module) {
#ifdef Py_GIL_DISABLED
    return PyUnstable_Module_SetGIL(module, Py_MOD_GIL_NOT_USED);
#else
    (void)module;
    return 0;
#endif
}

}  // namespace zavra::py
