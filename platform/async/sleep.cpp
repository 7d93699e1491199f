#include "platform/async/sleep.h"

#include <QTimer>

#include <algorithm>
#include <chrono>
#include <optional>

#include "platform/async/completion.h"

namespace platform::async {

using foundation::Clock;

namespace {

struct AdvanceObserver {
    Clock* clock = nullptr;
    uint64_t id = 0;
    ~AdvanceObserver() {
        if (clock) clock->removeAdvanceObserver(id);
    }
};

// Rounded up: a timer must never wake us before the deadline. Never
// negative: the deadline may pass between the check and the start, and a
// timer started with a negative interval never fires.
std::chrono::milliseconds timerInterval(Clock::Duration left) {
    return std::max(std::chrono::milliseconds::zero(), std::chrono::ceil<std::chrono::milliseconds>(left));
}

}  // namespace

QCoro::Task<void> sleepFor(Clock::Duration duration, CancellationToken token, std::shared_ptr<Clock> clock) {
    if (!clock) clock = foundation::SystemClock::shared();
    auto deadline = clock->monotonic() + duration;
    return sleepUntil(deadline, std::move(token), std::move(clock));
}

QCoro::Task<void> sleepUntil(Clock::Duration deadline, CancellationToken token, std::shared_ptr<Clock> clock) {
    if (!clock) clock = foundation::SystemClock::shared();
    token.throwIfCancelled();
    if (clock->monotonic() >= deadline) co_return;

    auto done = std::make_shared<detail::Completion<void>>();
    Clock* c = clock.get();
    auto wakeIfDue = [done, c, deadline] {
        if (c->monotonic() >= deadline) done->complete({});
    };

    AdvanceObserver observer;
    std::optional<QTimer> timer;
    if (c->isVirtual()) {
        observer.id = c->addAdvanceObserver(wakeIfDue);
        observer.clock = c;
        wakeIfDue();  // the clock may have moved before the observer was in place
    } else {
        timer.emplace();
        timer->setSingleShot(true);
        timer->setTimerType(Qt::PreciseTimer);
        QTimer* t = &*timer;
        QObject::connect(t, &QTimer::timeout, t, [done, c, deadline, t] {
            auto left = deadline - c->monotonic();
            if (left <= Clock::Duration::zero())
                done->complete({});
            else
                t->start(timerInterval(left));
        });
        t->start(timerInterval(deadline - c->monotonic()));
    }

    // Registered last: an already cancelled token fails the sleep at once.
    auto cancellation = token.onCancel([done] { done->fail(std::make_exception_ptr(CancellationError())); });
    co_await detail::Completion<void>::wait(done, true);
}

}  // namespace platform::async
