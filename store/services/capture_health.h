#pragma once

// Capture health and recovery records the store keeps per session. Their
// contents and rules arrive with the capture health area.

#include <optional>

#include "platform/foundation/date.h"
#include "platform/foundation/uuid.h"

namespace velnor {

struct RecordingCaptureFailure;
struct RecordingCaptureRecoveryCadence;
struct RemoteEchoCancellationRouteTransitionState;
struct MicrophoneCaptureInterruption;

// A capture restart the user is waiting for. The failure that caused it
// joins these fields with the capture health area.
struct PendingCaptureRecovery {
    platform::foundation::UUID id;
    platform::foundation::UUID sessionID;
    platform::foundation::UUID gapID;
    platform::foundation::Date interruptionAt;
    int retryIndex = 0;
    std::optional<platform::foundation::Date> nextAttemptAt;
    bool operator==(const PendingCaptureRecovery&) const = default;
};

}  // namespace velnor
