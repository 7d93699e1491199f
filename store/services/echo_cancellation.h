#pragma once

// What the store holds of echo cancellation and recording recovery.

#include <optional>

#include "capture/echo/recovery_aec.h"
#include "platform/foundation/uuid.h"
#include "store/store_task.h"

namespace velnor {

// Echo cancellation replayed over a recovered recording before it is
// transcribed: the default replay, a 600 s budget per run.
using RecordingRecoveryAEC = capture::RecordingRecoveryAEC;

// At most one pending evaluation of the output route for echo cancellation.
struct RemoteEchoCancellationRouteEvaluationScheduler {
    std::optional<StoreTask<>> pendingTask;
    std::optional<platform::foundation::UUID> pendingToken;
};

}  // namespace velnor
