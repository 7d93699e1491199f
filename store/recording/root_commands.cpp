#include "store/recording/root_commands.h"

#include "capture/driver/recording_driving.h"
#include "store/dictation/dictation_area.h"
#include "store/pending_area_states.h"
#include "store/recording/recording_control_area.h"
#include "store/session_store.h"

namespace velnor {

bool isStoppingSession(SessionStore& store) {
    return store.recordingControl().stoppingSessionID.has_value();
}

bool isCaptureControlBusy(SessionStore& store) {
    return store.activeSessionCaptureTransition().has_value() || isStoppingSession(store) ||
           store.dictationCaptureStopInFlight();
}

namespace {
ForegroundAudioCapture meterSource(ForegroundAudioCapture::Kind kind) {
    ForegroundAudioCapture capture;
    capture.kind = kind;
    return capture;
}
}  // namespace

ForegroundAudioCapture foregroundAudioCapture(SessionStore& store) {
    using Kind = ForegroundAudioCapture::Kind;
    // While the capture changes hands the driver may still record; the
    // meters must not show it as a running recording.
    if (store.activeSessionCaptureTransition().has_value() || isStoppingSession(store)) return meterSource(Kind::transition);
    const auto& driver = store.recordingCoordinator();
    if (driver.isRecording()) {
        if (const auto generation = driver.captureGeneration())
            return {Kind::recording, *generation, driver.activeCaptureIncludesMicrophone(),
                    driver.activeCaptureIncludesSystemAudio()};
    }
    if (!store.recording().isRecordingInProgress())
        return meterSource(store.transcriptDictation().status == ContextDictationStatus::listening ? Kind::dictation
                                                                                                   : Kind::preview);
    return meterSource(Kind::transition);
}

QCoro::Task<void> startDictationForSelectedSession(SessionStore& store) {
    const auto selected = store.selectedSessionID();
    if (!selected) co_return;
    co_await store.dictations().startSessionDictation(*selected);
}

QCoro::Task<void> stopTranscriptDictationFromToolbar(SessionStore& store) {
    const auto sessionID = store.transcriptDictation().sessionID;
    if (!sessionID) co_return;
    store.setSelectedSessionID(*sessionID);
    co_await store.dictations().stopSessionDictation(*sessionID);
}

}  // namespace velnor
