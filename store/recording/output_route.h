#pragma once

// The store's answer to a change of the output route during a recording on
// the legacy back end: evaluations scheduled on the one-slot scheduler, a
// confirming second look before echo cancellation is switched back on, the
// per-session restart budget and its latch, kept on the last segment. The
// system-managed back ends never run live echo cancellation: every
// evaluation there ends at once. Main thread only.

#include <cstdint>
#include <optional>
#include <vector>

#include <QCoroTask>

#include "capture/driver/capture_metadata.h"
#include "model/documents/recording_segment.h"
#include "platform/async/cancellation.h"
#include "platform/foundation/date.h"
#include "platform/foundation/uuid.h"

namespace velnor {

class SessionStore;
struct SessionAudioAssetRecord;

namespace output_route {

using platform::foundation::UUID;

// Fallback reasons of the session's one fallback report.
enum class FallbackReason {
    activationFailure,
    runtimeProcessingFailure,
    finalizationFailure,
    priorFailureRestored,
    routeFlapBudgetExhausted
};

inline constexpr uint64_t kConfirmationDelayNanoseconds = 1'000'000'000;

void scheduleEchoCancellationRouteEvaluation(SessionStore& store, const UUID& sessionID, uint64_t delayNanoseconds,
                                             std::optional<UUID> expectedGeneration);
QCoro::Task<void> evaluateEchoCancellationOutputRoute(SessionStore& store, UUID sessionID, UUID generation,
                                                      bool isConfirmation, platform::async::CancellationToken cancel);
bool shouldRequestEchoCancellation(SessionStore& store, const UUID& sessionID, bool callerTurnsItOff);
void reportEchoCancellationFallbackOnce(SessionStore& store, const UUID& sessionID, FallbackReason reason);
void persistEchoCancellationRouteState(SessionStore& store, const UUID& sessionID);
void recordRouteStateOnLastSegment(SessionStore& store, const UUID& sessionID, SessionAudioAssetRecord& asset,
                                   std::optional<platform::foundation::Date> startDate);
void restoreEchoCancellationRouteState(SessionStore& store, const UUID& sessionID,
                                       const std::vector<RecordingSegmentMetadata>& segments);
void cancelAutomaticMicrophoneRouteSwitch(SessionStore& store);

}  // namespace output_route
}  // namespace velnor
