#pragma once

// Two habits every coroutine here needs (GCC 12 and QCoro 0.8):
// - Name a lambda or any temporary with a destructor before awaiting what it
//   was passed to; GCC 12 destroys a temporary of a co_await expression twice.
// - `co_return` of a non-const lvalue (a member, `*pointer`) moves out of it,
//   because QCoro's return_value forwards and moves: return a copy you made.

#include <concepts>
#include <exception>
#include <memory>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include <QCoroTask>

#include "platform/async/cancellation.h"
#include "platform/async/completion.h"

namespace platform::async {

namespace detail {
template <typename T>
class RegisteredTaskOf;
}

// Owns a started task and its cancellation. The task is started with a token
// and sees cancellation cooperatively (sleeps and awaited operations end
// with CancellationError; loops check the token).
//
// Destroying the handle (or assigning over it) cancels the task. The task
// itself runs on until it notices; its result is then discarded.
template <typename T = void>
class TaskHandle {
public:
    TaskHandle() = default;
    TaskHandle(TaskHandle&&) noexcept = default;
    TaskHandle& operator=(TaskHandle&& other) noexcept {
        if (this != &other) {
            cancel();
            source_ = std::move(other.source_);
            done_ = std::move(other.done_);
        }
        return *this;
    }
    ~TaskHandle() { cancel(); }

    // Calls factory(token) at once, on this thread; it returns the task. The
    // factory object is kept alive until the task ends, so a coroutine lambda
    // may safely use its captures.
    template <typename Factory>
        requires std::invocable<Factory&, CancellationToken>
    static TaskHandle start(Factory factory) {
        TaskHandle h;
        h.done_ = std::make_shared<detail::Completion<T>>();
        run(std::make_shared<Factory>(std::move(factory)), h.source_.token(), h.done_);
        return h;
    }

    bool isValid() const noexcept { return done_ != nullptr; }
    void cancel() noexcept {
        if (done_) source_.cancel();
    }
    bool isCancelled() const noexcept { return done_ && source_.isCancelled(); }
    bool isFinished() const { return done_ && done_->isDone(); }
    CancellationToken token() const { return source_.token(); }

    // Awaits the task: its value, or its error rethrown. May be awaited more
    // than once when T is copyable.
    QCoro::Task<T> result() const { return awaitResult(done_); }

private:
    template <typename>
    friend class detail::RegisteredTaskOf;

    // Lets go of the task without cancelling it.
    void detach() noexcept { done_.reset(); }

    template <typename Factory>
    static QCoro::Task<void> run(std::shared_ptr<Factory> factory, CancellationToken token,
                                 std::shared_ptr<detail::Completion<T>> done) {
        try {
            auto task = (*factory)(token);
            if constexpr (std::is_void_v<T>) {
                co_await task;
                done->complete({});
            } else {
                done->complete(co_await task);
            }
        } catch (...) {
            done->fail(std::current_exception());
        }
    }

    static QCoro::Task<T> awaitResult(std::shared_ptr<detail::Completion<T>> done) {
        if (!done) throw std::logic_error("TaskHandle has no task");
        if constexpr (std::is_void_v<T>) {
            co_await detail::Completion<T>::wait(std::move(done), false);
        } else {
            co_return co_await detail::Completion<T>::wait(std::move(done), false);
        }
    }

    CancellationSource source_;
    std::shared_ptr<detail::Completion<T>> done_;
};

}  // namespace platform::async
