// The capture route switch: pre-checks, the paused baseline, the
// replacement capture and its commit, and the recovery of a switch that
// could not finish.

#include "store/recording/capture_route_switch.h"

#include <algorithm>
#include <cmath>

#include <QPointer>

#include "capture/recording/recording_segments.h"
#include "model/records.h"
#include "platform/persistence/context.h"
#include "speech/admission/session_resource_telemetry.h"
#include "speech/durable/durable_records.h"
#include "model/documents/text.h"
#include "store/errors.h"
#include "store/library/library_area.h"
#include "store/pending_area_states.h"
#include "store/product_error.h"
#include "store/recording/capture_recovery.h"
#include "store/recording/echo_cancellation_result.h"
#include "store/recording/microphone_switch.h"
#include "store/recording/microphones.h"
#include "store/recording/output_route.h"
#include "store/recording/recording_control_area.h"
#include "store/recording/recording_control_area_p.h"
#include "store/recording/recording_resume.h"
#include "store/recording/route_evaluation.h"
#include "store/recording/segment_start_diagnostics.h"
#include "store/services/capture_devices.h"
#include "store/services/library_areas.h"
#include "store/session_store.h"
#include "store/session_store_dependencies.h"
#include "store/speech/speech_area.h"

namespace velnor::capture_route_switch {

namespace {

using capture::AutomaticMicrophoneRouteDecisionKind;
using capture::AutomaticMicrophoneRouteSwitchReason;
using capture::RecordingStopMetadata;
using Kind = MicrophoneRouteSwitchTrigger::Kind;
using Mode = RecordingEchoCancellationMode;

constexpr const char* kPausedTitle = "Recording Paused";
constexpr const char* kLifecycleEvent = "recording_echo_cancellation_lifecycle";

constexpr const char* kUnresolvedMessage =
    "Velnor could not safely resolve the saved recording state while adjusting audio for an output change. Physical "
    "capture was stopped to protect the session, and the audio already written remains in its session files. Reopen "
    "or resume the session before continuing.";

// The messages of one kind of switch, by what went wrong.
struct SwitchMessages {
    const char* baselineUnsaved;
    const char* provisionalKept;
    const char* restorationKept;
    const char* failed;
};

constexpr SwitchMessages kMicrophoneMessages{
    "Velnor closed the current recording segment but could not safely save it before changing microphones. Your "
    "captured audio has been retained. Check storage availability, then resume the session.",
    "Velnor captured audio while changing microphones but could not safely complete the switch. The captured audio "
    "has been retained and the session was paused. Check your microphone and resume when ready.",
    "Velnor retained audio captured while restoring the previous microphone and paused the session. Check your "
    "microphone and resume when ready.",
    "Velnor could not start the selected microphone or restore the previous one. The session has been paused with "
    "the audio captured so far. Check your microphone and resume recording when ready.",
};

constexpr SwitchMessages kOutputRouteMessages{
    "Velnor closed the current recording segment but could not safely save it before adjusting echo cancellation "
    "for the new output route. Your captured audio has been retained. Check storage availability, then resume the "
    "session.",
    "Velnor captured audio while adjusting echo cancellation for the new output route but could not safely complete "
    "the change. The captured audio has been retained and the session was paused. Check your audio devices and "
    "resume when ready.",
    "Velnor retained audio captured while restoring recording after the output changed and paused the session. "
    "Check your audio devices and resume when ready.",
    "Velnor could not safely restart recording after the output changed. The session has been paused with the "
    "audio captured so far. Check your audio devices and resume recording when ready.",
};

const SwitchMessages& messagesFor(const MicrophoneRouteSwitchTrigger& trigger) {
    return trigger.kind == Kind::outputRouteChanged ? kOutputRouteMessages : kMicrophoneMessages;
}

bool isAutomatic(const MicrophoneRouteSwitchTrigger& t, AutomaticMicrophoneRouteDecisionKind decision) {
    return t.kind == Kind::automatic && t.decision == decision;
}
bool isAutomaticReason(const MicrophoneRouteSwitchTrigger& t, AutomaticMicrophoneRouteSwitchReason reason) {
    return t.kind == Kind::automatic && t.reason == reason;
}

AudioInputDeviceReference referenceOf(const AudioInputDevicePresentation& d) { return {d.id, d.uid, d.name}; }

bool sameDevice(const AudioInputDeviceReference& a, const AudioInputDeviceReference& b) {
    return capture::isSameDevice(a.id, a.uid, b.id, b.uid);
}

// The working state of one switch.
struct SwitchRun {
    UUID sessionID;
    CaptureRouteMicrophoneSelection selection;
    MicrophoneRouteSwitchTrigger trigger;
    UUID token;
    std::optional<OutputRouteTransitionContext> context;
    std::shared_ptr<SessionRecord> session;
    std::shared_ptr<SessionAudioAssetRecord> asset;
    Date startedAt;
    std::chrono::nanoseconds startInstant{0};
    std::optional<UUID> oldGeneration;
    std::optional<UUID> formatChangeGeneration;  // only for an inputFormatChanged switch
    CaptureRouteMicrophoneSelection previous;   // the microphone in use when the switch began
    std::optional<RecordingMicrophoneRouteWarning> warning;
    RecordingStopMetadata oldStop;
    std::optional<PausedRecordingRouteSnapshot> baseline;
    std::optional<capture::RecordingFileSet> files;
    bool replacementStarted = false;  // a replacement produced files, even if they went since
    std::optional<capture::RecordingCaptureAttempt> attempt;
    std::optional<AdditionalRecordingSegment> replacement;
    std::string error;
    bool lifecycleReported = false;

    std::string line(const std::string& text) const {
        return text + sessionID.uuidString() + " trigger=" + captureRouteSwitchDescription(trigger);
    }
};

void sendLifecycle(SessionStore& store, SwitchRun& run, const std::string& event, const char* stage = nullptr,
                   const char* recovery = nullptr) {
    if (!run.context) return;
    auto properties = outputRouteProperties(*run.context);
    properties["session_mode"] = "remote";
    properties["echo_cancellation_lifecycle_event"] = event;
    if (stage) properties["echo_cancellation_failure_stage"] = stage;
    if (recovery) properties["recovery"] = recovery;
    store.dependencies().areas.telemetry->track(kLifecycleEvent, properties);
    run.lifecycleReported = true;
}

void sendFailed(SessionStore& store, SwitchRun& run, const char* stage, const char* recovery = "degraded_mode") {
    sendLifecycle(store, run, "route_transition_failed", stage, recovery);
}

void presentPausedInterruption(SessionStore& store, const UUID& sessionID, const std::string& message) {
    velnor::presentRecordingInterruption(store, sessionID, kPausedTitle, message);
}

bool authoritative(SessionStore& store, const SwitchRun& run) {
    return store.recording().isCaptureAuthoritative(run.token, run.sessionID);
}

bool stillRecording(SessionStore& store, const SwitchRun& run) {
    return authoritative(store, run) && store.recordingControl().activeRecordingSessionID == run.sessionID &&
           store.recordingCoordinator().isRecording();
}

bool shuttingDownOrStopping(SessionStore& store, const UUID& sessionID) {
    const auto& control = store.recordingControl();
    return control.captureShutdownRequestedSessionIDs.count(sessionID) || control.stoppingSessionID == sessionID;
}

void setPhase(SessionStore& store, SessionResourcePhase phase, const UUID& sessionID) {
    recording::setResourcePhase(store.dependencies().sessionResourceTelemetry.get(), phase, sessionID);
}

// Microphone-switch bookkeeping of the replaced capture goes; the retry
// count with it unless an interruption or format recovery is still open.
void forgetMicrophoneRecoveryState(SessionStore& store, const UUID& sessionID, const std::optional<UUID>& generation) {
    auto& recovery = store.captureRecovery();
    if (generation) {
        for (auto* held : {&recovery.activeMicrophoneInterruptionGenerationBySessionID,
                           &recovery.pendingMicrophoneFormatRecoveryGenerationBySessionID})
            if (auto it = held->find(sessionID); it != held->end() && it->second == *generation) held->erase(it);
    }
    if (!recovery.activeMicrophoneInterruptionGenerationBySessionID.count(sessionID) &&
        !recovery.pendingMicrophoneFormatRecoveryGenerationBySessionID.count(sessionID))
        recovery.microphoneRouteRetryCountBySessionID.erase(sessionID);
}

void reportCaptureRouteRecovered(SessionStore& store, const UUID& sessionID) {
    store.dependencies().areas.telemetry->track(
        "recording_capture_recovery_started",
        {{"capture_track", "microphone"},
         {"capture_disposition", "auto_route_switch"},
         {"capture_error_code", "input_format_changed"},
         {"result", "recovered"},
         {"session_mode", sessionModeLabel(store.recording().userSelectedRecordingMode(sessionID))}});
}

// A requested stop of the session's capture; its echo-cancellation result
// is reported as a segment ended by a route switch.
QCoro::Task<RecordingStopMetadata> stopForTransition(SessionStore& store, UUID sessionID) {
    auto stop = co_await store.recording().stopCaptureSegmentForRestart(sessionID, false, "route_switch");
    reportStoppedSegmentEchoCancellation(store, sessionID, stop, RecordingSegmentEndReason::routeSwitch);
    co_return stop;
}

void useMicrophone(SessionStore& store, std::optional<uint32_t> deviceID) {
    store.setSelectedMicrophoneDeviceID(deviceID);
    store.dictationRecorder().setMicrophoneDeviceID(deviceID);
}

QCoro::Task<void> reload(SessionStore& store) {
    try {
        co_await store.library().reloadLibrary();
    } catch (const std::exception&) {
        // The reload shows its own failure; the recording is settled.
    }
}

std::optional<RecordingMicrophoneRouteWarning> rollbackWarning(const SwitchRun& run) {
    if (run.trigger.kind == Kind::outputRouteChanged || !run.warning) return std::nullopt;
    auto warning = *run.warning;
    warning.kind = isAutomatic(run.trigger, AutomaticMicrophoneRouteDecisionKind::restart)
                       ? RecordingMicrophoneRouteWarningKind::recovery
                       : RecordingMicrophoneRouteWarningKind::failedSwitchRollback;
    return warning;
}

// The session is left paused at its saved baseline after a failed switch.
QCoro::Task<void> endFailed(SessionStore& store, SwitchRun& run) {
    sendFailed(store, run, "recover_capture");
    presentPausedInterruption(store, run.sessionID, messagesFor(run.trigger).failed);
    store.dependencies().areas.telemetry->track(
        "product_error", productErrorProperties({"recording", "start_recording", "recovery", "recording_start_failed",
                                                 "retryable", "degraded_mode"}));
    store.logPerformance(run.line("Capture route switch failed session=") + " error=" + run.error);
    co_return;
}

QCoro::Task<void> clearSaveAndFail(SessionStore& store, SwitchRun& run) {
    store.recording().clearActiveRecordingState(run.sessionID);
    co_await store.recording().saveAndReload();
    co_await endFailed(store, run);
}

QCoro::Task<void> writeBaselineBackAndFail(SessionStore& store, SwitchRun& run) {
    auto& area = store.recording();
    if (run.baseline) area.restorePausedRecordingRouteSnapshot(*run.baseline, *run.session, *run.asset);
    co_await clearSaveAndFail(store, run);
}

// What the switch does with the outcome of a restoration.
QCoro::Task<void> settleRestoration(SessionStore& store, SwitchRun& run) {
    const auto outcome = co_await restorePreviousCaptureRoute(
        store, run.sessionID, run.session, run.asset, run.previous, run.trigger.kind != Kind::outputRouteChanged,
        run.formatChangeGeneration, rollbackWarning(run), run.token);
    switch (outcome) {
        case CaptureRouteRestoreOutcome::restored: {
            sendFailed(store, run, run.replacementStarted ? "commit_replacement_capture" : "start_replacement_capture",
                       "recovered");
            auto& recovery = store.captureRecovery();
            if (isAutomatic(run.trigger, AutomaticMicrophoneRouteDecisionKind::recovery) &&
                recovery.activeRecordingMicrophoneRoute)
                recovery.activeRecordingMicrophoneRoute->preferredRecoveryRequiresReconnect = true;
            if (isAutomaticReason(run.trigger, AutomaticMicrophoneRouteSwitchReason::inputFormatChanged)) {
                auto& pending = recovery.pendingMicrophoneFormatRecoveryGenerationBySessionID;
                if (auto it = pending.find(run.sessionID); it != pending.end() && it->second == run.oldGeneration)
                    pending.erase(it);
                reportCaptureRouteRecovered(store, run.sessionID);
            }
            if (run.trigger.kind != Kind::outputRouteChanged) {
                const bool restart = isAutomatic(run.trigger, AutomaticMicrophoneRouteDecisionKind::restart);
                store.library().presentNotificationChip(
                    restart ? VelnorNotificationChip::Kind::microphoneCaptureRecovered
                            : VelnorNotificationChip::Kind::microphoneSwitchFailed,
                    microphoneRouteDisplayName(restart ? run.previous : run.selection));
            }
            store.logPerformance(run.line("Capture route switch rolled back session=") + " error=" + run.error);
            co_return;
        }
        case CaptureRouteRestoreOutcome::keptProvisionalAudio:
            sendFailed(store, run, "recover_capture");
            presentPausedInterruption(store, run.sessionID, messagesFor(run.trigger).restorationKept);
            co_return;
        case CaptureRouteRestoreOutcome::failed:
            co_await writeBaselineBackAndFail(store, run);
            co_return;
    }
}

// The replacement could not be started.
QCoro::Task<void> recoverFromFailedStart(SessionStore& store, SwitchRun& run) {
    if (authoritative(store, run)) co_await settleRestoration(store, run);
    else co_await clearSaveAndFail(store, run);
}

// The replacement started but cannot be committed: keep its audio if it
// has any. lostAuthority: a stop or quit took over, so no message.
QCoro::Task<void> recoverFromStartedReplacement(SessionStore& store, SwitchRun& run, bool lostAuthority) {
    auto& area = store.recording();
    const auto stop = co_await stopForTransition(store, run.sessionID);
    const bool kept = co_await area.settleProvisionalCapture(run.sessionID, run.session, run.asset, *run.files,
                                                             run.attempt, stop, run.warning);
    if (lostAuthority) {
        if (kept) co_return;
        if (run.baseline) area.restorePausedRecordingRouteSnapshot(*run.baseline, *run.session, *run.asset);
        area.clearActiveRecordingState(run.sessionID);
        co_await area.saveAndReload();
        co_return;
    }
    if (kept) {
        sendFailed(store, run, run.replacementStarted ? "commit_replacement_capture" : "start_replacement_capture");
        presentPausedInterruption(store, run.sessionID, messagesFor(run.trigger).provisionalKept);
        store.logPerformance(run.line("Capture route switch preserved provisional audio and paused session=") +
                             " error=" + run.error);
        co_return;
    }
    // The replacement's files are gone with its attempt; its segment must not
    // stay in the records the restoration builds on.
    run.files.reset();
    run.attempt.reset();
    if (run.baseline) area.restorePausedRecordingRouteSnapshot(*run.baseline, *run.session, *run.asset);
    if (authoritative(store, run)) co_await settleRestoration(store, run);
    else co_await clearSaveAndFail(store, run);
}

// The old capture is stopped but its session could not be read back.
QCoro::Task<void> settleUnresolvedSession(SessionStore& store, SwitchRun& run) {
    auto& area = store.recording();
    if (auto& speech = store.dependencies().recordingControl.speech)
        co_await speech->sealLiveSegments(run.sessionID, "routeSwitch");
    area.clearActiveRecordingState(run.sessionID);
    if (run.session && fromRawValue<SessionState>(run.session->stateRaw) == SessionState::recording) {
        std::exception_ptr failure;
        try {
            capture::recording_lifecycle::applyPausedState(*run.session, run.asset.get(), store.clock().now(),
                                                           run.oldStop);
            if (run.asset) output_route::recordRouteStateOnLastSegment(store, run.sessionID, *run.asset,
                                                                       run.session->startedAt);
            store.savePersistentChanges(true);
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) {
            store.discardFailedChanges();
            store.reportFailure(localizedDescription(failure));
        } else {
            co_await reload(store);
        }
    }
    sendFailed(store, run, "persist_closed_segment");
    presentPausedInterruption(store, run.sessionID, kUnresolvedMessage);
}

// The stopped capture showed write failures or a broken track: the
// recording ends failed, as a stop with those problems would.
QCoro::Task<void> endWithCaptureProblem(SessionStore& store, SwitchRun& run, int64_t duration) {
    auto& area = store.recording();
    sendFailed(store, run, "close_current_segment");
    area.clearActiveRecordingState(run.sessionID);
    co_await store.speech().cancelLocalSpeechProcessing(run.sessionID, true);
    const std::string message = run.oldStop.unreadableAudioFailureMessage();
    std::exception_ptr failure;
    try {
        auto& session = *run.session;
        capture::audio_asset::applyStopMetadata(*run.asset, session.startedAt, run.startedAt, run.oldStop);
        capture::audio_asset::finalizeTrackStates(*run.asset, run.oldStop);
        session.stateRaw = "transcription_failed";
        session.endedAt = run.startedAt;
        session.durationSeconds = duration;
        session.recordingAccumulatedDurationSeconds = double(duration);
        session.recordingActiveStartedAt.reset();
        session.recordingPausedAt.reset();
        session.noteErrorMessage.reset();
        session.transcriptionErrorMessage = message;
        session.updatedAt = run.startedAt;
        store.savePersistentChanges(true);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        store.discardFailedChanges();
        store.reportFailure(localizedDescription(failure));
    } else {
        co_await reload(store);
    }
    if (const std::string shown(text::trimmed(message)); !shown.empty())
        store.setActiveErrorAlert(AppErrorAlertContext{UUID::random(), "Recording Failed", shown, std::nullopt, false});
}

bool hasCaptureProblem(const RecordingStopMetadata& stop) {
    return stop.microphoneWriteDiagnostics.failedWriteBufferCount > 0 ||
           stop.microphoneWriteDiagnostics.droppedWriteBufferCount > 0 ||
           stop.systemAudioWriteDiagnostics.failedWriteBufferCount > 0 ||
           stop.systemAudioWriteDiagnostics.droppedWriteBufferCount > 0 || stop.trackProblemMessage().has_value();
}

// The new segment becomes the recording's.
void commitReplacement(SessionStore& store, SwitchRun& run) {
    const auto& segment = *run.replacement;
    capture::recording_lifecycle::applyRecordingState(*run.session, segment.activeStartedAt);
    setPhase(store, SessionResourcePhase::recording, run.sessionID);
    if (run.warning)
        capture::audio_asset::appendMicrophoneRouteWarning(*run.warning, *run.asset, run.session->startedAt);
    auto& route = store.captureRecovery().activeRecordingMicrophoneRoute;
    if (!route) return;
    const auto& t = run.trigger;
    route->currentDevice = run.selection.reference;
    if (run.selection.reference && routeSwitchSetsPreferredDevice(t)) route->preferredDevice = run.selection.reference;
    const bool restart = isAutomatic(t, AutomaticMicrophoneRouteDecisionKind::restart);
    if (t.kind == Kind::manual || (t.kind == Kind::automatic && !restart)) {
        route->isUsingFallback = isAutomatic(t, AutomaticMicrophoneRouteDecisionKind::fallback);
        route->preferredRecoveryRequiresReconnect =
            isAutomatic(t, AutomaticMicrophoneRouteDecisionKind::fallback) &&
            isAutomaticReason(t, AutomaticMicrophoneRouteSwitchReason::livenessStall);
    }
}

void sendCommittedLifecycle(SessionStore& store, SwitchRun& run) {
    if (!run.context) return;
    const auto& metadata = run.replacement->metadata;
    const Mode requested = run.context->turningOn ? Mode::active : Mode::disabled;
    switch (echoCancellationModeAgreement(requested, metadata.echoCancellationMode, metadata.echoCancellationOutcome)) {
        case 2: sendFailed(store, run, "start_replacement_capture"); break;
        case 1: sendLifecycle(store, run, "route_transition_cancelled"); break;
        default: sendLifecycle(store, run, "route_transition_succeeded"); break;
    }
}

// From the stopped old capture to the committed replacement (or its recovery).
QCoro::Task<void> replaceCapture(SessionStore& store, SwitchRun& run) {
    auto& area = store.recording();
    auto& driver = store.recordingCoordinator();
    const UUID sessionID = run.sessionID;
    if (auto& speech = store.dependencies().recordingControl.speech)
        co_await speech->sealLiveSegments(sessionID, "routeSwitch");

    const int64_t duration = area.recordedAudioDuration(*run.session, run.asset.get(), run.startedAt, true);
    if (co_await area.reportRecordingStopTelemetry(run.oldStop, run.session, run.asset, sessionID, run.startedAt,
                                                   duration)) {
        sendFailed(store, run, "close_current_segment");
        area.clearActiveRecordingState(sessionID);
        co_return;
    }
    if (hasCaptureProblem(run.oldStop)) {
        co_await endWithCaptureProblem(store, run, duration);
        co_return;
    }

    // The baseline: the old segment closed, the session paused.
    capture::recording_lifecycle::applyPausedState(*run.session, run.asset.get(), run.startedAt, run.oldStop);
    store.setActiveRecordingDurationAnchor(std::nullopt);
    output_route::recordRouteStateOnLastSegment(store, sessionID, *run.asset, run.session->startedAt);
    run.baseline = area.makePausedRecordingRouteSnapshot(*run.session, *run.asset);
    if (shuttingDownOrStopping(store, sessionID)) {
        area.clearActiveRecordingState(sessionID);
        co_await area.saveAndReload();
        co_return;
    }
    std::exception_ptr failure;
    try {
        store.savePersistentChanges(true);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        const std::string error = localizedDescription(failure);
        sendFailed(store, run, "persist_closed_segment");
        // Nothing half-written stays pending: the records read as before.
        store.discardFailedChanges();
        area.clearActiveRecordingState(sessionID);
        store.reportFailure(error);
        presentPausedInterruption(store, sessionID, messagesFor(run.trigger).baselineUnsaved);
        store.logPerformance(
            run.line("Capture route switch paused before replacement capture because its baseline could not be "
                     "saved session=") +
            " error=" + error);
        co_return;
    }

    // The replacement.
    driver.setMicrophoneDeviceID(run.selection.deviceID);
    try {
        auto starting = startSegmentCaptureWithDiagnostics(store, *run.session, *run.asset, run.token, "route_switch", false,
                                                           std::nullopt);
        run.replacement = co_await starting;
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        run.error = localizedDescription(failure);
        co_await recoverFromFailedStart(store, run);
        co_return;
    }
    run.files = run.replacement->files;
    run.replacementStarted = true;
    run.attempt = run.replacement->attempt;
    if (!authoritative(store, run)) {
        co_await recoverFromStartedReplacement(store, run, true);
        co_return;
    }

    commitReplacement(store, run);
    try {
        store.savePersistentChanges(true);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        run.error = localizedDescription(failure);
        co_await recoverFromStartedReplacement(store, run, false);
        co_return;
    }
    co_await area.completeCaptureAttempt(run.replacement->attempt);
    sendCommittedLifecycle(store, run);
    useMicrophone(store, run.selection.deviceID);
    if (run.trigger.kind == Kind::manual) store.recordingControl().userSelectedMicrophoneDevice = run.selection.reference;
    forgetMicrophoneRecoveryState(store, sessionID, run.oldGeneration);
    co_await reload(store);
    if (!shuttingDownOrStopping(store, sessionID)) {
        const auto& s = *run.replacement;
        co_await area.startLiveTranscription(sessionID, s.segmentIndex, s.files, s.metadata, s.captureMicrophone,
                                             s.captureSystemAudio);
    }
    if (isAutomaticReason(run.trigger, AutomaticMicrophoneRouteSwitchReason::inputFormatChanged))
        reportCaptureRouteRecovered(store, sessionID);
    if (run.trigger.kind != Kind::outputRouteChanged)
        store.library().presentNotificationChip(isAutomatic(run.trigger, AutomaticMicrophoneRouteDecisionKind::restart)
                                                    ? VelnorNotificationChip::Kind::microphoneCaptureRecovered
                                                    : VelnorNotificationChip::Kind::microphoneSwitched,
                                                microphoneRouteDisplayName(run.selection));
    store.logPerformance(run.line("Capture route switch completed session="), run.startInstant);
}

QCoro::Task<void> runSwitch(SessionStore& store, SwitchRun& run) {
    QPointer<SessionStore> weak(&store);
    auto& driver = store.recordingCoordinator();
    const UUID sessionID = run.sessionID;
    if (!stillRecording(store, run)) co_return;
    run.oldGeneration = driver.captureGeneration();
    if (isAutomaticReason(run.trigger, AutomaticMicrophoneRouteSwitchReason::inputFormatChanged))
        run.formatChangeGeneration = run.oldGeneration;

    // The microphone in use.
    run.previous.deviceID = driver.microphoneDeviceID();
    if (const auto& route = store.captureRecovery().activeRecordingMicrophoneRoute;
        route && route->currentDevice && (!run.previous.deviceID || route->currentDevice->id == *run.previous.deviceID))
        run.previous.reference = route->currentDevice;

    if (run.trigger.kind != Kind::outputRouteChanged) {
        if (!run.selection.reference) co_return;
        const auto refresh = co_await refreshAvailableMicrophones(store, false, false, true);
        if (!weak || !refresh.refreshed) co_return;
        const auto listed = availableMicrophone(*run.selection.reference, store.availableMicrophones());
        if (!listed) co_return;
        run.selection = {listed->id, referenceOf(*listed)};
        if (!stillRecording(store, run)) co_return;
        store.setPendingMicrophoneDeviceID(listed->id);
    }

    const bool same = run.previous.reference && run.selection.reference &&
                      sameDevice(*run.previous.reference, *run.selection.reference);
    const bool checkOutputRoute = run.trigger.kind == Kind::outputRouteChanged;
    if (same && !checkOutputRoute && !isAutomatic(run.trigger, AutomaticMicrophoneRouteDecisionKind::restart)) {
        if (run.trigger.kind == Kind::manual) {
            // The user chose the microphone in use: it becomes the preferred one.
            store.recordingControl().userSelectedMicrophoneDevice = run.selection.reference;
            if (auto& route = store.captureRecovery().activeRecordingMicrophoneRoute)
                route->preferredDevice = run.selection.reference;
        }
        co_return;
    }
    if (checkOutputRoute) {
        auto observation = capture::AudioOutputRouteObservation{};
        if (const auto* observer = store.audioDeviceObserver();
            observer && observer->isObserving() && observer->isOutputRouteMonitoringHealthy()) {
            observation = co_await store.recording().validatedOutputRouteObservation();
            if (!weak) co_return;
        }
        if (!stillRecording(store, run)) co_return;
        const auto mode = store.recording().userSelectedRecordingMode(sessionID);
        const auto type = mode == SessionRecordingMode::remote     ? SessionCaptureType::remote
                          : mode == SessionRecordingMode::inPerson ? SessionCaptureType::inPerson
                                                                   : SessionCaptureType::dictate;
        if (!outputRouteRestartPredicate(type, driver.activeCaptureIncludesMicrophone(),
                                         driver.activeCaptureIncludesSystemAudio(), driver.echoCancellationMode(),
                                         output_route::shouldRequestEchoCancellation(store, sessionID, false),
                                         observation))
            co_return;
    }

    try {
        run.session = store.fetchSessionRecordReportingFailure(sessionID);
    } catch (const std::exception&) {
    }
    try {
        run.asset = store.fetchSessionAudioAssetRecord(sessionID);
    } catch (const std::exception&) {
    }
    const bool resolved = run.session && run.asset &&
                          fromRawValue<SessionState>(run.session->stateRaw) == SessionState::recording;
    run.startedAt = store.clock().now();
    run.startInstant = store.clock().continuous();
    if (resolved) {
        if (checkOutputRoute) {
            auto& slot = store.captureRecovery().echoCancellationRouteTransitionStateBySessionID[sessionID];
            if (!slot) slot = std::make_shared<RemoteEchoCancellationRouteTransitionState>();
            slot->completedOutputDrivenRestarts = std::min<int64_t>(slot->completedOutputDrivenRestarts + 1, 4);
            slot->pendingSpeakerConfirmationGeneration.reset();
            output_route::persistEchoCancellationRouteState(store, sessionID);
        }
        const double offset =
            capture::recording_lifecycle::recordedDurationSeconds(*run.session, run.asset.get(), run.startedAt, true);
        if (const auto kind = microphoneRouteWarningKind(run.trigger))
            run.warning = RecordingMicrophoneRouteWarning{*kind, offset, microphoneRouteDisplayName(run.previous),
                                                          microphoneRouteDisplayName(run.selection)};
        store.logPerformance(run.line("Capture route switch starting session=") +
                             " fromMicrophone=" + microphoneRouteDisplayName(run.previous) +
                             " toMicrophone=" + microphoneRouteDisplayName(run.selection));
    }
    run.oldStop = co_await stopForTransition(store, sessionID);
    if (!weak) co_return;
    if (!resolved) co_await settleUnresolvedSession(store, run);
    else co_await replaceCapture(store, run);
}

}  // namespace

std::map<std::string, std::string> outputRouteProperties(const OutputRouteTransitionContext& context) {
    using R = capture::AudioOutputTelemetryRoute;
    std::string route = "unknown";
    switch (context.observation.route) {
        case R::builtInSpeakers: route = "built_in_speakers"; break;
        case R::bluetoothOutput: route = "bluetooth_output"; break;
        case R::wiredHeadphones: route = "wired_headphones"; break;
        case R::externalOutput: route = "external_output"; break;
        case R::virtualOutput: route = "virtual_output"; break;
        case R::unknown: break;
    }
    std::string headphones = "unknown";
    switch (context.observation.headphoneStatus) {
        case capture::HeadphoneStatusKind::connected: headphones = "connected"; break;
        case capture::HeadphoneStatusKind::notConnected: headphones = "not_connected"; break;
        case capture::HeadphoneStatusKind::unknown: break;
    }
    return {{"output_route", route},
            {"headphone_route_state", headphones},
            {"echo_cancellation_mode_transition", context.turningOn ? "disabled_to_active" : "active_to_disabled"},
            {"echo_cancellation_transition_reason", context.reason}};
}

QCoro::Task<void> performCaptureRouteSwitch(SessionStore& store, UUID sessionID,
                                            CaptureRouteMicrophoneSelection selection,
                                            CaptureRouteSwitchTrigger trigger, UUID token,
                                            std::optional<OutputRouteTransitionContext> context) {
    QPointer<SessionStore> weak(&store);
    SwitchRun run;
    run.sessionID = sessionID;
    run.selection = std::move(selection);
    run.trigger = trigger;
    run.token = token;
    run.context = std::move(context);
    std::exception_ptr unexpected;
    try {
        co_await runSwitch(store, run);
    } catch (...) {
        // Every step handles its own failures; this keeps the gate from
        // staying held if one did not.
        unexpected = std::current_exception();
    }
    if (!weak) co_return;
    if (unexpected)
        store.logPerformance(run.line("Capture route switch ended unexpectedly session=") + " error=" +
                             localizedDescription(unexpected));
    finishCaptureRouteSwitch(store, run.context, run.lifecycleReported, token, sessionID);
}

QCoro::Task<CaptureRouteRestoreOutcome> restorePreviousCaptureRoute(
    SessionStore& store, UUID sessionID, std::shared_ptr<SessionRecord> session,
    std::shared_ptr<SessionAudioAssetRecord> asset, CaptureRouteMicrophoneSelection previous, bool microphoneSwitch,
    std::optional<UUID> oldGeneration, std::optional<RecordingMicrophoneRouteWarning> warning, UUID token) {
    QPointer<SessionStore> weak(&store);
    auto& area = store.recording();
    auto& driver = store.recordingCoordinator();
    std::optional<uint32_t> device = previous.deviceID;
    std::optional<AudioInputDeviceReference> reference = previous.reference;
    if (microphoneSwitch) {
        if (!previous.reference) co_return CaptureRouteRestoreOutcome::failed;
        co_await refreshAvailableMicrophones(store, false, false, true);
        if (!weak) co_return CaptureRouteRestoreOutcome::failed;
        const auto listed = availableMicrophone(*previous.reference, store.availableMicrophones());
        if (!listed) co_return CaptureRouteRestoreOutcome::failed;
        device = listed->id;
        reference = referenceOf(*listed);
    }

    driver.setMicrophoneDeviceID(device);
    std::optional<AdditionalRecordingSegment> started;
    try {
        auto starting = startSegmentCaptureWithDiagnostics(store, *session, *asset, token, "route_switch", false, std::nullopt);
        started = co_await starting;
    } catch (...) {
        co_return CaptureRouteRestoreOutcome::failed;
    }
    if (!weak) co_return CaptureRouteRestoreOutcome::failed;

    bool committed = false;
    if (area.isCaptureAuthoritative(token, sessionID)) {
        capture::recording_lifecycle::applyRecordingState(*session, started->activeStartedAt);
        setPhase(store, SessionResourcePhase::recording, sessionID);
        try {
            if (warning) capture::audio_asset::appendMicrophoneRouteWarning(*warning, *asset, session->startedAt);
            if (auto& route = store.captureRecovery().activeRecordingMicrophoneRoute) route->currentDevice = reference;
            store.savePersistentChanges(true);
            committed = true;
        } catch (const std::exception&) {
        }
    }
    if (committed) {
        co_await area.completeCaptureAttempt(started->attempt);
        useMicrophone(store, device);
        forgetMicrophoneRecoveryState(store, sessionID, oldGeneration);
        co_await reload(store);
        if (!shuttingDownOrStopping(store, sessionID))
            co_await area.startLiveTranscription(sessionID, started->segmentIndex, started->files, started->metadata,
                                                 started->captureMicrophone, started->captureSystemAudio);
        co_return CaptureRouteRestoreOutcome::restored;
    }

    // Keep what the restoration captured.
    const auto stop = co_await stopForTransition(store, sessionID);
    if (!RecordingStopMetadata::hasUsableAudio(stop)) {
        co_await area.rollBackCaptureAttempt(started->attempt, started->files,
                                             "provisional capture contained no recoverable audio");
        co_return CaptureRouteRestoreOutcome::failed;
    }
    area.clearActiveRecordingState(sessionID);
    std::exception_ptr failure;
    try {
        capture::recording_lifecycle::applyPausedState(*session, asset.get(), store.clock().now(), stop);
        if (warning) capture::audio_asset::appendMicrophoneRouteWarning(*warning, *asset, session->startedAt);
        store.savePersistentChanges(true);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        store.reportFailure(localizedDescription(failure));
        co_return CaptureRouteRestoreOutcome::keptProvisionalAudio;
    }
    co_await area.completeCaptureAttempt(started->attempt);
    co_await reload(store);
    co_return CaptureRouteRestoreOutcome::keptProvisionalAudio;
}

void finishCaptureRouteSwitch(SessionStore& store, const std::optional<OutputRouteTransitionContext>& context,
                              bool lifecycleReported, const UUID& token, const UUID& sessionID) {
    if (context && !lifecycleReported) {
        auto properties = outputRouteProperties(*context);
        properties["session_mode"] = "remote";
        properties["echo_cancellation_lifecycle_event"] = "route_transition_cancelled";
        store.dependencies().areas.telemetry->track(kLifecycleEvent, properties);
    }
    store.recording().endCaptureTransition(token);
    microphone_switch::resumeDeferredMicrophoneRecovery(store, sessionID);
}

}  // namespace velnor::capture_route_switch
