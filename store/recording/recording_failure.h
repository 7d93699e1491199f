#pragma once

// The store's reaction to a running capture that failed: reports that no
// longer describe the running capture are dropped; otherwise the capture is
// stopped, what was recorded is kept in the session's records, and the
// session ends as failed with the "Recording Failed" notice and alert. A
// microphone stall or input-format change arrives here as such a failure.
// Main thread only; never throws.

#include <QCoroTask>

namespace velnor {

class SessionStore;
struct RecordingCoordinatorFailure;
struct MicrophoneCaptureInterruption;
struct MicrophoneRouteRecoveryRequest;

QCoro::Task<void> handleRecordingCoordinatorFailure(SessionStore& store, RecordingCoordinatorFailure failure);
QCoro::Task<void> handleMicrophoneCaptureStall(SessionStore& store, MicrophoneCaptureInterruption interruption);
QCoro::Task<void> handleMicrophoneRouteRecoveryRequest(SessionStore& store, MicrophoneRouteRecoveryRequest request);

}  // namespace velnor
