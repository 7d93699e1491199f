#include "store/recording/recording_resume.h"

#include <algorithm>

#include "capture/files/local_file_store_background.h"
#include "capture/recording/recording_segments.h"
#include "capture/recording/startup_diagnostics.h"
#include "model/presentation/date_format.h"
#include "model/records.h"
#include "platform/audio/host_time.h"
#include "platform/defaults/user_defaults.h"
#include "platform/persistence/context.h"
#include "speech/admission/session_resource_telemetry.h"
#include "speech/durable/durable_records.h"
#include "store/byte_count.h"
#include "store/errors.h"
#include "store/product_error.h"
#include "store/library/library_area.h"
#include "store/pending_area_states.h"
#include "store/recording/capture_restart_support.h"
#include "store/recording/echo_cancellation_result.h"
#include "store/recording/output_route.h"
#include "store/recording/paused_resume.h"
#include "store/recording/recording_control_area.h"
#include "store/services/library_areas.h"
#include "store/session_store.h"
#include "store/session_store_dependencies.h"

namespace velnor {

using SegmentStartError = capture::RecordingStartError;

namespace {

constexpr int64_t kSegmentMinimumFreeBytes = 1'000'000'000;
constexpr int64_t kSegmentRecommendedFreeBytes = 2'000'000'000;
constexpr double kAdditionalSegmentStartTimeoutSeconds = 2.0;

void requireAuthority(SessionStore& store, const UUID& token, const UUID& sessionID) {
    if (!store.recording().isCaptureAuthoritative(token, sessionID)) throw SessionCaptureTransitionError();
}

// An echo cancellation that failed while it was asked for.
bool failedEchoCancellation(const RecordingSegmentMetadata& s) {
    return s.echoCancellationOutcome == RecordingEchoCancellationOutcome::failed && s.echoCancellationDiagnostics &&
           s.echoCancellationDiagnostics->requestedMode == RecordingEchoCancellationMode::active;
}

void enterStage(SessionStore& store, capture::RecordingStartupDiagnostics::Stage stage) {
    if (auto diagnostics = store.recordingCoordinator().startupDiagnostics()) diagnostics->enterStage(stage);
}

// The restart run's deadline as the driver takes it; none without a run.
std::optional<std::chrono::steady_clock::time_point> restartDeadline(SessionStore& store) {
    const auto& deadline = store.captureRecovery().captureRecoveryDeadline;
    if (!deadline) return std::nullopt;
    return std::chrono::steady_clock::time_point(
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(*deadline));
}

// What the attempt's files hold when the driver never began its capture.
capture::RecordingStopMetadata substituteStopMetadata(const capture::RecordingStopMetadata& driverStop,
                                                      const capture::PreparedRecordingCaptureAttempt& prepared,
                                                      bool captureMicrophone, bool captureSystemAudio) {
    capture::RecordingStopMetadata stop;
    stop.capturePipeline = RecordingCapturePipeline::legacy;
    stop.endedAtHostTime = driverStop.endedAtHostTime;
    // A track whose file was never created recorded nothing; counting it as
    // unread would keep an attempt without a single frame as a segment.
    const auto& f = prepared.files;
    stop.microphoneCaptureExpected = captureMicrophone && (capture::LocalFileStore::itemExists(f.therapistTrackURL) ||
                                                           capture::LocalFileStore::itemExists(f.rawTherapistTrackURL));
    stop.systemAudioCaptureExpected = captureSystemAudio && capture::LocalFileStore::itemExists(f.clientTrackURL);
    stop.microphoneFileMetadata = capture::RecordingTrackFileMetadata::read(prepared.files.therapistTrackURL);
    stop.rawMicrophoneFileMetadata = capture::RecordingTrackFileMetadata::read(prepared.files.rawTherapistTrackURL);
    stop.systemAudioFileMetadata = capture::RecordingTrackFileMetadata::read(prepared.files.clientTrackURL);
    stop.echoCancellationMode = RecordingEchoCancellationMode::disabled;
    stop.echoCancellationOutcome = prepared.attempt.requestedEchoCancellationMode != RecordingEchoCancellationMode::disabled
                                       ? RecordingEchoCancellationOutcome::failed
                                       : RecordingEchoCancellationOutcome::inactive;
    return stop;
}

// A failed restart start that recorded audio: the audio becomes a closed
// segment and the session stays paused. A failure here is shown; the
// journal entry then stays for the next launch's recovery.
QCoro::Task<void> keepFailedRestartAudio(SessionStore& store, SessionRecord& session, SessionAudioAssetRecord& asset,
                                         capture::RecordingCaptureAttempt attempt, capture::RecordingFileSet files,
                                         capture::RecordingStopMetadata stop) {
    const Date end = store.clock().now();
    store.recording().clearActiveRecordingState(session.id);
    try {
        const auto format = dateTimeDisplayFormat(store.defaults().string(kDateTimeDisplayFormatKey));
        recoverUncommittedCaptureAttempt(session, asset, attempt, files, end, true, format);
        reconcileLastRecordingSegmentEnd(asset, session.startedAt);
        capture::recording_lifecycle::openIntervalAtAttemptStart(session, asset, end);
        capture::recording_lifecycle::applyPausedState(session, &asset, end, stop);
        store.savePersistentChanges(true);
    } catch (...) {
        const auto message = localizedDescription(std::current_exception());
        store.setTransientErrorMessage(message);
        store.presentErrorAlert(message, kAttentionAlertTitle);
        co_return;
    }
    co_await store.recording().completeCaptureAttempt(attempt);
    try {
        co_await store.library().reloadLibrary();
    } catch (const std::exception&) {
    }
}

}  // namespace

CaptureRecoveryStorageStop::CaptureRecoveryStorageStop(capture::RecordingStopMetadata stop)
    : velnor::Error("Recording stopped because storage was low."), stop_(std::move(stop)) {}

QCoro::Task<AdditionalRecordingSegment> startAdditionalRecordingSegment(SessionStore& store, SessionRecord& session,
                                                                        SessionAudioAssetRecord& asset, UUID token,
                                                                        std::string failureSegmentEndReason,
                                                                        bool isAutomaticRecovery) {
    auto& area = store.recording();
    auto& driver = store.recordingCoordinator();
    const UUID sessionID = session.id;
    if (store.dictation().processingDictations.count(sessionID))
        throw SegmentStartError(SegmentStartError::Kind::recorderUnavailable,
                                  "This session’s saved dictation is still processing. You can record another "
                                  "session meanwhile.");
    requireAuthority(store, token, sessionID);
    const auto capacity = store.availableStorageCapacity();
    if (capacity && *capacity < kSegmentMinimumFreeBytes)
        throw SegmentStartError(SegmentStartError::Kind::insufficientStorage,
                                  formatFileByteCount(kSegmentMinimumFreeBytes), formatFileByteCount(*capacity));
    area.warnAboutLowStorageAtStart(capacity, kSegmentMinimumFreeBytes, kSegmentRecommendedFreeBytes);

    const auto segments = capture::audio_asset::decodedRecordingSegments(asset, session.startedAt);
    const auto pipeline = driver.capturePipeline();
    if (auto published = store.activeSessionCaptureTransition()) {
        published->allowsBackgroundProcessing = pipeline != RecordingCapturePipeline::legacy;
        store.setActiveSessionCaptureTransition(published);
    }
    output_route::restoreEchoCancellationRouteState(store, sessionID, segments);
    bool veto = false;
    if (std::any_of(segments.begin(), segments.end(), failedEchoCancellation)) {
        store.captureRecovery().echoCancellationDisabledSessionIDs.insert(sessionID);
        output_route::reportEchoCancellationFallbackOnce(store, sessionID,
                                                         output_route::FallbackReason::priorFailureRestored);
        veto = true;
    }
    bool captureMicrophone = std::any_of(segments.begin(), segments.end(),
                                         [](const RecordingSegmentMetadata& s) { return s.therapistTrackPath.has_value(); });
    if (!captureMicrophone && segments.empty()) captureMicrophone = asset.therapistTrackPath.has_value();
    const auto mode = area.userSelectedRecordingMode(sessionID);
    const bool captureSystemAudio = mode == SessionRecordingMode::remote;
    // The toolbar's preview lets go of the devices before the segment takes them.
    co_await store.foregroundAudioMeters().reconcileMonitoring();

    // Permissions: a resume asks as the user would at a start; an automatic
    // restart only reads them, since nobody is there to answer a prompt.
    requireAuthority(store, token, sessionID);
    enterStage(store, capture::RecordingStartupDiagnostics::Stage::permissions);
    auto permissions = store.dependencies().permissionManager;
    if (captureMicrophone) {
        requireAuthority(store, token, sessionID);
        if (permissions && isAutomaticRecovery) {
            const auto state = co_await permissions->readMicrophoneState();
            if (state != MicrophonePermissionState::authorized)
                throw SegmentStartError(SegmentStartError::Kind::microphonePermissionDenied);
        } else if (permissions) {
            co_await permissions->ensureMicrophonePermission();
        }
        requireAuthority(store, token, sessionID);
        if (pipeline == RecordingCapturePipeline::legacy) {
            enterStage(store, capture::RecordingStartupDiagnostics::Stage::microphoneAvailability);
            bool available = true;
            if (permissions) available = co_await permissions->microphoneAvailable();
            requireAuthority(store, token, sessionID);
            if (!available) throw SegmentStartError(SegmentStartError::Kind::microphoneUnavailable);
        }
    }
    if (captureSystemAudio) {
        if (permissions && isAutomaticRecovery) {
            co_await permissions->readScreenCaptureState();
            if (!permissions->screenCapturePreflightGranted())
                throw SegmentStartError(SegmentStartError::Kind::systemAudioPermissionDenied);
        }
        if (permissions) co_await permissions->waitForPendingPrompts();
        requireAuthority(store, token, sessionID);
    }
    const int64_t segmentIndex = std::max<int64_t>(1, int64_t(segments.size()));
    requireAuthority(store, token, sessionID);
    const bool echoCancellation =
        captureSystemAudio && captureMicrophone && output_route::shouldRequestEchoCancellation(store, sessionID, veto);
    const auto requestedMode =
        echoCancellation ? RecordingEchoCancellationMode::active : RecordingEchoCancellationMode::disabled;

    // Journal, then start.
    enterStage(store, capture::RecordingStartupDiagnostics::Stage::filePreparation);
    const auto& files = store.dependencies().recordingControl.files;
    if (!files) throw AreaUnavailableError("recording files");
    auto prepared = co_await capture::background::prepareCaptureAttempt(*files, sessionID, segmentIndex, UUID::random(),
                                                                        store.clock().now(), captureMicrophone,
                                                                        captureSystemAudio, requestedMode, pipeline, &store);
    if (!store.recording().isCaptureAuthoritative(token, sessionID)) {
        co_await store.recording().rollBackCaptureAttempt(
            prepared.attempt, prepared.files, "additional capture startup was cancelled before the recorder opened");
        throw SessionCaptureTransitionError();
    }
    capture::OutputRouteProbe validator;
    if (echoCancellation) validator = [&store]() { return store.recording().validatedOutputRouteObservation(); };
    if (isAutomaticRecovery) driver.setAutomaticCaptureRecoveryDeadline(restartDeadline(store));
    std::exception_ptr failure;
    capture::RecordingCaptureMetadata metadata;
    try {
        metadata = co_await driver.startRecording(prepared.files, captureMicrophone, captureSystemAudio, requestedMode,
                                                  validator, kAdditionalSegmentStartTimeoutSeconds);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        co_await store.recording().endRecordingPrewarm(sessionID, RecordingPrewarmSource::session(),
                                                       failureSegmentEndReason == "final_stitch");
        const auto driverStop = co_await driver.stopRecording(false);
        if (auto telemetry = store.dependencies().sessionResourceTelemetry)
            telemetry->setRunPhase(SessionResourcePhase::paused, sessionID);
        reportStoppedSegmentEchoCancellation(
            store, sessionID, driverStop,
            recordingSegmentEndReason(failureSegmentEndReason).value_or(RecordingSegmentEndReason::startupRollback));
        if (!isAutomaticRecovery) {
            co_await store.recording().rollBackCaptureAttempt(prepared.attempt, prepared.files,
                                                              "additional recording segment failed to start");
            std::rethrow_exception(failure);
        }
        // The attempt may already hold audio: keep it as its own segment.
        const auto stop = driverStop.microphoneCaptureExpected || driverStop.systemAudioCaptureExpected
                              ? driverStop
                              : substituteStopMetadata(driverStop, prepared, captureMicrophone, captureSystemAudio);
        if (capture::RecordingStopMetadata::hasUsableAudio(stop)) {
            co_await keepFailedRestartAudio(store, session, asset, prepared.attempt, prepared.files, stop);
        } else {
            co_await store.recording().rollBackCaptureAttempt(prepared.attempt, prepared.files,
                                                              "provisional capture contained no recoverable audio");
        }
        driver.setAutomaticCaptureRecoveryDeadline(std::nullopt);
        if (stop.hasStorageStop()) throw CaptureRecoveryStorageStop(stop);
        std::rethrow_exception(failure);
    }

    if (echoCancellation && metadata.echoCancellationOutcome == RecordingEchoCancellationOutcome::failed) {
        store.captureRecovery().echoCancellationDisabledSessionIDs.insert(sessionID);
        output_route::reportEchoCancellationFallbackOnce(store, sessionID,
                                                         output_route::FallbackReason::activationFailure);
    }
    enterStage(store, capture::RecordingStartupDiagnostics::Stage::manifestCommit);
    Date activeStartedAt = store.clock().now();
    if (isAutomaticRecovery && metadata.startedAtHostTime) {
        // The driver's readiness wait already recorded audio: the segment
        // starts when the capture did.
        const uint64_t now = platform::audio::currentHostTime(&store.clock());
        const double elapsed =
            now > *metadata.startedAtHostTime ? platform::audio::hostTicksToSeconds(now - *metadata.startedAtHostTime) : 0;
        activeStartedAt = activeStartedAt.addingTimeInterval(-elapsed);
    }
    const double accumulated = session.recordingAccumulatedDurationSeconds.value_or(
        double(session.durationSeconds.value_or(0)));
    store.recording().activateRecordingDurationAnchor(sessionID, activeStartedAt, accumulated);
    capture::recording_lifecycle::appendRecordingSegment(session, asset, prepared.files, metadata, captureMicrophone,
                                                         captureSystemAudio, activeStartedAt);
    if (isAutomaticRecovery) {
        reconcileLastRecordingSegmentEnd(asset, session.startedAt);
        driver.setAutomaticCaptureRecoveryDeadline(std::nullopt);
    }
    co_return AdditionalRecordingSegment{prepared.files, prepared.attempt, metadata, activeStartedAt,
                                         captureMicrophone, captureSystemAudio, segmentIndex};
}

QCoro::Task<void> resumeSession(SessionStore& store, UUID sessionID) {
    auto& area = store.recording();
    auto& control = store.recordingControl();
    // A pending automatic restart is resumed by its own retry, not here.
    if (auto pending = store.pendingCaptureRecovery(); pending && pending->sessionID == sessionID) co_return;
    if (store.accountClosureBlocksPersistence()) co_return;
    if (store.bootRecoveryState() != SessionStoreBootRecoveryState::ready) co_return;
    if (area.gate().isApplicationTerminationRequested) co_return;
    if (control.stoppingSessionID) co_return;
    auto session = store.fetchSessionRecordReportingFailure(sessionID);
    if (!session) co_return;
    if (fromRawValue<SessionState>(session->stateRaw) != SessionState::paused) co_return;
    if (area.hasActiveCaptureWork()) {
        area.presentRecordingAlreadyInProgressAlert();
        co_return;
    }
    const auto began = area.beginCaptureTransition(SessionCaptureTransitionKind::captureStartup, sessionID);
    if (!began) co_return;
    const UUID token = *began;

    auto holders = std::make_shared<PausedSessionResumeOutValues>();
    auto body = [&store, sessionID, token, session, holders]() -> QCoro::Task<void> {
        co_await resumePausedSessionCapture(store, token, sessionID, session, holders);
    };
    std::exception_ptr failure;
    try {
        co_await area.withCaptureStartupPriority(sessionID, body);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure) {
        area.endCaptureTransition(token);
        co_return;
    }

    auto& driver = store.recordingCoordinator();
    if (holders->files && holders->audioAsset) {
        // The new capture runs: bring it down and keep what it recorded.
        co_await area.endRecordingPrewarm(sessionID, RecordingPrewarmSource::session(), false);
        const auto stop = co_await driver.stopRecording(false);
        if (auto telemetry = store.dependencies().sessionResourceTelemetry)
            telemetry->setRunPhase(SessionResourcePhase::paused, sessionID);
        reportStoppedSegmentEchoCancellation(store, sessionID, stop, RecordingSegmentEndReason::startupRollback);
        if (capture::RecordingStopMetadata::hasUsableAudio(stop)) {
            const Date now = store.clock().now();
            area.clearActiveRecordingState(sessionID);
            bool saved = false;
            try {
                capture::recording_lifecycle::openIntervalAtAttemptStart(*session, *holders->audioAsset, now);
                capture::recording_lifecycle::applyPausedState(*session, holders->audioAsset.get(), now, stop);
                store.savePersistentChanges(true);
                saved = true;
            } catch (const std::exception& error) {
                store.reportFailure(localizedDescription(error));
            }
            if (saved) {
                if (holders->attempt) co_await area.completeCaptureAttempt(*holders->attempt);
                try {
                    co_await store.library().reloadLibrary();
                } catch (const std::exception&) {
                }
            }
        } else {
            if (!holders->attempt) {
                if (auto& files = store.dependencies().recordingControl.files)
                    co_await capture::background::removeRecordingFiles(*files, *holders->files, &store);
            } else {
                co_await area.rollBackCaptureAttempt(*holders->attempt, *holders->files,
                                                     "provisional capture contained no recoverable audio");
            }
            area.clearActiveRecordingState(sessionID);
            if (holders->pausedSnapshot) {
                area.restorePausedRecordingRouteSnapshot(*holders->pausedSnapshot, *session, *holders->audioAsset);
                co_await area.saveAndReload();
            }
        }
    } else {
        store.context().rollback();
    }

    if (area.isCaptureAuthoritative(token, sessionID)) {
        store.dependencies().areas.telemetry->track(
            "product_error", productErrorProperties({"recording", "start_recording", "request",
                                                     "recording_start_failed", "retryable", "user_retry"}));
        co_await area.presentCaptureErrorAlert(failure);
    }
    area.endCaptureTransition(token);
}

}  // namespace velnor
