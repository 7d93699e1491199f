#include <functional>

#include <QPointer>

#include "store/errors.h"
#include "speech/admission/session_resource_telemetry.h"
#include "store/dictation/dictation_area.h"
#include "store/pending_area_states.h"
#include "store/session_store.h"
#include "store/session_store_dependencies.h"
#include "store/services/library_areas.h"
#include "store/speech/speech_area.h"
#include "store/speech/speech_area_p.h"

namespace velnor {

namespace {

constexpr const char* kDictationProcessingInterrupted = "Dictation processing was interrupted.";

// The controllers settle their own failures; one that still escapes must not
// keep the later steps from running.
using CancellationStep = std::function<QCoro::Task<void>()>;

QCoro::Task<void> runCancellationStep(QPointer<SessionStore> store, const char* step, UUID sessionID,
                                      CancellationStep body) {
    std::exception_ptr failure;
    try {
        co_await body();
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure && store)
        store->logPerformance(std::string("Local speech cancellation step failed step=") + step +
                              " session=" + sessionID.uuidString() + " error=" + localizedDescription(failure));
}

}  // namespace

QCoro::Task<void> SpeechArea::cancelLocalSpeechProcessing(UUID sessionID, bool discardCheckpoint) {
    QPointer<SessionStore> store(&store_);
    // Cleared first: a saved-dictation transcription that re-checks its mark
    // after its next suspension stops there.
    std::optional<UUID> dictationID;
    auto& processing = store_.dictation().processingDictations;
    if (auto it = processing.find(sessionID); it != processing.end()) {
        dictationID = it->second;
        processing.erase(it);
    }
    if (dictationID) {
        if (auto transcription = store_.dependencies().dictationTranscription) {
            CancellationStep cancelDictation = [transcription, id = *dictationID]() {
                return transcription->cancelTranscription(id, false);
            };
            co_await runCancellationStep(store, "dictation", sessionID, cancelDictation);
            if (!store) co_return;
        }
        try {
            store_.dictations().recordDictationFailure(sessionID, *dictationID, kDictationProcessingInterrupted,
                                                       std::nullopt);
        } catch (...) {
        }
    }

    if (auto telemetry = store_.dependencies().sessionResourceTelemetry)
        telemetry->finishRun(sessionID, SessionResourceSummaryReason::cancelled);

    auto speech = store_.dependencies().areas.speech;
    CancellationStep cancelTranscription = [speech, sessionID, discardCheckpoint]() {
        return speech->cancelTranscription(sessionID, discardCheckpoint);
    };
    co_await runCancellationStep(store, "transcription", sessionID, cancelTranscription);
    if (!store) co_return;
    CancellationStep abortDiarization = [speech, sessionID]() { return speech->abortDiarizationSession(sessionID); };
    co_await runCancellationStep(store, "diarization", sessionID, abortDiarization);
    if (!store) co_return;

    auto previews = store_.liveTranscriptPreviewBySessionID();
    if (previews.erase(sessionID)) store_.setLiveTranscriptPreviewBySessionID(previews);
}

std::vector<SpeechArea::LocalSpeechRun> SpeechArea::clearLocalSpeechStateForTermination() {
    // Clearing may change the map; its sessions are taken first.
    std::vector<UUID> sessionIDs;
    for (const auto& [sessionID, pipelineToken] : d_->transcriptionPipelineTokensBySessionID)
        sessionIDs.push_back(sessionID);
    auto speech = store_.dependencies().areas.speech;
    std::vector<LocalSpeechRun> runs;
    for (const auto& sessionID : sessionIDs)
        if (auto token = speech->clearLocalSpeechState(sessionID)) runs.push_back({sessionID, *token});
    return runs;
}

void SpeechArea::endLocalSpeechRunsAfterTermination(const std::vector<LocalSpeechRun>& runs) {
    auto& registry = d_->localSpeechProcessingRuns;
    for (const auto& run : runs) {
        if (!registry.end(run.sessionID, run.token)) continue;
        const bool active = !registry.tokensBySessionID.empty();
        if (store_.hasActiveLocalSpeechProcessing() != active) store_.setHasActiveLocalSpeechProcessing(active);
    }
}

}  // namespace velnor
