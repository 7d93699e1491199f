#include "store/recording/recording_interruption_actions.h"

#include "capture/recording/capture_records.h"
#include "store/pending_area_states.h"
#include "store/recording/paused_retry.h"
#include "store/recording/recording_control_area.h"
#include "store/recording/recording_pause.h"
#include "store/recording/recording_resume.h"
#include "store/session_store.h"

namespace velnor {

namespace {

bool noticeBelongsTo(const SessionStore& store, const UUID& sessionID) {
    const auto& notice = store.recordingInterruption();
    return notice && notice->sessionID == sessionID;
}

bool recoveryPendingFor(const SessionStore& store, const UUID& sessionID) {
    const auto& pending = store.pendingCaptureRecovery();
    return pending && pending->sessionID == sessionID;
}

}  // namespace

void dismissRecordingInterruptionAlert(SessionStore& store) {
    const auto& notice = store.recordingInterruption();
    if (!notice || !notice->alertID) return;
    if (const auto& alert = store.activeErrorAlert(); alert && alert->id == *notice->alertID)
        store.setActiveErrorAlert(std::nullopt);
}

void refreshRecordingInterruptionNotice(SessionStore& store, const std::optional<UUID>& sessionID) {
    const auto& notice = store.recordingInterruption();
    if (!notice || (sessionID && *sessionID != notice->sessionID)) return;
    dismissRecordingInterruptionAlert(store);
    store.setRecordingInterruption(std::nullopt);
}

QCoro::Task<void> resumeInterruptedRecording(SessionStore& store, UUID sessionID) {
    if (!noticeBelongsTo(store, sessionID)) co_return;
    if (!store.recording().canResumeInterruptedRecording()) co_return;
    dismissRecordingInterruptionAlert(store);
    store.setSelectedSessionID(sessionID);
    if (const auto pending = store.pendingCaptureRecovery()) {
        // The owed restart runs now instead of after its back-off.
        const auto scheduled = store.captureRecovery().scheduledCaptureRecovery;
        if (!scheduled || scheduled->id != pending->id) co_return;
        schedulePendingCaptureRecovery(store, pending->sessionID, pending->gapID, pending->interruptionAt,
                                       scheduled->failure, pending->retryIndex, true);
        if (const auto retry = store.captureRecovery().captureRecoveryRetryTask) {
            try {
                auto ended = retry->value();
                co_await ended;
            } catch (...) {
                // The retry reports its own outcome.
            }
        }
        co_return;
    }
    co_await resumeSession(store, sessionID);
}

QCoro::Task<void> pauseInterruptedRecording(SessionStore& store, UUID sessionID) {
    if (!recoveryPendingFor(store, sessionID)) co_return;
    co_await pauseSession(store);
}

void finishInterruptedRecording(SessionStore& store, const UUID& sessionID) {
    if (!noticeBelongsTo(store, sessionID)) return;
    if (!store.recording().canResumeInterruptedRecording() && !recoveryPendingFor(store, sessionID)) return;
    dismissRecordingInterruptionAlert(store);
    store.recording().requestStopConfirmation(sessionID);
}

}  // namespace velnor
