#include "generation/client/clock.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "platform/async/sleep.h"
#include "platform/system/wake_counter.h"

namespace velnor {

GenerationPollingClock GenerationPollingClock::over(std::shared_ptr<platform::foundation::Clock> clock,
                                                    std::function<uint64_t()> suspensionCount) {
    const auto origin = clock->continuous();
    GenerationPollingClock c;
    c.now = [clock, origin] {
        return std::chrono::duration<double>(clock->continuous() - origin).count();
    };
    c.sleep = [clock](double seconds, platform::async::CancellationToken token) -> QCoro::Task<void> {
        const double s = std::isfinite(seconds) ? std::max(0.0, seconds) : 0.0;
        co_await platform::async::sleepFor(
            std::chrono::duration_cast<platform::foundation::Clock::Duration>(std::chrono::duration<double>(s)), token,
            clock);
    };
    c.suspensionCount = std::move(suspensionCount);
    return c;
}

GenerationPollingClock GenerationPollingClock::live() {
    auto& wakes = platform::system::WakeCounter::shared();
    return over(platform::foundation::SystemClock::shared(), [&wakes] { return wakes.generation(); });
}

double GenerationRequestBudget::timeLeft() const { return std::max(0.0, deadline - clock.now()); }

const char* GenerationJobPollerFailure::what() const noexcept {
    switch (kind_) {
    case Kind::deadlineExceeded: return "deadlineExceeded";
    case Kind::invalidResponse: return "invalidResponse";
    case Kind::offline: return "offline";
    }
    return "";
}

}  // namespace velnor
