// The transcription of a saved dictation: one run per session, fenced by the
// session's processing mark; the text is committed to the session and the
// dictation purged, an empty text leaves it without words, any error leaves
// it failed with its audio kept.

#include <sstream>

#include "capture/recording/startup_diagnostics.h"
#include "model/documents/text.h"
#include "model/records.h"
#include "model/session_enums.h"
#include "platform/async/cancellation.h"
#include "platform/persistence/context.h"
#include "speech/admission/session_resource_telemetry.h"
#include "store/dictation/dictation_area.h"
#include "store/errors.h"
#include "store/library/library_area.h"
#include "store/pending_area_states.h"
#include "store/recording/recording_control_area.h"
#include "store/services/library_areas.h"
#include "store/session_store.h"
#include "store/session_store_dependencies.h"

namespace velnor {

namespace {

// The analytics bucket of a count.
std::string wordCountBucket(size_t count) {
    if (count < 1) return "0";
    if (count < 100) return "1_99";
    if (count < 500) return "100_499";
    if (count < 1000) return "500_999";
    if (count < 2500) return "1000_2499";
    if (count < 5000) return "2500_4999";
    return "5000_plus";
}

size_t wordCount(const std::string& text) {
    std::istringstream words(text);
    size_t count = 0;
    for (std::string word; words >> word;) ++count;
    return count;
}

}  // namespace

QCoro::Task<void> DictationTranscription::beginSession(UUID, std::string) {
    throw AreaUnavailableError("dictation transcription");
    co_return;
}

QCoro::Task<void> DictationTranscription::startScheduler(UUID, RecordingSegmentMetadata, std::string,
                                                         std::optional<DictationTranscriptionAttempt>) {
    throw AreaUnavailableError("dictation transcription");
    co_return;
}

QCoro::Task<std::string> DictationTranscription::finalizeTranscription(UUID, RecordingSegmentMetadata, std::string,
                                                                       std::optional<DictationTranscriptionAttempt>) {
    throw AreaUnavailableError("dictation transcription");
    co_return std::string();
}

RecordingSegmentMetadata DictationArea::makeDictationSegmentMetadata(const SessionDictationRecord& record) const {
    const auto& files = store_.dependencies().recordingControl.files;
    if (!files) throw AreaUnavailableError("dictation audio files");
    RecordingSegmentMetadata segment;
    segment.therapistTrackPath = files->sessionDictationURL(record.sessionID, record.id) + "/microphone.caf";
    segment.clientTrackPath = std::string();
    segment.startedAt = record.startedAt;
    segment.endedAt = record.endedAt.value_or(store_.clock().now());
    segment.microphoneCaptureExpected = true;
    segment.systemAudioCaptureExpected = false;
    return segment;
}

QCoro::Task<void> DictationArea::transcribeSavedDictation(UUID sessionID, UUID dictationID,
                                                          std::optional<DictationTranscriptionAttempt> attempt) {
    auto& state = store_.dictation();
    if (state.processingDictations.contains(sessionID)) co_return;
    auto& gate = store_.recording().gate();
    if (gate.isApplicationTerminationRequested) co_return;

    state.processingDictations[sessionID] = dictationID;
    if (state.activeSessionDictationID == dictationID) clearActiveDictationState();

    auto isCurrent = [this, sessionID, dictationID] {
        const auto& processing = store_.dictation().processingDictations;
        auto it = processing.find(sessionID);
        return it != processing.end() && it->second == dictationID;
    };
    auto mayContinue = [&] { return isCurrent() && !store_.recording().gate().isApplicationTerminationRequested; };

    std::exception_ptr failure;
    try {
        if (attempt) co_await reloadIgnoringErrors();
        if (!isCurrent()) throw platform::async::CancellationError();
        auto record = store_.fetchSessionDictationRecord(sessionID);
        if (!record || record->id != dictationID ||
            dictationState(record->stateRaw) != SessionDictationState::transcribing)
            throw platform::async::CancellationError();
        if (record->audioIntegrityFailureMessage)
            throw capture::RecordingStartError(capture::RecordingStartError::Kind::recorderUnavailable,
                                               *record->audioIntegrityFailureMessage);
        const auto& files = store_.dependencies().recordingControl.files;
        if (!files) throw AreaUnavailableError("dictation audio files");
        const std::string directory = files->sessionDictationURL(sessionID, dictationID);
        const auto segment = makeDictationSegmentMetadata(*record);

        if (attempt) {
            co_await transcription().startScheduler(dictationID, segment, directory, attempt);
            if (!mayContinue()) throw platform::async::CancellationError();
        } else {
            attempt = registerTranscriptionAttempt(sessionID, DictationTranscriptionAttempt::Trigger::recovery,
                                                   std::nullopt);
            if (!mayContinue()) throw platform::async::CancellationError();
        }
        std::string text = co_await transcription().finalizeTranscription(dictationID, segment, directory, attempt);
        if (!mayContinue()) throw platform::async::CancellationError();
        text = std::string(text::trimmed(text));

        if (!text.empty()) {
            co_await commitDictationTranscriptAndLaunchNote(sessionID, dictationID, text);
            co_await purgeSessionDictation(sessionID, dictationID);
            if (store_.dictation().activeSessionDictationID == dictationID) clearActiveDictationState();
            co_await reloadIgnoringErrors();
            finishDictationProcessing(sessionID, dictationID);
        } else {
            store_.commitChange([&] { markDictationNoWordsRecognised(sessionID, dictationID); });
            store_.dictation().transcriptionDiagnosticLedger.erase(sessionID);
            if (auto telemetry = store_.dependencies().sessionResourceTelemetry)
                telemetry->finishRun(sessionID, SessionResourceSummaryReason::completed);
            co_await transcription().cancelTranscription(dictationID, false);
            co_await reloadIgnoringErrors();
            finishDictationProcessing(sessionID, dictationID);
        }
        co_return;
    } catch (...) {
        failure = std::current_exception();
    }

    co_await transcription().cancelTranscription(dictationID, false);
    if (!isCurrent()) {
        finishDictationProcessing(sessionID, dictationID);
        co_return;
    }
    std::string message;
    bool cancelled = false;
    try {
        std::rethrow_exception(failure);
    } catch (const platform::async::CancellationError&) {
        cancelled = true;
        message = "Dictation processing was cancelled.";
    } catch (const std::exception& error) {
        message = localizedDescription(error);
    }
    try {
        recordDictationFailure(sessionID, dictationID, message, std::nullopt);
    } catch (...) {
    }
    store_.dictation().transcriptionDiagnosticLedger.erase(sessionID);
    if (store_.dictation().activeSessionDictationID == dictationID) clearActiveDictationState();
    co_await reloadIgnoringErrors();
    if (!cancelled && store_.selectedSessionID() == sessionID) {
        store_.setTransientErrorMessage(message);
        store_.presentErrorAlert(message, "Something needs attention");
    }
    finishDictationProcessing(sessionID, dictationID);
}

QCoro::Task<void> DictationArea::commitDictationTranscriptAndLaunchNote(UUID sessionID, UUID dictationID,
                                                                        std::string text) {
    const auto started = store_.clock().continuous();
    store_.commitChange([&] {
        auto session = store_.fetchSessionRecord(sessionID);
        auto record = store_.fetchSessionDictationRecord(sessionID);
        if (!session || !record || record->id != dictationID) throw platform::async::CancellationError();
        // The dictation is added to what the session already holds, under
        // its own label.
        std::string transcript = session->transcriptText.value_or("");
        transcript = std::string(text::trimmed(transcript));
        if (!transcript.empty()) transcript += "\n\n";
        transcript += "Dictated by therapist\n" + text;
        session->transcriptText = transcript;
        session->transcriptVersionID = UUID::random().uuidString();
        session->transcriptionErrorMessage.reset();
        session->noteErrorMessage.reset();
        session->stateRaw = "processing_note";
        session->updatedAt = store_.clock().now();
        record->stateRaw = "committed";
        record->failureMessage.reset();
    });
    co_await reloadIgnoringErrors();
    AnalyticsProperties completed{{"word_count_bucket", wordCountBucket(wordCount(text))},
                                  {"session_mode", "dictated"}};
    auto& ledger = store_.dictation().transcriptionDiagnosticLedger;
    if (auto open = ledger.find(sessionID); open != ledger.end()) {
        completed.merge(open->second.analyticsProperties());
        ledger.erase(open);
    }
    store_.dependencies().areas.speech->trackSessionAnalyticsEvent("transcription_completed", sessionID, completed);
    if (auto launch = store_.dependencies().dictationNoteGeneration) {
        co_await launch(sessionID);
    } else {
        // The note generation shows its own failure; the transcript stays committed.
        try {
            co_await store_.dependencies().areas.notes->startNoteGeneration(sessionID);
        } catch (const platform::async::CancellationError&) {
        } catch (const std::exception& error) {
            const auto message = localizedDescription(error);
            store_.setTransientErrorMessage(message);
            store_.presentErrorAlert(message, "Note Generation Failed");
        }
    }
    store_.logPerformance("Session dictation transcript saved and note generation launched", started);
}

}  // namespace velnor
