#include "workers/child/diarization_hard_watchdog.h"

#include <chrono>
#include <stdexcept>

#include "platform/dispatch/dispatch_queue.h"
#include "platform/dispatch/dispatch_timer.h"

namespace velnor {

using platform::foundation::UUID;

std::string rawValue(DiarizationWorkerWatchdogPhase phase) {
    switch (phase) {
        case DiarizationWorkerWatchdogPhase::total: return "total";
        case DiarizationWorkerWatchdogPhase::noProgress: return "noProgress";
        case DiarizationWorkerWatchdogPhase::memory: return "memory";
        case DiarizationWorkerWatchdogPhase::systemMemoryPressure: return "systemMemoryPressure";
        case DiarizationWorkerWatchdogPhase::memorySampleUnavailable: return "memorySampleUnavailable";
        case DiarizationWorkerWatchdogPhase::thermal: return "thermal";
        case DiarizationWorkerWatchdogPhase::retirement: return "retirement";
    }
    return "total";
}

int exitStatus(DiarizationWorkerWatchdogPhase phase) {
    switch (phase) {
        case DiarizationWorkerWatchdogPhase::total: return 130;
        case DiarizationWorkerWatchdogPhase::noProgress: return 131;
        case DiarizationWorkerWatchdogPhase::memory: return 132;
        case DiarizationWorkerWatchdogPhase::thermal: return 133;
        case DiarizationWorkerWatchdogPhase::retirement: return 134;
        case DiarizationWorkerWatchdogPhase::systemMemoryPressure: return 135;
        case DiarizationWorkerWatchdogPhase::memorySampleUnavailable: return 136;
    }
    return 130;
}

namespace {

platform::foundation::Clock::Duration seconds(double value) {
    return std::chrono::duration_cast<platform::foundation::Clock::Duration>(std::chrono::duration<double>(value));
}

// The parked no-progress window: far enough never to come due.
constexpr double kDistantFutureSeconds = 100.0 * 365 * 24 * 3600;

}  // namespace

std::shared_ptr<DiarizationWorkerHardWatchdog> DiarizationWorkerHardWatchdog::make(
    Terminator terminator, std::shared_ptr<platform::foundation::Clock> clock) {
    return std::shared_ptr<DiarizationWorkerHardWatchdog>(
        new DiarizationWorkerHardWatchdog(std::move(terminator), std::move(clock)));
}

DiarizationWorkerHardWatchdog::DiarizationWorkerHardWatchdog(Terminator terminator,
                                                             std::shared_ptr<platform::foundation::Clock> clock)
    : queue_(std::make_unique<platform::dispatch::DispatchQueue>("tarnwick.Velnor.DiarizationWorker.hard-safeguards",
                                                                 std::move(clock))),
      terminator_(std::move(terminator)),
      logger_(kDiarizationWorkerLogSubsystem, "HardSafeguards") {}

DiarizationWorkerHardWatchdog::~DiarizationWorkerHardWatchdog() {
    std::optional<ArmedOperation> armed;
    {
        std::lock_guard guard(lock_);
        armed.swap(armedOperation_);
    }
    if (armed) {
        armed->totalTimer->cancel();
        armed->noProgressTimer->cancel();
    }
    queue_.reset();
}

UUID DiarizationWorkerHardWatchdog::arm(const UUID& requestID, double totalSeconds, double noProgressSeconds) {
    const UUID id = UUID::random();
    std::weak_ptr<DiarizationWorkerHardWatchdog> weak = weak_from_this();
    auto totalTimer = std::make_shared<platform::dispatch::DispatchTimer>(*queue_, [weak, id, requestID] {
        if (auto self = weak.lock()) self->expire(id, DiarizationWorkerWatchdogPhase::total, requestID);
    });
    auto noProgressTimer = std::make_shared<platform::dispatch::DispatchTimer>(*queue_, [weak, id, requestID] {
        if (auto self = weak.lock()) self->expire(id, DiarizationWorkerWatchdogPhase::noProgress, requestID);
    });
    {
        std::lock_guard guard(lock_);
        // The runtime's busy states let one operation work at a time.
        if (armedOperation_) throw std::logic_error("a diarization operation is already armed");
        armedOperation_ = ArmedOperation{id, requestID, totalTimer, noProgressTimer, noProgressSeconds, std::nullopt};
        totalTimer->schedule(seconds(totalSeconds));
        noProgressTimer->schedule(seconds(kDistantFutureSeconds));
    }
    return id;
}

void DiarizationWorkerHardWatchdog::startNoProgress(const UUID& operationID) {
    std::lock_guard guard(lock_);
    if (armedOperation_ && armedOperation_->id == operationID)
        armedOperation_->noProgressTimer->schedule(seconds(armedOperation_->noProgressSeconds));
}

void DiarizationWorkerHardWatchdog::progress(const UUID& operationID, int64_t completed, int64_t total) {
    if (completed < 0 || total < 1 || completed > total) return;
    std::lock_guard guard(lock_);
    if (!armedOperation_ || !(armedOperation_->id == operationID)) return;
    auto& armed = *armedOperation_;
    if (armed.greatestCompletedProgress && *armed.greatestCompletedProgress >= completed) return;
    armed.greatestCompletedProgress = completed;
    armed.noProgressTimer->schedule(seconds(completed == total ? kDistantFutureSeconds : armed.noProgressSeconds));
}

bool DiarizationWorkerHardWatchdog::disarm(const UUID& operationID) {
    std::optional<ArmedOperation> armed;
    {
        std::lock_guard guard(lock_);
        if (armedOperation_ && armedOperation_->id == operationID) {
            armed.swap(armedOperation_);
        } else {
            return expiredOperationIDs_.erase(operationID) == 0;
        }
    }
    armed->totalTimer->cancel();
    armed->noProgressTimer->cancel();
    return true;
}

void DiarizationWorkerHardWatchdog::expire(const UUID& operationID, DiarizationWorkerWatchdogPhase phase,
                                           const UUID& requestID) {
    std::optional<ArmedOperation> armed;
    {
        std::lock_guard guard(lock_);
        if (!armedOperation_ || !(armedOperation_->id == operationID)) return;
        armed.swap(armedOperation_);
        expiredOperationIDs_.insert(operationID);
    }
    armed->totalTimer->cancel();
    armed->noProgressTimer->cancel();
    logger_.fault("Diarization worker hard safeguard expired phase={} request={}", platform::log::pub(rawValue(phase)),
                  platform::log::pub(requestID.uuidString()));
    terminator_(exitStatus(phase));
}

void DiarizationWorkerHardWatchdog::terminateImmediately(DiarizationWorkerWatchdogPhase phase, const UUID& requestID) {
    logger_.fault("Diarization worker immediate termination phase={} request={}", platform::log::pub(rawValue(phase)),
                  platform::log::pub(requestID.uuidString()));
    terminator_(exitStatus(phase));
}

}  // namespace velnor
