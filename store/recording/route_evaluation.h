#pragma once

// The pieces a decision about echo cancellation and the output route rests
// on: the per-session record of output-driven restarts, whether the running
// capture should be restarted, how a capture's mode compares with the asked
// one, and the one-slot scheduler of route evaluations.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <QCoroTask>
#include <QPointer>

#include "capture/driver/capture_metadata.h"
#include "model/documents/recording_segment.h"
#include "model/session_enums.h"
#include "platform/async/cancellation.h"
#include "platform/foundation/uuid.h"

class QObject;

namespace platform::foundation {
class Clock;
}

namespace velnor {

struct RemoteEchoCancellationRouteEvaluationScheduler;

struct RemoteEchoCancellationRouteTransitionState {
    // After this many restarts caused by the output route the session stays
    // on the raw microphone.
    static constexpr int64_t kRestartBudget = 4;

    std::optional<platform::foundation::UUID> pendingSpeakerConfirmationGeneration;
    int64_t completedOutputDrivenRestarts = 0;
    bool rawLatched = false;

    RemoteEchoCancellationRouteTransitionState() = default;
    // From the values kept on a segment; a count outside the budget latches.
    RemoteEchoCancellationRouteTransitionState(std::optional<int64_t> completedOutputDrivenRestarts,
                                               std::optional<bool> rawLatched);
    // The last segment carrying a count or a latch gives the state.
    static std::optional<RemoteEchoCancellationRouteTransitionState> restored(
        const std::vector<RecordingSegmentMetadata>& segments);

    bool operator==(const RemoteEchoCancellationRouteTransitionState&) const = default;
};

// Speakers in use: headphones reported not connected on the built-in speakers.
bool isEchoCancellationEligible(const std::optional<capture::AudioOutputRouteObservation>& observation);

// Whether the running capture should restart to switch echo cancellation on
// (speakers came into use) or off (they left). An undeclared type is remote.
bool outputRouteRestartPredicate(std::optional<SessionCaptureType> captureType, bool includesMicrophone,
                                 bool includesSystemAudio, RecordingEchoCancellationMode currentMode,
                                 bool shouldRequestEchoCancellation,
                                 const std::optional<capture::AudioOutputRouteObservation>& observation);

// 2 when echo cancellation failed, 1 when the capture got another mode than
// it asked for, else 0.
int echoCancellationModeAgreement(RecordingEchoCancellationMode requested, RecordingEchoCancellationMode actual,
                                  RecordingEchoCancellationOutcome outcome);

// Replaces any pending evaluation with one that runs operation after the
// delay on the owner's thread. The scheduler belongs to owner: once owner is
// gone the task ends without touching it.
void scheduleRouteEvaluation(RemoteEchoCancellationRouteEvaluationScheduler& scheduler, QPointer<QObject> owner,
                             std::shared_ptr<platform::foundation::Clock> clock, uint64_t afterNanoseconds,
                             std::function<QCoro::Task<void>(platform::async::CancellationToken)> operation);
void cancelRouteEvaluation(RemoteEchoCancellationRouteEvaluationScheduler& scheduler);

// What one output-route evaluation does to the session's record, and what
// it asks for next: nothing, a confirming evaluation a second later, or a
// restart of the capture with echo cancellation switched over.
struct OutputRouteDecision {
    enum class Action { none, confirm, restart };
    RemoteEchoCancellationRouteTransitionState state;
    Action action = Action::none;
    bool latchedNow = false;  // the latch turned on in this evaluation
    bool operator==(const OutputRouteDecision&) const = default;
};
// The route was read: eligible speakers and echo cancellation allowed make
// the wish to run it.
OutputRouteDecision decideMonitoredOutputRoute(RemoteEchoCancellationRouteTransitionState state,
                                               RecordingEchoCancellationMode currentMode, bool eligible, bool allowed,
                                               const platform::foundation::UUID& generation, bool isConfirmation);
// The route cannot be watched: an echo-cancelled capture is restarted raw.
OutputRouteDecision decideUnmonitoredOutputRoute(RemoteEchoCancellationRouteTransitionState state,
                                                 RecordingEchoCancellationMode currentMode);

}  // namespace velnor
