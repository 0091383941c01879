// Stopping long work early when the user interrupts it (Ctrl-C). The engine polls
// between blocks of work; the binding installs, around a kernel it runs detached from
// the interpreter, the hook that decides (it runs pending signal handlers).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <utility>

#include "support/result.hpp"

namespace zavra::interrupt {

// Units of work between clock reads: an element of an element-wise kernel counts
// one, a multiply-add a quarter (as the binding counts work). Far less than the time
// between checks, and enough that a poll is a thread-local load and a subtraction
// almost every time.
inline constexpr std::size_t kClockWork = std::size_t{1} << 20;

// The least time between two checks, and the most: a check that had to wait (for the
// GIL, held by a thread running Python) pushes the next one further out, so that
// waiting never takes more than a small share of the kernel's time.
inline constexpr std::int64_t kCheckNs = 5'000'000;
inline constexpr std::int64_t kMaxCheckNs = 40'000'000;

// One thread's hook for the duration of one piece of detached work.
class Hook {
public:
    // Runs the check (attaching to the interpreter as it must); true when the work
    // has to stop, with the reason stored by set_error(). May call disable().
    using Check = bool (*)(Hook&) noexcept;

    explicit Hook(Check check) noexcept : check_(check) {}
    Hook(const Hook&) = delete;
    Hook& operator=(const Hook&) = delete;

    // True once the work must stop; it stays true. `work` is what was done since the
    // last poll.
    bool poll(std::size_t work) noexcept {
        if (work < budget_) {
            budget_ -= work;
            return false;
        }
        return poll_clock();
    }

    bool stopped() const noexcept { return stopped_; }
    const Error& error() const noexcept { return error_; }
    void set_error(Error error) noexcept { error_ = std::move(error); }
    Error take_error() noexcept { return std::move(error_); }
    // No more checks in this piece of work (a thread that cannot receive signals).
    void disable() noexcept { disabled_ = true; }

private:
    static std::int64_t now_ns() noexcept {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
    }

    bool poll_clock() noexcept {
        // Stopped, the budget stays 0: every later poll answers true.
        if (stopped_) return true;
        if (disabled_) {
            budget_ = static_cast<std::size_t>(-1);
            return false;
        }
        budget_ = kClockWork;
        const std::int64_t now = now_ns();
        // The first clock read only starts the count: short work never checks.
        if (next_ == 0) next_ = now + kCheckNs;
        if (now < next_) return false;
        stopped_ = check_(*this);
        const std::int64_t after = now_ns();
        std::int64_t wait = 16 * (after - now);
        if (wait < kCheckNs) wait = kCheckNs;
        if (wait > kMaxCheckNs) wait = kMaxCheckNs;
        next_ = after + wait;
        if (stopped_) budget_ = 0;
        return stopped_;
    }

    Check check_;
    std::size_t budget_ = kClockWork;
    std::int64_t next_ = 0;
    bool stopped_ = false;
    bool disabled_ = false;
    Error error_{ErrorKind::RuntimeError, {}};
};

// The calling thread's hook; null outside detached work (small kernels, threads the
// binding did not detach), where polling costs one thread-local load.
inline thread_local Hook* current_hook = nullptr;

// Between blocks of long work: true when the work must stop. Work that returns no
// Result stops early with its output unspecified; the binding then discards whatever
// the kernel returns and raises the stored exception instead.
inline bool stop_requested(std::size_t work) noexcept {
    Hook* hook = current_hook;
    return hook && hook->poll(work);
}

// Whether an earlier poll on this thread stopped the work (no new check).
inline bool stopped() noexcept {
    const Hook* hook = current_hook;
    return hook && hook->stopped();
}

// The error to hand back once the work has stopped. Only after a true poll.
inline Error stop_error() { return current_hook->error(); }

// stop_requested() for callers that return a Result.
inline Result<void> checkpoint(std::size_t work) {
    if (stop_requested(work)) return stop_error();
    return {};
}

}  // namespace zavra::interrupt
