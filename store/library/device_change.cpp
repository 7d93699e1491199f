// The follow-up of every change of the audio devices: while a recording
// runs it re-examines the microphone, the echo-cancellation output route and
// the automatic microphone switch; otherwise it refreshes the microphone list.

#include "store/library/library_area.h"
#include "store/pending_area_states.h"
#include "store/recording/microphones.h"
#include "store/services/capture_devices.h"
#include "store/services/library_areas.h"
#include "store/services/recording_driver.h"
#include "store/session_store.h"
#include "store/session_store_dependencies.h"

namespace velnor {

namespace {

// Why the microphone route is reviewed: 1 a pending format recovery of the
// current capture, 2 a microphone interruption of it, 0 neither.
int microphoneRouteReviewReason(const CaptureRecoveryState& recovery, const UUID& sessionID,
                                const std::optional<UUID>& generation) {
    if (!generation) return 0;
    if (auto it = recovery.pendingMicrophoneFormatRecoveryGenerationBySessionID.find(sessionID);
        it != recovery.pendingMicrophoneFormatRecoveryGenerationBySessionID.end() && it->second == *generation)
        return 1;
    if (auto it = recovery.activeMicrophoneInterruptionGenerationBySessionID.find(sessionID);
        it != recovery.activeMicrophoneInterruptionGenerationBySessionID.end() && it->second == *generation)
        return 2;
    return 0;
}

}  // namespace

QCoro::Task<void> LibraryArea::followUpAudioDeviceChange() {
    auto& recovery = store_.captureRecovery();
    if (const auto transition = store_.activeSessionCaptureTransition()) {
        // The evaluation waits for the pause, resume or stop to finish.
        recovery.pendingEchoCancellationOutputRouteEvaluationSessionIDs.insert(transition->sessionID);
        co_return;
    }
    auto& capture = *store_.dependencies().areas.capture;
    const auto sessionID = store_.recordingControl().activeRecordingSessionID;
    auto& driver = store_.recordingCoordinator();
    if (sessionID && driver.isRecording()) {
        capture.handleMicrophoneCaptureInterruption(*sessionID);
        const auto generation = driver.captureGeneration();
        const auto* observer = store_.audioDeviceObserver();
        const bool monitoringHealthy = observer && observer->isObserving() && observer->isOutputRouteMonitoringHealthy();
        if (driver.echoCancellationMode() == RecordingEchoCancellationMode::active || !monitoringHealthy) {
            capture.scheduleEchoCancellationRouteEvaluation(*sessionID);
        } else {
            auto& scheduler = recovery.echoCancellationRouteEvaluationScheduler;
            if (scheduler.pendingTask) scheduler.pendingTask->cancel();
            scheduler.pendingTask.reset();
            scheduler.pendingToken.reset();
        }
        capture.evaluateAutomaticMicrophoneRouteSwitch(*sessionID,
                                                       microphoneRouteReviewReason(recovery, *sessionID, generation));
        co_return;
    }
    co_await capture.refreshAvailableMicrophones();
    auto refreshed = refreshAvailableMicrophones(store_, true, true, false);
    co_await refreshed;
}

}  // namespace velnor
