#pragma once

// Helpers for tests that drive coroutines from a test body on the main thread.

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include <QCoroTask>

namespace platform::async::test {

// Delivers everything already posted to this thread's event loop, and what
// that posts in turn (resumed coroutines, queued signals), up to a safety
// limit of passes. Timers that are not yet due stay pending.
void drainEvents(int maxPasses = 200);

namespace detail {
// Runs the event loop until finish() is called or cap of real time passes.
class Spinner {
public:
    Spinner();
    ~Spinner();
    void finish();
    bool finished() const noexcept { return finished_; }
    // Returns false when the cap ran out first.
    bool run(std::chrono::milliseconds cap);

private:
    struct Loop;
    std::unique_ptr<Loop> loop_;
    bool finished_ = false;
};

[[noreturn]] void failTimedOut(std::chrono::milliseconds cap);

template <typename T>
struct Outcome {
    std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> value;
    std::exception_ptr error;
    Spinner spinner;
};

template <typename T>
QCoro::Task<void> collect(QCoro::Task<T>& task, std::shared_ptr<Outcome<T>> out) {
    try {
        if constexpr (std::is_void_v<T>) {
            co_await task;
            out->value.emplace(true);
        } else {
            out->value.emplace(co_await task);
        }
    } catch (...) {
        out->error = std::current_exception();
    }
    out->spinner.finish();
}
}  // namespace detail

inline constexpr std::chrono::milliseconds kDefaultCap{20000};

// Spins the event loop until task finishes; returns its value or rethrows
// its error. Throws std::runtime_error (failing the test) if the task has not
// finished within cap of real time, rather than hanging the suite.
template <typename T>
T waitFor(QCoro::Task<T>& task, std::chrono::milliseconds cap = kDefaultCap) {
    auto out = std::make_shared<detail::Outcome<T>>();
    detail::collect(task, out);
    if (!out->spinner.run(cap)) detail::failTimedOut(cap);
    if (out->error) std::rethrow_exception(out->error);
    if constexpr (!std::is_void_v<T>) return std::move(*out->value);
}

// The same for a task handed over. On a timeout the task is dropped; a QCoro
// coroutine outlives its Task object and cleans up after itself if it ends.
template <typename T>
T runToCompletion(QCoro::Task<T> task, std::chrono::milliseconds cap = kDefaultCap) {
    return waitFor(task, cap);
}

}  // namespace platform::async::test
