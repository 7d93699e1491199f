#pragma once

// Lets a capture start go before local speech inference. Whoever starts a
// capture registers its identifier for the duration of the start-up (begin,
// start-up work, end on every outcome); every inference path waits here
// first and then asks for its inference permit.
//
// The wait polls every 100 ms: end() wakes nobody, so a waiter resumes up to
// 100 ms after the last registrant left, and a begin() made while it sleeps
// extends its wait. There is no time-out; cancellation ends a wait at once.
// Callable from any thread; a waiter sleeps on its own thread's event loop.

#include <chrono>
#include <memory>
#include <mutex>
#include <set>

#include <QCoroTask>

#include "platform/async/cancellation.h"
#include "platform/foundation/uuid.h"

namespace platform::foundation {
class Clock;
}

namespace velnor::capture {

class CaptureStartupPriorityGate {
public:
    static constexpr std::chrono::milliseconds kPollInterval{100};

    // A null clock sleeps on the system clock.
    explicit CaptureStartupPriorityGate(std::shared_ptr<platform::foundation::Clock> clock = nullptr);

    // The one instance of the process; every registrant and waiter uses it.
    static CaptureStartupPriorityGate& shared();

    void begin(const platform::foundation::UUID& sessionID);
    void end(const platform::foundation::UUID& sessionID);
    std::set<platform::foundation::UUID> activeSessionIDs() const;

    // Returns once no capture start is registered, or when token is
    // cancelled. Never throws.
    QCoro::Task<void> waitForCaptureStartupPriority(platform::async::CancellationToken token = {});

private:
    bool isIdle() const;

    const std::shared_ptr<platform::foundation::Clock> clock_;
    mutable std::mutex lock_;
    std::set<platform::foundation::UUID> active_;  // captures whose start-up runs
};

}  // namespace velnor::capture
