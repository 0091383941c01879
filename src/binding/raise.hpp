// The single path from error values and C++ exceptions to raised Python exceptions.
#pragma once

#include <exception>
#include <new>
#include <optional>
#include <string>

#include "binding/py_ref.hpp"
#include "binding/python.hpp"
#include "support/result.hpp"

namespace zavra::py {

// Sets the Python exception that `error` stands for, with its notes. Every error
// reaches Python through this function.
void raise(const Error& error) noexcept;

// The error value for the C++ exception in flight. Called only from a catch block.
Error current_exception_error() noexcept;

// `error` with the note "while processing '<parameter>'" added (raised with it).
Error with_note(Error error, const char* parameter);

// The class of internal failures: derived from BaseException, made once per process.
PyObject* internal_failure_type();

// Boundary for a function returning Result<PyRef>: nullptr with the exception set
// on failure. No C++ exception escapes.
// Every call passes through it: the error is made only on failure.
template <class F>
PyObject* guard(F&& body) noexcept {
    std::optional<Error> error;
    try {
        Result<PyRef> result = body();
        if (result) return std::move(*result).release();
        error.emplace(std::move(result).error());
    } catch (...) {
        error.emplace(current_exception_error());
    }
    raise(*error);
    return nullptr;
}

// Boundary for an int-returning slot (0 success, -1 failure).
template <class F>
int guard_int(F&& body) noexcept {
    std::optional<Error> error;
    try {
        Result<void> result = body();
        if (result) return 0;
        error.emplace(std::move(result).error());
    } catch (...) {
        error.emplace(current_exception_error());
    }
    raise(*error);
    return -1;
}

}  // namespace zavra::py
