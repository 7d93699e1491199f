#pragma once

// The later restart of a paused session's failed capture: the pending
// recovery and the interruption notice are published and the store's one
// retry task is replaced by a new one that waits the back-off (or not at
// all, when the user asked for it now) and then runs the capture restart
// again. The latest scheduling wins. Main thread only.

#include <chrono>
#include <cstdint>

#include "capture/recording/capture_records.h"
#include "platform/foundation/date.h"
#include "platform/foundation/uuid.h"

namespace velnor {

class SessionStore;

// 5, 10, 20 and 30 seconds for the indexes 0 (or less), 1, 2, 3 (or more).
std::chrono::seconds pausedCaptureRetryDelay(int64_t retryIndex);

// Does nothing when the application is quitting, a stop runs, the
// session's capture is shutting down, the driver records, or the session
// is not paused. A delayed scheduling raises the session's back-off index
// by one (at most 3); an immediate one leaves it.
void schedulePendingCaptureRecovery(SessionStore& store, const platform::foundation::UUID& sessionID,
                                    const platform::foundation::UUID& gapID,
                                    platform::foundation::Date interruptionAt,
                                    const capture::RecordingCaptureFailure& failure, int64_t retryIndex,
                                    bool immediately);

}  // namespace velnor
