#include "store/recording/capture_recovery.h"

#include <QPointer>

#include <algorithm>

#include "capture/echo/capture_warnings.h"
#include "model/documents/text.h"
#include "model/records.h"
#include "platform/async/sleep.h"
#include "speech/admission/session_resource_telemetry.h"
#include "store/errors.h"
#include "store/pending_area_states.h"
#include "store/recording/recording_control_area.h"
#include "store/recording/recording_interruption_actions.h"
#include "store/recording/recording_restart.h"
#include "store/services/library_areas.h"
#include "store/session_store.h"
#include "store/session_store_dependencies.h"

namespace velnor {

using platform::async::CancellationToken;

namespace {

constexpr const char* kRetryGaveUpTitle = "Recording Paused";
constexpr const char* kRetryGaveUpMessage =
    "Velnor could not restart audio capture safely. Your saved audio has been retained. Resume the session or "
    "finish it to transcribe the available audio.";

void dropPublishedRecovery(SessionStore& store) {
    auto& recovery = store.captureRecovery();
    store.setPendingCaptureRecovery(std::nullopt);
    recovery.scheduledCaptureRecovery.reset();
}

}  // namespace

void presentRecordingInterruption(SessionStore& store, const UUID& sessionID, const std::string& title,
                                  const std::string& message,
                                  std::optional<AppErrorAlertContext::RecoveryAction> recoveryAction) {
    if (auto telemetry = store.dependencies().sessionResourceTelemetry)
        telemetry->setRunPhase(SessionResourcePhase::paused, sessionID);
    store.setRecordingInterruption(RecordingInterruptionNotice{sessionID, std::nullopt});
    const std::string trimmed(text::trimmed(message));
    if (!trimmed.empty())
        store.setActiveErrorAlert(AppErrorAlertContext{UUID::random(), title, trimmed, recoveryAction, false});
    std::optional<UUID> alertID;
    if (const auto& alert = store.activeErrorAlert()) alertID = alert->id;
    store.setRecordingInterruption(RecordingInterruptionNotice{sessionID, alertID});
}

void clearPendingCaptureRecovery(SessionStore& store, const UUID& sessionID, bool clearInterruptionNotice) {
    const auto pending = store.pendingCaptureRecovery();
    if (!pending || pending->sessionID != sessionID) return;
    auto& recovery = store.captureRecovery();
    dropPublishedRecovery(store);
    if (recovery.captureRecoveryRetryTask) recovery.captureRecoveryRetryTask->cancel();
    recovery.captureRecoveryRetryTask.reset();
    if (!store.recording().gate().activeTransition) {
        std::shared_ptr<SessionAudioAssetRecord> asset;
        try {
            asset = store.fetchSessionAudioAssetRecord(sessionID);
        } catch (const std::exception&) {
        }
        if (asset && capture::setCaptureGapOutcome(pending->gapID, *asset, RecordingCaptureGap::Outcome::cancelled)) {
            try {
                store.savePersistentChanges(true);
            } catch (...) {
                const auto message = localizedDescription(std::current_exception());
                store.setTransientErrorMessage(message);
                store.presentErrorAlert(message, kAttentionAlertTitle);
            }
        }
    }
    if (clearInterruptionNotice) refreshRecordingInterruptionNotice(store, sessionID);
}

bool usesSystemManagedAudioInput(SessionStore& store) {
    auto& driver = store.recordingCoordinator();
    if (store.recording().isRecordingInProgress() || driver.isRecording()) return driver.usesSystemManagedCapture();
    // A dictation selects the recording driver's pipeline too, so both the
    // listening dictation and the idle answer follow that choice.
    return driver.capturePipeline() != RecordingCapturePipeline::legacy;
}

QCoro::Task<void> runPendingCaptureRecoveryRetry(SessionStore& store, capture::PendingCaptureRecovery pending,
                                                 std::chrono::nanoseconds delay, bool immediate,
                                                 CancellationToken task) {
    QPointer<SessionStore> weak(&store);
    if (!immediate) {
        auto sleep = store.dependencies().captureRecoveryRetrySleep;
        try {
            if (sleep) {
                co_await sleep(delay, task);
            } else {
                co_await platform::async::sleepFor(delay, task, store.dependencies().clock);
            }
        } catch (const std::exception&) {
            co_return;
        }
    }
    if (!weak || task.isCancelled()) co_return;
    auto published = weak->pendingCaptureRecovery();
    if (!published || published->id != pending.id) co_return;
    published->nextAttemptAt.reset();
    weak->setPendingCaptureRecovery(published);
    co_await runAutomaticCaptureRestart(*weak, pending.sessionID, pending.failure, std::nullopt, pending, task);
    if (!weak) co_return;
    published = weak->pendingCaptureRecovery();
    if (!published || published->id != pending.id) co_return;
    clearPendingCaptureRecovery(*weak, pending.sessionID, false);
    if (!weak->recording().gate().isApplicationTerminationRequested)
        presentRecordingInterruption(*weak, pending.sessionID, kRetryGaveUpTitle, kRetryGaveUpMessage);
}

void presentCaptureAlert(SessionStore& store, const CaptureAlertDescription& description) {
    using Action = AppErrorAlertContext::RecoveryAction;
    std::optional<Action> action;
    switch (description.actionCode) {
        case 0: action = Action::openMicrophoneSettings(); break;
        case 1: action = Action::openSystemAudioSettings(); break;
        case 2: action = Action::quit(); break;
        default: break;
    }
    const std::string message(text::trimmed(description.message));
    if (message.empty()) return;
    store.setActiveErrorAlert(
        AppErrorAlertContext{UUID::random(), description.title, message, action, description.allowsRecoveryDeferral});
}

void trackSavedAudioRecoveryStarted(SessionStore& store, const UUID& sessionID) {
    const auto mode = sessionModeLabel(store.recording().userSelectedRecordingMode(sessionID));
    store.dependencies().areas.telemetry->track("recording_capture_recovery_started",
                                                {{"capture_track", "system_audio"},
                                                 {"capture_disposition", "confirmation_required"},
                                                 {"session_mode", mode}});
}

QCoro::Task<void> performCaptureRecoveryAction(SessionStore& store, AppErrorAlertContext::RecoveryAction action) {
    using Kind = AppErrorAlertContext::RecoveryAction::Kind;
    if (!action.sessionID) co_return;
    const UUID sessionID = *action.sessionID;
    // Held for the whole await: the store may swap its areas meanwhile.
    const auto speech = store.dependencies().areas.speech;
    const auto notes = store.dependencies().areas.notes;
    QPointer<SessionStore> weak(&store);
    try {
        switch (action.kind) {
            case Kind::retryTranscription: co_await speech->retryTranscription(sessionID); break;
            case Kind::transcribeSavedAudio:
                trackSavedAudioRecoveryStarted(store, sessionID);
                co_await speech->retryTranscription(sessionID);
                break;
            case Kind::retryNoteGeneration: co_await notes->startNoteGeneration(sessionID); break;
            default: break;
        }
    } catch (const platform::async::CancellationError&) {
    } catch (...) {
        if (weak) weak->reportFailure(localizedDescription(std::current_exception()));
    }
}

}  // namespace velnor
