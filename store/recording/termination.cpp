// Quitting: no capture may begin any more, a running recording is paused
// (after a bounded wait for a transition in flight) and every dictation is
// ended as interrupted.

#include "store/recording/termination.h"

#include "capture/devices/foreground_audio_meters.h"
#include "platform/async/cancellation.h"
#include "platform/async/sleep.h"
#include "speech/admission/session_resource_telemetry.h"
#include "store/dictation/dictation_area.h"
#include "store/pending_area_states.h"
#include "store/recording/capture_recovery.h"
#include "store/recording/output_route.h"
#include "store/recording/recording_control_area.h"
#include "store/recording/recording_pause.h"
#include "store/services/library_areas.h"
#include "store/session_store.h"
#include "store/session_store_dependencies.h"
#include "store/speech/speech_area.h"

namespace velnor {

void prepareForApplicationTermination(SessionStore& store) {
    if (auto pending = store.pendingCaptureRecovery()) clearPendingCaptureRecovery(store, pending->sessionID, true);
    // Sets the one-way flag and marks the sessions of the active transition
    // and of the running recording as shutting down.
    store.recording().requestApplicationTermination();
    if (const auto prewarm = store.dictation().recordingPrewarmCapture)
        store.recording().cancelRecordingPrewarm(prewarm->sessionID, std::nullopt);
    // The coordinator may still hold a prewarm the store no longer tracks.
    StoreTask<>::start([speech = store.dependencies().recordingControl.speech](
                           platform::async::CancellationToken) -> QCoro::Task<void> {
        co_await speech->cancelHeldRecordingPrewarm();
    });
    auto& recovery = store.captureRecovery();
    if (recovery.captureRecoveryTask) recovery.captureRecoveryTask->cancel();
    for (auto& [id, task] : recovery.captureVerificationTasks) task.cancel();
    if (auto* observer = store.audioDeviceObserver()) observer->stop();
    output_route::cancelAutomaticMicrophoneRouteSwitch(store);
    auto& scheduler = recovery.echoCancellationRouteEvaluationScheduler;
    if (scheduler.pendingTask) scheduler.pendingTask->cancel();
    scheduler.pendingTask.reset();
    scheduler.pendingToken.reset();
}

QCoro::Task<void> shutDownForApplicationTermination(SessionStore& store, ApplicationTerminationOptions options) {
    prepareForApplicationTermination(store);
    // The toolbar's level monitors stop with the demand hidden.
    auto& meters = store.foregroundAudioMeters();
    if (auto demand = meters.demand()) {
        demand->visible = false;
        meters.setDemand(*demand);
    }
    auto& recording = store.recording();
    auto& gate = recording.gate();
    if (gate.activeTransition) {
        store.recordingControl().captureShutdownRequestedSessionIDs.insert(gate.activeTransition->sessionID);
        platform::async::CancellationSource limit;
        auto clock = store.dependencies().clock;
        auto timer = StoreTask<>::start(
            [limit, clock, wait = options.transitionWait](platform::async::CancellationToken token) mutable -> QCoro::Task<void> {
                try {
                    co_await platform::async::sleepFor(wait, token, clock);
                    limit.cancel();
                } catch (const platform::async::CancellationError&) {
                }
            });
        try {
            co_await gate.waitUntilIdle(limit.token());
        } catch (const platform::async::CancellationError&) {
            // The stuck transition lost its authority when termination was
            // requested; ending it lets the pause take the gate. Its own late
            // end with its token then changes nothing.
            if (auto stuck = gate.activeTransition) {
                store.logPerformance("Capture transition still active at termination; ending it to pause session=" +
                                     stuck->sessionID.uuidString());
                recording.endCaptureTransition(stuck->token);
            }
        }
        timer.cancel();
    }
    if (recording.isRecordingInProgress()) {
        if (options.pauseRecording) {
            co_await options.pauseRecording(store);
        } else {
            co_await pauseSession(store);
        }
    }
    co_await store.dictations().interruptDictationsForTermination();

    // Local speech work settles before the process goes away.
    const auto runs = store.speech().clearLocalSpeechStateForTermination();
    auto speech = store.dependencies().areas.speech;
    if (auto telemetry = store.dependencies().sessionResourceTelemetry) telemetry->finishAllRuns();
    co_await speech->prepareTranscriptionForTermination();
    co_await speech->prepareDiarizationForTermination();
    // A run registered meanwhile under a newer token stays.
    store.speech().endLocalSpeechRunsAfterTermination(runs);
}

}  // namespace velnor
