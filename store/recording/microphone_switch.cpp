// The automatic microphone switch: scheduling, the task body, its retries
// and the re-evaluation after a capture transition.

#include "store/recording/microphone_switch.h"

#include <algorithm>
#include <chrono>
#include <limits>

#include <QPointer>

#include "platform/async/sleep.h"
#include "speech/durable/durable_records.h"
#include "store/pending_area_states.h"
#include "capture/driver/capture_metadata.h"
#include "store/recording/capture_restart_support.h"
#include "store/recording/capture_route_switch.h"
#include "store/recording/microphones.h"
#include "store/recording/output_route.h"
#include "store/recording/recording_control_area.h"
#include "store/services/library_areas.h"
#include "store/session_store.h"
#include "store/session_store_dependencies.h"
#include "store/store_task.h"

namespace velnor::microphone_switch {

namespace {

using platform::async::CancellationError;
using platform::async::CancellationToken;

constexpr uint64_t kRetryDelaysNanoseconds[] = {1'000'000'000, 2'000'000'000, 4'000'000'000};

// The session's capture runs and nothing is stopping or shutting it down.
bool sessionStillRecords(SessionStore& store, const UUID& sessionID) {
    const auto& control = store.recordingControl();
    return control.activeRecordingSessionID == sessionID && store.recordingCoordinator().isRecording() &&
           !control.stoppingSessionID && !control.captureShutdownRequestedSessionIDs.count(sessionID);
}

bool mayAct(SessionStore& store, const UUID& sessionID) {
    return sessionStillRecords(store, sessionID) && !store.activeSessionCaptureTransition();
}

// The device the switch should move to, or none.
std::optional<AudioInputDevicePresentation> switchTarget(SessionStore& store, const UUID& /*sessionID*/, Reason reason,
                                                         const AvailableMicrophoneRefresh& refresh,
                                                         std::optional<capture::AutomaticMicrophoneRouteDecision>& decided) {
    const auto& route = store.captureRecovery().activeRecordingMicrophoneRoute;
    if (!route || !route->currentDevice) return std::nullopt;
    const auto listed = store.availableMicrophones();
    decided = automaticMicrophoneRouteDecision(store, listed, reason, refresh.newInputDeviceKeys,
                                               refresh.newBluetoothDeviceKeys);
    if (!decided) return std::nullopt;
    const auto& target = decided->device.identity;
    if (decided->kind != capture::AutomaticMicrophoneRouteDecisionKind::restart &&
        capture::isSameDevice(route->currentDevice->id, route->currentDevice->uid, target.deviceID, target.uid))
        return std::nullopt;
    return availableMicrophone(AudioInputDeviceReference{target.deviceID, target.uid, {}}, listed);
}

// The last step of every run that is still current.
void finish(SessionStore& store, const UUID& sessionID, const UUID& token, const UUID& generation) {
    if (!isAutomaticMicrophoneRouteSwitchCurrent(store, token, generation)) return;
    auto& recovery = store.captureRecovery();
    recovery.automaticMicrophoneRouteSwitchTask.reset();
    recovery.automaticMicrophoneRouteSwitchEvaluationToken.reset();
    output_route::scheduleEchoCancellationRouteEvaluation(store, sessionID, 0, std::nullopt);
}

}  // namespace

uint64_t retryDelayNanoseconds(int retriesSoFar) {
    return kRetryDelaysNanoseconds[std::clamp(retriesSoFar, 0, 2)];
}

Reason reasonFromReviewCode(int code) {
    if (code == 1) return Reason::inputFormatChanged;
    if (code == 2) return Reason::livenessStall;
    return Reason::deviceChange;
}

void evaluateAutomaticMicrophoneRouteSwitch(SessionStore& store, const UUID& sessionID, Reason reason,
                                            std::optional<uint64_t> delayNanoseconds,
                                            std::optional<UUID> expectedToken) {
    auto& driver = store.recordingCoordinator();
    if (driver.usesSystemManagedCapture()) return;
    auto& recovery = store.captureRecovery();
    if (expectedToken && recovery.automaticMicrophoneRouteSwitchEvaluationToken != expectedToken) return;
    handleMicrophoneCaptureInterruption(store, sessionID);
    const auto generation = driver.captureGeneration();
    if (!generation) return;
    if (auto it = recovery.pendingMicrophoneFormatRecoveryGenerationBySessionID.find(sessionID);
        it != recovery.pendingMicrophoneFormatRecoveryGenerationBySessionID.end() && it->second == *generation)
        reason = Reason::inputFormatChanged;
    output_route::cancelAutomaticMicrophoneRouteSwitch(store);
    const UUID token = UUID::random();
    recovery.automaticMicrophoneRouteSwitchEvaluationToken = token;
    const uint64_t delay =
        delayNanoseconds ? *delayNanoseconds : (reason == Reason::livenessStall ? 0 : kDebounceNanoseconds);
    QPointer<SessionStore> weak(&store);
    const UUID evaluated = *generation;
    auto task = StoreTask<>::start([weak, delay, token, evaluated, sessionID, reason](CancellationToken cancel)
                                       -> QCoro::Task<void> {
        if (!weak) co_return;
        co_await runAutomaticMicrophoneRouteSwitch(*weak, delay, token, evaluated, sessionID, reason, cancel);
    });
    // A run that already ended has cleared the token; its task is not kept.
    if (recovery.automaticMicrophoneRouteSwitchEvaluationToken == token)
        recovery.automaticMicrophoneRouteSwitchTask = std::move(task);
}

bool isAutomaticMicrophoneRouteSwitchCurrent(SessionStore& store, const UUID& token, const UUID& generation) {
    const auto& recovery = store.captureRecovery();
    if (recovery.automaticMicrophoneRouteSwitchTask && recovery.automaticMicrophoneRouteSwitchTask->isCancelled())
        return false;
    return recovery.automaticMicrophoneRouteSwitchEvaluationToken == token &&
           store.recordingCoordinator().captureGeneration() == generation;
}

void retryAutomaticMicrophoneRouteSwitch(SessionStore& store, const UUID& sessionID, Reason reason, const UUID& token,
                                         const UUID& generation) {
    if (!isAutomaticMicrophoneRouteSwitchCurrent(store, token, generation)) return;
    auto& counts = store.captureRecovery().microphoneRouteRetryCountBySessionID;
    const int count = counts.count(sessionID) ? counts[sessionID] : 0;
    if (count >= kMaximumRetries) return;
    counts[sessionID] = count + 1;
    evaluateAutomaticMicrophoneRouteSwitch(store, sessionID, reason, retryDelayNanoseconds(count), token);
}

QCoro::Task<void> runAutomaticMicrophoneRouteSwitch(SessionStore& store, uint64_t delayNanoseconds, UUID token,
                                                    UUID generation, UUID sessionID, Reason reason,
                                                    CancellationToken cancel) {
    QPointer<SessionStore> weak(&store);
    if (delayNanoseconds != 0) {
        const auto delay = std::chrono::nanoseconds(
            (int64_t)std::min<uint64_t>(delayNanoseconds, (uint64_t)std::numeric_limits<int64_t>::max()));
        try {
            co_await platform::async::sleepFor(delay, cancel, store.dependencies().clock);
        } catch (const CancellationError&) {
            co_return;
        }
    }
    if (!weak || cancel.isCancelled() || !isAutomaticMicrophoneRouteSwitchCurrent(*weak, token, generation)) co_return;
    if (!mayAct(*weak, sessionID)) co_return;

    const auto refresh = co_await refreshAvailableMicrophones(*weak, true, true, false, cancel);
    if (!weak || cancel.isCancelled() || !isAutomaticMicrophoneRouteSwitchCurrent(*weak, token, generation)) co_return;
    if (!refresh.refreshed) {
        retryAutomaticMicrophoneRouteSwitch(*weak, sessionID, reason, token, generation);
        co_return;
    }
    auto& recovery = weak->captureRecovery();
    recovery.microphoneRouteRetryCountBySessionID.erase(sessionID);

    if (mayAct(*weak, sessionID)) {
        std::optional<capture::AutomaticMicrophoneRouteDecision> decision;
        const auto target = switchTarget(*weak, sessionID, reason, refresh, decision);
        if (target && isAutomaticMicrophoneRouteSwitchCurrent(*weak, token, generation)) {
            if (const auto transition =
                    weak->recording().beginCaptureTransition(SessionCaptureTransitionKind::microphoneRouteSwitch, sessionID)) {
                recovery.microphoneRouteRetryCountBySessionID.erase(sessionID);
                weak->setPendingMicrophoneDeviceID(target->id);
                const UUID held = *transition;
                const CaptureRouteMicrophoneSelection selection{target->id,
                                                                AudioInputDeviceReference{target->id, target->uid, target->name}};
                const auto trigger = CaptureRouteSwitchTrigger::automatic(reason, decision->kind);
                auto operation = [weak, sessionID, selection, trigger, held]() -> QCoro::Task<void> {
                    if (!weak) co_return;
                    co_await capture_route_switch::performCaptureRouteSwitch(*weak, sessionID, selection, trigger,
                                                                             held, std::nullopt);
                };
                co_await weak->recording().withCaptureStartupPriority(sessionID, operation);
                if (!weak) co_return;
            }
        }
    }
    finish(*weak, sessionID, token, generation);
}

void handleMicrophoneCaptureInterruption(SessionStore& store, const UUID& sessionID) {
    const auto generation = store.recordingCoordinator().captureGeneration();
    auto& recovery = store.captureRecovery();
    for (auto* held : {&recovery.activeMicrophoneInterruptionGenerationBySessionID,
                       &recovery.pendingMicrophoneFormatRecoveryGenerationBySessionID})
        if (auto it = held->find(sessionID); it != held->end() && it->second != generation) held->erase(it);
    auto& pending = recovery.pendingMicrophoneCaptureInterruptionsBySessionID;
    if (auto it = pending.find(sessionID);
        it != pending.end() && (!it->second || !generation || it->second->captureGeneration != generation))
        pending.erase(it);
}

void resumeDeferredMicrophoneRecovery(SessionStore& store, const UUID& sessionID) {
    if (!sessionStillRecords(store, sessionID)) return;
    evaluateAutomaticMicrophoneRouteSwitch(store, sessionID, Reason::deviceChange, std::nullopt, std::nullopt);
}

}  // namespace velnor::microphone_switch
