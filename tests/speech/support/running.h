#pragma once

// Starts a task and lets the test look at it while the event loop is driven
// by hand (drainEvents, virtual time), then take its value or error.

#include <gtest/gtest.h>

#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <type_traits>

#include <QCoroTask>

#include "platform/async/testing.h"

namespace velnor::speechtest {

template <class T>
class Running {
public:
    struct Outcome {
        bool done = false;
        std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> value;
        std::exception_ptr error;
    };

    explicit Running(QCoro::Task<T> task) : outcome_(std::make_shared<Outcome>()) {
        collect(std::move(task), outcome_);
        platform::async::test::drainEvents();
    }

    bool done() const { return outcome_->done; }
    // The value, or the error rethrown; fails the test when not done.
    auto get() {
        platform::async::test::drainEvents();
        if (!outcome_->done) throw std::runtime_error("the task has not finished");
        if (outcome_->error) std::rethrow_exception(outcome_->error);
        if constexpr (!std::is_void_v<T>) return std::move(*outcome_->value);
    }
    // The error the task ended with, after delivering what is pending; an
    // error standing for "not finished" or "no error" fails the test.
    std::exception_ptr error() const {
        platform::async::test::drainEvents();
        if (!outcome_->done) {
            ADD_FAILURE() << "the task has not finished";
            return std::make_exception_ptr(std::runtime_error("the task has not finished"));
        }
        if (!outcome_->error) {
            ADD_FAILURE() << "the task did not fail";
            return std::make_exception_ptr(std::runtime_error("the task did not fail"));
        }
        return outcome_->error;
    }

private:
    static QCoro::Task<void> collect(QCoro::Task<T> task, std::shared_ptr<Outcome> out) {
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
        out->done = true;
    }

    std::shared_ptr<Outcome> outcome_;
};

// Runs f and returns the error of type E it threw; fails the test otherwise.
template <class E, class F>
std::optional<E> thrownErrorOf(F&& f) {
    try {
        f();
    } catch (const E& e) {
        return e;
    } catch (const std::exception& e) {
        ADD_FAILURE() << "another error: " << e.what();
        return std::nullopt;
    }
    ADD_FAILURE() << "nothing was thrown";
    return std::nullopt;
}

}  // namespace velnor::speechtest
