// What undoes or keeps a capture: the provisional capture of a start that
// ended after its recorder opened, the rollback of a journalled attempt or
// of a whole start, the settlement of a stopped provisional capture, the
// paused-state snapshot, the teardown of a recording's store state, and the
// recording prewarm kept in step with the transcription worker.

#include <QPointer>

#include "capture/files/local_file_store_background.h"
#include "capture/recording/recording_segments.h"
#include "model/records.h"
#include "store/errors.h"
#include "store/library/library_area.h"
#include "store/recording/recording_control_area.h"
#include "store/recording/recording_control_area_p.h"
#include "store/session_store.h"
#include "platform/persistence/context.h"
#include "store/pending_area_states.h"
#include "store/services/library_areas.h"
#include "store/session_store_dependencies.h"
#include "store/speech/speech_area.h"

namespace velnor {

namespace {
}  // namespace

// ---------------------------------------------------------------- provisional capture

QCoro::Task<void> RecordingControlArea::resolveProvisionalCapture(UUID sessionID,
                                                                  std::shared_ptr<CaptureStartProgress> progress,
                                                                  bool captureMicrophone, bool captureSystemAudio,
                                                                  SessionRecordingMode mode, bool cancelSpeechWork) {
    co_await endRecordingPrewarm(sessionID, RecordingPrewarmSource::session(), false);
    const auto stop = co_await store_.recordingCoordinator().stopRecording(false);
    recording::setResourcePhase(store_.dependencies().sessionResourceTelemetry.get(), SessionResourcePhase::paused,
                                sessionID);
    if (capture::RecordingStopMetadata::hasUsableAudio(stop)) {
        const Date end = store_.clock().now();
        clearActiveRecordingState(sessionID);
        std::exception_ptr failure;
        try {
            commitStartedCaptureSegment(*progress->sessionRecord, *progress->audioAsset, *progress->files,
                                        *progress->captureMetadata, captureMicrophone, captureSystemAudio, mode,
                                        progress->outputRoute, *progress->startedAt);
            capture::recording_lifecycle::openIntervalAtAttemptStart(*progress->sessionRecord, *progress->audioAsset, end);
            capture::recording_lifecycle::applyPausedState(*progress->sessionRecord, progress->audioAsset.get(), end,
                                                           stop);
            store_.savePersistentChanges(true);
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) {
            // The journal entry and the files stay for the recovery at the next launch.
            store_.reportFailure(localizedDescription(failure));
        } else {
            if (progress->attempt) co_await completeCaptureAttempt(*progress->attempt);
            try {
                co_await store_.library().reloadLibrary();
            } catch (const std::exception&) {
            }
        }
    } else {
        if (progress->attempt) {
            co_await rollBackCaptureAttempt(*progress->attempt, *progress->files,
                                            "provisional capture contained no recoverable audio");
        } else if (auto& files = store_.dependencies().recordingControl.files) {
            co_await capture::background::removeRecordingFiles(*files, *progress->files, &store_);
        }
        clearActiveRecordingState(sessionID);
        store_.context().rollback();
    }
    if (cancelSpeechWork)
        co_await store_.speech().cancelLocalSpeechProcessing(sessionID, true);
}

QCoro::Task<void> RecordingControlArea::rollBackCaptureAttempt(capture::RecordingCaptureAttempt attempt,
                                                               capture::RecordingFileSet files, std::string reason) {
    (void)files;  // the journal derives the files from the attempt itself
    std::exception_ptr failure;
    try {
        auto& store = store_.dependencies().recordingControl.files;
        if (!store) throw AreaUnavailableError("recording files");
        co_await capture::background::rollBackCaptureAttempt(*store, attempt, &store_);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure)
        store_.logPerformance("Recording capture rollback deferred attempt=" + recording::upper(attempt.attemptID) +
                              " session=" + recording::upper(attempt.sessionID) + " reason=" + reason + ": " +
                              localizedDescription(failure));
}

QCoro::Task<void> RecordingControlArea::rollBackRecordingCapture(UUID sessionID, capture::RecordingFileSet files,
                                                                 std::optional<capture::RecordingCaptureAttempt> attempt,
                                                                 std::string reason) {
    store_.logPerformance("Rolling back recording capture for session " + recording::upper(sessionID) + " because " + reason);
    co_await endRecordingPrewarm(sessionID, RecordingPrewarmSource::session(), false);
    // The recorder stops before any file goes, so nothing is deleted while written.
    co_await store_.recordingCoordinator().stopRecording(false);
    recording::setResourcePhase(store_.dependencies().sessionResourceTelemetry.get(), SessionResourcePhase::paused,
                                sessionID);
    clearActiveRecordingState(sessionID);
    co_await store_.speech().cancelLocalSpeechProcessing(sessionID, true);
    if (attempt) {
        co_await rollBackCaptureAttempt(*attempt, files, reason);
    } else if (auto& store = store_.dependencies().recordingControl.files) {
        co_await capture::background::removeRecordingFiles(*store, files, &store_);
    }
    store_.context().rollback();
}

QCoro::Task<bool> RecordingControlArea::settleProvisionalCapture(
    UUID sessionID, std::shared_ptr<SessionRecord> session, std::shared_ptr<SessionAudioAssetRecord> asset,
    capture::RecordingFileSet files, std::optional<capture::RecordingCaptureAttempt> attempt,
    capture::RecordingStopMetadata stop, std::optional<RecordingMicrophoneRouteWarning> routeWarning) {
    if (!capture::RecordingStopMetadata::hasUsableAudio(stop)) {
        if (attempt) co_await rollBackCaptureAttempt(*attempt, files, "provisional capture contained no recoverable audio");
        else if (auto& store = store_.dependencies().recordingControl.files)
            co_await capture::background::removeRecordingFiles(*store, files, &store_);
        co_return false;
    }
    const Date pausedAt = store_.clock().now();
    clearActiveRecordingState(sessionID);
    std::exception_ptr failure;
    try {
        if (asset) capture::recording_lifecycle::openIntervalAtAttemptStart(*session, *asset, pausedAt);
        capture::recording_lifecycle::applyPausedState(*session, asset.get(), pausedAt, stop);
        if (routeWarning) capture::audio_asset::appendMicrophoneRouteWarning(*routeWarning, *asset, session->startedAt);
        store_.savePersistentChanges(true);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        store_.reportFailure(localizedDescription(failure));
        co_return true;
    }
    if (attempt) co_await completeCaptureAttempt(*attempt);
    try {
        co_await store_.library().reloadLibrary();
    } catch (const std::exception&) {
    }
    co_return true;
}

// ---------------------------------------------------------------- paused snapshot

PausedRecordingRouteSnapshot RecordingControlArea::makePausedRecordingRouteSnapshot(
    const SessionRecord& session, const SessionAudioAssetRecord& asset) const {
    PausedRecordingRouteSnapshot s;
    s.activeRoute = store_.captureRecovery().activeRecordingMicrophoneRoute;
    s.coordinatorMicrophoneDeviceID = store_.recordingCoordinator().microphoneDeviceID();
    s.recordingSegments = capture::audio_asset::decodedRecordingSegments(asset, session.startedAt);
    s.sessionStateRaw = session.stateRaw;
    s.recordingAccumulatedDurationSeconds = session.recordingAccumulatedDurationSeconds;
    s.recordingActiveStartedAt = session.recordingActiveStartedAt;
    s.recordingPausedAt = session.recordingPausedAt;
    s.durationSeconds = session.durationSeconds;
    s.sessionUpdatedAt = session.updatedAt;
    s.therapistTrackStatusRaw = asset.therapistTrackStatusRaw;
    s.clientTrackStatusRaw = asset.clientTrackStatusRaw;
    s.captureSampleRate = asset.captureSampleRate;
    s.captureChannelCount = asset.captureChannelCount;
    s.startedAtHostTime = asset.startedAtHostTime;
    s.endedAtHostTime = asset.endedAtHostTime;
    return s;
}

void RecordingControlArea::restorePausedRecordingRouteSnapshot(const PausedRecordingRouteSnapshot& s,
                                                               SessionRecord& session,
                                                               SessionAudioAssetRecord& asset) {
    capture::audio_asset::storeRecordingSegments(s.recordingSegments, asset);
    session.stateRaw = s.sessionStateRaw;
    session.recordingAccumulatedDurationSeconds = s.recordingAccumulatedDurationSeconds;
    session.recordingActiveStartedAt = s.recordingActiveStartedAt;
    session.recordingPausedAt = s.recordingPausedAt;
    session.durationSeconds = s.durationSeconds;
    session.updatedAt = s.sessionUpdatedAt;
    asset.therapistTrackStatusRaw = s.therapistTrackStatusRaw;
    asset.clientTrackStatusRaw = s.clientTrackStatusRaw;
    asset.captureSampleRate = s.captureSampleRate;
    asset.captureChannelCount = s.captureChannelCount;
    asset.startedAtHostTime = s.startedAtHostTime;
    asset.endedAtHostTime = s.endedAtHostTime;
    store_.captureRecovery().activeRecordingMicrophoneRoute = s.activeRoute;
    std::optional<uint32_t> selected = s.coordinatorMicrophoneDeviceID;
    if (s.activeRoute && s.activeRoute->currentDevice) {
        const auto& wanted = *s.activeRoute->currentDevice;
        for (const auto& device : store_.availableMicrophones()) {
            const bool same = !wanted.uid.empty() && !device.uid.empty() ? device.uid == wanted.uid
                                                                           : device.id == wanted.id;
            if (same) {
                selected = device.id;
                break;
            }
        }
    }
    store_.setSelectedMicrophoneDeviceID(selected);
    store_.recordingCoordinator().setMicrophoneDeviceID(s.coordinatorMicrophoneDeviceID);
    store_.recordingControl().activeRecordingSessionID.reset();
    store_.setActiveRecordingDurationAnchor(std::nullopt);
}

QCoro::Task<void> RecordingControlArea::saveAndReload() {
    try {
        store_.savePersistentChanges(true);
    } catch (const std::exception& error) {
        store_.reportError(error);
        co_return;
    }
    try {
        co_await store_.library().reloadLibrary();
    } catch (const std::exception&) {
    }
}

QCoro::Task<void> RecordingControlArea::completeCaptureAttempt(capture::RecordingCaptureAttempt attempt) {
    std::exception_ptr failure;
    try {
        auto& store = store_.dependencies().recordingControl.files;
        if (!store) throw AreaUnavailableError("recording files");
        co_await capture::background::removeCaptureAttempt(*store, attempt, &store_);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure)
        store_.logPerformance("Recording capture journal cleanup deferred attempt=" + recording::upper(attempt.attemptID) +
                              " session=" + recording::upper(attempt.sessionID) + ": " + localizedDescription(failure));
}

// ---------------------------------------------------------------- teardown

void RecordingControlArea::clearActiveRecordingState(const UUID& sessionID) {
    cancelRecordingPrewarm(sessionID, RecordingPrewarmSource::session());
    auto& recovery = store_.captureRecovery();
    if (auto found = recovery.captureVerificationTasks.find(sessionID); found != recovery.captureVerificationTasks.end()) {
        auto task = std::move(found->second);
        recovery.captureVerificationTasks.erase(found);
        task.cancel();
    }
    if (store_.verifyingRecoveredAudioSessionID() == sessionID) store_.setVerifyingRecoveredAudioSessionID(std::nullopt);
    auto& control = store_.recordingControl();
    if (control.activeRecordingSessionID == sessionID) control.activeRecordingSessionID.reset();
    if (auto anchor = store_.activeRecordingDurationAnchor(); anchor && anchor->sessionID == sessionID)
        store_.setActiveRecordingDurationAnchor(std::nullopt);
    recovery.activeMicrophoneInterruptionGenerationBySessionID.erase(sessionID);
    recovery.pendingMicrophoneFormatRecoveryGenerationBySessionID.erase(sessionID);
    recovery.pendingMicrophoneCaptureInterruptionsBySessionID.erase(sessionID);
    recovery.microphoneRouteRetryCountBySessionID.erase(sessionID);
    if (recovery.activeRecordingMicrophoneRoute && recovery.activeRecordingMicrophoneRoute->sessionID == sessionID)
        recovery.activeRecordingMicrophoneRoute.reset();
    if (recovery.automaticMicrophoneRouteSwitchTask) {
        recovery.automaticMicrophoneRouteSwitchTask->cancel();
        recovery.automaticMicrophoneRouteSwitchTask.reset();
    }
    recovery.automaticMicrophoneRouteSwitchEvaluationToken.reset();
    auto& scheduler = recovery.echoCancellationRouteEvaluationScheduler;
    if (scheduler.pendingTask) scheduler.pendingTask->cancel();
    scheduler.pendingTask.reset();
    scheduler.pendingToken.reset();
}

void RecordingControlArea::finishSessionCaptureBookkeeping(bool prewarmSettled, const std::optional<UUID>& prewarmID,
                                                           const UUID& sessionID, const UUID& token) {
    if (!prewarmSettled && prewarmID) cancelHandedOffRecordingPrewarm(prewarmID, sessionID);
    endCaptureTransition(token);
    auto& control = store_.recordingControl();
    auto& recovery = store_.captureRecovery();
    control.captureShutdownRequestedSessionIDs.erase(sessionID);
    recovery.activeEchoCancellationFailoverSessionIDs.erase(sessionID);
    recovery.echoCancellationDisabledSessionIDs.erase(sessionID);
    recovery.echoCancellationRouteTransitionStateBySessionID.erase(sessionID);
    recovery.echoCancellationFallbackTelemetryReportedSessionIDs.erase(sessionID);
    if (control.stoppingSessionID == sessionID) control.stoppingSessionID.reset();
}

QCoro::Task<capture::RecordingStopMetadata> RecordingControlArea::stopCaptureSegmentForRestart(UUID sessionID,
                                                                                              bool captureFailed,
                                                                                              std::string endReason) {
    co_await endRecordingPrewarm(sessionID, RecordingPrewarmSource::session(), endReason == "final_stitch");
    auto stop = co_await store_.recordingCoordinator().stopRecording(captureFailed);
    recording::setResourcePhase(store_.dependencies().sessionResourceTelemetry.get(), SessionResourcePhase::paused,
                                sessionID);
    co_return stop;
}

// ---------------------------------------------------------------- recording prewarm

QCoro::Task<void> RecordingControlArea::beginRecordingPrewarm(UUID sessionID, RecordingPrewarmSource source) {
    const UUID id = UUID::random();
    store_.dictation().recordingPrewarmCapture = RecordingPrewarmCapture{id, sessionID, source};
    QPointer<SessionStore> weak(&store_);
    RecordingSpeechServices::PrewarmConditions conditions = [weak, id, sessionID,
                                                             source]() -> QCoro::Task<RecordingASRPrewarmConditions> {
        if (!weak) co_return RecordingASRPrewarmConditions{};
        auto answer = co_await weak->recording().recordingPrewarmConditions(id, sessionID, source);
        co_return answer;
    };
    auto speech = store_.dependencies().recordingControl.speech;
    co_await speech->beginRecordingPrewarm(id, sessionID, conditions);
    const auto& now = store_.dictation().recordingPrewarmCapture;
    if (!now || now->id != id) co_await speech->cancelRecordingPrewarm(id, std::nullopt);
}

QCoro::Task<void> RecordingControlArea::endRecordingPrewarm(UUID sessionID,
                                                            std::optional<RecordingPrewarmSource> source,
                                                            bool handOff) {
    const auto capture = store_.dictation().recordingPrewarmCapture;
    if (!capture || capture->sessionID != sessionID || (source && capture->source != *source)) co_return;
    co_await store_.dependencies().recordingControl.speech->endRecordingPrewarm(capture->id, handOff);
    auto& now = store_.dictation().recordingPrewarmCapture;
    if (now && now->id == capture->id) now.reset();
}

void RecordingControlArea::cancelRecordingPrewarm(const UUID& sessionID,
                                                  const std::optional<RecordingPrewarmSource>& source) {
    auto& capture = store_.dictation().recordingPrewarmCapture;
    if (!capture || capture->sessionID != sessionID) return;
    if (source && capture->source != *source) return;
    const UUID id = capture->id;
    capture.reset();
    // Only the prewarm whose id was cleared is cancelled; a newer one survives.
    auto speech = store_.dependencies().recordingControl.speech;
    d_->detached.push_back(StoreTask<>::start([speech, id](platform::async::CancellationToken) -> QCoro::Task<void> {
        co_await speech->cancelRecordingPrewarm(id, std::nullopt);
    }));
}

void RecordingControlArea::cancelHandedOffRecordingPrewarm(const std::optional<UUID>& prewarmID, const UUID& sessionID) {
    if (!prewarmID) return;
    auto speech = store_.dependencies().recordingControl.speech;
    const UUID id = *prewarmID;
    d_->detached.push_back(StoreTask<>::start([speech, id, sessionID](platform::async::CancellationToken) -> QCoro::Task<void> {
        co_await speech->cancelRecordingPrewarm(id, sessionID);
    }));
}

void RecordingControlArea::releaseIdleTranscriptionWarmLease() {
    if (!store_.dictation().processingDictations.empty()) return;
    // The pipeline tokens live with speech orchestration; without it no session has one.
    auto speech = store_.dependencies().recordingControl.speech;
    d_->detached.push_back(StoreTask<>::start([speech](platform::async::CancellationToken) -> QCoro::Task<void> {
        co_await speech->releaseWarmLeaseIfIdle();
    }));
}

QCoro::Task<RecordingASRPrewarmConditions> RecordingControlArea::recordingPrewarmConditions(
    UUID prewarmID, UUID sessionID, RecordingPrewarmSource source) {
    const auto headroom = store_.dependencies().transcriptionHeadroom ? store_.dependencies().transcriptionHeadroom()
                                                                     : TranscriptionComputeHeadroomSnapshot{};
    const bool diarizationBusy = co_await store_.dependencies().recordingControl.speech->diarizationHoldsWorker();
    const auto& control = store_.recordingControl();
    const auto& dictation = store_.dictation();
    const auto transcript = store_.transcriptDictation();
    const auto transition = store_.activeSessionCaptureTransition();

    bool recordingLive;
    if (source.kind == RecordingPrewarmSource::Kind::session) {
        recordingLive = control.activeRecordingSessionID == sessionID && store_.recordingCoordinator().isRecording();
    } else {
        recordingLive = dictation.activeSessionDictationID == source.sessionID && transcript.sessionID == sessionID &&
                        (transcript.status == ContextDictationStatus::listening ||
                         store_.dictationCaptureStopInFlight());
    }
    const bool transitionBlocks =
        transition && (transition->sessionID != sessionID || transition->kind != SessionCaptureTransitionKind::stop);
    const bool otherSessionRecording = control.activeRecordingSessionID && *control.activeRecordingSessionID != sessionID;
    const bool dictationConflict = transcript.status != ContextDictationStatus::idle &&
                                   (source.kind == RecordingPrewarmSource::Kind::session || transcript.sessionID != sessionID);
    bool otherProcessing = false;
    for (const auto& [id, token] : dictation.processingDictations) otherProcessing = otherProcessing || id != sessionID;

    RecordingASRPrewarmConditions answer;
    answer.canRetain = !control.sessionCaptureTransitionGate.isApplicationTerminationRequested && headroom.hasHeadroom &&
                       !otherSessionRecording && !transitionBlocks && !dictationConflict && !diarizationBusy &&
                       !otherProcessing;
    if (recordingLive) {
        answer.isCurrent = dictation.recordingPrewarmCapture && dictation.recordingPrewarmCapture->id == prewarmID;
        answer.canStart = answer.canRetain && !transition && !store_.dictationCaptureStopInFlight() &&
                          !control.captureShutdownRequestedSessionIDs.count(sessionID) && !control.stoppingSessionID;
    }
    co_return answer;
}

}  // namespace velnor
