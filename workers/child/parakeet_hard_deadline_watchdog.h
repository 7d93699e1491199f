#pragma once

// Hard deadlines of the transcription child's model loads and predictions:
// one strict one-shot timer at a time on the watchdog's own queue; when it
// fires, the terminator ends the process with 124 plus the phase index. A
// fenced retirement ends it at once with 126.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "platform/foundation/clock.h"
#include "platform/foundation/uuid.h"
#include "platform/log/log.h"

namespace platform::dispatch {
class DispatchQueue;
class DispatchTimer;
}  // namespace platform::dispatch

namespace velnor {

// The log subsystem of the transcription child's own components.
inline constexpr const char* kParakeetWorkerLogSubsystem = "tarnwick.Velnor.ParakeetWorker";

enum class ParakeetWorkerWatchdogPhase { modelLoad = 0, prediction = 1, retirement = 2 };

std::string rawValue(ParakeetWorkerWatchdogPhase phase);
// 124 plus the phase index.
int exitStatus(ParakeetWorkerWatchdogPhase phase);

class ParakeetWorkerHardDeadlineWatchdog : public std::enable_shared_from_this<ParakeetWorkerHardDeadlineWatchdog> {
public:
    struct Token {
        platform::foundation::UUID id;
        bool operator==(const Token&) const = default;
    };
    using Terminator = std::function<void(int32_t status)>;

    // The clock drives the timers (a virtual one in tests).
    static std::shared_ptr<ParakeetWorkerHardDeadlineWatchdog> make(
        Terminator terminator, std::shared_ptr<platform::foundation::Clock> clock = nullptr);
    ~ParakeetWorkerHardDeadlineWatchdog();

    // At most one deadline is armed at a time; the runtime never overlaps them.
    Token arm(ParakeetWorkerWatchdogPhase phase, const platform::foundation::UUID& requestID, double timeoutSeconds);
    // True when stopped in time (or never armed); false, once, when it fired.
    bool disarm(const Token& token);
    void terminateImmediately(ParakeetWorkerWatchdogPhase phase, const platform::foundation::UUID& requestID);

private:
    ParakeetWorkerHardDeadlineWatchdog(Terminator terminator, std::shared_ptr<platform::foundation::Clock> clock);
    void expire(const Token& token, ParakeetWorkerWatchdogPhase phase, const platform::foundation::UUID& requestID);

    struct ActiveDeadline {
        Token token;
        std::shared_ptr<platform::dispatch::DispatchTimer> timer;
    };

    std::mutex lock_;
    std::unique_ptr<platform::dispatch::DispatchQueue> timerQueue_;
    Terminator terminator_;
    platform::log::Logger logger_;
    std::optional<ActiveDeadline> activeDeadline_;
    std::set<std::string> expiredTokenIDs_;
};

}  // namespace velnor
