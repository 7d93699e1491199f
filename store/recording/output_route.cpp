#include "store/recording/output_route.h"

#include <QPointer>

#include "capture/recording/recording_segments.h"
#include "model/records.h"
#include "platform/persistence/context.h"
#include "store/pending_area_states.h"
#include "store/product_error.h"
#include "store/recording/capture_route_switch.h"
#include "store/recording/recording_control_area.h"
#include "store/recording/route_evaluation.h"
#include "store/services/capture_devices.h"
#include "speech/durable/durable_records.h"
#include "store/services/library_areas.h"
#include "store/services/replication.h"
#include "store/session_store.h"
#include "store/session_store_dependencies.h"

namespace velnor::output_route {

using platform::async::CancellationToken;
using Mode = RecordingEchoCancellationMode;
using State = RemoteEchoCancellationRouteTransitionState;

namespace {

std::string upperID(const UUID& id) { return id.uuidString(); }

bool monitoringHealthy(SessionStore& store) {
    const auto* observer = store.audioDeviceObserver();
    return observer && observer->isObserving() && observer->isOutputRouteMonitoringHealthy();
}

// The session still records the evaluated capture and nothing else holds it.
bool snapshotHolds(SessionStore& store, const UUID& sessionID, const UUID& generation, const CancellationToken& cancel) {
    auto& control = store.recordingControl();
    auto& driver = store.recordingCoordinator();
    return !cancel.isCancelled() && control.activeRecordingSessionID == sessionID &&
           driver.captureGeneration() == generation && driver.isRecording() &&
           !store.activeSessionCaptureTransition() && !control.captureShutdownRequestedSessionIDs.count(sessionID) &&
           !control.stoppingSessionID;
}

// A remote capture of both tracks that is not merely shadowing.
bool routeMatters(SessionStore& store, const UUID& sessionID) {
    auto& driver = store.recordingCoordinator();
    return store.recording().userSelectedRecordingMode(sessionID) == SessionRecordingMode::remote &&
           driver.activeCaptureIncludesMicrophone() && driver.activeCaptureIncludesSystemAudio() &&
           driver.echoCancellationMode() != Mode::shadow;
}

State& stateFor(SessionStore& store, const UUID& sessionID) {
    auto& slot = store.captureRecovery().echoCancellationRouteTransitionStateBySessionID[sessionID];
    if (!slot) slot = std::make_shared<State>();
    return *slot;
}

std::string fallbackReasonText(FallbackReason reason) {
    switch (reason) {
        case FallbackReason::activationFailure: return "activation_failure";
        case FallbackReason::runtimeProcessingFailure: return "runtime_processing_failure";
        case FallbackReason::finalizationFailure: return "finalization_failure";
        case FallbackReason::priorFailureRestored: return "prior_failure_restored";
        case FallbackReason::routeFlapBudgetExhausted: return "route_flap_budget_exhausted";
    }
    return "unknown";
}

void reportLatch(SessionStore& store, const UUID& sessionID) {
    persistEchoCancellationRouteState(store, sessionID);
    reportEchoCancellationFallbackOnce(store, sessionID, FallbackReason::routeFlapBudgetExhausted);
    store.dependencies().areas.telemetry->track(
        "product_error", productErrorProperties({"recording", "monitor_output_route", "recovery",
                                                 "echo_cancellation_route_flap_budget_exhausted", "not_retryable",
                                                 "degraded_mode", "service_unavailable", sessionID}));
    store.logPerformance("AEC output-route restart budget exhausted; raw capture latched session=" +
                         upperID(sessionID));
}

QCoro::Task<void> startOutputRouteSwitch(SessionStore& store, UUID sessionID, std::string reason,
                                         capture::AudioOutputRouteObservation observation, bool turningOn) {
    auto token = store.recording().beginCaptureTransition(SessionCaptureTransitionKind::outputRouteSwitch, sessionID);
    if (!token) co_return;
    auto& driver = store.recordingCoordinator();
    CaptureRouteMicrophoneSelection selection;
    selection.deviceID = driver.microphoneDeviceID();
    const auto& route = store.captureRecovery().activeRecordingMicrophoneRoute;
    if (route && route->currentDevice && (!selection.deviceID || route->currentDevice->id == *selection.deviceID))
        selection.reference = route->currentDevice;
    const OutputRouteTransitionContext context{observation, turningOn, reason};
    auto properties = capture_route_switch::outputRouteProperties(context);
    properties["echo_cancellation_lifecycle_event"] = "route_transition_started";
    properties["session_mode"] = "remote";
    store.dependencies().areas.telemetry->track("recording_echo_cancellation_lifecycle", properties);
    cancelAutomaticMicrophoneRouteSwitch(store);
    const UUID held = *token;
    QPointer<SessionStore> weak(&store);
    auto operation = [weak, sessionID, held, selection, context]() -> QCoro::Task<void> {
        if (!weak) co_return;
        co_await capture_route_switch::performCaptureRouteSwitch(
            *weak, sessionID, selection, CaptureRouteSwitchTrigger::outputRouteChanged(), held, context);
    };
    co_await store.recording().withCaptureStartupPriority(sessionID, operation);
}

}  // namespace

void scheduleEchoCancellationRouteEvaluation(SessionStore& store, const UUID& sessionID, uint64_t delayNanoseconds,
                                             std::optional<UUID> expectedGeneration) {
    auto& control = store.recordingControl();
    auto& driver = store.recordingCoordinator();
    const auto generation = driver.captureGeneration();
    if (control.activeRecordingSessionID != sessionID || !driver.isRecording() || !generation ||
        control.stoppingSessionID || control.captureShutdownRequestedSessionIDs.count(sessionID))
        return;
    QPointer<SessionStore> weak(&store);
    const UUID evaluated = *generation;
    scheduleRouteEvaluation(
        store.captureRecovery().echoCancellationRouteEvaluationScheduler, &store, store.dependencies().clock,
        delayNanoseconds, [weak, sessionID, evaluated, expectedGeneration](CancellationToken cancel) -> QCoro::Task<void> {
            if (!weak) co_return;
            co_await evaluateEchoCancellationOutputRoute(*weak, sessionID, evaluated,
                                                         expectedGeneration == evaluated, cancel);
        });
}

QCoro::Task<void> evaluateEchoCancellationOutputRoute(SessionStore& store, UUID sessionID, UUID generation,
                                                      bool isConfirmation, CancellationToken cancel) {
    if (store.recordingCoordinator().usesSystemManagedCapture()) co_return;
    if (!snapshotHolds(store, sessionID, generation, cancel)) co_return;
    auto& driver = store.recordingCoordinator();
    QPointer<SessionStore> weak(&store);

    if (!monitoringHealthy(store)) {
        if (!routeMatters(store, sessionID)) co_return;
        const auto mode = driver.echoCancellationMode();
        auto& state = stateFor(store, sessionID);
        const auto decision = decideUnmonitoredOutputRoute(state, mode);
        state = decision.state;
        if (decision.latchedNow) reportLatch(store, sessionID);
        if (decision.action == OutputRouteDecision::Action::restart)
            co_await startOutputRouteSwitch(store, sessionID, "monitor_unavailable", {}, false);
        co_return;
    }

    auto observation = co_await store.recording().validatedOutputRouteObservation();
    if (!weak || !snapshotHolds(*weak, sessionID, generation, cancel)) co_return;
    if (!routeMatters(store, sessionID)) co_return;
    const auto mode = driver.echoCancellationMode();
    const bool allowed = shouldRequestEchoCancellation(store, sessionID, false);
    const bool eligible = isEchoCancellationEligible(observation);
    auto& state = stateFor(store, sessionID);
    const auto decision = decideMonitoredOutputRoute(state, mode, eligible, allowed, generation, isConfirmation);
    state = decision.state;
    if (decision.latchedNow) reportLatch(store, sessionID);
    switch (decision.action) {
        case OutputRouteDecision::Action::none:
            break;
        case OutputRouteDecision::Action::confirm:
            scheduleEchoCancellationRouteEvaluation(store, sessionID, kConfirmationDelayNanoseconds, generation);
            break;
        case OutputRouteDecision::Action::restart: {
            const bool wish = eligible && allowed;
            if ((mode == Mode::active) == wish) break;
            const std::string reason = wish ? "route_eligible" : allowed ? "route_ineligible" : "session_fallback_latched";
            co_await startOutputRouteSwitch(store, sessionID, reason, observation, wish);
            break;
        }
    }
}

bool shouldRequestEchoCancellation(SessionStore& store, const UUID& sessionID, bool callerTurnsItOff) {
    auto& recovery = store.captureRecovery();
    if (callerTurnsItOff || recovery.echoCancellationDisabledSessionIDs.count(sessionID)) return false;
    if (auto it = recovery.echoCancellationRouteTransitionStateBySessionID.find(sessionID);
        it != recovery.echoCancellationRouteTransitionStateBySessionID.end() && it->second && it->second->rawLatched)
        return false;
    return monitoringHealthy(store);
}

void reportEchoCancellationFallbackOnce(SessionStore& store, const UUID& sessionID, FallbackReason reason) {
    if (!store.captureRecovery().echoCancellationFallbackTelemetryReportedSessionIDs.insert(sessionID).second) return;
    store.dependencies().areas.telemetry->track("recording_echo_cancellation_lifecycle",
                                                {{"echo_cancellation_lifecycle_event", "session_fallback_latched"},
                                                 {"session_mode", "remote"},
                                                 {"echo_cancellation_latch_reason", fallbackReasonText(reason)}});
}

void persistEchoCancellationRouteState(SessionStore& store, const UUID& sessionID) {
    std::shared_ptr<SessionAudioAssetRecord> asset;
    try {
        asset = store.fetchSessionAudioAssetRecord(sessionID);
    } catch (const std::exception&) {
    }
    if (!asset) {
        store.logPerformance("AEC route state could not resolve its audio manifest for persistence session=" +
                             upperID(sessionID));
        return;
    }
    bool saving = false;
    try {
        auto session = store.fetchSessionRecordReportingFailure(sessionID);
        store.ensureNoPendingChanges();
        recordRouteStateOnLastSegment(store, sessionID, *asset,
                                      session ? session->startedAt : std::nullopt);
        if (store.context().hasChanges()) {
            saving = true;
            store.savePersistentChanges(true);
        }
    } catch (const std::exception& error) {
        if (saving) {
            store.context().rollback();
            if (auto* replica = store.replicaSaveIntegration()) replica->clearStagedChanges();
        }
        // The state stays in memory; the next persistence writes it again.
        store.logPerformance("AEC route state persistence was deferred session=" + upperID(sessionID) +
                             " error=" + error.what());
    }
}

void recordRouteStateOnLastSegment(SessionStore& store, const UUID& sessionID, SessionAudioAssetRecord& asset,
                                   std::optional<platform::foundation::Date> startDate) {
    auto& states = store.captureRecovery().echoCancellationRouteTransitionStateBySessionID;
    auto it = states.find(sessionID);
    if (it == states.end() || !it->second) return;
    auto segments = capture::audio_asset::decodedRecordingSegments(asset, startDate);
    if (segments.empty()) return;
    segments.back().echoCancellationOutputRouteRestartCount = it->second->completedOutputDrivenRestarts;
    segments.back().echoCancellationOutputRouteRawLatched = it->second->rawLatched;
    capture::audio_asset::storeRecordingSegments(segments, asset);
}

void restoreEchoCancellationRouteState(SessionStore& store, const UUID& sessionID,
                                       const std::vector<RecordingSegmentMetadata>& segments) {
    auto& states = store.captureRecovery().echoCancellationRouteTransitionStateBySessionID;
    if (auto it = states.find(sessionID); it != states.end() && it->second) return;
    if (auto restored = State::restored(segments)) states[sessionID] = std::make_shared<State>(*restored);
}

void cancelAutomaticMicrophoneRouteSwitch(SessionStore& store) {
    auto& recovery = store.captureRecovery();
    if (recovery.automaticMicrophoneRouteSwitchTask) recovery.automaticMicrophoneRouteSwitchTask->cancel();
    recovery.automaticMicrophoneRouteSwitchTask.reset();
    recovery.automaticMicrophoneRouteSwitchEvaluationToken.reset();
}

}  // namespace velnor::output_route
