#pragma once

// A coroutine started from a test body, watched without blocking.

#include <QCoroTask>

#include <exception>
#include <functional>
#include <memory>
#include <optional>

#include "platform/async/cancellation.h"
#include "platform/async/testing.h"

namespace velnor::test {

template <typename T>
struct RunningState {
    bool done = false;
    std::optional<T> value;
    std::exception_ptr error;
};

// Starts body(token) at once; cancel() cancels its token.
template <typename T>
class Running {
public:
    explicit Running(std::function<QCoro::Task<T>(platform::async::CancellationToken)> body)
        : state_(std::make_shared<RunningState<T>>()) {
        drive(std::move(body), source_.token(), state_);
    }
    bool done() const { return state_->done; }
    bool failed() const { return state_->done && state_->error; }
    const std::optional<T>& value() const { return state_->value; }
    std::exception_ptr error() const { return state_->error; }
    void cancel() { source_.cancel(); }
    template <typename E>
    bool failedWith() const {
        if (!state_->error) return false;
        try {
            std::rethrow_exception(state_->error);
        } catch (const E&) {
            return true;
        } catch (...) {
            return false;
        }
    }

private:
    static QCoro::Task<void> drive(std::function<QCoro::Task<T>(platform::async::CancellationToken)> body,
                                   platform::async::CancellationToken token, std::shared_ptr<RunningState<T>> state) {
        try {
            state->value.emplace(co_await body(token));
        } catch (...) {
            state->error = std::current_exception();
        }
        state->done = true;
    }
    platform::async::CancellationSource source_;
    std::shared_ptr<RunningState<T>> state_;
};

struct Unit {};

inline void settle() { platform::async::test::drainEvents(); }

}  // namespace velnor::test
