// Everything the module needs to run on several threads, on GIL and free-threaded
// interpreters alike: releasing the interpreter around long kernels (and taking it
// back now and then to run signal handlers, so Ctrl-C stops them), locks and
// critical sections that exist only where there is no GIL, publishing an object
// once. No other file tests Py_GIL_DISABLED.
#pragma once

#include <atomic>
#include <cstddef>
#include <limits>
#include <type_traits>
#include <utility>

#if defined(__linux__)
#include <sys/syscall.h>
#include <unistd.h>
#endif

#include "binding/python.hpp"
#include "support/interrupt.hpp"
#include "support/result.hpp"
#include "support/shape.hpp"

namespace zavra::py {

// ---- releasing the interpreter around a kernel ------------------------------------

// Work (elements of an element-wise kernel) below which a kernel keeps the thread
// attached. Detaching and attaching again are cheap uncontended, but getting the GIL
// back from a thread running Python can take longer than a small kernel runs, so only
// kernels long enough to outweigh that wait let go of it. (NumPy's ufuncs draw the line
// far lower.)
inline constexpr std::size_t kDetachWork = std::size_t{1} << 16;

// Whether the calling thread can run Python's signal handlers: Python runs them on
// its main thread only, which on Linux is the process's first thread (also in a child
// after fork, where the forking thread becomes it). Elsewhere every thread checks;
// PyErr_CheckSignals() does nothing off the main thread.
inline bool may_receive_signals() noexcept {
#if defined(__linux__)
    return static_cast<pid_t>(syscall(SYS_gettid)) == getpid();
#else
    return true;
#endif
}

// The interrupt hook of a detached thread (support/interrupt.hpp): every few
// milliseconds of work the main thread attaches again, runs the pending signal
// handlers (a Ctrl-C raises KeyboardInterrupt there) and detaches; an exception they
// raise stops the kernel and is kept here, owned by this hook until the thread is
// attached again. Other threads never check: Python hands signals to the main thread.
// A handler may call this module again; a backward pass in progress holds the tape
// meanwhile, so recording or clearing on it fails there, as any nested use does.
class SignalHook final : public interrupt::Hook {
public:
    explicit SignalHook(PyThreadState* state) noexcept : Hook(&check), state_(state) {}
    PyThreadState* state() const noexcept { return state_; }

private:
    static bool check(interrupt::Hook& hook) noexcept {
        auto& self = static_cast<SignalHook&>(hook);
        if (!may_receive_signals()) {
            self.disable();
            return false;
        }
        PyEval_RestoreThread(self.state_);
        const bool stop = PyErr_CheckSignals() < 0;
        if (stop) {
            try {
                self.set_error(Error::python_set());
            } catch (...) {
                PyErr_Clear();
                self.set_error(Error{ErrorKind::MemoryError, {}});
            }
        }
        self.state_ = PyEval_SaveThread();
        return stop;
    }

    PyThreadState* state_;
};

// Detaches the calling thread from the interpreter for its lifetime when `work` reaches
// kDetachWork. With the GIL, other threads run Python (and other kernels) meanwhile;
// without it, a stop-the-world pause (the collector) need not wait for the kernel.
// While detached, nothing Python-visible may be touched: no PyObject, no reference
// count, no error indicator, no Python allocator. Kernels, the thread's own tape and
// error values qualify (a Foreign one only as a copy of the interrupt hook's error,
// whose last reference the hook keeps until the thread is attached again), and so
// does dropping storages: they own no Python object, since data are copied at the
// NumPy boundary (a zero-copy import would have to change that). A C++ exception
// leaving the scope attaches the thread again before anything catches it.
// `interruptible`: install the interrupt hook, so that the kernel's polls can stop it.
class Detach {
public:
    explicit Detach(std::size_t work, bool interruptible = false) noexcept
        : hook_(work >= kDetachWork ? PyEval_SaveThread() : nullptr) {
        if (hook_.state() && interruptible) {
            previous_ = interrupt::current_hook;
            interrupt::current_hook = &hook_;
            installed_ = true;
        }
    }
    // The hook (and an exception it holds) goes after the thread is attached again.
    ~Detach() {
        if (installed_) interrupt::current_hook = previous_;
        if (hook_.state()) PyEval_RestoreThread(hook_.state());
    }
    Detach(const Detach&) = delete;
    Detach& operator=(const Detach&) = delete;

    // Whether a poll stopped the kernel, and the exception that stopped it.
    bool interrupted() const noexcept { return hook_.stopped(); }
    Error take_error() noexcept { return hook_.take_error(); }

private:
    SignalHook hook_;
    interrupt::Hook* previous_ = nullptr;
    bool installed_ = false;
};

template <class T>
inline constexpr bool is_result_v = false;
template <class T>
inline constexpr bool is_result_v<Result<T>> = true;

// Runs `kernel()` detached when `work` is large enough and returns its result; the
// result is handed back after the thread is attached again. The one line a binding
// needs around a tensor operation:
//     auto r = py::detached(py::elementwise_work(t.data().shape()), [&] { return t.relu(); });
// A kernel that returns a Result can be interrupted: once a poll has stopped it, what
// it returns (an unfinished result, or the stop error itself) is replaced by the
// exception the signal handler raised, so that no Ctrl-C is ever lost.
template <class Kernel>
auto detached(std::size_t work, Kernel&& kernel) {
    using R = std::invoke_result_t<Kernel&&>;
    if constexpr (is_result_v<R>) {
        Detach released(work, true);
        R result = std::forward<Kernel>(kernel)();
        if (released.interrupted()) return R(released.take_error());
        return result;
    } else {
        Detach released(work);
        return std::forward<Kernel>(kernel)();
    }
}

// Work of an element-wise kernel: the elements of its result. Shapes are those of
// existing arrays, so their element counts are addressable; a broadcast result may be
// far larger than either operand (a column plus a row), so its count saturates.
inline std::size_t elementwise_work(const Shape& a) noexcept { return element_count(a); }
inline std::size_t elementwise_work(const Shape& a, const Shape& b) noexcept {
    const Shape& longer = a.size() >= b.size() ? a : b;
    const Shape& shorter = a.size() >= b.size() ? b : a;
    const std::size_t lead = longer.size() - shorter.size();
    std::size_t count = 1;
    for (std::size_t d = 0; d < longer.size(); ++d) {
        // Extents that do not broadcast make an error, found before any work.
        std::size_t extent = longer[d];
        if (d >= lead && extent == 1) extent = shorter[d - lead];
        if (extent == 0) return 0;
        count = extent > std::numeric_limits<std::size_t>::max() / count ? std::numeric_limits<std::size_t>::max()
                                                                          : count * extent;
    }
    return count;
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
