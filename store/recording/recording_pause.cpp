#include "store/recording/recording_pause.h"

#include <cctype>

#include "capture/recording/recording_segments.h"
#include "model/records.h"
#include "platform/persistence/context.h"
#include "speech/admission/session_resource_telemetry.h"
#include "store/errors.h"
#include "store/library/library_area.h"
#include "store/pending_area_states.h"
#include "store/recording/output_route.h"
#include "store/recording/capture_recovery.h"
#include "store/recording/recording_control_area.h"
#include "store/services/library_areas.h"
#include "store/session_store.h"
#include "store/session_store_dependencies.h"
#include "store/speech/speech_area.h"

namespace velnor {

namespace {

// Recorded-audio failures are "audio_unavailable"; the rest "other".
std::string pauseFailureCategory(const std::string& message) {
    std::string lower = message;
    for (auto& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
    return lower.find("audio") != std::string::npos ? "audio_unavailable" : "other";
}

std::string trimmed(const std::string& text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return {};
    return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

bool hasCleanWrites(const capture::RecordingStopMetadata& stop) {
    return stop.microphoneWriteDiagnostics.failedWriteBufferCount <= 0 &&
           stop.microphoneWriteDiagnostics.droppedWriteBufferCount <= 0 &&
           stop.systemAudioWriteDiagnostics.failedWriteBufferCount <= 0 &&
           stop.systemAudioWriteDiagnostics.droppedWriteBufferCount <= 0 && !stop.trackProblemMessage();
}

// A failed save keeps the change in the context (the capture did stop) and
// tells the user.
bool savePause(SessionStore& store) {
    try {
        store.savePersistentChanges(true);
        return true;
    } catch (const std::exception& error) {
        store.reportFailure(localizedDescription(error));
        return false;
    }
}

QCoro::Task<void> reloadQuietly(SessionStore& store) {
    try {
        co_await store.library().reloadLibrary();
    } catch (const std::exception&) {
    }
}

}  // namespace

QCoro::Task<void> pauseSession(SessionStore& store) {
    auto& control = store.recordingControl();
    auto& recovery = store.captureRecovery();
    auto& area = store.recording();

    if (control.stoppingSessionID) co_return;
    std::optional<UUID> found = control.activeRecordingSessionID;
    if (!found) {
        if (auto item = area.activeCaptureSessionItem()) found = item->id;
    }
    if (!found) co_return;
    const UUID target = *found;

    clearPendingCaptureRecovery(store, target, true);
    recovery.captureRecoveryCadence.erase(target);
    control.captureShutdownRequestedSessionIDs.insert(target);
    if (recovery.captureRecoveryTask) recovery.captureRecoveryTask->cancel();
    output_route::cancelAutomaticMicrophoneRouteSwitch(store);
    auto& scheduler = recovery.echoCancellationRouteEvaluationScheduler;
    if (scheduler.pendingTask) scheduler.pendingTask->cancel();
    scheduler.pendingTask.reset();
    scheduler.pendingToken.reset();

    co_await area.gate().waitUntilIdle();

    auto& shutdown = store.recordingControl().captureShutdownRequestedSessionIDs;
    if (store.recordingControl().stoppingSessionID) {
        shutdown.erase(target);
        co_return;
    }
    const auto began = area.beginCaptureTransition(SessionCaptureTransitionKind::pause, target);
    if (!began) {
        shutdown.erase(target);
        co_return;
    }
    const UUID token = *began;
    auto finish = [&store, target, token] {
        store.recording().endCaptureTransition(token);
        store.recordingControl().captureShutdownRequestedSessionIDs.erase(target);
    };

    auto session = store.fetchSessionRecordReportingFailure(target);
    if (!session) {
        finish();
        co_return;
    }
    auto& driver = store.recordingCoordinator();
    const auto state = fromRawValue<SessionState>(session->stateRaw);
    if (state != SessionState::recording && !driver.isRecording()) {
        finish();
        co_return;
    }
    if (state != SessionState::recording)
        store.logPerformance("Pause session found active recorder while session state was " +
                             (state ? rawValue(*state) : std::string("draft")));

    const Date pausedAt = store.clock().now();
    store.logPerformance("Pause session audio shutdown starting");
    co_await area.endRecordingPrewarm(target, std::nullopt, false);
    const auto stop = co_await driver.stopRecording(false);
    if (auto telemetry = store.dependencies().sessionResourceTelemetry)
        telemetry->setRunPhase(SessionResourcePhase::paused, target);
    store.logPerformance("Pause session audio shutdown completed");
    area.clearActiveRecordingState(target);

    std::shared_ptr<SessionAudioAssetRecord> asset;
    try {
        asset = store.fetchSessionAudioAssetRecord(target);
    } catch (const std::exception&) {
    }
    const int64_t duration = area.recordedAudioDuration(*session, asset.get(), pausedAt, true);
    if (co_await area.reportRecordingStopTelemetry(stop, session, asset, target, pausedAt, duration)) {
        finish();
        co_return;
    }
    const std::string mode = sessionModeLabel(area.userSelectedRecordingMode(target));
    auto& speech = *store.dependencies().recordingControl.speech;

    if (hasCleanWrites(stop)) {
        co_await speech.sealLiveSegments(target, "paused");
        std::exception_ptr failure;
        try {
            capture::recording_lifecycle::applyPausedState(*session, asset.get(), pausedAt, stop);
            if (asset) output_route::recordRouteStateOnLastSegment(store, target, *asset, session->startedAt);
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) {
            store.reportFailure(localizedDescription(failure));
            finish();
            co_return;
        }
        if (!savePause(store)) {
            finish();
            co_return;
        }
        co_await reloadQuietly(store);
        store.dependencies().areas.speech->trackSessionAnalyticsEvent("recording_paused", target,
                                                                      {{"session_mode", mode}});
        finish();
        co_return;
    }

    // Unusable audio: the session ends as failed rather than paused.
    co_await store.speech().cancelLocalSpeechProcessing(target, true);
    const std::string message = stop.unreadableAudioFailureMessage();
    std::exception_ptr failure;
    try {
        if (asset) {
            capture::audio_asset::applyStopMetadata(*asset, session->startedAt, pausedAt, stop);
            capture::audio_asset::finalizeTrackStates(*asset, stop);
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        store.reportFailure(localizedDescription(failure));
        finish();
        co_return;
    }
    session->stateRaw = "transcription_failed";
    session->endedAt = pausedAt;
    session->durationSeconds = duration;
    session->recordingActiveStartedAt.reset();
    session->recordingPausedAt.reset();
    session->recordingAccumulatedDurationSeconds = double(duration);
    session->transcriptionErrorMessage = message;
    session->noteErrorMessage.reset();
    session->updatedAt = pausedAt;
    if (!savePause(store)) {
        finish();
        co_return;
    }
    co_await reloadQuietly(store);
    if (const auto shown = trimmed(message); !shown.empty())
        store.setActiveErrorAlert(AppErrorAlertContext{UUID::random(), "Recording Failed", shown, std::nullopt, false});
    const std::string category = pauseFailureCategory(message);
    AnalyticsProperties properties{
        {"failure_stage", "capture_integrity"}, {"error_category", category}, {"session_mode", mode}};
    if (category == "audio_unavailable")
        properties["audio_failure_reason"] = stop.microphoneFailureReason().value_or("unknown");
    store.dependencies().areas.speech->trackSessionAnalyticsEvent("transcription_failed", target, properties);
    finish();
}

}  // namespace velnor
