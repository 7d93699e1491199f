#pragma once

// A manual clock handed to a worker client as its injected sleep and now:
// sleeps end only when the test advances the clock.

#include <chrono>
#include <functional>
#include <memory>

#include <QCoroTask>

#include "platform/async/sleep.h"
#include "platform/async/testing.h"
#include "platform/foundation/clock.h"

namespace velnor::speechtest {

class VirtualTime {
public:
    using Duration = platform::foundation::Clock::Duration;

    std::function<QCoro::Task<void>(double, platform::async::CancellationToken)> sleep() const {
        return [clock = clock_](double seconds, platform::async::CancellationToken token) {
            return platform::async::sleepFor(toDuration(seconds), std::move(token), clock);
        };
    }
    std::function<Duration()> now() const {
        return [clock = clock_] { return clock->continuous(); };
    }
    // Moves the clock and delivers what became due.
    void advance(double seconds) const {
        clock_->advance(toDuration(seconds));
        platform::async::test::drainEvents();
    }

private:
    static Duration toDuration(double seconds) {
        return std::chrono::duration_cast<Duration>(std::chrono::duration<double>(seconds));
    }

    std::shared_ptr<platform::foundation::ManualClock> clock_ = std::make_shared<platform::foundation::ManualClock>();
};

}  // namespace velnor::speechtest
