#pragma once

// What the store owes a session whose capture failed and could not be
// restarted at once: the interruption notice and its alert, the pending
// recovery's retry (scheduled by paused_retry.h on a 5/10/20/30 s
// back-off, or at once from the notice), and the actions of the
// capture alerts that follow such failures. The pending recovery, its
// failure (scheduledCaptureRecovery) and the retry task live in
// store.captureRecovery() and are changed only here and by the restart.
// Main thread only; nothing here throws.

#include <chrono>
#include <optional>
#include <string>

#include <QCoroTask>

#include "capture/recording/capture_records.h"
#include "platform/async/cancellation.h"
#include "store/alerts.h"

namespace velnor {

class SessionStore;

// Publishes the notice for the session; a message that is not blank also
// shows an alert, and the notice names the alert then on screen.
void presentRecordingInterruption(SessionStore& store, const UUID& sessionID, const std::string& title,
                                  const std::string& message,
                                  std::optional<AppErrorAlertContext::RecoveryAction> recoveryAction = std::nullopt);

// Drops the session's pending recovery and cancels its retry. Outside a
// capture transition the open gap is closed as cancelled and saved (a
// failed save is shown); inside one, the transition settles it.
void clearPendingCaptureRecovery(SessionStore& store, const UUID& sessionID, bool clearInterruptionNotice);

// Whether audio input is, or would be, captured by a system-managed back end.
bool usesSystemManagedAudioInput(SessionStore& store);

// The body of the retry task that schedulePendingCaptureRecovery
// (paused_retry.h) starts: waits (unless immediate), runs the restart once
// when its recovery is still the published one, and gives up with the
// "Recording Paused" notice when the restart left it pending.
QCoro::Task<void> runPendingCaptureRecoveryRetry(SessionStore& store, capture::PendingCaptureRecovery pending,
                                                 std::chrono::nanoseconds delay, bool immediate,
                                                 platform::async::CancellationToken task);

// A capture alert as the capture code describes it. Action codes: 0 open
// microphone settings, 1 open system audio settings, 2 quit, else none.
struct CaptureAlertDescription {
    std::string title;
    std::string message;
    int actionCode = -1;
    bool allowsRecoveryDeferral = false;
};
void presentCaptureAlert(SessionStore& store, const CaptureAlertDescription& description);

// "recording_capture_recovery_started", when the user chose to transcribe
// the audio kept from an interrupted capture.
void trackSavedAudioRecoveryStarted(SessionStore& store, const UUID& sessionID);

// The alert actions that need a session: retry transcription, transcribe
// the saved audio, retry note generation. Others do nothing here.
QCoro::Task<void> performCaptureRecoveryAction(SessionStore& store, AppErrorAlertContext::RecoveryAction action);

}  // namespace velnor
