#include "store/recording/route_evaluation.h"

#include <QObject>

#include <algorithm>
#include <limits>

#include "platform/async/sleep.h"
#include "store/services/echo_cancellation.h"

namespace velnor {

using platform::async::CancellationError;
using platform::async::CancellationToken;
using platform::foundation::UUID;

RemoteEchoCancellationRouteTransitionState::RemoteEchoCancellationRouteTransitionState(
    std::optional<int64_t> restarts, std::optional<bool> latched) {
    if (!restarts) {
        rawLatched = latched.value_or(false);
    } else if (*restarts >= 0 && *restarts <= kRestartBudget) {
        completedOutputDrivenRestarts = *restarts;
        rawLatched = latched == true || *restarts == kRestartBudget;
    } else {
        completedOutputDrivenRestarts = kRestartBudget;
        rawLatched = true;
    }
}

std::optional<RemoteEchoCancellationRouteTransitionState> RemoteEchoCancellationRouteTransitionState::restored(
    const std::vector<RecordingSegmentMetadata>& segments) {
    for (auto it = segments.rbegin(); it != segments.rend(); ++it)
        if (it->echoCancellationOutputRouteRestartCount || it->echoCancellationOutputRouteRawLatched)
            return RemoteEchoCancellationRouteTransitionState(it->echoCancellationOutputRouteRestartCount,
                                                              it->echoCancellationOutputRouteRawLatched);
    return std::nullopt;
}

bool isEchoCancellationEligible(const std::optional<capture::AudioOutputRouteObservation>& observation) {
    return observation && observation->headphoneStatus == capture::HeadphoneStatusKind::notConnected &&
           observation->route == capture::AudioOutputTelemetryRoute::builtInSpeakers;
}

bool outputRouteRestartPredicate(std::optional<SessionCaptureType> captureType, bool includesMicrophone,
                                 bool includesSystemAudio, RecordingEchoCancellationMode currentMode,
                                 bool shouldRequestEchoCancellation,
                                 const std::optional<capture::AudioOutputRouteObservation>& observation) {
    if (currentMode == RecordingEchoCancellationMode::shadow) return false;
    if (captureType.value_or(SessionCaptureType::remote) != SessionCaptureType::remote) return false;
    if (!includesMicrophone || !includesSystemAudio) return false;
    const bool wantActive = shouldRequestEchoCancellation && isEchoCancellationEligible(observation);
    return wantActive != (currentMode == RecordingEchoCancellationMode::active);
}

int echoCancellationModeAgreement(RecordingEchoCancellationMode requested, RecordingEchoCancellationMode actual,
                                  RecordingEchoCancellationOutcome outcome) {
    if (outcome == RecordingEchoCancellationOutcome::failed) return 2;
    return requested != actual ? 1 : 0;
}

void scheduleRouteEvaluation(RemoteEchoCancellationRouteEvaluationScheduler& scheduler, QPointer<QObject> owner,
                             std::shared_ptr<platform::foundation::Clock> clock, uint64_t afterNanoseconds,
                             std::function<QCoro::Task<void>(CancellationToken)> operation) {
    if (scheduler.pendingTask) scheduler.pendingTask->cancel();
    const UUID token = UUID::random();
    scheduler.pendingToken = token;
    auto* slot = &scheduler;
    // A delay beyond the clock's range waits as long as it can.
    const auto delay = std::chrono::nanoseconds(
        (int64_t)std::min<uint64_t>(afterNanoseconds, (uint64_t)std::numeric_limits<int64_t>::max()));
    scheduler.pendingTask = StoreTask<>::start(
        [owner, slot, token, clock, delay, operation = std::move(operation)](CancellationToken cancel)
            -> QCoro::Task<void> {
            try {
                co_await platform::async::sleepFor(delay, cancel, clock);
            } catch (const CancellationError&) {
                co_return;
            }
            if (cancel.isCancelled()) co_return;
            if (!owner || slot->pendingToken != token) co_return;
            slot->pendingTask.reset();
            slot->pendingToken.reset();
            auto run = operation;
            co_await run(cancel);
        });
}

void cancelRouteEvaluation(RemoteEchoCancellationRouteEvaluationScheduler& scheduler) {
    if (scheduler.pendingTask) scheduler.pendingTask->cancel();
    scheduler.pendingTask.reset();
    scheduler.pendingToken.reset();
}

OutputRouteDecision decideMonitoredOutputRoute(RemoteEchoCancellationRouteTransitionState state,
                                               RecordingEchoCancellationMode currentMode, bool eligible, bool allowed,
                                               const UUID& generation, bool isConfirmation) {
    using Action = OutputRouteDecision::Action;
    const bool wasLatched = state.rawLatched;
    const bool wish = eligible && allowed;
    Action action = Action::none;
    if (currentMode == RecordingEchoCancellationMode::active) {
        state.pendingSpeakerConfirmationGeneration.reset();
        if (!wish) {
            if (state.completedOutputDrivenRestarts + 1 >= RemoteEchoCancellationRouteTransitionState::kRestartBudget)
                state.rawLatched = true;
            action = Action::restart;
        }
    } else if (wish) {
        if (state.completedOutputDrivenRestarts > 2) {
            // One more switch on would use the last restart of the budget and
            // the next switch off the session's last: stay raw instead.
            state.pendingSpeakerConfirmationGeneration.reset();
            state.rawLatched = true;
        } else if (state.pendingSpeakerConfirmationGeneration == generation && isConfirmation) {
            action = Action::restart;
        } else {
            state.pendingSpeakerConfirmationGeneration = generation;
            action = Action::confirm;
        }
    }
    return {state, action, !wasLatched && state.rawLatched};
}

OutputRouteDecision decideUnmonitoredOutputRoute(RemoteEchoCancellationRouteTransitionState state,
                                                 RecordingEchoCancellationMode currentMode) {
    const bool wasLatched = state.rawLatched;
    const bool active = currentMode == RecordingEchoCancellationMode::active;
    state.pendingSpeakerConfirmationGeneration.reset();
    if (active && state.completedOutputDrivenRestarts + 1 >= RemoteEchoCancellationRouteTransitionState::kRestartBudget)
        state.rawLatched = true;
    return {state, active ? OutputRouteDecision::Action::restart : OutputRouteDecision::Action::none,
            !wasLatched && state.rawLatched};
}

}  // namespace velnor
