#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "platform/dispatch/dispatch_queue.h"
#include "platform/foundation/clock.h"

namespace platform::dispatch {

namespace detail {
struct TimerState;
}

// A strict timer: it fires at its deadline with no coalescing leeway, and its
// handler runs on the target queue. Real clocks are served by a timerfd;
// a virtual queue clock fires the timer when the clock is advanced past the
// deadline. The timer uses its queue's clock.
//
// Firings that come due while the previous one is still waiting to run on
// the queue are merged into it, and a repeating timer that fell behind by
// several periods fires once, as the platform's timer sources do.
class DispatchTimer {
public:
    // monotonic stops while the machine sleeps (CLOCK_MONOTONIC); boottime
    // keeps counting through sleep (CLOCK_BOOTTIME).
    enum class Clock { monotonic, boottime };

    // Created unarmed. Throws foundation::PlatformError when no timerfd can be made.
    DispatchTimer(DispatchQueue& queue, std::function<void()> handler, Clock clock = Clock::monotonic);
    // Cancels.
    ~DispatchTimer();
    DispatchTimer(const DispatchTimer&) = delete;
    DispatchTimer& operator=(const DispatchTimer&) = delete;

    // Arms the timer to fire first after `delay` (zero or less: at once),
    // then every `interval` when one is given (it must be positive).
    // Scheduling again replaces the previous schedule, including a firing
    // that is due but has not started yet. Does nothing after cancel().
    void schedule(foundation::Clock::Duration delay,
                  std::optional<foundation::Clock::Duration> interval = std::nullopt);

    // Once cancel() returns the handler will not start again. A handler that
    // has already started keeps running: from its own queue (the handler
    // itself or other work on that queue) nothing is running then, but a
    // cancel() from another thread may overlap a running handler. Idempotent.
    void cancel();
    bool isCancelled() const;

private:
    std::shared_ptr<detail::TimerState> state_;
};

}  // namespace platform::dispatch
