// The capture transition gate and the store's three transition operations.
// The gate's own rules are those of the first recording-control share; the
// store's begin, end, authority and background-processing answers follow
// the second share where the two texts differ (see the area header).

#include <atomic>

#include "platform/async/continuation.h"
#include "store/recording/recording_control_area.h"
#include "store/recording/recording_control_area_p.h"
#include "store/recording/microphone_switch.h"
#include "store/services/capture_devices.h"
#include "store/services/library_areas.h"
#include "store/session_store.h"
#include "platform/persistence/context.h"
#include "store/pending_area_states.h"
#include "store/services/library_areas.h"
#include "store/session_store_dependencies.h"

namespace velnor {

SessionCaptureTransitionGate::SessionCaptureTransitionGate() = default;
SessionCaptureTransitionGate::~SessionCaptureTransitionGate() = default;

bool SessionCaptureTransitionGate::finish(const UUID& token) {
    if (!activeTransition || activeTransition->token != token) return false;
    activeTransition.reset();
    auto taken = std::move(waiters_);
    waiters_.clear();
    // Each resumed waiter continues later on the main thread and checks again.
    for (auto& resume : taken) resume();
    return true;
}

QCoro::Task<void> SessionCaptureTransitionGate::waitUntilIdle(platform::async::CancellationToken token) {
    while (activeTransition) {
        token.throwIfCancelled();
        platform::async::Promise<> idle;
        // The end of the transition or the cancellation, whichever comes
        // first, resumes the wait once; the other finds it resumed.
        auto continuation = std::make_shared<platform::async::Continuation<>>(idle.continuation());
        auto resumed = std::make_shared<std::atomic<bool>>(false);
        auto resume = [continuation, resumed] {
            if (!resumed->exchange(true)) continuation->resume();
        };
        waiters_.push_back(resume);
        auto registration = token.onCancel(resume);
        co_await idle;
    }
}

bool SessionCaptureTransitionGate::isCurrent(const UUID& token, const UUID& sessionID) const {
    return activeTransition && activeTransition->token == token && activeTransition->sessionID == sessionID;
}

SessionCaptureTransitionGate& RecordingControlArea::gate() noexcept {
    return store_.recordingControl().sessionCaptureTransitionGate;
}

namespace {
bool refusedAfterTermination(SessionCaptureTransitionKind kind) {
    using K = SessionCaptureTransitionKind;
    return kind == K::captureStartup || kind == K::captureRecovery || kind == K::microphoneRouteSwitch ||
           kind == K::outputRouteSwitch;
}
}  // namespace

std::optional<UUID> RecordingControlArea::beginCaptureTransition(SessionCaptureTransitionKind kind,
                                                                 const UUID& sessionID) {
    auto& g = gate();
    if (g.activeTransition) return std::nullopt;
    if (g.isApplicationTerminationRequested && refusedAfterTermination(kind)) return std::nullopt;
    ActiveSessionCaptureTransition transition{UUID::random(), sessionID, kind, std::nullopt};
    g.activeTransition = transition;
    store_.setActiveSessionCaptureTransition(transition);
    store_.dependencies().areas.speech->parkRoleConfirmationsOutsideSelection();

    auto& driver = store_.recordingCoordinator();
    bool allows;
    if (isRecordingInProgress() || driver.isRecording()) allows = driver.usesSystemManagedCapture();
    else if (store_.transcriptDictation().status != ContextDictationStatus::idle) allows = true;
    else allows = driver.capturePipeline() != RecordingCapturePipeline::legacy;
    if (auto published = store_.activeSessionCaptureTransition()) {
        published->allowsBackgroundProcessing = allows;
        store_.setActiveSessionCaptureTransition(published);
    }
    return transition.token;
}

void RecordingControlArea::endCaptureTransition(const UUID& token) {
    if (!gate().finish(token)) return;
    const auto ended = store_.activeSessionCaptureTransition();
    store_.setActiveSessionCaptureTransition(std::nullopt);
    store_.dependencies().areas.speech->presentNextQueuedRoleConfirmation();
    if (!ended) return;
    const bool routeSwitch = ended->kind == SessionCaptureTransitionKind::microphoneRouteSwitch ||
                             ended->kind == SessionCaptureTransitionKind::outputRouteSwitch;
    if (routeSwitch) store_.setPendingMicrophoneDeviceID(std::nullopt);
    // A switch that came due during the transition ended without acting. A
    // route switch looks at the microphones again in its own closing step.
    if (!routeSwitch) microphone_switch::resumeDeferredMicrophoneRecovery(store_, ended->sessionID);
    // Route work deferred while the transition ran is resumed now.
    if (!store_.captureRecovery().pendingEchoCancellationOutputRouteEvaluationSessionIDs.erase(ended->sessionID))
        return;
    const auto* observer = store_.audioDeviceObserver();
    const bool unhealthy = !(observer && observer->isObserving() && observer->isOutputRouteMonitoringHealthy());
    auto& capture = *store_.dependencies().areas.capture;
    if (store_.recordingCoordinator().echoCancellationMode() == RecordingEchoCancellationMode::active || unhealthy)
        capture.scheduleEchoCancellationRouteEvaluation(ended->sessionID);
    else
        capture.evaluateAutomaticMicrophoneRouteSwitch(ended->sessionID, 0);
}

bool RecordingControlArea::isCaptureAuthoritative(const UUID& token, const UUID& sessionID,
                                                  const platform::async::CancellationToken& task) {
    if (task.isCancelled()) return false;
    if (store_.reconnectingAudioSessionID() == sessionID) {
        const auto& deadline = store_.captureRecovery().captureRecoveryDeadline;
        if (!deadline || store_.clock().continuous() >= *deadline) return false;
    }
    const auto& control = store_.recordingControl();
    if (!control.sessionCaptureTransitionGate.isCurrent(token, sessionID)) return false;
    if (control.sessionCaptureTransitionGate.isApplicationTerminationRequested) return false;
    if (control.captureShutdownRequestedSessionIDs.count(sessionID)) return false;
    return !control.stoppingSessionID.has_value();
}

bool RecordingControlArea::allowsBackgroundSpeechProcessing() const {
    if (auto t = store_.activeSessionCaptureTransition(); t && t->allowsBackgroundProcessing)
        return *t->allowsBackgroundProcessing;
    const auto& driver = store_.recordingCoordinator();
    if (!isRecordingInProgress() && !driver.isRecording()) {
        if (store_.transcriptDictation().status != ContextDictationStatus::idle) return true;
        return driver.capturePipeline() != RecordingCapturePipeline::legacy;
    }
    return driver.usesSystemManagedCapture();
}

void RecordingControlArea::requestApplicationTermination() {
    auto& control = store_.recordingControl();
    control.sessionCaptureTransitionGate.isApplicationTerminationRequested = true;
    if (auto t = control.sessionCaptureTransitionGate.activeTransition)
        control.captureShutdownRequestedSessionIDs.insert(t->sessionID);
    if (control.activeRecordingSessionID) control.captureShutdownRequestedSessionIDs.insert(*control.activeRecordingSessionID);
}

}  // namespace velnor
