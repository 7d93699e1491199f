#pragma once

// Hard deadlines of the diarization child: one armed operation at a time,
// with a total deadline and a no-progress window that progress records
// restart. An expiry logs one fault line and ends the process with 130
// (total) or 131 (no progress); resource breaches and a fenced retirement
// end it at once with 132-136.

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

inline constexpr const char* kDiarizationWorkerLogSubsystem = "tarnwick.Velnor.DiarizationWorker";

enum class DiarizationWorkerWatchdogPhase {
    total,
    noProgress,
    memory,
    systemMemoryPressure,
    memorySampleUnavailable,
    thermal,
    retirement,
};

std::string rawValue(DiarizationWorkerWatchdogPhase phase);
int exitStatus(DiarizationWorkerWatchdogPhase phase);

class DiarizationWorkerWatchdog {
public:
    virtual ~DiarizationWorkerWatchdog() = default;
    virtual platform::foundation::UUID arm(const platform::foundation::UUID& requestID, double totalSeconds,
                                           double noProgressSeconds) = 0;
    virtual void startNoProgress(const platform::foundation::UUID& operationID) = 0;
    virtual void progress(const platform::foundation::UUID& operationID, int64_t completed, int64_t total) = 0;
    // False once when the operation's deadline had expired.
    virtual bool disarm(const platform::foundation::UUID& operationID) = 0;
    virtual void terminateImmediately(DiarizationWorkerWatchdogPhase phase,
                                      const platform::foundation::UUID& requestID) = 0;
};

class DiarizationWorkerHardWatchdog final : public DiarizationWorkerWatchdog,
                                            public std::enable_shared_from_this<DiarizationWorkerHardWatchdog> {
public:
    using Terminator = std::function<void(int32_t status)>;

    // The clock drives the timers (a virtual one in tests).
    static std::shared_ptr<DiarizationWorkerHardWatchdog> make(
        Terminator terminator, std::shared_ptr<platform::foundation::Clock> clock = nullptr);
    ~DiarizationWorkerHardWatchdog() override;

    platform::foundation::UUID arm(const platform::foundation::UUID& requestID, double totalSeconds,
                                   double noProgressSeconds) override;
    void startNoProgress(const platform::foundation::UUID& operationID) override;
    void progress(const platform::foundation::UUID& operationID, int64_t completed, int64_t total) override;
    bool disarm(const platform::foundation::UUID& operationID) override;
    void terminateImmediately(DiarizationWorkerWatchdogPhase phase,
                              const platform::foundation::UUID& requestID) override;

private:
    DiarizationWorkerHardWatchdog(Terminator terminator, std::shared_ptr<platform::foundation::Clock> clock);
    void expire(const platform::foundation::UUID& operationID, DiarizationWorkerWatchdogPhase phase,
                const platform::foundation::UUID& requestID);

    struct ArmedOperation {
        platform::foundation::UUID id;
        platform::foundation::UUID requestID;
        std::shared_ptr<platform::dispatch::DispatchTimer> totalTimer;
        std::shared_ptr<platform::dispatch::DispatchTimer> noProgressTimer;
        double noProgressSeconds = 0;
        std::optional<int64_t> greatestCompletedProgress;
    };

    std::mutex lock_;
    std::unique_ptr<platform::dispatch::DispatchQueue> queue_;
    Terminator terminator_;
    platform::log::Logger logger_;
    std::optional<ArmedOperation> armedOperation_;
    std::set<platform::foundation::UUID> expiredOperationIDs_;
};

}  // namespace velnor
