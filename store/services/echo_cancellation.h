#pragma once

// What the store holds of echo cancellation and recording recovery.

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include <QCoroTask>

#include "model/documents/recording_segment.h"
#include "platform/foundation/uuid.h"
#include "store/store_task.h"

namespace velnor {

struct RecordingRecoveryAECResult;

// Echo cancellation replayed over a recovered recording.
struct RecordingRecoveryAEC {
    // segment, the track file, a deadline on the continuous clock.
    std::function<QCoro::Task<RecordingRecoveryAECResult>(const RecordingSegmentMetadata&, const std::string& path,
                                                          std::chrono::nanoseconds deadline)>
        replay;
    std::chrono::nanoseconds maximumDuration = std::chrono::seconds(600);
};

// At most one pending evaluation of the output route for echo cancellation.
struct RemoteEchoCancellationRouteEvaluationScheduler {
    std::optional<StoreTask<>> pendingTask;
    std::optional<platform::foundation::UUID> pendingToken;
};

}  // namespace velnor
