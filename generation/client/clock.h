#pragma once

// The time source of time-bounded generation work (it keeps counting while
// the machine sleeps), a deadline on it, and the failures of such work.

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>

#include <QCoroTask>

#include "platform/async/cancellation.h"
#include "platform/foundation/clock.h"

namespace velnor {

struct GenerationPollingClock {
    std::function<double()> now;  // seconds on a clock that counts time asleep
    std::function<QCoro::Task<void>(double seconds, platform::async::CancellationToken)> sleep;
    std::function<uint64_t()> suspensionCount;  // system wakes seen

    // A clock whose time line starts now, sleeping on the system clock and
    // counting wakes with the shared wake counter.
    static GenerationPollingClock live();
    // The same over another clock (virtual time in tests); wakes counted by the given function.
    static GenerationPollingClock over(std::shared_ptr<platform::foundation::Clock> clock,
                                       std::function<uint64_t()> suspensionCount = [] { return uint64_t(0); });
};

struct GenerationRequestBudget {
    GenerationPollingClock clock;
    double deadline = 0;  // seconds on clock's time line
    double timeLeft() const;
};

// The failures of time-bounded jobs.
class GenerationJobPollerFailure : public std::exception {
public:
    enum class Kind { deadlineExceeded, invalidResponse, offline };
    explicit GenerationJobPollerFailure(Kind kind) : kind_(kind) {}
    Kind kind() const noexcept { return kind_; }
    const char* what() const noexcept override;
    bool operator==(const GenerationJobPollerFailure& o) const { return kind_ == o.kind_; }

private:
    Kind kind_;
};

}  // namespace velnor
