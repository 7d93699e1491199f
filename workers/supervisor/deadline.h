#pragma once

#include <chrono>
#include <cmath>

#include "platform/foundation/clock.h"

namespace velnor {

// An absolute point on the continuous clock (it keeps counting while the
// machine sleeps) by which one supervisor request must be answered.
struct VelnorModelWorkerDeadline {
    platform::foundation::Clock::Duration instant{};

    // seconds must be finite; callers check that first.
    static VelnorModelWorkerDeadline after(const platform::foundation::Clock& clock, double seconds) {
        return {clock.continuous() + std::chrono::duration_cast<platform::foundation::Clock::Duration>(
                                         std::chrono::duration<double>(seconds))};
    }

    double remainingSeconds(const platform::foundation::Clock& clock) const {
        return std::chrono::duration<double>(instant - clock.continuous()).count();
    }
    bool hasPassed(const platform::foundation::Clock& clock) const { return remainingSeconds(clock) <= 0; }

    static VelnorModelWorkerDeadline earlier(VelnorModelWorkerDeadline a, VelnorModelWorkerDeadline b) {
        return a.instant <= b.instant ? a : b;
    }
};

}  // namespace velnor
