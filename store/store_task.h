#pragma once

// A task the store keeps in one of its slots. Unlike a TaskHandle, letting
// go of it does not cancel the work: the store has no teardown, and a task
// that outlives it finds the store gone through its weak reference and does
// nothing. Cancelling is explicit.

#include <type_traits>
#include <utility>

#include <QCoroTask>

#include "platform/async/cancellation.h"
#include "platform/async/shared_task.h"

namespace velnor {

template <typename T = void>
class StoreTask {
public:
    StoreTask() = default;

    // Calls factory(token) at once; the returned task runs to its end unless
    // cancel() is called. The factory is kept alive while the task runs.
    template <typename Factory>
    static StoreTask start(Factory factory) {
        StoreTask t;
        auto owned = std::make_shared<Factory>(std::move(factory));
        t.work_ = platform::async::SharedTask<T>(run(owned, t.source_.token()));
        return t;
    }

    bool isValid() const noexcept { return work_.isValid(); }
    bool isFinished() const { return work_.isFinished(); }
    bool isCancelled() const noexcept { return source_.isCancelled(); }
    void cancel() noexcept { source_.cancel(); }
    platform::async::CancellationToken token() const noexcept { return source_.token(); }

    // The task's value, or its error rethrown.
    QCoro::Task<T> value() const { return work_.value(); }

private:
    template <typename Factory>
    static QCoro::Task<T> run(std::shared_ptr<Factory> factory, platform::async::CancellationToken token) {
        if constexpr (std::is_void_v<T>) {
            co_await (*factory)(token);
        } else {
            co_return co_await (*factory)(token);
        }
    }

    platform::async::CancellationSource source_;
    platform::async::SharedTask<T> work_;
};

}  // namespace velnor
