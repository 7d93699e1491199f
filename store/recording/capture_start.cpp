// The capture start of a session: preflight, the capture transition, the
// start-up diagnostics, the storage and permission checks, and the start-up
// operation under the capture start-up priority, whose failure is undone as
// far as the start went (model context rolled back, journalled attempt
// rolled back, or a capture whose recorder opened resolved provisionally).

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "capture/files/local_file_store_background.h"
#include "capture/driver/capture_health_telemetry.h"
#include "capture/recording/recording_segments.h"
#include "speech/admission/session_resource_tracker.h"
#include "capture/recording/startup_diagnostics.h"
#include "model/documents/text.h"
#include "model/presentation/date_format.h"
#include "platform/defaults/user_defaults.h"
#include "model/records.h"
#include "platform/async/cancellation.h"
#include "store/byte_count.h"
#include "store/errors.h"
#include "store/product_error.h"
#include "store/library/bounded_wait.h"
#include "store/dictation/dictation_area.h"
#include "store/library/library_area.h"
#include "store/recording/microphones.h"
#include "store/recording/recording_control_area.h"
#include "store/recording/recording_control_area_p.h"
#include "store/recording/segment_start_diagnostics.h"
#include "store/session_store.h"
#include "platform/persistence/context.h"
#include "store/pending_area_states.h"
#include "store/services/library_areas.h"
#include "store/session_store_dependencies.h"
#include "store/speech/speech_area.h"

namespace velnor {

using StartError = capture::RecordingStartError;
using capture::RecordingStartupDiagnostics;

namespace {

constexpr int64_t kMinimumFreeBytes = 1'000'000'000;
constexpr int64_t kRecommendedFreeBytes = 2'000'000'000;
constexpr double kPrepareTimeoutSeconds = 1.5;
constexpr double kFirstSegmentStartTimeoutSeconds = 1.5;
constexpr std::chrono::seconds kOutputRouteReadTimeout{2};


std::string pipelineLabel(RecordingCapturePipeline p) {
    switch (p) {
    case RecordingCapturePipeline::legacy: return "legacy";
    case RecordingCapturePipeline::appleManagedPostSession: return "apple_managed_post_session_v1";
    case RecordingCapturePipeline::appleManagedPCM: return "apple_mic_pcm_system_v1";
    }
    return "legacy";
}

bool isTransitionLoss(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const SessionCaptureTransitionError&) {
        return true;
    } catch (...) {
        return false;
    }
}

}  // namespace

bool systemAudioOnlyCaptureRequested(const RecordingControlServices& services) {
    std::optional<std::string> value;
    if (services.environment) value = services.environment("VELNOR_SYSTEM_AUDIO_ONLY_CAPTURE");
    else if (const char* raw = std::getenv("VELNOR_SYSTEM_AUDIO_ONLY_CAPTURE")) value = raw;
    if (!value) return false;
    std::string v(text::trimmed(*value));
    std::transform(v.begin(), v.end(), v.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return v == "1" || v == "true" || v == "yes" || v == "on";
}

QCoro::Task<void> RecordingControlArea::startTranscription(UUID sessionID, SessionRecordingMode mode) {
    if (store_.accountClosureBlocksPersistence()) co_return;
    if (store_.bootRecoveryState() != SessionStoreBootRecoveryState::ready) co_return;
    if (gate().isApplicationTerminationRequested) co_return;
    if (hasActiveCaptureWork()) {
        presentRecordingAlreadyInProgressAlert();
        co_return;
    }
    co_await startSessionCapture(sessionID, mode);
}

void RecordingControlArea::reportStartFailure(RecordingStartupDiagnostics& diagnostics,
                                              const std::exception_ptr& error) {
    // A start that lost its authority reports itself as cancelled.
    const auto reported =
        isTransitionLoss(error) ? std::make_exception_ptr(platform::async::CancellationError()) : error;
    if (auto properties = diagnostics.emitStartupEvent(reported)) {
        AnalyticsProperties map(properties->begin(), properties->end());
        store_.dependencies().areas.telemetry->track("recording_startup_failed", map);
    }
}

QCoro::Task<void> RecordingControlArea::finishCaptureStart(UUID token, UUID sessionID, bool recorderOpened) {
    // The resource run of a start whose recorder never opened ends as failed.
    if (auto* telemetry = store_.dependencies().sessionResourceTelemetry.get();
        telemetry && !recorderOpened && telemetry->isEnabled())
        telemetry->finishRun(sessionID, SessionResourceSummaryReason::failed);
    store_.recordingCoordinator().setStartupDiagnostics(nullptr);
    endCaptureTransition(token);
    co_return;
}

QCoro::Task<void> RecordingControlArea::startSessionCapture(UUID sessionID, SessionRecordingMode mode) {
    // Preflight: each refusal changes nothing.
    if (store_.accountClosureBlocksPersistence()) co_return;
    if (store_.bootRecoveryState() != SessionStoreBootRecoveryState::ready) co_return;
    if (store_.dictation().processingDictations.count(sessionID)) {
        store_.presentErrorAlert("Let this session’s saved dictation finish before recording more audio for it. You "
                                 "can record another session meanwhile.",
                                 "Dictation Is Processing");
        co_return;
    }
    if (gate().isApplicationTerminationRequested) co_return;
    if (hasActiveCaptureWork()) {
        presentRecordingAlreadyInProgressAlert();
        co_return;
    }
    const auto began = beginCaptureTransition(SessionCaptureTransitionKind::captureStartup, sessionID);
    if (!began) {
        presentRecordingAlreadyInProgressAlert();
        co_return;
    }
    const UUID token = *began;
    auto& services = store_.dependencies().recordingControl;
    auto& driver = store_.recordingCoordinator();

    // Setting up the attempt.
    const bool systemOnly = systemAudioOnlyCaptureRequested(services);
    const bool captureMicrophone = mode == SessionRecordingMode::inPerson || !systemOnly;
    const bool remote = mode == SessionRecordingMode::remote;
    // The attempt's capture health record; it sends "recording_capture_attempted" at once.
    auto health = makeCaptureAttemptHealth(store_, sessionID, std::nullopt, driver.capturePipeline(),
                                           sessionModeLabel(mode), captureMicrophone, remote);
    auto diagnostics = std::make_shared<RecordingStartupDiagnostics>(
        health, RecordingStartupDiagnostics::Operation::initialStart, remote, captureMicrophone, remote);
    driver.setStartupDiagnostics(diagnostics);

    const auto capacity = store_.availableStorageCapacity();
    if (capacity && *capacity < kMinimumFreeBytes) {
        auto error = std::make_exception_ptr(StartError(StartError::Kind::insufficientStorage,
                                                                 formatFileByteCount(kMinimumFreeBytes),
                                                                 formatFileByteCount(*capacity)));
        reportStartFailure(*diagnostics, error);
        store_.presentErrorAlert(localizedDescription(error), "Not Enough Storage");
        driver.setStartupDiagnostics(nullptr);
        endCaptureTransition(token);
        co_return;
    }
    warnAboutLowStorageAtStart(capacity, kMinimumFreeBytes, kRecommendedFreeBytes);
    store_.library().forgetAutoDeleteCandidate(sessionID);

    auto progress = std::make_shared<CaptureStartProgress>();
    const RecordingCapturePipeline pipeline = driver.capturePipeline();
    if (auto published = store_.activeSessionCaptureTransition()) {
        published->allowsBackgroundProcessing = pipeline != RecordingCapturePipeline::legacy;
        store_.setActiveSessionCaptureTransition(published);
    }

    // The toolbar's preview lets go of the devices before the capture takes them.
    co_await store_.foregroundAudioMeters().reconcileMonitoring();

    // Permissions; authority is asked after every suspension.
    auto permissions = store_.dependencies().permissionManager;
    std::exception_ptr failure;
    bool captureSystemAudio = false;
    diagnostics->enterStage(RecordingStartupDiagnostics::Stage::permissions);
    try {
        if (captureMicrophone) {
            if (permissions) co_await permissions->ensureMicrophonePermission();
        } else {
            store_.logPerformance(
                "Starting session in system-audio-only capture mode because VELNOR_SYSTEM_AUDIO_ONLY_CAPTURE=1");
        }
        if (!isCaptureAuthoritative(token, sessionID)) throw SessionCaptureTransitionError();
        if (captureMicrophone && pipeline == RecordingCapturePipeline::legacy) {
            diagnostics->enterStage(RecordingStartupDiagnostics::Stage::microphoneAvailability);
            bool available = true;
            if (permissions) available = co_await permissions->microphoneAvailable();
            if (!isCaptureAuthoritative(token, sessionID)) throw SessionCaptureTransitionError();
            if (!available) throw StartError(StartError::Kind::microphoneUnavailable);
        }
        if (remote && permissions) {
            if (!permissions->hasActiveSystemCaptures() && !permissions->hasUnresolvedScreenPreflightDisagreement())
                co_await permissions->requestScreenCapture();
            co_await permissions->waitForPendingPrompts();
            if (!isCaptureAuthoritative(token, sessionID)) throw SessionCaptureTransitionError();
        }
        captureSystemAudio = remote;
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        reportStartFailure(*diagnostics, failure);
        if (!isTransitionLoss(failure) && isCaptureAuthoritative(token, sessionID))
            co_await presentCaptureErrorAlert(failure);
        co_await finishCaptureStart(token, sessionID, false);
        co_return;
    }

    // Running the start under the capture start-up priority.
    auto operation = [this, token, sessionID, captureMicrophone, captureSystemAudio, mode, pipeline, diagnostics,
                      progress]() -> QCoro::Task<void> {
        co_await runCaptureStart(token, sessionID, captureMicrophone, captureSystemAudio, mode, pipeline,
                                 diagnostics, progress);
    };
    try {
        co_await withCaptureStartupPriority(sessionID, operation);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        reportStartFailure(*diagnostics, failure);
        // A start whose recorder never opened failed: its resource run ends so
        // before the cancellation of its speech work would end it as cancelled.
        if (auto* telemetry = store_.dependencies().sessionResourceTelemetry.get();
            telemetry && !progress->recorderOpened && telemetry->isEnabled())
            telemetry->finishRun(sessionID, SessionResourceSummaryReason::failed);
        if (!progress->files) {
            store_.context().rollback();
            co_await store_.speech().cancelLocalSpeechProcessing(sessionID, true);
        } else if (progress->recorderOpened && progress->sessionRecord && progress->audioAsset &&
                   progress->captureMetadata && progress->startedAt) {
            co_await resolveProvisionalCapture(sessionID, progress, captureMicrophone, captureSystemAudio, mode, true);
        } else {
            co_await rollBackRecordingCapture(sessionID, *progress->files, progress->attempt,
                                              "session start failed before physical capture was verified");
            co_await store_.speech().cancelLocalSpeechProcessing(sessionID, true);
        }
        if (!isTransitionLoss(failure) && isCaptureAuthoritative(token, sessionID)) {
            store_.dependencies().areas.telemetry->track(
                "product_error", productErrorProperties({"recording", "start_recording", "request",
                                                         "recording_start_failed", "retryable", "user_retry"}));
            co_await presentCaptureErrorAlert(failure);
        }
    }
    co_await finishCaptureStart(token, sessionID, progress->recorderOpened);
}

QCoro::Task<void> RecordingControlArea::runCaptureStart(UUID token, UUID sessionID, bool captureMicrophone,
                                                        bool captureSystemAudio, SessionRecordingMode mode,
                                                        RecordingCapturePipeline pipeline,
                                                        std::shared_ptr<RecordingStartupDiagnostics> diagnostics,
                                                        std::shared_ptr<CaptureStartProgress> progress) {
    auto& driver = store_.recordingCoordinator();
    auto& services = store_.dependencies().recordingControl;
    if (!isCaptureAuthoritative(token, sessionID)) co_return;
    auto session = store_.fetchSessionRecord(sessionID);
    if (!session) co_return;
    progress->sessionRecord = session;
    if (captureMicrophone) {
        co_await driver.prepareCapture(pipeline != RecordingCapturePipeline::legacy, kPrepareTimeoutSeconds);
        if (!isCaptureAuthoritative(token, sessionID)) co_return;
    }
    auto asset = store_.fetchSessionAudioAssetRecord(sessionID);
    if (!asset) {
        SessionAudioAssetRecord fresh;
        fresh.sessionID = sessionID;
        fresh.therapistTrackStatusRaw = "pending";
        fresh.clientTrackStatusRaw = "pending";
        asset = store_.context().insert(std::move(fresh));
    }
    progress->audioAsset = asset;
    if (captureSystemAudio) {
        progress->outputRoute = co_await probeOutputRoute();
        if (!isCaptureAuthoritative(token, sessionID)) {
            store_.context().rollback();
            co_return;
        }
    }
    const bool echoCancellation = mode == SessionRecordingMode::remote && captureMicrophone && captureSystemAudio &&
                                  !store_.captureRecovery().echoCancellationDisabledSessionIDs.count(sessionID);
    const auto requestedMode =
        echoCancellation ? RecordingEchoCancellationMode::active : RecordingEchoCancellationMode::disabled;

    diagnostics->enterStage(RecordingStartupDiagnostics::Stage::filePreparation);
    if (!services.files) throw AreaUnavailableError("recording files");
    const UUID attemptID = UUID::random();
    const Date preparedAt = store_.clock().now();
    auto prepared = co_await capture::background::prepareCaptureAttempt(
        *services.files, sessionID, 0, attemptID, preparedAt, captureMicrophone, captureSystemAudio, requestedMode,
        pipeline, &store_);
    progress->attempt = prepared.attempt;
    progress->files = prepared.files;
    if (!isCaptureAuthoritative(token, sessionID)) {
        co_await rollBackCaptureAttempt(prepared.attempt, prepared.files,
                                        "capture startup was cancelled before the recorder opened");
        progress->files.reset();
        progress->attempt.reset();
        store_.context().rollback();
        co_return;
    }

    if (auto* telemetry = store_.dependencies().sessionResourceTelemetry.get(); telemetry && telemetry->isEnabled()) {
        const auto backend = pipeline == RecordingCapturePipeline::legacy ? RecordingCaptureTelemetryBackend::legacy
                             : pipeline == RecordingCapturePipeline::appleManagedPostSession
                                 ? RecordingCaptureTelemetryBackend::appleManagedPostSession
                                 : RecordingCaptureTelemetryBackend::appleManagedPCM;
        telemetry->beginRun(sessionID, sessionModeLabel(mode), "fresh", backend, false, telemetry->now());
    }
    capture::OutputRouteProbe validator;
    if (echoCancellation) validator = [this]() { return validatedOutputRouteObservation(); };
    auto metadata = co_await driver.startRecording(prepared.files, captureMicrophone, captureSystemAudio,
                                                   requestedMode, validator, kFirstSegmentStartTimeoutSeconds);
    diagnostics->enterStage(RecordingStartupDiagnostics::Stage::manifestCommit);
    if (metadata.echoCancellationActivationOutputObservation)
        progress->outputRoute = metadata.echoCancellationActivationOutputObservation;
    if (echoCancellation && metadata.echoCancellationOutcome == RecordingEchoCancellationOutcome::failed)
        store_.captureRecovery().echoCancellationDisabledSessionIDs.insert(sessionID);
    progress->recorderOpened = true;
    progress->captureMetadata = metadata;

    refreshActiveMicrophoneRoute(store_, sessionID, captureMicrophone, store_.selectedMicrophoneDeviceID(), true);
    const Date startedAt = store_.clock().now();
    progress->startedAt = startedAt;
    activateRecordingDurationAnchor(sessionID, startedAt, 0);

    if (!isCaptureAuthoritative(token, sessionID)) {
        co_await resolveProvisionalCapture(sessionID, progress, captureMicrophone, captureSystemAudio, mode, false);
        progress->files.reset();
        progress->attempt.reset();
        co_return;
    }
    const bool opened = co_await services.speech->beginLiveSpeechSession(
        sessionID, mode, prepared.files.directory, metadata.capturePipeline == RecordingCapturePipeline::legacy);
    if (!opened) store_.logPerformance("Live speech is not available; session " + recording::upper(sessionID) +
                                       " is transcribed after the recording");
    clearDiarizationDeferral(sessionID);
    if (!isCaptureAuthoritative(token, sessionID)) {
        co_await resolveProvisionalCapture(sessionID, progress, captureMicrophone, captureSystemAudio, mode, true);
        progress->files.reset();
        progress->attempt.reset();
        co_return;
    }
    commitStartedCaptureSegment(*session, *asset, prepared.files, metadata, captureMicrophone, captureSystemAudio, mode,
                                progress->outputRoute, startedAt);
    store_.dependencies().areas.analytics->refreshSessionAnalytics(*session);
    store_.savePersistentChanges(true);

    co_await completeCaptureAttempt(prepared.attempt);
    progress->files.reset();
    progress->attempt.reset();
    store_.setTransientErrorMessage(std::nullopt);
    selectTranscriptTabIfSelected(sessionID);
    try {
        co_await store_.library().reloadLibrary();
    } catch (const std::exception&) {
        // Shown by the reload; the recording runs on.
    }
    diagnostics->markReady();

    AnalyticsProperties started{{"session_mode", sessionModeLabel(mode)},
                                {"capture_profile", captureMicrophone && captureSystemAudio ? "microphone_and_system_audio"
                                                    : captureMicrophone                     ? "microphone_only"
                                                    : captureSystemAudio                    ? "system_audio_only"
                                                                                            : "unknown"},
                                {"microphone_route", audioInputTelemetryRouteLabel(
                                                         store_.dictations().microphoneTelemetryRoute(captureMicrophone))},
                                {"capture_pipeline", pipelineLabel(metadata.capturePipeline)}};
    if (const auto& route = progress->outputRoute) {
        static constexpr const char* kRoutes[] = {"built_in_speakers", "bluetooth_output", "wired_headphones",
                                                  "external_output",   "virtual_output",   "unknown"};
        static constexpr const char* kHeadphones[] = {"connected", "not_connected", "unknown"};
        started["output_route"] = kRoutes[int(route->route)];
        started["headphone_route_state"] = kHeadphones[int(route->headphoneStatus)];
    }
    store_.dependencies().areas.speech->trackSessionAnalyticsEvent("recording_started", sessionID, started);

    if (!store_.recordingControl().captureShutdownRequestedSessionIDs.count(sessionID) &&
        !store_.recordingControl().stoppingSessionID)
        co_await startLiveTranscription(sessionID, 0, prepared.files, metadata, captureMicrophone, captureSystemAudio);
}

// ---------------------------------------------------------------- shared operations

void RecordingControlArea::commitStartedCaptureSegment(SessionRecord& session, SessionAudioAssetRecord& asset,
                                                       const capture::RecordingFileSet& files,
                                                       const capture::RecordingCaptureMetadata& metadata,
                                                       bool captureMicrophone, bool captureSystemAudio,
                                                       SessionRecordingMode mode,
                                                       const std::optional<capture::AudioOutputRouteObservation>& route,
                                                       Date startedAt) {
    store_.dependencies().areas.sessionPrep->saveSessionPrepOutcome(session, true);
    auto attribution = store_.fetchSessionAttributionRecord(session.id);
    if (!attribution) {
        SessionAttributionRecord fresh;
        fresh.sessionID = session.id;
        fresh.workflowStateRaw = "finalizingASR";
        fresh.createdAt = store_.clock().now();
        fresh.updatedAt = fresh.createdAt;
        attribution = store_.context().insert(std::move(fresh));
    }
    const auto format = dateTimeDisplayFormat(store_.defaults().string(kDateTimeDisplayFormatKey));
    capture::recording_lifecycle::beginRecording(session, asset, files, metadata, captureMicrophone,
                                                 captureSystemAudio, startedAt, format);
    attribution->workflowStateRaw = "finalizingASR";
    attribution->selectedModeRaw = mode == SessionRecordingMode::remote     ? "remote"
                                   : mode == SessionRecordingMode::inPerson ? "inPerson"
                                                                            : "dictation";
    attribution->selectionSourceRaw = "user";
    attribution->detectorPolicyVersion.reset();
    attribution->detectorEvidenceData.reset();
    attribution->workingTranscriptionData.reset();
    attribution->diarizationVersionID.reset();
    attribution->diarizationData.reset();
    attribution->classifierModel.reset();
    attribution->classifierPromptVersion.reset();
    attribution->classifierRequestFingerprint.reset();
    attribution->roleAssignmentData.reset();
    attribution->headphonesConnectedAtStart.reset();
    if (route && route->headphoneStatus == capture::HeadphoneStatusKind::connected)
        attribution->headphonesConnectedAtStart = true;
    else if (route && route->headphoneStatus == capture::HeadphoneStatusKind::notConnected)
        attribution->headphonesConnectedAtStart = false;
    attribution->retryableErrorMessage.reset();
    attribution->updatedAt = startedAt;
}

void RecordingControlArea::activateRecordingDurationAnchor(const UUID& sessionID, Date activeStartedAt,
                                                           double accumulatedSeconds) {
    store_.recordingControl().activeRecordingSessionID = sessionID;
    store_.setActiveRecordingDurationAnchor(
        ActiveRecordingDurationAnchor{sessionID, activeStartedAt, accumulatedSeconds > 0 ? accumulatedSeconds : 0});
}

std::shared_ptr<SessionDiarizationDeferralRecord> RecordingControlArea::clearDiarizationDeferral(const UUID& sessionID) {
    auto record = store_.fetchDiarizationDeferralRecord(sessionID);
    if (!record) return nullptr;
    store_.ensureNoPendingChanges();
    store_.context().remove(record);
    if (store_.context().hasChanges()) {
        try {
            store_.savePersistentChanges(true);
        } catch (...) {
            store_.discardFailedChanges();
            throw;
        }
    }
    return record;
}

QCoro::Task<capture::AudioOutputRouteObservation> RecordingControlArea::validatedOutputRouteObservation() {
    // A route the device observer does not watch healthily is not trusted
    // for an echo-cancellation decision.
    const auto* observer = store_.audioDeviceObserver();
    if (!observer || !observer->isObserving() || !observer->isOutputRouteMonitoringHealthy())
        co_return capture::AudioOutputRouteObservation{};
    auto observation = co_await probeOutputRoute();
    co_return observation;
}

QCoro::Task<capture::AudioOutputRouteObservation> RecordingControlArea::probeOutputRoute() {
    auto probe = store_.dependencies().recordingControl.currentOutputRoute;
    if (!probe) co_return capture::AudioOutputRouteObservation{};
    // A device that hangs or fails gives the unknown observation, after 2 s at most.
    auto read = [probe]() -> QCoro::Task<capture::AudioOutputRouteObservation> {
        try {
            auto observation = co_await probe();
            co_return observation;
        } catch (...) {
            co_return capture::AudioOutputRouteObservation{};
        }
    };
    auto bounded = boundedValue<capture::AudioOutputRouteObservation>(
        kOutputRouteReadTimeout, capture::AudioOutputRouteObservation{}, store_.dependencies().clock, read);
    auto observation = co_await bounded;
    co_return observation;
}

std::optional<capture::RecordingCommittedAudioExtent> RecordingControlArea::recordingDriverCommittedExtent(
    RecordingCaptureTrack track) const {
    return store_.recordingCoordinator().committedAudioExtent(track);
}

void RecordingControlArea::warnAboutLowStorageAtStart(std::optional<int64_t> capacity, int64_t minimum,
                                                      int64_t recommended) {
    if (!capacity || *capacity < minimum || *capacity >= recommended) return;
    store_.logPerformance("Recording started with low storage available=" + std::to_string(*capacity) +
                          " recommended=" + std::to_string(recommended));
    store_.library().presentNotificationChip(VelnorNotificationChip::Kind::storageLow);
}

QCoro::Task<void> RecordingControlArea::withCaptureStartupPriority(UUID sessionID,
                                                                   std::function<QCoro::Task<void>()> operation) {
    const auto start = store_.clock().continuous();
    auto* gate = store_.dependencies().recordingControl.priorityGate;
    if (!gate) gate = &capture::CaptureStartupPriorityGate::shared();
    gate->begin(sessionID);
    store_.logPerformance("Capture startup priority began for session " + recording::upper(sessionID));
    std::exception_ptr failure;
    try {
        co_await operation();
    } catch (...) {
        failure = std::current_exception();
    }
    gate->end(sessionID);
    if (failure) {
        store_.logPerformance("Capture startup priority ended after failure for session " + recording::upper(sessionID), start);
        std::rethrow_exception(failure);
    }
    store_.logPerformance("Capture startup priority ended for session " + recording::upper(sessionID), start);
}

QCoro::Task<void> RecordingControlArea::startLiveTranscription(UUID sessionID, int64_t segmentIndex,
                                                               capture::RecordingFileSet files,
                                                               capture::RecordingCaptureMetadata metadata,
                                                               bool captureMicrophone, bool captureSystemAudio) {
    auto speech = store_.dependencies().recordingControl.speech;
    if (metadata.capturePipeline != RecordingCapturePipeline::legacy) {
        releaseIdleTranscriptionWarmLease();
        co_await beginRecordingPrewarm(sessionID, RecordingPrewarmSource::session());
        co_return;
    }
    const auto mode = userSelectedRecordingMode(sessionID);
    capture::Segments segments;
    try {
        if (auto asset = store_.fetchSessionAudioAssetRecord(sessionID)) {
            auto session = store_.fetchSessionRecord(sessionID);
            if (session) segments = capture::audio_asset::decodedRecordingSegments(*asset, session->startedAt);
        }
    } catch (const std::exception&) {
        segments.clear();
    }
    std::vector<LiveSpeechTrackInput> tracks;
    auto extentOf = [this](RecordingCaptureTrack track) {
        return [this, track] { return recordingDriverCommittedExtent(track); };
    };
    if (captureSystemAudio)
        tracks.push_back({RecordingCaptureTrack::systemAudio, files.clientTrackURL,
                          std::max(0.0, capture::recording_lifecycle::trackTimelineOffsetSeconds(segmentIndex, true, segments)),
                          extentOf(RecordingCaptureTrack::systemAudio)});
    if (captureMicrophone)
        tracks.push_back({RecordingCaptureTrack::microphone, metadata.therapistTrackURL,
                          std::max(0.0, capture::recording_lifecycle::trackTimelineOffsetSeconds(segmentIndex, false, segments)),
                          extentOf(RecordingCaptureTrack::microphone)});
    if (!co_await speech->canBeginLiveDiarization()) {
        // The relaunch-required mark belongs to speech orchestration.
        store_.logPerformance("Live transcription delayed: previous deferred Nemotron retirement is unconfirmed");
        co_return;
    }
    const std::string index = std::to_string(segmentIndex);
    std::exception_ptr failure;
    try {
        co_await speech->registerLiveTranscriptionSegment(sessionID, segmentIndex, mode, files.directory, tracks);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure)
        store_.logPerformance("Live durable transcription could not open session " + recording::upper(sessionID) +
                              " segment=" + index + ": " + localizedDescription(failure));
    failure = nullptr;
    try {
        co_await speech->beginLiveDiarizationSegment(sessionID, segmentIndex, mode, tracks);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure)
        store_.logPerformance("Live diarization could not open session " + recording::upper(sessionID) + " segment=" + index +
                              ": " + localizedDescription(failure));
}

void RecordingControlArea::selectTranscriptTabIfSelected(const UUID& sessionID) {
    if (store_.selectedSessionID() == sessionID) store_.setSelectedTab(DetailTab::transcript);
}

QCoro::Task<void> RecordingControlArea::presentCaptureErrorAlert(std::exception_ptr error) {
    auto permissions = store_.dependencies().permissionManager;
    std::optional<StartError::Kind> kind;
    try {
        std::rethrow_exception(error);
    } catch (const StartError& e) {
        kind = e.kind();
    } catch (...) {
    }
    if (kind == StartError::Kind::systemAudioPermissionDenied) {
        if (permissions) co_await permissions->readScreenCaptureState();
        if (gate().isApplicationTerminationRequested) co_return;
    }
    const bool granted = permissions ? permissions->screenCapturePreflightGranted() : true;
    if (auto presentation = captureStartFailurePresentation(error, granted)) {
        const auto message = text::trimmed(presentation->message);
        if (!message.empty())
            store_.setActiveErrorAlert(AppErrorAlertContext{UUID::random(), presentation->title, std::string(message),
                                                            presentation->recoveryAction,
                                                            presentation->allowsRecoveryDeferral});
        co_return;
    }
    if (kind == StartError::Kind::microphoneRecordingUnavailable) {
        store_.presentErrorAlert(localizedDescription(error), "Microphone Couldn’t Start");
        co_return;
    }
    store_.reportFailure(localizedDescription(error));
}

std::optional<CaptureStartFailurePresentation> captureStartFailurePresentation(const std::exception_ptr& error,
                                                                              bool preflightGranted) {
    using K = StartError::Kind;
    using Action = AppErrorAlertContext::RecoveryAction;
    try {
        std::rethrow_exception(error);
    } catch (const StartError& e) {
        switch (e.kind()) {
        case K::microphonePermissionDenied:
            return CaptureStartFailurePresentation{
                "Allow Microphone Access",
                "Velnor can’t start the session because it cannot hear your voice. In System Settings, open Privacy "
                "& Security > Microphone and turn Velnor on, then return and try again.",
                Action::openMicrophoneSettings(), false};
        case K::microphonePermissionRestricted:
            return CaptureStartFailurePresentation{
                "Microphone Access Is Restricted",
                "The system reports that microphone access is restricted. Check this computer’s restrictions or contact its "
                "administrator before trying again.",
                std::nullopt, false};
        case K::microphonePermissionStatusUnavailable:
            return CaptureStartFailurePresentation{
                "Microphone Access Couldn’t Be Checked",
                "Velnor couldn’t confirm microphone access. Try again in a moment. If the problem continues, quit and "
                "reopen Velnor.",
                std::nullopt, false};
        case K::systemAudioPermissionDenied:
            if (preflightGranted)
                return CaptureStartFailurePresentation{
                    "Restart Velnor",
                    "macOS reports that access is enabled, but it declined this capture attempt. Quitting and "
                    "reopening Velnor may help. Then try starting the session again.",
                    Action::quit(), true};
            return CaptureStartFailurePresentation{
                "Allow Call Audio Access",
                "Velnor can’t start this remote session because macOS declined call audio access. macOS calls this "
                "permission ‘Screen & System Audio Recording’. Velnor uses it to capture call and browser audio. In "
                "System Settings, open Privacy & Security > Screen & System Audio Recording and turn Velnor on, then "
                "try again. If capture still fails, quit and reopen Velnor.",
                Action::openSystemAudioSettings(), false};
        default: return std::nullopt;
        }
    } catch (...) {
        return std::nullopt;
    }
}

}  // namespace velnor
