// Error values (exception class + message) and the internal-failure exception.
#pragma once

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace zavra {

// Which Python exception an error value becomes when the binding layer raises it.
// `Foreign` carries an exception that the Python runtime raised, taken out of the
// thread's error indicator into the value (so that nothing run before it is raised
// again can clear or replace it).
// `MemoryError` and `Internal` come from C++ exceptions caught at the boundary.
enum class ErrorKind { ValueError, TypeError, RuntimeError, OverflowError, MemoryError, Internal, Foreign };

// The captured exception of a Foreign error. Opaque here: the binding layer defines
// it (it owns a Python object and is released only with the thread attached).
struct ForeignError;

struct Error {
    ErrorKind kind;
    std::string message;
    // Notes added on the way out ("while processing 'shape'"), in order.
    std::vector<std::string> notes = {};
    std::shared_ptr<ForeignError> foreign = {};

    static Error value(std::string m) { return {ErrorKind::ValueError, std::move(m)}; }
    static Error type(std::string m) { return {ErrorKind::TypeError, std::move(m)}; }
    static Error runtime(std::string m) { return {ErrorKind::RuntimeError, std::move(m)}; }
    // Takes the exception the Python runtime has just raised on this thread (a
    // SystemError when there is none). Defined by the binding layer; called only
    // there, with the thread attached.
    static Error python_set();
};

// Either a value or an Error. Small on purpose: the engine never needs more.
template <class T>
class [[nodiscard]] Result {
public:
    // By reference: a value travels into the result with one move, not two.
    Result(T&& value) : data_(std::in_place_index<0>, std::move(value)) {}
    Result(const T& value) : data_(std::in_place_index<0>, value) {}
    // The value made in place from `args`.
    template <class... Args>
    explicit Result(std::in_place_t, Args&&... args) : data_(std::in_place_index<0>, std::forward<Args>(args)...) {}
    Result(Error error) : data_(std::in_place_index<1>, std::move(error)) {}

    explicit operator bool() const noexcept { return data_.index() == 0; }
    bool ok() const noexcept { return data_.index() == 0; }

    T& operator*() & { return std::get<0>(data_); }
    T&& operator*() && { return std::get<0>(std::move(data_)); }
    T* operator->() { return &std::get<0>(data_); }
    const Error& error() const& { return std::get<1>(data_); }
    Error&& error() && { return std::get<1>(std::move(data_)); }

private:
    std::variant<T, Error> data_;
};

// Success makes no Error: it is the common case of every call.
template <>
class [[nodiscard]] Result<void> {
public:
    Result() = default;
    Result(Error error) : error_(std::move(error)) {}

    explicit operator bool() const noexcept { return !error_; }
    bool ok() const noexcept { return !error_; }
    const Error& error() const& { return *error_; }
    Error&& error() && { return std::move(*error_); }

private:
    std::optional<Error> error_;
};

// A violated precondition that is not an error value. It unwinds to the
// binding boundary, which raises the module's internal-failure exception.
class InternalFailure : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

[[noreturn]] inline void index_out_of_bounds(std::size_t len, std::size_t index) {
    throw InternalFailure("index out of bounds: the len is " + std::to_string(len) +
                          " but the index is " + std::to_string(index));
}

}  // namespace zavra

// Propagates an error value out of the enclosing function.
#define ZAVRA_TRY(var, expr)                                  \
    auto var##_result_ = (expr);                              \
    if (!var##_result_) return std::move(var##_result_).error(); \
    auto var = std::move(*std::move(var##_result_))

#define ZAVRA_CHECK(expr)                                    \
    do {                                                     \
        auto zavra_check_result_ = (expr);                   \
        if (!zavra_check_result_)                            \
            return std::move(zavra_check_result_).error();   \
    } while (0)
