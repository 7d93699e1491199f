// Starting and stopping a session dictation: the start runs under a
// capture-startup transition and re-checks its authority after every
// suspension; every failure after the driver may have opened stops it, so
// no microphone keeps recording untracked.

#include <cmath>

#include <QPointer>

#include "capture/devices/foreground_audio_meters.h"
#include "capture/recording/capture_records.h"
#include "capture/recording/startup_diagnostics.h"
#include "model/records.h"
#include "platform/async/cancellation.h"
#include "platform/async/pool.h"
#include "platform/persistence/context.h"
#include "store/analytics_labels.h"
#include "store/byte_count.h"
#include "store/dictation/dictation_area.h"
#include "store/dictation_meter_state.h"
#include "store/errors.h"
#include "store/library/library_area.h"
#include "store/pending_area_states.h"
#include "store/recording/recording_control_area.h"
#include "store/recording/segment_start_diagnostics.h"
#include "store/services/capture_devices.h"
#include "store/services/library_areas.h"
#include "store/session_store.h"
#include "store/session_store_dependencies.h"

namespace velnor {

namespace {

constexpr int64_t kMinimumFreeBytes = 1'000'000'000;

std::string durationBucket(double seconds) {
    if (!(seconds < 5)) return "gte_5s";
    if (seconds < 0.25) return "lt_250ms";
    if (seconds < 1) return "250_999ms";
    if (seconds < 2) return "1_2s";
    return "2_5s";
}

std::string pipelineLabel(RecordingCapturePipeline pipeline) {
    switch (pipeline) {
        case RecordingCapturePipeline::legacy: return "legacy";
        case RecordingCapturePipeline::appleManagedPostSession: return "apple_managed_post_session_v1";
        default: return "apple_mic_pcm_system_v1";
    }
}

// Where a start failed, for its start-up result event.
enum class StartPoint { beforeCapture, recorderStart, audioReadiness };

}  // namespace

std::string dictationStartupReasonLabel(DictationStartupReason reason) {
    switch (reason) {
        case DictationStartupReason::ready: return "ready";
        case DictationStartupReason::recorderStartFailed: return "recorder_start_failed";
        case DictationStartupReason::noInputFrames: return "no_input_frames";
        case DictationStartupReason::noCommittedFrames: return "no_committed_frames";
        case DictationStartupReason::fileWriteFailed: return "file_write_failed";
        case DictationStartupReason::inputFormatChanged: return "input_format_changed";
        case DictationStartupReason::unstableTimeline: return "unstable_timeline";
        case DictationStartupReason::transcriptionTrackFailed: return "transcription_track_failed";
        case DictationStartupReason::captureSuperseded: return "capture_superseded";
        case DictationStartupReason::cancelled: return "cancelled";
    }
    return "recorder_start_failed";
}

std::string dictationStartupStageLabel(DictationStartupStage stage) {
    switch (stage) {
        case DictationStartupStage::recorderStart: return "recorder_start";
        case DictationStartupStage::audioReadiness: return "audio_readiness";
        case DictationStartupStage::transcriptionTrack: return "transcription_track";
    }
    return "recorder_start";
}

std::string audioInputTelemetryRouteLabel(std::optional<AudioInputTelemetryRoute> route) {
    if (!route) return "not_applicable";
    switch (*route) {
        case AudioInputTelemetryRoute::builtIn: return "built_in";
        case AudioInputTelemetryRoute::bluetoothHeadset: return "bluetooth_headset";
        case AudioInputTelemetryRoute::wiredHeadset: return "wired_headset";
        case AudioInputTelemetryRoute::external: return "external";
        case AudioInputTelemetryRoute::virtualDevice: return "virtual";
        case AudioInputTelemetryRoute::unknown: return "unknown";
    }
    return "unknown";
}

std::map<std::string, std::string> dictationStartupAnalyticsProperties(DictationStartupStage stage,
                                                                      DictationStartupReason reason,
                                                                      std::optional<AudioInputTelemetryRoute> route,
                                                                      double elapsedSeconds) {
    std::string outcome = "failed";
    if (reason == DictationStartupReason::ready) outcome = "ready";
    if (reason == DictationStartupReason::captureSuperseded || reason == DictationStartupReason::cancelled)
        outcome = "cancelled";
    return {{"session_mode", "dictated"},
            {"microphone_route", audioInputTelemetryRouteLabel(route)},
            {"dictation_startup_stage", dictationStartupStageLabel(stage)},
            {"dictation_startup_reason", dictationStartupReasonLabel(reason)},
            {"dictation_startup_outcome", outcome},
            {"dictation_startup_duration_bucket", durationBucket(elapsedSeconds)}};
}

DictationStartupFailure::DictationStartupFailure(DictationStartupReason reason, std::string message)
    : Error(std::move(message)), reason_(reason) {}

std::optional<AudioInputTelemetryRoute> DictationArea::microphoneTelemetryRoute(bool capturesMicrophone) const {
    if (!capturesMicrophone) return std::nullopt;
    const auto& devices = store_.availableMicrophones();
    const AudioInputDevicePresentation* device = nullptr;
    if (auto selected = store_.selectedMicrophoneDeviceID())
        for (const auto& d : devices)
            if (d.id == *selected) device = &d;
    if (!device)
        for (const auto& d : devices)
            if (d.isDefault) {
                device = &d;
                break;
            }
    if (!device) return AudioInputTelemetryRoute::unknown;
    constexpr auto fourCC = [](const char (&s)[5]) {
        return (uint32_t(uint8_t(s[0])) << 24) | (uint32_t(uint8_t(s[1])) << 16) | (uint32_t(uint8_t(s[2])) << 8) |
               uint32_t(uint8_t(s[3]));
    };
    const uint32_t t = device->transportType;
    if (t == fourCC("blue") || t == fourCC("blea")) return AudioInputTelemetryRoute::bluetoothHeadset;
    if (t == fourCC("grup") || t == fourCC("virt")) return AudioInputTelemetryRoute::virtualDevice;
    if (device->isHeadsetMicrophone) return AudioInputTelemetryRoute::wiredHeadset;
    if (t == fourCC("bltn")) return AudioInputTelemetryRoute::builtIn;
    if (t != 0) return AudioInputTelemetryRoute::external;
    return AudioInputTelemetryRoute::unknown;
}

QCoro::Task<bool> DictationArea::prepareDictationMicrophone(UUID sessionID, UUID token,
                                                            RecordingCapturePipeline pipeline) {
    auto& recording = store_.recording();
    if (!recording.isCaptureAuthoritative(token, sessionID)) co_return false;
    auto permissions = store_.dependencies().permissionManager;
    if (permissions) co_await permissions->ensureMicrophonePermission();
    if (!recording.isCaptureAuthoritative(token, sessionID)) co_return false;
    if (pipeline == RecordingCapturePipeline::legacy && permissions) {
        const bool available = co_await permissions->microphoneAvailable();
        if (!recording.isCaptureAuthoritative(token, sessionID)) co_return false;
        if (!available) throw capture::RecordingStartError(capture::RecordingStartError::Kind::microphoneUnavailable);
    }
    // The toolbar's preview lets go of the devices before the dictation takes them.
    co_await store_.foregroundAudioMeters().reconcileMonitoring();
    co_return recording.isCaptureAuthoritative(token, sessionID);
}

QCoro::Task<void> DictationArea::startSessionDictation(UUID sessionID) {
    auto& recording = store_.recording();
    if (store_.accountClosureBlocksPersistence() ||
        store_.bootRecoveryState() != SessionStoreBootRecoveryState::ready || store_.hasActiveCaptureWork() ||
        recording.gate().isApplicationTerminationRequested)
        co_return;
    if (!store_.fetchSessionRecordReportingFailure(sessionID)) co_return;
    if (store_.dictation().processingDictations.contains(sessionID)) {
        store_.reportFailure("This session’s saved dictation is still processing. You can record another session meanwhile.");
        co_return;
    }
    try {
        if (store_.fetchSessionDictationRecord(sessionID)) {
            store_.reportFailure("Recover or discard the saved dictation before starting another one.");
            co_return;
        }
    } catch (const std::exception& error) {
        store_.reportError(error);
        co_return;
    }

    auto token = recording.beginCaptureTransition(SessionCaptureTransitionKind::captureStartup, sessionID);
    if (!token) co_return;
    auto& driver = store_.dictationRecorder();
    const RecordingCapturePipeline pipeline = store_.recordingCoordinator().capturePipeline();
    // The start's health record (it reports the attempt at once) and its
    // start-up diagnostics, which the driver's start reads.
    auto health = makeCaptureAttemptHealth(store_, sessionID, std::nullopt, pipeline, "dictated", true, false);
    auto startup = std::make_shared<capture::RecordingStartupDiagnostics>(
        health, capture::RecordingStartupDiagnostics::Operation::initialStart, false, true, false);
    driver.setStartupDiagnostics(startup);
    if (auto active = store_.activeSessionCaptureTransition()) {
        active->allowsBackgroundProcessing = true;
        store_.setActiveSessionCaptureTransition(active);
    }

    std::optional<UUID> dictationID;
    std::optional<std::chrono::nanoseconds> publishedAt;
    StartPoint point = StartPoint::beforeCapture;
    bool driverMayRun = false;
    auto& state = store_.dictation();
    auto& transcriber = transcription();
    std::exception_ptr failure;
    bool silentEnd = false;
    try {
        const bool ready = co_await prepareDictationMicrophone(sessionID, *token, pipeline);
        if (!ready) {
            silentEnd = true;
        } else {
            if (auto capacity = store_.availableStorageCapacity(); capacity && *capacity < kMinimumFreeBytes) {
                std::optional<std::string> available;
                if (auto again = store_.availableStorageCapacity()) available = formatFileByteCount(*again);
                throw capture::RecordingStartError(capture::RecordingStartError::Kind::insufficientStorage,
                                                   formatFileByteCount(kMinimumFreeBytes), available);
            }
            if (!recording.isCaptureAuthoritative(*token, sessionID))
                throw SessionCaptureTransitionError();

            SessionDictationRecord created;
            created.id = UUID::random();
            created.sessionID = sessionID;
            created.stateRaw = "capturing";
            created.startedAt = store_.clock().now();
            store_.commitChange([&] {
                auto session = store_.fetchSessionRecord(sessionID);
                if (!session) throw SessionPipelineError(SessionPipelineError::Kind::sessionUnavailable);
                created.previousSessionStateRaw = session->stateRaw;
                // The session's prep is settled as a capture begins on it.
                store_.dependencies().areas.sessionPrep->saveSessionPrepOutcome(*session, true);
                store_.context().insert(created);
            });
            dictationID = created.id;
            state.activeSessionDictationID = created.id;

            const auto& files = store_.dependencies().recordingControl.files;
            if (!files) throw capture::RecordingStartError(capture::RecordingStartError::Kind::diskUnavailable);
            auto fileStore = *files;
            auto prepare = [fileStore, sessionID, id = created.id] {
                return fileStore.makeSessionDictationAudioURL(sessionID, id);
            };
            const std::string audioPath = co_await platform::async::runOnPool(&store_, std::move(prepare));
            state.transcriptDictationAudioPath = audioPath;
            co_await transcriber.beginSession(created.id, files->sessionDictationURL(sessionID, created.id));
            if (state.activeSessionDictationID != created.id || !recording.isCaptureAuthoritative(*token, sessionID))
                throw SessionCaptureTransitionError();

            store_.setTranscriptDictation({sessionID, ContextDictationStatus::listening, 0});
            state.smoothedDictationLevel = 0;
            if (store_.dictationMeterState().level() != 0) store_.dictationMeterState().setLevel(0);
            store_.setSelectedSessionID(sessionID);
            store_.setSelectedTab(DetailTab::transcript);
            store_.dependencies().areas.speech->removeTranscriptionDiagnosticAttempt(sessionID);
            publishedAt = store_.clock().continuous();

            point = StartPoint::recorderStart;
            driverMayRun = true;
            try {
                co_await driver.start(audioPath, 1, pipeline);
            } catch (const platform::async::CancellationError&) {
                throw;
            } catch (const std::exception& error) {
                throw DictationStartupFailure(DictationStartupReason::recorderStartFailed, localizedDescription(error));
            }
            if (!store_.dictationSleepPreventer().isActive()) store_.dictationSleepPreventer().beginActivity();
            if (auto sleep = store_.dependencies().systemSleepNotifications) {
                QPointer<SessionStore> weak(&store_);
                state.sessionDictationSleepObserver = sleep->observeWillSleep([weak] {
                    if (weak) weak->dictations().handleSystemSleepDuringDictation();
                });
            }

            point = StartPoint::audioReadiness;
            const auto verification = co_await driver.verifyStartupFrames(true, 1.5);
            using Outcome = DictationFrameVerification::Outcome;
            switch (verification.outcome) {
                case Outcome::stable: break;
                case Outcome::fileWriteFailed:
                    throw DictationStartupFailure(DictationStartupReason::fileWriteFailed,
                                                  "Velnor could not save complete dictation audio. Check available "
                                                  "storage and try again.");
                case Outcome::formatChanged:
                    throw DictationStartupFailure(DictationStartupReason::inputFormatChanged,
                                                  "The microphone changed audio format while dictation was "
                                                  "starting. Choose a microphone and try again.");
                case Outcome::unstable:
                    throw DictationStartupFailure(DictationStartupReason::unstableTimeline,
                                                  "The microphone delivered unstable audio timing. Reconnect it or "
                                                  "choose another microphone and try again.");
                case Outcome::noFrames:
                    throw DictationStartupFailure(DictationStartupReason::noInputFrames,
                                                  "Velnor did not receive microphone audio. Choose a microphone and "
                                                  "try again.");
                case Outcome::noCommittedFileFrames:
                    throw DictationStartupFailure(DictationStartupReason::noCommittedFrames,
                                                  "Velnor received microphone audio but could not save the "
                                                  "recording. Check available storage and try again.");
            }
            if (state.activeSessionDictationID != created.id ||
                store_.transcriptDictation().status != ContextDictationStatus::listening ||
                !recording.isCaptureAuthoritative(*token, sessionID))
                throw SessionCaptureTransitionError();

            if (pipeline != RecordingCapturePipeline::legacy) {
                recording.releaseIdleTranscriptionWarmLease();
                co_await recording.beginRecordingPrewarm(sessionID, RecordingPrewarmSource::dictation(created.id));
            }
            const double elapsed =
                std::chrono::duration<double>(store_.clock().continuous() - *publishedAt).count();
            auto& areas = store_.dependencies().areas;
            areas.telemetry->track("dictation_capture_startup_result",
                                   dictationStartupAnalyticsProperties(DictationStartupStage::audioReadiness,
                                                                       DictationStartupReason::ready,
                                                                       microphoneTelemetryRoute(true), elapsed));
            startup->markReady();
            recording.endCaptureTransition(*token);
            driver.setStartupDiagnostics(nullptr);
            areas.speech->trackSessionAnalyticsEvent(
                "recording_started", sessionID,
                {{"session_mode", "dictated"},
                 {"capture_profile", "microphone_only"},
                 {"microphone_route", audioInputTelemetryRouteLabel(microphoneTelemetryRoute(true))},
                 {"capture_pipeline", pipelineLabel(pipeline)}});
            co_await reloadIgnoringErrors();
            co_return;
        }
    } catch (...) {
        failure = std::current_exception();
    }

    if (silentEnd) {
        recording.endCaptureTransition(*token);
        driver.setStartupDiagnostics(nullptr);
        co_return;
    }

    // The failure path.
    DictationStartupReason reason = DictationStartupReason::recorderStartFailed;
    bool superseded = false;
    try {
        std::rethrow_exception(failure);
    } catch (const platform::async::CancellationError&) {
        reason = DictationStartupReason::cancelled;
    } catch (const DictationStartupFailure& f) {
        reason = f.reason();
    } catch (const SessionCaptureTransitionError&) {
        reason = DictationStartupReason::captureSuperseded;
        superseded = true;
    } catch (...) {
    }
    if (superseded) startup->setReason(capture::RecordingStartupDiagnostics::Reason::cancelled);
    startup->emitStartupEvent(failure);
    if (publishedAt) {
        const double elapsed = std::chrono::duration<double>(store_.clock().continuous() - *publishedAt).count();
        const auto stage = point == StartPoint::audioReadiness ? DictationStartupStage::audioReadiness
                                                               : DictationStartupStage::recorderStart;
        store_.dependencies().areas.telemetry->track(
            "dictation_capture_startup_result",
            dictationStartupAnalyticsProperties(stage, reason, microphoneTelemetryRoute(true), elapsed));
    }
    // Whatever the driver may have opened is stopped, also for a start that
    // was superseded while its back end was starting.
    capture::RecorderWriteDiagnostics diagnostics;
    if (driverMayRun) diagnostics = co_await driver.stop();
    if (store_.dictationSleepPreventer().isActive()) store_.dictationSleepPreventer().endActivity();
    // A stop, a capture problem or the termination that superseded the
    // start has taken the dictation over (its record goes on to
    // transcription or is failed there); it is not failed again here.
    const auto shownNow = store_.transcriptDictation();
    const bool stopTookOver =
        superseded && dictationID &&
        (state.activeSessionDictationID != dictationID ||
         (shownNow.sessionID == sessionID && shownNow.status == ContextDictationStatus::transcribing));
    if (stopTookOver) {
        recording.endCaptureTransition(*token);
        driver.setStartupDiagnostics(nullptr);
        co_return;
    }
    if (dictationID) {
        co_await transcriber.cancelTranscription(*dictationID, false);
        try {
            recordDictationFailure(sessionID, *dictationID, localizedDescription(failure),
                                   capture::dictationIncompleteAudioMessage(diagnostics));
        } catch (...) {
        }
    }
    clearActiveDictationState();
    recording.endCaptureTransition(*token);
    driver.setStartupDiagnostics(nullptr);
    co_await reloadIgnoringErrors();
    co_await recording.presentCaptureErrorAlert(failure);
}

QCoro::Task<void> DictationArea::stopSessionDictation(UUID sessionID) {
    auto& state = store_.dictation();
    const auto shown = store_.transcriptDictation();
    if (shown.sessionID != sessionID || shown.status != ContextDictationStatus::listening ||
        !state.activeSessionDictationID)
        co_return;
    const UUID dictationID = *state.activeSessionDictationID;
    store_.setTranscriptDictation({sessionID, ContextDictationStatus::transcribing, 0});
    store_.setDictationCaptureStopInFlight(true);

    auto& recording = store_.recording();
    // The dictation's prewarm is handed to the transcription; once that has
    // run, the coordinator cancels it if it still holds it handed off for
    // this session. Its id is noted first: ending it forgets it here.
    const auto source = RecordingPrewarmSource::dictation(dictationID);
    std::optional<UUID> handedOff;
    if (const auto& prewarm = state.recordingPrewarmCapture;
        prewarm && prewarm->sessionID == sessionID && prewarm->source == source)
        handedOff = prewarm->id;
    co_await recording.endRecordingPrewarm(sessionID, source, true);

    auto& driver = store_.dictationRecorder();
    const auto diagnostics = co_await driver.stop();
    store_.setDictationCaptureStopInFlight(false);
    if (store_.dictationSleepPreventer().isActive()) store_.dictationSleepPreventer().endActivity();
    if (store_.dictationMeterState().level() != 0) store_.dictationMeterState().setLevel(0);

    const auto integrity = capture::dictationIncompleteAudioMessage(diagnostics);
    std::exception_ptr failure;
    try {
        store_.commitChange([&] {
            auto record = store_.fetchSessionDictationRecord(sessionID);
            if (!record || record->id != dictationID) throw platform::async::CancellationError();
            record->endedAt = store_.clock().now();
            record->stateRaw = "transcribing";
            record->audioIntegrityFailureMessage = integrity;
            if (auto session = store_.fetchSessionRecord(sessionID)) session->stateRaw = "processing_transcription";
        });
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        const std::string message = localizedDescription(failure);
        try {
            recordDictationFailure(sessionID, dictationID, message, integrity);
        } catch (...) {
        }
        co_await transcription().cancelTranscription(dictationID, false);
        clearActiveDictationState();
        co_await reloadIgnoringErrors();
        store_.reportFailure(message);
        recording.cancelHandedOffRecordingPrewarm(handedOff, sessionID);
        co_return;
    }

    const double seconds = driver.committedDurationSeconds().value_or(0);
    store_.dependencies().areas.speech->trackSessionAnalyticsEvent(
        "recording_stopped", sessionID,
        {{"session_mode", "dictated"},
         {"duration_bucket", analyticsDurationBucket(std::isfinite(seconds) ? int64_t(seconds) : 0)}});
    co_await reloadIgnoringErrors();
    co_await transcribeSavedDictation(sessionID, dictationID, std::nullopt);
    recording.cancelHandedOffRecordingPrewarm(handedOff, sessionID);
}

}  // namespace velnor
