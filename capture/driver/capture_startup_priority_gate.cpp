#include "capture/driver/capture_startup_priority_gate.h"

#include "platform/async/sleep.h"
#include "platform/foundation/clock.h"

namespace velnor::capture {

using platform::foundation::UUID;

CaptureStartupPriorityGate::CaptureStartupPriorityGate(std::shared_ptr<platform::foundation::Clock> clock)
    : clock_(std::move(clock)) {}

CaptureStartupPriorityGate& CaptureStartupPriorityGate::shared() {
    static CaptureStartupPriorityGate gate;
    return gate;
}

void CaptureStartupPriorityGate::begin(const UUID& sessionID) {
    std::lock_guard guard(lock_);
    active_.insert(sessionID);
}

void CaptureStartupPriorityGate::end(const UUID& sessionID) {
    std::lock_guard guard(lock_);
    active_.erase(sessionID);
}

std::set<UUID> CaptureStartupPriorityGate::activeSessionIDs() const {
    std::lock_guard guard(lock_);
    return active_;
}

bool CaptureStartupPriorityGate::isIdle() const {
    std::lock_guard guard(lock_);
    return active_.empty();
}

QCoro::Task<void> CaptureStartupPriorityGate::waitForCaptureStartupPriority(platform::async::CancellationToken token) {
    if (isIdle()) co_return;
    for (;;) {
        try {
            co_await platform::async::sleepFor(kPollInterval, token, clock_);
        } catch (const platform::async::CancellationError&) {
            co_return;
        }
        if (isIdle()) co_return;
    }
}

}  // namespace velnor::capture
