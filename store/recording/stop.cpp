// The stop of a session: confirmation, the stop transition, the audio
// shutdown, the stop outcome (a low-storage stop or a system-audio
// interruption settles the session itself), then the good ending (the
// session goes on to transcription) or the failed ending ("Recording
// Failed"), and the bookkeeping that ends the transition on every path.

#include <cmath>

#include "capture/recording/recording_segments.h"
#include "model/documents/text.h"
#include "model/records.h"
#include "store/library/support.h"
#include "store/analytics_labels.h"
#include "store/errors.h"
#include "store/library/library_area.h"
#include "store/recording/capture_recovery.h"
#include "store/recording/recording_control_area.h"
#include "store/recording/recording_control_area_p.h"
#include "store/session_store.h"
#include "platform/persistence/context.h"
#include "store/pending_area_states.h"
#include "store/services/library_areas.h"
#include "store/session_store_dependencies.h"
#include "store/speech/speech_area.h"

namespace velnor {

using capture::RecordingStopMetadata;

namespace {

constexpr const char* kUnsavedStopMessage =
    "Velnor stopped recording and kept the session audio, but could not save the session. Free up storage on this "
    "computer, then end the session again.";

// The error category of a failure message, as far as a capture failure
// needs it: recorded-audio failures are "audio_unavailable".
std::string generationFailureCategory(const std::string& message) {
    std::string lower = message;
    for (auto& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
    if (lower.find("audio") != std::string::npos) return "audio_unavailable";
    return "other";
}

void writeEnding(SessionRecord& session, const std::string& state, Date end, int64_t duration,
                 std::optional<std::string> transcriptionError) {
    session.stateRaw = state;
    session.endedAt = end;
    session.durationSeconds = duration;
    session.recordingActiveStartedAt.reset();
    session.recordingPausedAt.reset();
    session.recordingAccumulatedDurationSeconds = double(duration);
    session.transcriptionErrorMessage = std::move(transcriptionError);
    session.noteErrorMessage.reset();
    session.updatedAt = end;
}

// The capture stopped and its files stay, but the session was not saved
// (a full disk, most often): the user is told, and ending the session again
// finishes it.
void reportUnsavedStop(SessionStore& store, const std::exception_ptr& failure) {
    const std::string reason = localizedDescription(failure);
    store.setTransientErrorMessage(reason);
    store.presentErrorAlert(std::string(kUnsavedStopMessage) + " (" + reason + ")", kAttentionAlertTitle);
}

// Ends a stopped session as failed, with its recorded audio's stop metadata.
// A failed save is discarded and reported, and answers false.
bool saveFailedEnding(SessionStore& store, SessionRecord& session, SessionAudioAssetRecord* asset,
                      const RecordingStopMetadata& stop, Date end, int64_t duration, const std::string& message) {
    std::exception_ptr failure;
    try {
        if (asset) {
            capture::audio_asset::applyStopMetadata(*asset, session.startedAt, end, stop);
            capture::audio_asset::finalizeTrackStates(*asset, stop);
        }
        writeEnding(session, "transcription_failed", end, duration, message);
        store.savePersistentChanges(true);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure) return true;
    store.discardFailedChanges();
    reportUnsavedStop(store, failure);
    return false;
}

}  // namespace

void RecordingControlArea::stopActiveCaptureSession() {
    if (store_.recordingControl().stoppingSessionID) return;
    if (auto item = activeCaptureSessionItem()) requestStopConfirmation(item->id);
}

void RecordingControlArea::requestStopConfirmation(const UUID& sessionID) {
    if (store_.recordingControl().stoppingSessionID) return;
    store_.recordingControl().pendingStopSessionID = sessionID;
    store_.setSelectedSessionID(sessionID);
    store_.setIsPresentingStopConfirmation(true);
}

int64_t RecordingControlArea::recordedAudioDuration(const SessionRecord& session, const SessionAudioAssetRecord* asset,
                                                    Date end, bool wasRecording) const {
    double seconds = capture::recording_lifecycle::recordedDurationSeconds(session, asset, end, wasRecording);
    if (asset) {
        for (const auto& path : capture::audio_asset::allTrackPaths(*asset)) {
            if (!path) continue;
            if (auto metadata = capture::RecordingTrackFileMetadata::read(*path))
                seconds = std::max(seconds, metadata->durationSeconds);
        }
    }
    return std::max<int64_t>(0, int64_t(std::llround(seconds)));
}

QCoro::Task<void> RecordingControlArea::stopSession(UUID sessionID) { co_await runStopSession(sessionID); }

QCoro::Task<void> RecordingControlArea::runStopSession(UUID sessionID) {
    auto& control = store_.recordingControl();
    auto& services = store_.dependencies().recordingControl;
    auto& driver = store_.recordingCoordinator();

    // Refusals.
    if (control.stoppingSessionID) co_return;
    std::optional<UUID> owner = control.activeRecordingSessionID;
    if (!owner && store_.pendingCaptureRecovery()) owner = store_.pendingCaptureRecovery()->sessionID;
    std::optional<UUID> conflict;
    if (auto t = store_.activeSessionCaptureTransition(); t && t->sessionID != sessionID) conflict = t->sessionID;
    else if (owner && *owner != sessionID) conflict = owner;
    if (conflict) {
        store_.setIsPresentingStopConfirmation(false);
        control.pendingStopSessionID.reset();
        store_.presentErrorAlert("Pause or end the currently recording session before ending this paused session. "
                                 "Velnor will not interrupt audio that belongs to another session.",
                                 "Another Session Is Recording");
        co_return;
    }

    // Start of the stop.
    clearPendingCaptureRecovery(store_, sessionID, false);
    const auto requested = store_.clock().continuous();
    std::optional<UUID> prewarmID;
    if (const auto& prewarm = store_.dictation().recordingPrewarmCapture; prewarm && prewarm->sessionID == sessionID)
        prewarmID = prewarm->id;
    store_.logPerformance("Stop session requested for session " + recording::upper(sessionID));
    control.stoppingSessionID = sessionID;
    control.captureShutdownRequestedSessionIDs.insert(sessionID);
    if (auto& task = store_.captureRecovery().captureRecoveryTask) task->cancel();
    if (auto& task = store_.captureRecovery().automaticMicrophoneRouteSwitchTask) task->cancel();
    store_.captureRecovery().automaticMicrophoneRouteSwitchTask.reset();
    store_.captureRecovery().automaticMicrophoneRouteSwitchEvaluationToken.reset();
    auto& scheduler = store_.captureRecovery().echoCancellationRouteEvaluationScheduler;
    if (scheduler.pendingTask) scheduler.pendingTask->cancel();
    scheduler.pendingTask.reset();
    scheduler.pendingToken.reset();
    store_.setIsPresentingStopConfirmation(false);
    control.pendingStopSessionID.reset();

    co_await gate().waitUntilIdle();
    const auto began = beginCaptureTransition(SessionCaptureTransitionKind::stop, sessionID);
    if (!began) {
        control.captureShutdownRequestedSessionIDs.erase(sessionID);
        control.stoppingSessionID.reset();
        co_return;
    }
    const UUID token = *began;
    auto bookkeeping = [this, &control, prewarmID, sessionID, token](bool completed) {
        if (control.stoppingSessionID == sessionID) control.stoppingSessionID.reset();
        finishSessionCaptureBookkeeping(completed, prewarmID, sessionID, token);
    };
    co_await library::yieldToEventLoop();
    store_.logPerformance("Stop session confirmation dismissed", requested);

    // Reading the session.
    auto session = store_.fetchSessionRecordReportingFailure(sessionID);
    if (!session) {
        store_.logPerformance("Stop session could not find session record", requested);
        bookkeeping(false);
        co_return;
    }
    Date now = store_.clock().now();
    const auto state = fromRawValue<SessionState>(session->stateRaw);
    const bool driverRecording = driver.isRecording();
    const bool wasRecording = state == SessionState::recording || driverRecording;
    if (state != SessionState::recording && driverRecording)
        store_.logPerformance("Stop session found active recorder while session state was " +
                                  (state ? rawValue(*state) : std::string("draft")),
                              requested);
    // Only a recording or paused session has a recording to end: a start
    // that was rolled back leaves its draft as it was, and a session that
    // already went on (processing, complete, failed) keeps its outcome.
    if (!wasRecording && state != SessionState::paused) {
        store_.logPerformance("Stop session found no recording to end", requested);
        bookkeeping(false);
        co_return;
    }

    // A stop offered again after its session could not be saved: the
    // capture ended then, with what it reported then.
    std::optional<UnsavedRecordingStop> unsaved;
    if (auto found = control.unsavedStops.find(sessionID); found != control.unsavedStops.end()) {
        if (!driverRecording && found->second.stop) unsaved = found->second;
        control.unsavedStops.erase(found);
    }
    RecordingStopMetadata stop = RecordingStopMetadata::empty();
    if (unsaved) {
        stop = *unsaved->stop;
    } else if (wasRecording) {
        store_.logPerformance("Stop session audio shutdown starting", requested);
        co_await endRecordingPrewarm(sessionID, std::nullopt, true);
        stop = co_await driver.stopRecording(false);
        recording::setResourcePhase(store_.dependencies().sessionResourceTelemetry.get(), SessionResourcePhase::paused,
                                    sessionID);
        store_.logPerformance("Stop session audio shutdown completed", requested);
        clearActiveRecordingState(sessionID);
    }

    if (unsaved) now = unsaved->endedAt;
    // The capture has ended: a save that fails from here on keeps what it
    // reported for the stop offered again.
    auto keepUnsavedStop = [&control, sessionID, &stop, &now, wasRecording] {
        if (wasRecording)
            control.unsavedStops[sessionID] = {std::make_shared<const RecordingStopMetadata>(stop), now};
    };

    // Common part.
    std::shared_ptr<SessionAudioAssetRecord> asset;
    try {
        asset = store_.fetchSessionAudioAssetRecord(sessionID);
    } catch (const std::exception&) {
    }
    const int64_t duration = recordedAudioDuration(*session, asset.get(), now, wasRecording);
    if (co_await reportRecordingStopTelemetry(stop, session, asset, sessionID, now, duration)) {
        bookkeeping(false);
        co_return;
    }
    const bool clean = stop.microphoneWriteDiagnostics.failedWriteBufferCount < 1 &&
                       stop.microphoneWriteDiagnostics.droppedWriteBufferCount < 1 &&
                       stop.systemAudioWriteDiagnostics.failedWriteBufferCount < 1 &&
                       stop.systemAudioWriteDiagnostics.droppedWriteBufferCount < 1 && !stop.trackProblemMessage();
    const std::string mode = sessionModeLabel(userSelectedRecordingMode(sessionID));
    std::optional<RecordingStopMetadata> folded;
    if (wasRecording) folded = stop;

    if (clean) {
        std::exception_ptr failure;
        try {
            if (asset) {
                auto segments = capture::audio_asset::segmentsForUpdate(*asset, session->startedAt);
                segments = capture::recording_lifecycle::applyStopToLastSegment(segments, now, folded);
                capture::recording_lifecycle::FinalizedRecordingArtifacts::make(segments, asset->therapistTrackPath,
                                                                                asset->clientTrackPath)
                    .apply(*asset);
            }
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) {
            store_.reportFailure(localizedDescription(failure));
            bookkeeping(false);
            co_return;
        }
        store_.logPerformance("Recorded audio artifacts sessionDuration=" + std::to_string(duration) + "s therapist=" +
                              (asset && asset->therapistTrackPath ? *asset->therapistTrackPath : "none") +
                              " client=" + (asset && asset->clientTrackPath ? *asset->clientTrackPath : "none"));
        if (asset) capture::audio_asset::finalizeTrackStates(*asset, folded);
        writeEnding(*session, "processing_transcription", now, duration, std::nullopt);
        try {
            store_.savePersistentChanges(true);
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) {
            store_.discardFailedChanges();
            keepUnsavedStop();
            reportUnsavedStop(store_, failure);
            bookkeeping(false);
            co_return;
        }
        if (store_.selectedSessionID() == sessionID) store_.setSelectedTab(DetailTab::processNote);
        try {
            co_await store_.library().reloadLibrary();
        } catch (const std::exception&) {
        }
        store_.dependencies().areas.speech->trackSessionAnalyticsEvent(
            "recording_stopped", sessionID, {{"duration_bucket", analyticsDurationBucket(duration)}, {"session_mode", mode}});
        if (control.stoppingSessionID == sessionID) control.stoppingSessionID.reset();
        store_.library().presentNotificationChip(VelnorNotificationChip::Kind::sessionFinished);
        if (wasRecording) co_await services.speech->sealLiveSegments(sessionID, "stopped");
        recording::setResourcePhase(store_.dependencies().sessionResourceTelemetry.get(),
                                    SessionResourcePhase::processing, sessionID);
        try {
            store_.persistDiarizationResourceWait(sessionID);
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) {
            store_.reportFailure(localizedDescription(failure));
            bookkeeping(false);
            co_return;
        }
        co_await services.speech->openResourceWaitWindow(sessionID);
        bookkeeping(true);
        co_return;
    }

    // Failed ending: write failures, dropped buffers or a track problem.
    co_await store_.speech().cancelLocalSpeechProcessing(sessionID, true);
    const std::string message = stop.unreadableAudioFailureMessage();
    if (!saveFailedEnding(store_, *session, asset.get(), stop, now, duration, message)) {
        keepUnsavedStop();
        bookkeeping(false);
        co_return;
    }
    try {
        co_await store_.library().reloadLibrary();
    } catch (const std::exception&) {
    }
    store_.presentErrorAlert(message, "Recording Failed");
    const std::string category = generationFailureCategory(message);
    AnalyticsProperties properties{
        {"failure_stage", "capture_integrity"}, {"error_category", category}, {"session_mode", mode}};
    if (category == "audio_unavailable")
        properties["audio_failure_reason"] = stop.microphoneFailureReason().value_or("unknown");
    store_.dependencies().areas.speech->trackSessionAnalyticsEvent("transcription_failed", sessionID, properties);
    bookkeeping(false);
}

QCoro::Task<bool> RecordingControlArea::reportRecordingStopTelemetry(RecordingStopMetadata stop,
                                                                     std::shared_ptr<SessionRecord> session,
                                                                     std::shared_ptr<SessionAudioAssetRecord> asset,
                                                                     UUID sessionID, Date stopDate,
                                                                     int64_t durationSeconds) {
    const bool storage = stop.hasStorageStop();
    const auto disposition = stop.systemAudioInterruptionDisposition();
    if (!storage) {
        if (!disposition) co_return false;
        const bool writeProblem = stop.microphoneWriteDiagnostics.failedWriteBufferCount > 0 ||
                                  stop.microphoneWriteDiagnostics.droppedWriteBufferCount > 0 ||
                                  stop.systemAudioWriteDiagnostics.failedWriteBufferCount > 0 ||
                                  stop.systemAudioWriteDiagnostics.droppedWriteBufferCount > 0;
        const auto& interruption = *stop.systemAudioCaptureInterruption;
        const bool unreadable = *disposition == capture::SystemAudioInterruptionDisposition::unavailable;
        AnalyticsProperties event{
            {"capture_track", "system_audio"},
            {"capture_phase", interruption.phase == capture::RecordingCaptureInterruptionPhase::deliberateShutdown
                                  ? "deliberate_shutdown"
                                  : "active_capture"},
            {"capture_disposition", capture::rawValue(*disposition)},
            {"capture_error_domain", interruption.errorDomain},
            {"capture_error_code", std::to_string(interruption.errorCode)},
            {"microphone_coverage_bucket",
             stop.coverageBucket(stop.microphoneCaptureExpected, stop.effectiveMicrophoneFileMetadata(),
                                 stop.microphoneTimelineOriginHostTime)},
            {"system_audio_coverage_bucket",
             stop.coverageBucket(stop.systemAudioCaptureExpected, stop.systemAudioFileMetadata,
                                 stop.systemAudioTimelineOriginHostTime)},
            {"file_health", unreadable ? "missing_or_unreadable" : writeProblem ? "write_warning" : "readable"},
            {"duration_bucket", analyticsDurationBucket(durationSeconds)},
            {"session_mode", sessionModeLabel(userSelectedRecordingMode(sessionID))}};
        store_.dependencies().areas.telemetry->track("recording_capture_interrupted", event);
        if (*disposition == capture::SystemAudioInterruptionDisposition::autoTranscribe) {
            store_.library().presentNotificationChip(VelnorNotificationChip::Kind::systemAudioRecovered);
            co_return false;
        }
    }

    // Both stops settle the session themselves.
    recording::setResourcePhase(store_.dependencies().sessionResourceTelemetry.get(), SessionResourcePhase::paused,
                                sessionID);
    store_.setRecordingInterruption(RecordingInterruptionNotice{sessionID, std::nullopt});
    co_await store_.speech().cancelLocalSpeechProcessing(sessionID, !storage);

    std::string title, persisted, shown;
    std::optional<AppErrorAlertContext::RecoveryAction> action;
    Date end = stopDate;
    int64_t duration = durationSeconds;
    if (storage) {
        const bool writeProblem = stop.microphoneWriteDiagnostics.failedWriteBufferCount > 0 ||
                                  stop.microphoneWriteDiagnostics.droppedWriteBufferCount > 0 ||
                                  stop.systemAudioWriteDiagnostics.failedWriteBufferCount > 0 ||
                                  stop.systemAudioWriteDiagnostics.droppedWriteBufferCount > 0;
        const bool unverified = writeProblem || stop.trackProblemMessage().has_value();
        persisted = unverified ? "Velnor stopped recording because free storage is low. The source files have been "
                                 "retained, but at least one audio track could not be verified. Free some space "
                                 "before retrying recovery."
                               : "Velnor stopped recording because free storage is low. Your recorded audio has been "
                                 "saved. Free some space before transcribing the saved audio.";
        title = "Recording stopped because storage is low";
        shown = unverified ? "Velnor kept the recording files. Some audio may be missing. Free up space before trying "
                             "to recover the recording."
                           : "Your recording is saved. Free up space to transcribe it.";
        if (stop.storageStop && stop.storageStop->observedAt < stopDate) end = stop.storageStop->observedAt;
        duration = recordedAudioDuration(*session, asset.get(), end, true);
    } else if (*disposition == capture::SystemAudioInterruptionDisposition::unavailable) {
        title = "Recording Audio Could Not Be Recovered";
        persisted = shown = "Velnor could not recover readable system audio from this recording. The recording was "
                            "preserved where possible.";
    } else {
        title = "Transcribe the saved audio?";
        persisted = "Velnor saved the recording up to the interruption, but some client audio may be missing. You "
                    "can transcribe the saved audio, but please review the transcript carefully.";
        shown = "Velnor saved the audio it captured. Some client audio may be missing.";
        action = AppErrorAlertContext::RecoveryAction::transcribeSavedAudio(sessionID);
    }
    if (!saveFailedEnding(store_, *session, asset.get(), stop, end, duration, persisted)) co_return true;
    try {
        co_await store_.library().reloadLibrary();
    } catch (const std::exception&) {
    }
    // The interruption with its alert; the notice then carries the alert's id.
    store_.setRecordingInterruption(RecordingInterruptionNotice{sessionID, std::nullopt});
    store_.setActiveErrorAlert(AppErrorAlertContext{UUID::random(), title, shown, action, false});
    store_.setRecordingInterruption(RecordingInterruptionNotice{sessionID, store_.activeErrorAlert()->id});
    co_return true;
}

}  // namespace velnor
