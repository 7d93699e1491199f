#include <chrono>

#include <QPointer>

#include "platform/async/sleep.h"
#include "store/session_store.h"
#include "store/session_store_dependencies.h"
#include "store/speech/speech_area.h"
#include "store/speech/speech_area_p.h"

namespace velnor {

using platform::async::CancellationToken;
using Stage = SessionProcessingProgress::Stage;

namespace {

constexpr std::chrono::milliseconds kProgressTickInterval{250};

}  // namespace

void SpeechArea::startTranscriptionProgress(const UUID& sessionID, const UUID& pipelineToken, double audioSeconds,
                                            bool includesSpeakerLabels) {
    d_->transcriptionProgressStatesBySessionID[sessionID] =
        SessionProcessingProgress::make(pipelineToken, audioSeconds, includesSpeakerLabels, Stage::preparingAudio);
    auto& tasks = d_->transcriptionProgressTasksBySessionID;
    if (auto previous = tasks.find(sessionID); previous != tasks.end()) previous->second.cancel();
    QPointer<SessionStore> store(&store_);
    tasks[sessionID] = StoreTask<>::start([store, sessionID, pipelineToken](CancellationToken token) -> QCoro::Task<void> {
        if (!store) co_return;
        co_await store->speech().runTranscriptionProgressTicker(sessionID, pipelineToken, token);
    });
}

void SpeechArea::clearTranscriptionProgress(const UUID& sessionID) {
    auto& tasks = d_->transcriptionProgressTasksBySessionID;
    if (auto task = tasks.find(sessionID); task != tasks.end()) {
        task->second.cancel();
        tasks.erase(task);
    }
    d_->transcriptionProgressStatesBySessionID.erase(sessionID);
    auto recovering = store_.diarizationRecoverySessionIDs();
    if (recovering.erase(sessionID)) store_.setDiarizationRecoverySessionIDs(std::move(recovering));
    publishTranscriptionProgress(sessionID);
}

void SpeechArea::publishTranscriptionProgress(const UUID& sessionID) {
    auto snapshots = store_.transcriptionProgressBySessionID();
    const auto& states = d_->transcriptionProgressStatesBySessionID;
    if (auto state = states.find(sessionID); state != states.end()) {
        snapshots[sessionID] = state->second.snapshot();
    } else {
        snapshots.erase(sessionID);
    }
    store_.setTranscriptionProgressBySessionID(std::move(snapshots));
}

void SpeechArea::advanceTranscriptionProgress(const UUID& sessionID, Stage stage, const UUID& pipelineToken) {
    if (!isCurrentTranscriptionPipelineToken(pipelineToken, sessionID)) return;
    auto& states = d_->transcriptionProgressStatesBySessionID;
    if (auto state = states.find(sessionID); state != states.end()) state->second.advance(stage, pipelineToken);
    publishTranscriptionProgress(sessionID);
}

namespace {

// A memory wait, a diarization recovery, a local speech resource or an open
// role question holds the session's processing back.
bool isWaitingForSomething(const SessionStore& store, const SpeechState& state, const UUID& sessionID) {
    if (store.diarizationMemoryWaitSessionIDs().count(sessionID) || store.diarizationRecoverySessionIDs().count(sessionID))
        return true;
    for (const auto& [key, wait] : store.localSpeechResourceWaits())
        if (wait.sessionID == sessionID) return true;
    return state.speakerRoleConfirmationContinuations.count(sessionID) > 0 ||
           state.inPersonTherapistRoleConfirmationContinuations.count(sessionID) > 0;
}

// The finished share of the run's range jobs, measurable only once the run
// drains its last jobs.
std::optional<double> measuredFraction(const std::optional<TranscriptionPendingWork>& work) {
    if (!work || !work->forceDrain || work->totalJobCount < 1) return std::nullopt;
    return double(work->succeededJobCount) / double(work->totalJobCount);
}

}  // namespace

QCoro::Task<void> SpeechArea::runTranscriptionProgressTicker(UUID sessionID, UUID pipelineToken,
                                                              CancellationToken token) {
    QPointer<SessionStore> store(&store_);
    const auto clock = store_.dependencies().clock;
    const auto speech = store_.dependencies().areas.speech;
    auto lastTick = clock->continuous();
    auto& states = d_->transcriptionProgressStatesBySessionID;
    while (true) {
        if (token.isCancelled()) co_return;
        bool slept = true;
        try {
            co_await platform::async::sleepFor(kProgressTickInterval, token, clock);
        } catch (...) {
            slept = false;
        }
        // The store owns this area: nothing of it is touched once it is gone.
        if (!slept || !store) co_return;
        if (!isCurrentTranscriptionPipelineToken(pipelineToken, sessionID)) co_return;
        auto entry = states.find(sessionID);
        if (entry == states.end()) co_return;
        const Stage tickStage = entry->second.stage;

        std::optional<double> measured;
        if (tickStage == Stage::transcribing) {
            std::optional<TranscriptionPendingWork> work;
            try {
                work = co_await speech->transcriptionPendingWork(sessionID);
            } catch (...) {
            }
            if (!store) co_return;
            measured = measuredFraction(work);
        }

        if (token.isCancelled() || !isCurrentTranscriptionPipelineToken(pipelineToken, sessionID)) co_return;
        entry = states.find(sessionID);
        if (entry == states.end() || entry->second.token != pipelineToken) co_return;

        const auto now = clock->continuous();
        const double elapsedSeconds = std::chrono::duration<double>(now - lastTick).count();
        lastTick = now;
        // Another operation moved the stage meanwhile: its update wins and this
        // tick's time is dropped.
        if (entry->second.stage != tickStage) continue;
        entry->second.advanceTime(measured, isWaitingForSomething(store_, *d_, sessionID), pipelineToken, elapsedSeconds);
        publishTranscriptionProgress(sessionID);
    }
}

}  // namespace velnor
