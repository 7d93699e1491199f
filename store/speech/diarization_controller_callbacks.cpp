#include "store/speech/diarization_controller_callbacks.h"

#include <QPointer>

#include "store/recording/recording_control_area.h"
#include "store/session_store.h"
#include "store/speech/speech_area.h"

namespace velnor {

namespace {

DiarizationControllerEvent storeEvent(const SessionDiarizationController::Event& event) {
    using From = SessionDiarizationController::Event::Kind;
    using To = DiarizationControllerEvent::Kind;
    DiarizationControllerEvent result;
    switch (event.kind) {
        case From::replayingFromZero: result.kind = To::replayingFromZero; break;
        case From::recoveryStatus: result.kind = To::recoveryStatus; break;
        case From::memoryDeferredWaiting: result.kind = To::memoryDeferredWaiting; break;
        case From::failed: result.kind = To::failed; break;
    }
    result.sessionID = event.sessionID;
    result.replayCount = event.replayCount;
    result.generationID = event.generationID;
    result.flag = event.flag;
    result.reason = event.reason;
    return result;
}

}  // namespace

void installStoreCallbacks(SessionDiarizationController::Configuration& configuration, SessionStore& store) {
    QPointer<SessionStore> weak(&store);
    configuration.captureAllowsBackgroundProcessing = [weak]() -> QCoro::Task<bool> {
        co_return weak && weak->recording().allowsBackgroundSpeechProcessing();
    };
    configuration.persistMemoryDeferral = [weak](UUID sessionID,
                                                 SessionDiarizationMemoryDeferralTrigger trigger) -> QCoro::Task<void> {
        if (weak) weak->speech().recordDiarizationMemoryDeferral(sessionID, trigger);
        co_return;
    };
    configuration.eventHandler = [weak](SessionDiarizationController::Event event) -> QCoro::Task<void> {
        if (!weak) co_return;
        const DiarizationControllerEvent translated = storeEvent(event);
        co_await weak->speech().handleDiarizationEvent(translated);
    };
}

}  // namespace velnor
