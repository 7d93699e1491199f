// What every dictation capture shares: the level meter, the end of a
// capture after a problem (writer failure, format change, sleep), and the
// clearing of the store's record of the active dictation.

#include <QPointer>
#include <QTimer>

#include "capture/recording/capture_records.h"
#include "platform/async/cancellation.h"
#include "store/dictation/dictation_area.h"
#include "store/dictation_meter_state.h"
#include "store/errors.h"
#include "store/library/library_area.h"
#include "store/pending_area_states.h"
#include "store/recording/recording_control_area.h"
#include "store/services/capture_start.h"
#include "store/session_store.h"
#include "store/session_store_dependencies.h"

namespace velnor {

QCoro::Task<void> DictationRecordingDriver::start(std::optional<std::string>, int, RecordingCapturePipeline) {
    throw AreaUnavailableError("dictation capture");
    co_return;
}

QCoro::Task<DictationFrameVerification> DictationRecordingDriver::verifyStartupFrames(bool, double) {
    co_return DictationFrameVerification{};
}

QCoro::Task<capture::RecorderWriteDiagnostics> DictationRecordingDriver::stop() {
    co_return capture::RecorderWriteDiagnostics{};
}

double dictationMeterLevelSmoothing(double previous, double level) {
    constexpr double kFloor = 0.015;
    if (level < kFloor && previous <= kFloor) return 0;
    const double target = level < kFloor ? 0 : (level > 1 ? 1 : level);
    const double k = target > previous ? 0.45 : 0.15;
    const double next = previous + k * (target - previous);
    return next < kFloor ? 0 : next;
}

void DictationArea::handleDictationLevel(double level) {
    auto& state = store_.dictation();
    state.smoothedDictationLevel = dictationMeterLevelSmoothing(state.smoothedDictationLevel, level);
    if (store_.transcriptDictation().status != ContextDictationStatus::listening) return;
    store_.dictationMeterState().update(state.smoothedDictationLevel);
}

void DictationArea::startTask(std::function<QCoro::Task<void>(SessionStore&)> work) {
    std::erase_if(tasks_, [](const StoreTask<>& task) { return task.isFinished(); });
    ++pendingTaskStarts_;
    // Runs after the caller returns, as a task of its own; a store released
    // before then takes its timer with it.
    QPointer<SessionStore> weak(&store_);
    QTimer::singleShot(0, &store_, [this, weak, work = std::move(work)] {
        --pendingTaskStarts_;
        tasks_.push_back(StoreTask<>::start([weak, work](platform::async::CancellationToken) -> QCoro::Task<void> {
            if (!weak) co_return;
            auto run = work(*weak);
            co_await run;
        }));
    });
}

bool DictationArea::tasksFinished() const {
    if (pendingTaskStarts_ > 0) return false;
    for (const auto& task : tasks_)
        if (!task.isFinished()) return false;
    return true;
}

void DictationArea::clearActiveDictationState() {
    auto& state = store_.dictation();
    if (state.recordingPrewarmCapture &&
        state.recordingPrewarmCapture->source.kind == RecordingPrewarmSource::Kind::dictation) {
        const auto prewarm = *state.recordingPrewarmCapture;
        store_.recording().cancelRecordingPrewarm(prewarm.sessionID, prewarm.source);
    }
    state.sessionDictationSleepObserver.reset();
    state.activeSessionDictationID.reset();
    state.transcriptDictationAudioPath.reset();
    store_.setTranscriptDictation(ContextDictationPresentation{});
    state.smoothedDictationLevel = 0;
    if (store_.dictationMeterState().level() != 0) store_.dictationMeterState().setLevel(0);
}

void DictationArea::scheduleDictationCaptureFailure(std::string message) {
    startTask([message](SessionStore& store) { return store.dictations().failSessionDictationCapture(message); });
}

void DictationArea::handleSystemSleepDuringDictation() {
    // The notification arrives on the main thread; the work runs as a task
    // of its own that finds the store gone when it was released.
    startTask([](SessionStore& store) {
        return store.dictations().failSessionDictationCapture("The Mac went to sleep during dictation.");
    });
}

QCoro::Task<void> DictationArea::failSessionDictationCapture(std::string message) {
    const auto shown = store_.transcriptDictation();
    const auto dictationID = store_.dictation().activeSessionDictationID;
    if (!shown.sessionID || !dictationID || shown.status != ContextDictationStatus::listening) co_return;
    const UUID sessionID = *shown.sessionID;
    const UUID id = *dictationID;
    store_.setTranscriptDictation({sessionID, ContextDictationStatus::transcribing, 0});

    const auto diagnostics = co_await store_.dictationRecorder().stop();
    if (store_.dictationSleepPreventer().isActive()) store_.dictationSleepPreventer().endActivity();
    co_await transcription().cancelTranscription(id, false);
    try {
        recordDictationFailure(sessionID, id, message, capture::dictationIncompleteAudioMessage(diagnostics));
    } catch (...) {
    }
    clearActiveDictationState();
    co_await reloadIgnoringErrors();
}

}  // namespace velnor
