#pragma once

// The one bounded wait of the application: asks a question that normally
// answers at once but can hang, and gives a fixed fallback when the answer
// has not come within the timeout. The question and the timer race; the
// first to finish answers, exactly once. A late answer is dropped; a timer
// that lost is stopped, so nothing outlives the wait by the whole timeout.
// Cancelling the caller does not shorten the wait.

#include <chrono>
#include <memory>
#include <mutex>
#include <utility>

#include <QCoroTask>

#include "platform/async/continuation.h"
#include "platform/async/sleep.h"
#include "platform/foundation/clock.h"

namespace velnor {

namespace bounded_wait_detail {

template <class T>
struct Gate {
    std::mutex mutex;
    bool resumed = false;
    platform::async::Continuation<T> continuation;
    platform::async::CancellationSource settled;  // stops the timer once answered
    explicit Gate(platform::async::Continuation<T> c) : continuation(std::move(c)) {}

    void offer(T value) {
        {
            std::lock_guard lock(mutex);
            if (resumed) return;
            resumed = true;
            continuation.resume(std::move(value));
        }
        settled.cancel();
    }
};

template <class T, class Operation>
QCoro::Task<void> answer(std::shared_ptr<Gate<T>> gate, Operation operation) {
    T value = co_await operation();
    gate->offer(std::move(value));
}

template <class T>
QCoro::Task<void> expire(std::shared_ptr<Gate<T>> gate, std::chrono::nanoseconds timeout, T fallback,
                         std::shared_ptr<platform::foundation::Clock> clock) {
    try {
        co_await platform::async::sleepFor(timeout, gate->settled.token(), std::move(clock));
    } catch (...) {
        // An interrupted sleep still ends the wait.
    }
    gate->offer(std::move(fallback));
}

}  // namespace bounded_wait_detail

// operation: a callable returning QCoro::Task<T> that never throws.
template <class T, class Operation>
QCoro::Task<T> boundedValue(std::chrono::nanoseconds timeout, T fallback,
                            std::shared_ptr<platform::foundation::Clock> clock, Operation operation) {
    platform::async::Promise<T> promise;
    auto gate = std::make_shared<bounded_wait_detail::Gate<T>>(promise.continuation());
    // Both run on their own; neither is tied to the caller.
    bounded_wait_detail::answer<T>(gate, std::move(operation));
    bounded_wait_detail::expire<T>(gate, timeout, std::move(fallback), std::move(clock));
    co_return co_await promise;
}

}  // namespace velnor
