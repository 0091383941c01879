// Raising error values, notes and internal failures as Python exceptions.
#include "binding/raise.hpp"

#include <atomic>

#include "support/buffer.hpp"

namespace zavra {

// An exception the Python runtime raised, owned by an error value until it is raised.
struct ForeignError {
    explicit ForeignError(PyObject* owned) noexcept : exception(owned) {}
    ForeignError(const ForeignError&) = delete;
    ForeignError& operator=(const ForeignError&) = delete;
    ~ForeignError() { Py_XDECREF(exception); }
    PyObject* exception;
};

Error Error::python_set() {
    PyObject* exception = py::take_raised_exception();
    if (!exception) return Error{ErrorKind::Internal, "error reported without an exception"};
    Error error{ErrorKind::Foreign, {}};
    try {
        error.foreign = std::make_shared<ForeignError>(exception);
    } catch (const std::bad_alloc&) {
        Py_DECREF(exception);
        return Error{ErrorKind::MemoryError, {}};
    }
    return error;
}

}  // namespace zavra

namespace zavra::py {

PyObject* internal_failure_type() {
    static std::atomic<PyObject*> type{nullptr};
    PyObject* current = type.load(std::memory_order_acquire);
    if (current) return current;
    PyObject* made = PyErr_NewExceptionWithDoc(
        "zavra.InternalFailure", "A violated internal precondition of zavra_core.", PyExc_BaseException, nullptr);
    if (!made) return nullptr;
    PyObject* expected = nullptr;
    if (!type.compare_exchange_strong(expected, made, std::memory_order_acq_rel)) {
        Py_DECREF(made);  // another thread won; keep one class per process
        return expected;
    }
    return made;  // kept for the life of the process
}

namespace {

// Sets the exception of `error` itself, without notes.
void set_exception(const Error& error) {
    PyObject* cls = nullptr;
    switch (error.kind) {
        case ErrorKind::Foreign:
            if (error.foreign && error.foreign->exception) {
                Py_INCREF(error.foreign->exception);
                restore_raised_exception(error.foreign->exception);
            } else {
                PyErr_SetString(PyExc_SystemError, "error reported without an exception");
            }
            return;
        case ErrorKind::MemoryError:
            if (error.message.empty()) {
                // A std::bad_alloc of a container or node, whose size it does not carry.
                PyErr_SetString(PyExc_MemoryError, "out of memory: an internal allocation failed");
                return;
            }
            cls = PyExc_MemoryError;
            break;
        case ErrorKind::Internal:
            cls = internal_failure_type();
            if (!cls) return;  // its creation failed and raised why
            if (error.message.empty()) {
                PyErr_SetString(cls, "unknown internal failure");
                return;
            }
            break;
        case ErrorKind::ValueError: cls = PyExc_ValueError; break;
        case ErrorKind::TypeError: cls = PyExc_TypeError; break;
        case ErrorKind::RuntimeError: cls = PyExc_RuntimeError; break;
        case ErrorKind::OverflowError: cls = PyExc_OverflowError; break;
    }
    // Sized, so that a message quoting a name with an embedded NUL keeps all of it.
    PyRef text = PyRef::steal(PyUnicode_DecodeUTF8(
        error.message.data(), static_cast<Py_ssize_t>(error.message.size()), "replace"));
    if (text) PyErr_SetObject(cls, text.get());
}

void add_note(const std::string& note) {
    PyObject* exc = take_raised_exception();
    if (!exc) return;
    PyRef text = PyRef::steal(
        PyUnicode_DecodeUTF8(note.data(), static_cast<Py_ssize_t>(note.size()), "replace"));
    if (text) {
        PyRef result = PyRef::steal(PyObject_CallMethod(exc, "add_note", "O", text.get()));
        // A failure to annotate must not replace the original error.
        if (!result) PyErr_Clear();
    } else {
        PyErr_Clear();
    }
    restore_raised_exception(exc);
}

}  // namespace

void raise(const Error& error) noexcept {
    set_exception(error);
    for (const std::string& note : error.notes) add_note(note);
}

Error current_exception_error() noexcept {
    try {
        throw;
    } catch (const AllocationFailure& failure) {
        // Copying the text is a small allocation that may still fail; the exception
        // stays a MemoryError either way.
        try {
            return Error{ErrorKind::MemoryError, failure.what()};
        } catch (...) {
            return Error{ErrorKind::MemoryError, {}};
        }
    } catch (const std::bad_alloc&) {
        return Error{ErrorKind::MemoryError, {}};
    } catch (const std::exception& failure) {
        // InternalFailure and anything else the standard library throws. Copying the
        // message may itself run out of memory.
        try {
            return Error{ErrorKind::Internal, failure.what()};
        } catch (...) {
            return Error{ErrorKind::MemoryError, {}};
        }
    } catch (...) {
        return Error{ErrorKind::Internal, {}};
    }
}

Error with_note(Error error, const char* parameter) {
    error.notes.push_back(std::string("while processing '") + parameter + "'");
    return error;
}

}  // namespace zavra::py
