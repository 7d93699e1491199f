#pragma once

#include <cassert>
#include <exception>
#include <memory>
#include <type_traits>
#include <utility>

#include <QCoroTask>

#include "platform/async/completion.h"

namespace platform::async {

namespace detail {
// Awaits task and records its outcome in c.
template <typename T>
QCoro::Task<void> settle(std::shared_ptr<Completion<T>> c, QCoro::Task<T> task) {
    try {
        if constexpr (std::is_void_v<T>) {
            co_await task;
            c->complete({});
        } else {
            c->complete(co_await task);
        }
    } catch (...) {
        c->fail(std::current_exception());
    }
}
}  // namespace detail

// One piece of in-flight work that several callers join: every awaiter of
// value() gets a copy of the same value, or the same error. Copies share the
// work. The work keeps running when all copies are gone.
template <typename T = void>
class SharedTask {
    static_assert(std::is_void_v<T> || std::is_copy_constructible_v<T>,
                  "every awaiter receives its own copy of the value");

public:
    SharedTask() = default;
    explicit SharedTask(QCoro::Task<T> task) : c_(std::make_shared<detail::Completion<T>>()) {
        detail::settle(c_, std::move(task));
    }

    bool isValid() const noexcept { return c_ != nullptr; }
    bool isFinished() const { return c_ && c_->isDone(); }
    QCoro::Task<T> value() const {
        assert(c_ && "empty SharedTask");
        return awaitValue(c_);
    }

private:
    static QCoro::Task<T> awaitValue(std::shared_ptr<detail::Completion<T>> c) {
        if constexpr (std::is_void_v<T>) {
            co_await detail::Completion<T>::wait(std::move(c), false);
        } else {
            co_return co_await detail::Completion<T>::wait(std::move(c), false);
        }
    }

    std::shared_ptr<detail::Completion<T>> c_;
};

}  // namespace platform::async
