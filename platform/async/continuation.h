#pragma once

#include <cassert>
#include <exception>
#include <memory>
#include <type_traits>
#include <utility>

#include <QCoroTask>

#include "platform/async/completion.h"

namespace platform::async {

// The resuming side of a Promise. Copyable and usable from any thread; it
// must be resumed exactly once. A second resume is a programming error:
// it asserts in debug builds and is ignored in release builds.
template <typename T = void>
class Continuation {
public:
    void resume(detail::Stored<T> value) requires(!std::is_void_v<T>) { check(c_->complete(std::move(value))); }
    void resume() requires std::is_void_v<T> { check(c_->complete({})); }
    void resumeThrowing(std::exception_ptr error) { check(c_->fail(std::move(error))); }
    template <typename E>
    void resumeThrowing(E error) { resumeThrowing(std::make_exception_ptr(std::move(error))); }

private:
    template <typename>
    friend class Promise;
    explicit Continuation(std::shared_ptr<detail::Completion<T>> c) : c_(std::move(c)) {}
    static void check([[maybe_unused]] bool first) { assert(first && "continuation resumed twice"); }
    std::shared_ptr<detail::Completion<T>> c_;
};

// A once-only result awaited by one coroutine: `co_await promise` yields the
// value or rethrows the error. The awaiting coroutine resumes on the thread
// it awaited from, even when the continuation is resumed on another thread.
template <typename T = void>
class Promise {
public:
    Promise() : c_(std::make_shared<detail::Completion<T>>()) {}

    Continuation<T> continuation() const { return Continuation<T>(c_); }
    bool isResolved() const { return c_->isDone(); }
    auto operator co_await() const { return detail::Completion<T>::wait(c_, true); }

private:
    std::shared_ptr<detail::Completion<T>> c_;
};

// Hands a continuation to body (which starts some callback-based work) and
// awaits its result.
template <typename T = void, typename Body>
QCoro::Task<T> withContinuation(Body body) {
    Promise<T> promise;
    body(promise.continuation());
    if constexpr (std::is_void_v<T>) {
        co_await promise;
    } else {
        co_return co_await promise;
    }
}

}  // namespace platform::async
