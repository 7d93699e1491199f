#include "store/recording/recording_failure.h"

#include <cctype>

#include "capture/driver/capture_metadata.h"
#include "capture/recording/recording_segments.h"
#include "model/records.h"
#include "platform/persistence/context.h"
#include "speech/admission/session_resource_telemetry.h"
#include "store/errors.h"
#include "store/library/library_area.h"
#include "store/pending_area_states.h"
#include "store/recording/output_route.h"
#include "store/recording/capture_recovery.h"
#include "store/recording/echo_failover.h"
#include "store/recording/recording_control_area.h"
#include "store/recording/recording_restart.h"
#include "store/services/library_areas.h"
#include "store/session_store.h"
#include "store/session_store_dependencies.h"
#include "store/speech/speech_area.h"

namespace velnor {

namespace {

constexpr const char* kMicrophoneCaptureDomain = "Velnor.MicrophoneCapture";

// Recorded-audio failures are "audio_unavailable"; the rest "other".
std::string failureCategoryOf(const std::string& message) {
    std::string lower = message;
    for (auto& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
    return lower.find("audio") != std::string::npos ? "audio_unavailable" : "other";
}

bool isCurrentCapture(SessionStore& store, const UUID& sessionID, const UUID& generation) {
    const auto& control = store.recordingControl();
    auto& driver = store.recordingCoordinator();
    return !control.stoppingSessionID && control.activeRecordingSessionID == sessionID && driver.isRecording() &&
           driver.captureGeneration() == generation;
}

void setPausedPhase(SessionStore& store, const UUID& sessionID) {
    if (auto telemetry = store.dependencies().sessionResourceTelemetry)
        telemetry->setRunPhase(SessionResourcePhase::paused, sessionID);
}

QCoro::Task<void> failRecordingSession(SessionStore& store, UUID sessionID, RecordingCoordinatorFailure failure) {
    auto& control = store.recordingControl();
    auto& recovery = store.captureRecovery();
    auto& area = store.recording();
    if (!control.activeRecordingFailureSessionIDs.insert(sessionID).second) co_return;
    control.captureShutdownRequestedSessionIDs.insert(sessionID);
    output_route::cancelAutomaticMicrophoneRouteSwitch(store);
    auto& scheduler = recovery.echoCancellationRouteEvaluationScheduler;
    if (scheduler.pendingTask) scheduler.pendingTask->cancel();
    scheduler.pendingTask.reset();
    scheduler.pendingToken.reset();

    if (!isCurrentCapture(store, sessionID, failure.captureGeneration)) {
        clearCaptureFailureMarks(store, sessionID);
        co_return;
    }
    const auto began = area.beginCaptureTransition(SessionCaptureTransitionKind::recordingFailure, sessionID);
    if (!began) {
        clearCaptureFailureMarks(store, sessionID);
        co_return;
    }
    const UUID token = *began;
    auto finish = [&store, sessionID, token] {
        store.recording().endCaptureTransition(token);
        clearCaptureFailureMarks(store, sessionID);
    };
    auto session = store.fetchSessionRecordReportingFailure(sessionID);
    if (!session || fromRawValue<SessionState>(session->stateRaw) != SessionState::recording) {
        finish();
        co_return;
    }
    const Date now = store.clock().now();
    store.logPerformance("Recording coordinator reported active capture failure for session " +
                         sessionID.uuidString() + ": " + failure.message);
    co_await area.endRecordingPrewarm(sessionID, RecordingPrewarmSource::session(), false);
    const auto stop = co_await store.recordingCoordinator().stopRecording(true);
    setPausedPhase(store, sessionID);
    const std::string mode = sessionModeLabel(area.userSelectedRecordingMode(sessionID));
    area.clearActiveRecordingState(sessionID);

    std::shared_ptr<SessionAudioAssetRecord> asset;
    try {
        asset = store.fetchSessionAudioAssetRecord(sessionID);
    } catch (const std::exception&) {
    }
    const int64_t duration = area.recordedAudioDuration(*session, asset.get(), now, true);
    if (co_await area.reportRecordingStopTelemetry(stop, session, asset, sessionID, now, duration)) {
        finish();
        co_return;
    }
    setPausedPhase(store, sessionID);
    store.setRecordingInterruption(RecordingInterruptionNotice{sessionID, std::nullopt});
    co_await store.speech().cancelLocalSpeechProcessing(sessionID, true);

    const bool writeProblem = stop.microphoneWriteDiagnostics.failedWriteBufferCount > 0 ||
                              stop.microphoneWriteDiagnostics.droppedWriteBufferCount > 0 ||
                              stop.systemAudioWriteDiagnostics.failedWriteBufferCount > 0 ||
                              stop.systemAudioWriteDiagnostics.droppedWriteBufferCount > 0;
    const std::string message =
        writeProblem || stop.trackProblemMessage() ? stop.unreadableAudioFailureMessage() : failure.message;
    std::exception_ptr error;
    try {
        if (asset) {
            capture::audio_asset::applyStopMetadata(*asset, session->startedAt, now, stop);
            capture::audio_asset::finalizeTrackStates(*asset, stop);
        }
        session->stateRaw = "transcription_failed";
        session->endedAt = now;
        session->durationSeconds = duration;
        session->recordingActiveStartedAt.reset();
        session->recordingPausedAt.reset();
        session->recordingAccumulatedDurationSeconds = double(duration);
        session->transcriptionErrorMessage = message;
        session->noteErrorMessage.reset();
        session->updatedAt = now;
        store.savePersistentChanges(true);
    } catch (...) {
        error = std::current_exception();
    }
    if (error) {
        store.reportFailure(localizedDescription(error));
        finish();
        co_return;
    }
    try {
        co_await store.library().reloadLibrary();
    } catch (const std::exception&) {
    }
    // The notice carries the alert's id, so withdrawing one finds the other.
    presentRecordingInterruption(store, sessionID, "Recording Failed", message);
    const std::string category = failureCategoryOf(message);
    AnalyticsProperties properties{
        {"failure_stage", "capture_integrity"}, {"error_category", category}, {"session_mode", mode}};
    if (category == "audio_unavailable")
        properties["audio_failure_reason"] = stop.microphoneFailureReason().value_or("unknown");
    store.dependencies().areas.speech->trackSessionAnalyticsEvent("transcription_failed", sessionID, properties);
    finish();
}

}  // namespace

QCoro::Task<void> handleRecordingCoordinatorFailure(SessionStore& store, RecordingCoordinatorFailure failure) {
    auto& control = store.recordingControl();
    auto& driver = store.recordingCoordinator();
    if (control.stoppingSessionID) co_return;
    if (driver.captureGeneration() != failure.captureGeneration) co_return;
    std::optional<UUID> sessionID = control.activeRecordingSessionID;
    if (!sessionID && driver.isRecording()) {
        if (auto transition = store.activeSessionCaptureTransition()) sessionID = transition->sessionID;
    }
    if (!sessionID) co_return;
    if (store.activeSessionCaptureTransition()) co_await store.recording().gate().waitUntilIdle();
    if (!isCurrentCapture(store, *sessionID, failure.captureGeneration)) co_return;
    if (store.activeSessionCaptureTransition()) co_return;
    // A failed track is restarted automatically; a full volume of the
    // system-managed back end is not worth a restart, and a report without
    // capture detail fails the session, keeping what was recorded.
    if (failure.captureFailure) {
        const auto& detail = *failure.captureFailure;
        if (!(driver.usesSystemManagedCapture() && capture::isOutOfSpaceError(detail.domain, detail.code))) {
            co_await restartCaptureAfterCoordinatorFailure(store, *sessionID, std::move(failure));
            co_return;
        }
    }
    co_await failRecordingSession(store, *sessionID, failure);
}

QCoro::Task<void> handleMicrophoneCaptureStall(SessionStore& store, MicrophoneCaptureInterruption interruption) {
    if (!interruption.captureGeneration) co_return;
    const std::string message = "Microphone audio stopped arriving.";
    RecordingCoordinatorFailure failure{
        message, *interruption.captureGeneration,
        capture::RecordingCaptureFailure{RecordingCaptureTrack::microphone,
                                         capture::RecordingCaptureFailure::Origin::inputStall,
                                         kMicrophoneCaptureDomain, 1, message}};
    co_await handleRecordingCoordinatorFailure(store, std::move(failure));
}

QCoro::Task<void> handleMicrophoneRouteRecoveryRequest(SessionStore& store, MicrophoneRouteRecoveryRequest request) {
    const std::string message = "Microphone input format changed.";
    RecordingCoordinatorFailure failure{
        message, request.captureGeneration,
        capture::RecordingCaptureFailure{RecordingCaptureTrack::microphone,
                                         capture::RecordingCaptureFailure::Origin::inputFormat,
                                         kMicrophoneCaptureDomain, 2, message}};
    co_await handleRecordingCoordinatorFailure(store, std::move(failure));
}

}  // namespace velnor
