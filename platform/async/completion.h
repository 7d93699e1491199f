#pragma once

#include <coroutine>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "platform/async/thread.h"

namespace platform::async::detail {

template <typename T>
using Stored = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

// A result that is set once (value or error) and awaited by any number of
// coroutines, each resumed on the thread it awaited from. The building block
// of promises, shared tasks and task handles. Thread-safe.
template <typename T>
class Completion {
public:
    // Return false (and change nothing) when already completed.
    bool complete(Stored<T> value) { return finish(Outcome(std::in_place_index<0>, std::move(value))); }
    bool fail(std::exception_ptr error) { return finish(Outcome(std::in_place_index<1>, std::move(error))); }

    bool isDone() const {
        std::lock_guard lk(mu_);
        return outcome_.has_value();
    }

    class Awaiter {
    public:
        Awaiter(std::shared_ptr<Completion> c, bool take) : c_(std::move(c)), take_(take) {}
        bool await_ready() const { return c_->isDone(); }
        bool await_suspend(std::coroutine_handle<> h) { return c_->addWaiter(h); }
        T await_resume() { return c_->get(take_); }

    private:
        std::shared_ptr<Completion> c_;
        bool take_;
    };

    // take: move the value out (one consumer) instead of copying it.
    static Awaiter wait(std::shared_ptr<Completion> c, bool take) { return Awaiter(std::move(c), take); }

private:
    using Outcome = std::variant<Stored<T>, std::exception_ptr>;
    struct Waiter {
        std::coroutine_handle<> handle;
        QObject* context;
    };

    bool finish(Outcome outcome) {
        std::vector<Waiter> waiters;
        {
            std::lock_guard lk(mu_);
            if (outcome_) return false;
            outcome_.emplace(std::move(outcome));
            waiters.swap(waiters_);
        }
        for (auto& w : waiters) resumeOn(w.context, w.handle);
        return true;
    }

    bool addWaiter(std::coroutine_handle<> h) {
        QObject* context = currentThreadContext();
        std::lock_guard lk(mu_);
        if (outcome_) return false;  // finished meanwhile: carry on without suspending
        waiters_.push_back({h, context});
        return true;
    }

    T get(bool take) {
        std::lock_guard lk(mu_);
        if (outcome_->index() == 1) std::rethrow_exception(std::get<1>(*outcome_));
        if constexpr (!std::is_void_v<T>) {
            if constexpr (std::is_copy_constructible_v<T>) {
                if (!take) return std::get<0>(*outcome_);
            }
            return std::move(std::get<0>(*outcome_));
        }
    }

    mutable std::mutex mu_;
    std::optional<Outcome> outcome_;
    std::vector<Waiter> waiters_;
};

}  // namespace platform::async::detail
