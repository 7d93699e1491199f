#include "store/recording/recording_restart.h"

#include <QPointer>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

#include "capture/driver/capture_metadata.h"
#include "capture/echo/capture_warnings.h"
#include "capture/recording/recording_segments.h"
#include "capture/recording/startup_diagnostics.h"
#include "model/records.h"
#include "platform/async/sleep.h"
#include "platform/audio/host_time.h"
#include "platform/persistence/context.h"
#include "speech/admission/session_resource_telemetry.h"
#include "speech/admission/session_resource_tracker.h"
#include "store/errors.h"
#include "store/library/library_area.h"
#include "store/pending_area_states.h"
#include "store/recording/capture_recovery.h"
#include "store/recording/capture_restart_support.h"
#include "store/recording/echo_cancellation_result.h"
#include "store/recording/microphones.h"
#include "store/recording/output_route.h"
#include "store/recording/recording_control_area.h"
#include "store/recording/recording_interruption_actions.h"
#include "store/recording/paused_retry.h"
#include "store/recording/recording_resume.h"
#include "store/services/library_areas.h"
#include "store/session_store.h"
#include "store/session_store_dependencies.h"

namespace velnor {

using Gap = RecordingCaptureGap;
using RestartStartError = capture::RecordingStartError;
using platform::async::CancellationToken;

namespace {

constexpr std::chrono::seconds kRestartRunDeadline{15};
constexpr int kInPlaceAttemptLimit = 3;
constexpr int kQuickStartCeiling = 2;  // no further attempt above it

constexpr const char* kRecordingPausedTitle = "Recording Paused";
constexpr const char* kGaveUpMessage =
    "Velnor could not restore audio capture automatically. Your saved audio has been retained. Check your audio "
    "devices, permissions and storage, then resume the session or finish it to transcribe the available audio.";
constexpr const char* kRecoveryStateUnsavedMessage =
    "Velnor retained the recording files but could not save the recovery state. Check storage availability before "
    "resuming.";
constexpr const char* kGapMissingMessage =
    "Velnor could not safely recover the saved recording state. Your audio has been retained. Reopen the session "
    "before continuing.";

std::string restartOriginLabel(capture::RecordingCaptureFailure::Origin origin) {
    switch (origin) {
    case capture::RecordingCaptureFailure::Origin::stream: return "stream";
    case capture::RecordingCaptureFailure::Origin::startup: return "startup";
    case capture::RecordingCaptureFailure::Origin::fileWriter: return "file_writer";
    case capture::RecordingCaptureFailure::Origin::writerBacklog: return "writer_backlog";
    case capture::RecordingCaptureFailure::Origin::inputFormat: return "input_format";
    case capture::RecordingCaptureFailure::Origin::inputStall: return "input_stall";
    }
    return "stream";
}

bool isUnrecoverable(const capture::RecordingCaptureFailure& failure) {
    return capture::RecordingCaptureFailure::isUnrecoverableCaptureError(failure.domain, failure.code);
}

// Permission, storage and disk refusals will fail every further attempt.
bool isNotRetryableStartError(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const RestartStartError& e) {
        using K = RestartStartError::Kind;
        switch (e.kind()) {
        case K::insufficientStorage:
        case K::microphonePermissionDenied:
        case K::microphonePermissionRestricted:
        case K::microphonePermissionStatusUnavailable:
        case K::systemAudioPermissionDenied:
        case K::diskUnavailable: return true;
        default: return false;
        }
    } catch (...) {
        return false;
    }
}

// The failure an attempt's error stands for.
capture::RecordingCaptureFailure attemptFailureOf(const std::exception_ptr& error, const capture::RecordingCaptureFailure& incident) {
    try {
        std::rethrow_exception(error);
    } catch (const capture::RecordingCaptureFailureError& e) {
        return e.failure();
    } catch (const platform::foundation::PlatformError& e) {
        return capture::RecordingCaptureFailure::rootCaptureError(incident.track, capture::RecordingCaptureFailure::Origin::startup, e);
    } catch (const std::exception& e) {
        return capture::RecordingCaptureFailure{incident.track, capture::RecordingCaptureFailure::Origin::startup, "Velnor.CaptureRestart",
                                       0, e.what()};
    } catch (...) {
        return capture::RecordingCaptureFailure{incident.track, capture::RecordingCaptureFailure::Origin::startup, "Velnor.CaptureRestart",
                                       0, "unknown error"};
    }
}

double secondsBetween(Date later, Date earlier) { return later.timeIntervalSince(earlier); }

// The session's pending recovery is settled by this very run: it goes
// without cancelling the retry task, which may be the one running it.
void dropPendingRecoveryKeepingRetryTask(SessionStore& store, const UUID& sessionID) {
    auto pending = store.pendingCaptureRecovery();
    if (!pending || pending->sessionID != sessionID) return;
    auto& recovery = store.captureRecovery();
    recovery.captureRecoveryRetryTask.reset();
    recovery.scheduledCaptureRecovery.reset();
    store.setPendingCaptureRecovery(std::nullopt);
}

void presentRecordingPaused(SessionStore& store, const UUID& sessionID, const char* message) {
    presentRecordingInterruption(store, sessionID, kRecordingPausedTitle, message);
}

capture::RecordingCaptureRecoveryCadence& cadenceOf(SessionStore& store, const UUID& sessionID) {
    auto& slot = store.captureRecovery().captureRecoveryCadence[sessionID];
    if (!slot) slot = std::make_shared<capture::RecordingCaptureRecoveryCadence>();
    return *slot;
}

capture::MonotonicInstant continuousNow(SessionStore& store) {
    return capture::MonotonicInstant(std::chrono::duration_cast<capture::MonotonicInstant::duration>(store.clock().continuous()));
}

}  // namespace

std::map<std::string, std::string> captureRestartEventProperties(const UUID& sessionID, const UUID& incidentID,
                                                                 const capture::RecordingCaptureFailure& failure,
                                                                 const std::string& result, int64_t attempts,
                                                                 std::optional<double> gapSeconds,
                                                                 const std::string& sessionMode) {
    const int64_t bucket = std::clamp<int64_t>(attempts, 0, 3);
    return {
        {"session_correlation_id", sessionCorrelationID(sessionID.uuidString())},
        {"capture_incident_id", sessionCorrelationID(incidentID.uuidString())},
        {"capture_track", failure.track == RecordingCaptureTrack::systemAudio ? "system_audio" : "microphone"},
        {"capture_phase", "active_capture"},
        {"capture_disposition", "auto_capture_restart"},
        {"capture_error_domain", failure.telemetryDomain()},
        {"capture_error_code", std::to_string(failure.code)},
        {"capture_failure_origin", restartOriginLabel(failure.origin)},
        {"capture_attempt_bucket", std::to_string(bucket)},
        {"capture_gap_duration_bucket", capture::shortDurationBucketLabel(gapSeconds)},
        {"result", result},
        {"session_mode", sessionMode},
    };
}

void trackCaptureRestartEvent(SessionStore& store, const std::string& event, const UUID& incidentID,
                              const capture::RecordingCaptureFailure& failure, const UUID& sessionID, const std::string& result,
                              int64_t attempts, std::optional<double> gapSeconds) {
    const auto mode = sessionModeLabel(store.recording().userSelectedRecordingMode(sessionID));
    store.dependencies().areas.telemetry->track(
        event, captureRestartEventProperties(sessionID, incidentID, failure, result, attempts, gapSeconds, mode));
}

std::optional<Date> estimateLastCapturedAudioDate(const std::optional<capture::RecordingTrackFileMetadata>& track,
                                                  std::optional<uint64_t> timelineOriginHostTime,
                                                  const RecordingSegmentMetadata& segment, Date now) {
    if (!track || track->frameCount < 1) return std::nullopt;
    double offset = 0;
    if (timelineOriginHostTime && segment.startedAtHostTime && *timelineOriginHostTime >= *segment.startedAtHostTime)
        offset = double(platform::audio::hostTimeToNanos(*timelineOriginHostTime - *segment.startedAtHostTime)) / 1e9;
    const Date candidate = segment.startedAt.addingTimeInterval(track->durationSeconds + offset);
    return candidate < now ? candidate : now;
}

void recordCaptureGapVerification(RecordingCaptureGap& gap, bool verifyMicrophone, bool microphoneOK, Date now,
                                  bool verifySystemAudio, bool systemAudioOK) {
    if (verifyMicrophone && microphoneOK && !gap.microphoneVerifiedAt) gap.microphoneVerifiedAt = now;
    if (verifySystemAudio && systemAudioOK && !gap.systemAudioVerifiedAt) gap.systemAudioVerifiedAt = now;
    if (microphoneOK && systemAudioOK) gap.outcome = Gap::Outcome::verified;
}

QCoro::Task<void> verifyRecoveredAudio(SessionStore& store, UUID sessionID, UUID captureGeneration,
                                       bool verifyMicrophone, bool verifySystemAudio, UUID gapID,
                                       capture::RecordingCaptureFailure failure, CancellationToken task) {
    QPointer<SessionStore> weak(&store);
    auto clock = store.dependencies().clock;
    bool microphoneRecorded = false, systemAudioRecorded = false;
    auto stillWatched = [&]() {
        auto& driver = weak->recordingCoordinator();
        return driver.captureGeneration() == captureGeneration &&
               weak->recordingControl().activeRecordingSessionID == sessionID && driver.isRecording();
    };
    for (bool first = true;; first = false) {
        if (!first) {
            try {
                co_await platform::async::sleepFor(std::chrono::seconds(1), task, clock);
            } catch (const std::exception&) {
                co_return;
            }
        }
        if (task.isCancelled() || !weak) co_return;
        if (weak->recordingControl().activeRecordingSessionID != sessionID) co_return;
        if (weak->recordingCoordinator().captureGeneration() != captureGeneration) co_return;
        if (!weak->recordingCoordinator().isRecording()) co_return;
        std::shared_ptr<SessionAudioAssetRecord> asset;
        try {
            asset = weak->fetchSessionAudioAssetRecord(sessionID);
        } catch (const std::exception&) {
        }
        if (!asset) co_return;
        bool microphoneOK = true, systemAudioOK = true;
        if (verifyMicrophone) {
            microphoneOK = co_await weak->recordingCoordinator().verifyCommittedAudio(RecordingCaptureTrack::microphone);
            if (!weak) co_return;
        }
        const bool microphoneNew = verifyMicrophone && microphoneOK && !microphoneRecorded;
        if (verifySystemAudio) {
            systemAudioOK = co_await weak->recordingCoordinator().verifyCommittedAudio(RecordingCaptureTrack::systemAudio);
            if (!weak) co_return;
        }
        const bool systemAudioNew = verifySystemAudio && systemAudioOK && !systemAudioRecorded;
        if (!stillWatched()) co_return;
        const bool both = microphoneOK && systemAudioOK;
        if (!microphoneNew && !systemAudioNew && !both) continue;
        const Date now = weak->clock().now();
        capture::updateCaptureGap(gapID, *asset, [&](Gap& gap) {
            recordCaptureGapVerification(gap, verifyMicrophone, microphoneOK, now, verifySystemAudio, systemAudioOK);
        });
        try {
            weak->savePersistentChanges(true);
        } catch (...) {
            const auto message = localizedDescription(std::current_exception());
            weak->setTransientErrorMessage(message);
            weak->presentErrorAlert(message, "Something needs attention");
            continue;
        }
        if (!both) {
            microphoneRecorded = microphoneOK;
            systemAudioRecorded = systemAudioOK;
            continue;
        }
        cadenceOf(*weak, sessionID).verifiedAt = continuousNow(*weak);
        std::optional<double> gapSeconds;
        for (const auto& segment : capture::audio_asset::decodedRecordingSegments(*asset, std::nullopt)) {
            for (const auto& gap : segment.captureRecoveryGaps.value_or(std::vector<Gap>{}))
                if (!gapSeconds && gap.id == gapID) gapSeconds = now.timeIntervalSince(gap.interruptionAt);
        }
        trackCaptureRestartEvent(*weak, kCaptureRestartResultEvent, gapID, failure, sessionID, "verified", 0, gapSeconds);
        weak->setVerifyingRecoveredAudioSessionID(std::nullopt);
        weak->library().presentNotificationChip(VelnorNotificationChip::Kind::audioCaptureRecovered);
        weak->captureRecovery().captureVerificationTasks.erase(sessionID);
        co_return;
    }
}

namespace {

// One run's state; never published.
struct RestartRun {
    UUID sessionID;
    capture::RecordingCaptureFailure failure;
    std::optional<capture::PendingCaptureRecovery> pending;
    CancellationToken task;
    UUID token;
    std::shared_ptr<SessionRecord> session;
    std::shared_ptr<SessionAudioAssetRecord> asset;
    std::optional<StoreTask<>> watchdog;
    std::optional<ActiveRecordingMicrophoneRoute> route;
    UUID gapID;
    Date interruptionAt;
    capture::MonotonicInstant deadline;
    int attemptLimit = 1;
    int64_t incidentAttempts = 0;
    int64_t sessionAttempts = 0;
    std::string outcome = "exhausted";

    bool inPlace() const { return !pending; }
};

void finishCaptureRestartRun(SessionStore& store, RestartRun& run) {
    if (run.watchdog) run.watchdog->cancel();
    run.watchdog.reset();
    store.setReconnectingAudioSessionID(std::nullopt);
    store.captureRecovery().captureRecoveryDeadline.reset();
    store.recordingCoordinator().setAutomaticCaptureRecoveryDeadline(std::nullopt);
    store.recording().endCaptureTransition(run.token);
}

// At the deadline the run's task is cancelled while the run still owns the
// session's reconnection.
StoreTask<> watchCaptureRecoveryDeadline(SessionStore& store, std::chrono::nanoseconds deadline, UUID sessionID,
                                         bool scheduledRetry) {
    QPointer<SessionStore> weak(&store);
    auto clock = store.dependencies().clock;
    return StoreTask<>::start([weak, clock, deadline, sessionID, scheduledRetry](CancellationToken token) -> QCoro::Task<void> {
        try {
            const auto now = clock ? clock->continuous() : platform::foundation::SystemClock::shared()->continuous();
            if (deadline > now) co_await platform::async::sleepFor(deadline - now, token, clock);
        } catch (const std::exception&) {
            co_return;
        }
        if (!weak || weak->reconnectingAudioSessionID() != sessionID) co_return;
        auto& recovery = weak->captureRecovery();
        auto& task = scheduledRetry ? recovery.captureRecoveryRetryTask : recovery.captureRecoveryTask;
        if (task) task->cancel();
    });
}

bool authoritative(SessionStore& store, const RestartRun& run) {
    return store.recording().isCaptureAuthoritative(run.token, run.sessionID, run.task);
}

void saveGapOutcome(SessionStore&, RestartRun& run, Gap::Outcome outcome) {
    capture::setCaptureGapOutcome(run.gapID, *run.asset, outcome);
}

void sendResult(SessionStore& store, const RestartRun& run, const std::string& result, int64_t attempts,
                std::optional<double> gap, const capture::RecordingCaptureFailure* failure = nullptr) {
    trackCaptureRestartEvent(store, kCaptureRestartResultEvent, run.gapID, failure ? *failure : run.failure,
                             run.sessionID, result, attempts, gap);
}

void setPhase(SessionStore& store, SessionResourcePhase phase, const UUID& sessionID) {
    if (auto telemetry = store.dependencies().sessionResourceTelemetry) telemetry->setRunPhase(phase, sessionID);
}

// Before a microphone attempt: the microphone list is read again and the
// route policy may point the driver at another input.
QCoro::Task<void> chooseRestartMicrophone(SessionStore& store, const RestartRun& run) {
    const auto refresh = co_await refreshAvailableMicrophones(store, false, false, true);
    if (!refresh.refreshed) co_return;
    const auto reason = run.failure.origin == capture::RecordingCaptureFailure::Origin::inputStall
                            ? capture::AutomaticMicrophoneRouteSwitchReason::livenessStall
                            : capture::AutomaticMicrophoneRouteSwitchReason::inputFormatChanged;
    const auto decision = automaticMicrophoneRouteDecision(store, store.availableMicrophones(), reason,
                                                           refresh.newInputDeviceKeys, refresh.newBluetoothDeviceKeys);
    if (decision) store.recordingCoordinator().setMicrophoneDeviceID(decision->device.identity.deviceID);
}

// Stops the failed capture, pauses the records and opens the incident's
// gap. False when the run ended here.
QCoro::Task<bool> openInPlaceGap(SessionStore& store, RestartRun& run) {
    auto& area = store.recording();
    const UUID sessionID = run.sessionID;
    co_await area.endRecordingPrewarm(sessionID, RecordingPrewarmSource::session(), false);
    const auto stop = co_await store.recordingCoordinator().stopRecording(true);
    setPhase(store, SessionResourcePhase::paused, sessionID);
    reportStoppedSegmentEchoCancellation(store, sessionID, stop, RecordingSegmentEndReason::captureFailure);
    auto& speech = store.dependencies().recordingControl.speech;
    if (speech) co_await speech->sealLiveSegments(sessionID, "routeSwitch");
    const Date now = store.clock().now();
    capture::recording_lifecycle::applyPausedState(*run.session, run.asset.get(), now, stop);
    store.setActiveRecordingDurationAnchor(std::nullopt);
    if (stop.hasStorageStop()) {
        area.clearActiveRecordingState(sessionID);
        const int64_t duration = area.recordedAudioDuration(*run.session, run.asset.get(), now, false);
        co_await area.reportRecordingStopTelemetry(stop, run.session, run.asset, sessionID, now, duration);
        finishCaptureRestartRun(store, run);
        co_return false;
    }
    auto segments = capture::audio_asset::decodedRecordingSegments(*run.asset, run.session->startedAt);
    if (segments.empty()) {
        area.clearActiveRecordingState(sessionID);
        finishCaptureRestartRun(store, run);
        co_return false;
    }
    auto& last = segments.back();
    Gap gap;
    gap.id = UUID::random();
    gap.failedTrack = run.failure.track;
    gap.interruptionAt = run.interruptionAt;
    gap.sessionOffsetSeconds =
        capture::recording_lifecycle::completedSegmentsSeconds(int64_t(segments.size()) - 1, segments) +
        capture::segment::durationSeconds(last);
    gap.lastMicrophoneAudioAt = estimateLastCapturedAudioDate(
        stop.rawMicrophoneFileMetadata ? stop.rawMicrophoneFileMetadata : stop.microphoneFileMetadata,
        stop.microphoneTimelineOriginHostTime, last, now);
    gap.lastSystemAudioAt =
        estimateLastCapturedAudioDate(stop.systemAudioFileMetadata, stop.systemAudioTimelineOriginHostTime, last, now);
    gap.outcome = Gap::Outcome::reconnecting;
    if (!last.captureRecoveryGaps) last.captureRecoveryGaps.emplace();
    last.captureRecoveryGaps->push_back(gap);
    capture::audio_asset::storeRecordingSegments(segments, *run.asset);
    run.gapID = gap.id;
    trackCaptureRestartEvent(store, kCaptureInterruptedEvent, run.gapID, run.failure, sessionID,
                             isUnrecoverable(run.failure) ? "not_retryable" : "restart_pending", 0, std::nullopt);
    try {
        store.savePersistentChanges(true);
    } catch (const std::exception&) {
        saveGapOutcome(store, run, Gap::Outcome::failed);
        area.clearActiveRecordingState(sessionID);
        sendResult(store, run, "not_retryable", 0, std::nullopt);
        presentRecordingPaused(store, sessionID, kRecoveryStateUnsavedMessage);
        finishCaptureRestartRun(store, run);
        co_return false;
    }
    co_return true;
}

// A replacement capture runs: the records follow it and the run ends.
QCoro::Task<void> adoptReplacementCapture(SessionStore& store, RestartRun& run, const AdditionalRecordingSegment& started) {
    auto& area = store.recording();
    auto& driver = store.recordingCoordinator();
    const UUID sessionID = run.sessionID;
    co_await area.completeCaptureAttempt(started.attempt);
    if (auto pending = store.pendingCaptureRecovery(); pending && pending->sessionID == sessionID) {
        dropPendingRecoveryKeepingRetryTask(store, sessionID);
        refreshRecordingInterruptionNotice(store, sessionID);
    }
    store.recordingControl().activeRecordingSessionID = sessionID;
    if (run.route) store.captureRecovery().activeRecordingMicrophoneRoute = run.route;
    refreshActiveMicrophoneRoute(store, sessionID, started.captureMicrophone, driver.microphoneDeviceID(), false);
    store.setSelectedMicrophoneDeviceID(driver.microphoneDeviceID());
    sendResult(store, run, "started_unverified", run.incidentAttempts,
               secondsBetween(started.activeStartedAt, run.interruptionAt));
    if (const auto generation = driver.captureGeneration()) {
        store.setVerifyingRecoveredAudioSessionID(sessionID);
        QPointer<SessionStore> weak(&store);
        const bool microphone = started.captureMicrophone, systemAudio = started.captureSystemAudio;
        const UUID gapID = run.gapID;
        const auto failure = run.failure;
        auto verification = StoreTask<>::start(
            [weak, sessionID, generation = *generation, microphone, systemAudio, gapID, failure](
                CancellationToken token) -> QCoro::Task<void> {
                if (!weak) co_return;
                co_await verifyRecoveredAudio(*weak, sessionID, generation, microphone, systemAudio, gapID, failure,
                                              token);
            });
        // A capture verified in the first round has already finished.
        if (!verification.isFinished()) store.captureRecovery().captureVerificationTasks[sessionID] = verification;
    }
    co_await reloadLibraryIgnoringErrors(store);
    if (authoritative(store, run))
        co_await area.startLiveTranscription(sessionID, started.segmentIndex, started.files, started.metadata,
                                             started.captureMicrophone, started.captureSystemAudio);
    finishCaptureRestartRun(store, run);
}

}  // namespace

QCoro::Task<void> runAutomaticCaptureRestart(SessionStore& store, UUID sessionID, capture::RecordingCaptureFailure failure,
                                             std::optional<UUID> captureGeneration,
                                             std::optional<capture::PendingCaptureRecovery> pending,
                                             CancellationToken task) {
    auto& area = store.recording();
    auto& control = store.recordingControl();
    auto& recovery = store.captureRecovery();
    auto& driver = store.recordingCoordinator();

    // Admission: any refusal changes nothing.
    if (!pending) {
        if (control.activeRecordingSessionID != sessionID) co_return;
        if (driver.captureGeneration() != captureGeneration) co_return;
        if (!driver.isRecording()) co_return;
    } else {
        const auto published = store.pendingCaptureRecovery();
        if (!published || published->id != pending->id) co_return;
        if (driver.isRecording() || control.activeRecordingSessionID) co_return;
        if (store.transcriptDictation().status != ContextDictationStatus::idle) co_return;
    }
    if (control.stoppingSessionID || control.captureShutdownRequestedSessionIDs.count(sessionID)) co_return;
    auto session = store.fetchSessionRecordReportingFailure(sessionID);
    if (!session) co_return;
    if (pending && session->stateRaw != "paused") co_return;
    std::shared_ptr<SessionAudioAssetRecord> asset;
    try {
        asset = store.fetchSessionAudioAssetRecord(sessionID);
    } catch (const std::exception&) {
    }
    if (!asset) co_return;
    const auto began = area.beginCaptureTransition(SessionCaptureTransitionKind::captureRecovery, sessionID);
    if (!began) co_return;

    RestartRun run;
    run.sessionID = sessionID;
    run.failure = failure;
    run.pending = pending;
    run.task = task;
    run.token = *began;
    run.session = session;
    run.asset = asset;

    // Set-up.
    output_route::cancelAutomaticMicrophoneRouteSwitch(store);
    auto& scheduler = recovery.echoCancellationRouteEvaluationScheduler;
    if (scheduler.pendingTask) scheduler.pendingTask->cancel();
    scheduler.pendingTask.reset();
    scheduler.pendingToken.reset();
    if (auto found = recovery.captureVerificationTasks.find(sessionID); found != recovery.captureVerificationTasks.end()) {
        auto verification = std::move(found->second);
        recovery.captureVerificationTasks.erase(found);
        verification.cancel();
    }
    store.setVerifyingRecoveredAudioSessionID(std::nullopt);
    if (run.inPlace()) cadenceOf(store, sessionID).noteNewIncident(continuousNow(store));
    const auto segments = capture::audio_asset::decodedRecordingSegments(*asset, session->startedAt);
    run.route = recovery.activeRecordingMicrophoneRoute;
    const auto deadline = store.clock().continuous() + kRestartRunDeadline;
    run.deadline = capture::MonotonicInstant(std::chrono::duration_cast<capture::MonotonicInstant::duration>(deadline));
    run.attemptLimit = run.inPlace() ? kInPlaceAttemptLimit : 1;
    for (const auto& s : segments)
        if (s.captureRecoveryAttemptCount) run.sessionAttempts = std::max(run.sessionAttempts, *s.captureRecoveryAttemptCount);
    recovery.captureRecoveryDeadline = deadline;
    driver.setAutomaticCaptureRecoveryDeadline(run.deadline);
    store.setReconnectingAudioSessionID(sessionID);
    run.watchdog = watchCaptureRecoveryDeadline(store, deadline, sessionID, !run.inPlace());
    run.interruptionAt = pending ? pending->interruptionAt : store.clock().now();

    if (run.inPlace()) {
        if (!co_await openInPlaceGap(store, run)) co_return;
    } else {
        bool found = false;
        for (const auto& s : segments)
            for (const auto& g : s.captureRecoveryGaps.value_or(std::vector<Gap>{}))
                if (!found && g.id == pending->gapID) found = true;
        if (!found) {
            clearPendingCaptureRecovery(store, sessionID, false);
            presentRecordingPaused(store, sessionID, kGapMissingMessage);
            finishCaptureRestartRun(store, run);
            co_return;
        }
        run.gapID = pending->gapID;
    }

    // Attempts.
    const bool unrecoverable = isUnrecoverable(run.failure);
    bool loop = !unrecoverable && authoritative(store, run);
    while (loop) {
        if (run.inPlace() && cadenceOf(store, sessionID).quickStarts > kQuickStartCeiling) break;
        if (continuousNow(store) >= run.deadline) break;
        if (run.incidentAttempts >= run.attemptLimit) break;
        run.incidentAttempts += 1;
        if (run.sessionAttempts < std::numeric_limits<int64_t>::max()) run.sessionAttempts += 1;
        auto& cadence = cadenceOf(store, sessionID);
        cadence.quickStarts = std::min(cadence.quickStarts + 1, capture::RecordingCaptureRecoveryCadence::kMaximumQuickStarts);
        const int64_t attempt = run.incidentAttempts;

        std::exception_ptr error;
        std::optional<AdditionalRecordingSegment> started;
        try {
            auto current = capture::audio_asset::decodedRecordingSegments(*asset, session->startedAt);
            if (!current.empty()) {
                current.back().captureRecoveryAttemptCount = run.sessionAttempts;
                capture::audio_asset::storeRecordingSegments(current, *asset);
            }
            store.savePersistentChanges(true);
            trackCaptureRestartEvent(store, kCaptureRestartAttemptedEvent, run.gapID, run.failure, sessionID,
                                     "attempting", attempt, std::nullopt);
            if (run.failure.track == RecordingCaptureTrack::microphone) co_await chooseRestartMicrophone(store, run);
            if (!authoritative(store, run)) throw platform::async::CancellationError();
            std::optional<CaptureStartResult> result;
            auto operation = [&store, &run, &result]() -> QCoro::Task<void> {
                auto starting = startReplacementCapture(store, *run.session, *run.asset, run.token, run.gapID);
                result = co_await starting;
            };
            co_await area.withCaptureStartupPriority(sessionID, operation);
            started = std::move(result);
            if (!authoritative(store, run)) throw platform::async::CancellationError();
            capture::recording_lifecycle::applyRecordingState(*session, started->activeStartedAt);
            setPhase(store, SessionResourcePhase::recording, sessionID);
            const Date startedAt = started->activeStartedAt;
            capture::updateCaptureGap(run.gapID, *asset, [startedAt](Gap& gap) { markCaptureGapRestarted(gap, startedAt); });
            store.savePersistentChanges(true);
        } catch (...) {
            error = std::current_exception();
        }
        if (!error) {
            co_await adoptReplacementCapture(store, run, *started);
            co_return;
        }

        // A failed attempt: a capture it started is stopped and its audio
        // kept in its own segment.
        std::optional<capture::RecordingStopMetadata> storageStop;
        try {
            std::rethrow_exception(error);
        } catch (const CaptureRecoveryStorageStop& stopped) {
            storageStop = stopped.stopMetadata();
        } catch (...) {
        }
        if (started) {
            co_await area.endRecordingPrewarm(sessionID, RecordingPrewarmSource::session(), false);
            const auto stop = co_await driver.stopRecording(true);
            if (stop.hasStorageStop()) storageStop = stop;
            const Date now = store.clock().now();
            bool kept = false;
            try {
                if (!session->recordingActiveStartedAt) session->recordingActiveStartedAt = started->activeStartedAt;
                capture::recording_lifecycle::applyPausedState(*session, asset.get(), now, stop);
                store.savePersistentChanges(true);
                kept = true;
            } catch (const std::exception&) {
                // The attempt stays in the journal; the next launch's
                // recovery turns its audio into a segment.
            }
            if (kept) co_await area.completeCaptureAttempt(started->attempt);
            store.setActiveRecordingDurationAnchor(std::nullopt);
        }
        if (storageStop) {
            area.clearActiveRecordingState(sessionID);
            saveGapOutcome(store, run, Gap::Outcome::failed);
            sendResult(store, run, "not_retryable", attempt, std::nullopt);
            const Date now = store.clock().now();
            const int64_t duration = area.recordedAudioDuration(*session, asset.get(), now, false);
            co_await area.reportRecordingStopTelemetry(*storageStop, session, asset, sessionID, now, duration);
            clearPendingCaptureRecovery(store, sessionID, false);
            finishCaptureRestartRun(store, run);
            co_return;
        }
        if (authoritative(store, run)) {
            control.activeRecordingSessionID = sessionID;
            recovery.activeRecordingMicrophoneRoute = run.route;
            setPhase(store, SessionResourcePhase::paused, sessionID);
        }
        const auto attemptFailure = attemptFailureOf(error, run.failure);
        sendResult(store, run, "attempt_failed", attempt, std::nullopt, &attemptFailure);
        if (isNotRetryableStartError(error) || isUnrecoverable(attemptFailure)) run.outcome = "not_retryable";
        if (run.outcome == "not_retryable" || task.isCancelled()) break;
        if (run.inPlace() && attempt < kInPlaceAttemptLimit) {
            try {
                co_await platform::async::sleepFor(std::chrono::seconds(attempt), task, store.dependencies().clock);
            } catch (const std::exception&) {
                break;
            }
        }
        if (!authoritative(store, run)) break;
    }

    // No attempt started a capture.
    const bool cancelled = control.captureShutdownRequestedSessionIDs.count(sessionID) || control.stoppingSessionID ||
                           area.gate().isApplicationTerminationRequested;
    if (cancelled) run.outcome = "cancelled";
    if (unrecoverable) run.outcome = "not_retryable";
    const bool retry = !cancelled && run.outcome != "not_retryable" && !unrecoverable;
    capture::closeCaptureGap(run.gapID, *asset, cancelled, retry);
    area.clearActiveRecordingState(sessionID);
    if (!retry)
        sendResult(store, run, run.outcome, run.incidentAttempts, secondsBetween(store.clock().now(), run.interruptionAt));
    try {
        store.savePersistentChanges(true);
    } catch (...) {
        store.reportFailure(localizedDescription(std::current_exception()));
        capture::failCaptureGap(run.gapID, *asset, cancelled);
        if (!cancelled) {
            clearPendingCaptureRecovery(store, sessionID, false);
            presentRecordingPaused(store, sessionID, kGaveUpMessage);
        }
        finishCaptureRestartRun(store, run);
        co_return;
    }
    auto reload = StoreTask<>::start([weak = QPointer<SessionStore>(&store)](CancellationToken) -> QCoro::Task<void> {
        if (weak) co_await reloadLibraryIgnoringErrors(*weak);
    });
    co_await reload.value();
    if (retry) {
        const auto found = recovery.captureRecoveryCadence.find(sessionID);
        const int index = found != recovery.captureRecoveryCadence.end() && found->second
                              ? found->second->nextBackoffIndex
                              : 0;
        schedulePendingCaptureRecovery(store, sessionID, run.gapID, run.interruptionAt, run.failure, index, false);
    } else if (!cancelled) {
        clearPendingCaptureRecovery(store, sessionID, false);
        presentRecordingPaused(store, sessionID, kGaveUpMessage);
    }
    finishCaptureRestartRun(store, run);
}

QCoro::Task<void> restartCaptureAfterCoordinatorFailure(SessionStore& store, UUID sessionID,
                                                        RecordingCoordinatorFailure failure) {
    if (!failure.captureFailure) co_return;
    auto& recovery = store.captureRecovery();
    if (auto earlier = recovery.captureRecoveryTask) {
        try {
            co_await earlier->value();
        } catch (...) {
        }
    }
    QPointer<SessionStore> weak(&store);
    const auto captureFailure = *failure.captureFailure;
    const UUID generation = failure.captureGeneration;
    auto run = StoreTask<>::start([weak, sessionID, captureFailure, generation](CancellationToken token) -> QCoro::Task<void> {
        if (!weak) co_return;
        co_await runAutomaticCaptureRestart(*weak, sessionID, captureFailure, generation, std::nullopt, token);
    });
    recovery.captureRecoveryTask = run;
    recovery.captureRecoveryTaskGeneration = generation;
    try {
        co_await run.value();
    } catch (...) {
    }
}

}  // namespace velnor
