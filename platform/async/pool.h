#pragma once

#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include <QCoroFuture>
#include <QCoroTask>
#include <QtConcurrent/QtConcurrentRun>

namespace platform::async {

// Runs blocking or CPU-heavy fn on the global thread pool and awaits it; the
// awaiting coroutine resumes on its own thread. An exception thrown by fn is
// rethrown to the awaiter as it was thrown.
//
// With GCC 12, do not write the lambda inside the co_await expression
// (`co_await runOnPool([x] {...})`): that compiler destroys it twice. Name it
// first, as done with `work` below.
template <typename F, typename R = std::invoke_result_t<std::decay_t<F>&>>
QCoro::Task<R> runOnPool(F fn) {
    struct Outcome {
        std::conditional_t<std::is_void_v<R>, bool, std::optional<R>> value{};
        std::exception_ptr error;
    };
    auto outcome = std::make_shared<Outcome>();
    // Qt would wrap a foreign exception in QUnhandledException; catch it here
    // to hand the original over.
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
    // Named, not written inside the co_await: GCC 12 destroys a lambda
    // temporary of a co_await expression twice.
    auto future = QtConcurrent::run(std::move(work));
    co_await future;
    if (outcome->error) std::rethrow_exception(outcome->error);
    if constexpr (!std::is_void_v<R>) co_return std::move(*outcome->value);
}

}  // namespace platform::async
