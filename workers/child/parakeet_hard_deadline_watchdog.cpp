#include "workers/child/parakeet_hard_deadline_watchdog.h"

#include <chrono>

#include "platform/dispatch/dispatch_queue.h"
#include "platform/dispatch/dispatch_timer.h"

namespace velnor {

std::string rawValue(ParakeetWorkerWatchdogPhase phase) {
    switch (phase) {
        case ParakeetWorkerWatchdogPhase::modelLoad: return "modelLoad";
        case ParakeetWorkerWatchdogPhase::prediction: return "prediction";
        case ParakeetWorkerWatchdogPhase::retirement: return "retirement";
    }
    return "modelLoad";
}

int exitStatus(ParakeetWorkerWatchdogPhase phase) { return 124 + static_cast<int>(phase); }

std::shared_ptr<ParakeetWorkerHardDeadlineWatchdog> ParakeetWorkerHardDeadlineWatchdog::make(
    Terminator terminator, std::shared_ptr<platform::foundation::Clock> clock) {
    return std::shared_ptr<ParakeetWorkerHardDeadlineWatchdog>(
        new ParakeetWorkerHardDeadlineWatchdog(std::move(terminator), std::move(clock)));
}

ParakeetWorkerHardDeadlineWatchdog::ParakeetWorkerHardDeadlineWatchdog(Terminator terminator,
                                                                       std::shared_ptr<platform::foundation::Clock> clock)
    : timerQueue_(std::make_unique<platform::dispatch::DispatchQueue>("tarnwick.Velnor.ParakeetWorker.hard-deadline",
                                                                      std::move(clock))),
      terminator_(std::move(terminator)),
      logger_(kParakeetWorkerLogSubsystem, "HardDeadline") {}

ParakeetWorkerHardDeadlineWatchdog::~ParakeetWorkerHardDeadlineWatchdog() {
    std::optional<ActiveDeadline> active;
    {
        std::lock_guard guard(lock_);
        active.swap(activeDeadline_);
    }
    if (active) active->timer->cancel();
    timerQueue_.reset();
}

ParakeetWorkerHardDeadlineWatchdog::Token ParakeetWorkerHardDeadlineWatchdog::arm(
    ParakeetWorkerWatchdogPhase phase, const platform::foundation::UUID& requestID, double timeoutSeconds) {
    const Token token{platform::foundation::UUID::random()};
    std::weak_ptr<ParakeetWorkerHardDeadlineWatchdog> weak = weak_from_this();
    auto timer = std::make_shared<platform::dispatch::DispatchTimer>(*timerQueue_, [weak, token, phase, requestID] {
        if (auto self = weak.lock()) self->expire(token, phase, requestID);
    });
    {
        std::lock_guard guard(lock_);
        activeDeadline_ = ActiveDeadline{token, timer};
    }
    timer->schedule(std::chrono::duration_cast<platform::foundation::Clock::Duration>(
        std::chrono::duration<double>(timeoutSeconds)));
    return token;
}

bool ParakeetWorkerHardDeadlineWatchdog::disarm(const Token& token) {
    std::shared_ptr<platform::dispatch::DispatchTimer> timer;
    {
        std::lock_guard guard(lock_);
        if (activeDeadline_ && activeDeadline_->token == token) {
            timer = activeDeadline_->timer;
            activeDeadline_.reset();
        } else {
            return expiredTokenIDs_.erase(token.id.uuidString()) == 0;
        }
    }
    timer->cancel();
    return true;
}

void ParakeetWorkerHardDeadlineWatchdog::expire(const Token& token, ParakeetWorkerWatchdogPhase phase,
                                                const platform::foundation::UUID& requestID) {
    std::shared_ptr<platform::dispatch::DispatchTimer> timer;
    {
        std::lock_guard guard(lock_);
        if (!activeDeadline_ || !(activeDeadline_->token == token)) return;
        timer = activeDeadline_->timer;
        activeDeadline_.reset();
        expiredTokenIDs_.insert(token.id.uuidString());
    }
    timer->cancel();
    logger_.fault("Parakeet worker hard deadline expired phase={} request={}", platform::log::pub(rawValue(phase)),
                  platform::log::pub(requestID.uuidString()));
    terminator_(exitStatus(phase));
}

void ParakeetWorkerHardDeadlineWatchdog::terminateImmediately(ParakeetWorkerWatchdogPhase phase,
                                                              const platform::foundation::UUID& requestID) {
    logger_.fault("Parakeet worker immediate termination phase={} request={}", platform::log::pub(rawValue(phase)),
                  platform::log::pub(requestID.uuidString()));
    terminator_(exitStatus(phase));
}

}  // namespace velnor
