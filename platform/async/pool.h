#pragma once

#include <coroutine>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include <QCoroFuture>
#include <QCoroTask>
#include <QtConcurrent/QtConcurrentRun>

class QObject;

namespace platform::async {

namespace detail {

template <typename R>
struct PoolOutcome {
    std::conditional_t<std::is_void_v<R>, bool, std::optional<R>> value{};
    std::exception_ptr error;
};

// Starts fn on the global thread pool; its value or exception lands in outcome.
// Qt would wrap a foreign exception in QUnhandledException; it is caught here
// to hand the original over.
template <typename F, typename R>
QFuture<void> startOnPool(F fn, std::shared_ptr<PoolOutcome<R>> outcome) {
    auto work = [fn = std::move(fn), outcome]() mutable {
        try {
            if constexpr (std::is_void_v<R>) {
                fn();
            } else {
                outcome->value.emplace(fn());
            }
        } catch (...) {
            outcome->error = std::current_exception();
        }
    };
    return QtConcurrent::run(std::move(work));
}

template <typename R>
R takeOutcome(PoolOutcome<R>& outcome) {
    if (outcome.error) std::rethrow_exception(outcome.error);
    if constexpr (!std::is_void_v<R>) return std::move(*outcome.value);
}

// Awaits a future on the owner's thread for as long as the owner lives. Once
// the owner is destroyed the awaiter is never resumed: its frame is kept
// suspended for good, because destroying it would run destructors that may
// still refer to the owner.
class OwnedFutureAwaiter {
public:
    OwnedFutureAwaiter(QFuture<void> future, QObject* owner) : future_(std::move(future)), owner_(owner) {}
    bool await_ready() const { return future_.isFinished(); }
    void await_suspend(std::coroutine_handle<> awaiting);
    void await_resume() const noexcept {}

private:
    QFuture<void> future_;
    QObject* owner_;
};

}  // namespace detail

// Runs blocking or CPU-heavy fn on the global thread pool and awaits it; the
// awaiting coroutine resumes on its own thread. An exception thrown by fn is
// rethrown to the awaiter as it was thrown.
//
// With GCC 12, do not write the lambda inside the co_await expression
// (`co_await runOnPool([x] {...})`): that compiler destroys it twice. Name it
// first, as done with `work` below.
template <typename F, typename R = std::invoke_result_t<std::decay_t<F>&>>
QCoro::Task<R> runOnPool(F fn) {
    auto outcome = std::make_shared<detail::PoolOutcome<R>>();
    // Named, not written inside the co_await: GCC 12 destroys a temporary of
    // a co_await expression twice.
    auto future = detail::startOnPool<F, R>(std::move(fn), outcome);
    co_await future;
    co_return detail::takeOutcome(*outcome);
}

// The same for a coroutine of owner (a QObject living on the awaiting
// thread) that touches owner after the work: if owner is destroyed while fn
// runs, the awaiting coroutine is not resumed at all, and neither is whatever
// awaits it. fn itself runs to its end, so it must not refer to owner.
template <typename F, typename R = std::invoke_result_t<std::decay_t<F>&>>
QCoro::Task<R> runOnPool(QObject* owner, F fn) {
    auto outcome = std::make_shared<detail::PoolOutcome<R>>();
    auto future = detail::startOnPool<F, R>(std::move(fn), outcome);
    detail::OwnedFutureAwaiter finished(std::move(future), owner);
    co_await finished;
    co_return detail::takeOutcome(*outcome);
}

}  // namespace platform::async
