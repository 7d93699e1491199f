// The dictation record's state machine: failure, empty transcript, retry
// deadline, expiry, purge and the end of a transcription run.

#include "model/records.h"
#include "model/session_enums.h"
#include "platform/async/cancellation.h"
#include "platform/async/pool.h"
#include "store/analytics_labels.h"
#include "store/dictation/dictation_area.h"
#include "store/errors.h"
#include "store/library/library_area.h"
#include "store/pending_area_states.h"
#include "store/services/library_areas.h"
#include "store/session_store.h"
#include "store/session_store_dependencies.h"
#include "platform/persistence/context.h"

namespace velnor {

namespace {

constexpr const char* kIncompleteAudioSentence =
    "The saved audio is incomplete and cannot be transcribed reliably. It is kept locally for up to 7 days and can "
    "be discarded.";
constexpr const char* kRetentionSentence =
    "Your captured dictation is saved locally for up to 7 days. Retry transcription or discard it.";
constexpr const char* kExpiredMessage =
    "The saved dictation audio expired after 7 days and was deleted. Dictate a new summary.";

}  // namespace

DictationArea::DictationArea(SessionStore& store) : store_(store) {}
DictationArea::~DictationArea() = default;

DictationTranscription& DictationArea::transcription() const {
    static DictationTranscription unavailable;
    auto& service = store_.dependencies().dictationTranscription;
    return service ? *service : unavailable;
}

bool DictationArea::markDictationFailed(const UUID& sessionID, const UUID& dictationID, const std::string& message,
                                        const std::optional<std::string>& integrityMessage) {
    auto record = store_.fetchSessionDictationRecord(sessionID);
    if (!record || record->id != dictationID) return false;
    const auto state = dictationState(record->stateRaw);
    switch (state) {
        case SessionDictationState::committed:
        case SessionDictationState::discardPending:
        case SessionDictationState::expired:
        case SessionDictationState::noWordsRecognised:
            return false;
        default:
            break;
    }
    const Date now = store_.clock().now();
    record->stateRaw = "failed";
    if (!record->endedAt) record->endedAt = now;
    if (!record->retryUntil) record->retryUntil = now.addingTimeInterval(kRetentionSeconds);
    record->failureMessage = message;
    if (integrityMessage) record->audioIntegrityFailureMessage = integrityMessage;

    if (auto session = store_.fetchSessionRecord(sessionID)) {
        session->stateRaw = "transcription_failed";
        session->transcriptionErrorMessage =
            message + " " + (record->audioIntegrityFailureMessage ? kIncompleteAudioSentence : kRetentionSentence);
        session->updatedAt = now;
    }
    return state != SessionDictationState::failed;
}

void DictationArea::recordDictationFailure(const UUID& sessionID, const UUID& dictationID, const std::string& message,
                                           const std::optional<std::string>& integrityMessage) {
    bool changed = false;
    store_.commitChange([&] { changed = markDictationFailed(sessionID, dictationID, message, integrityMessage); });
    if (changed) trackDictationFailure(sessionID, message, integrityMessage.has_value());
}

void DictationArea::trackDictationFailure(const UUID& sessionID, const std::string& message, bool integrityFailure) {
    AnalyticsProperties properties{
        {"failure_stage", integrityFailure ? "capture_integrity" : "unknown"},
        {"error_category", classifyGenerationFailureReason(message)},
        {"session_mode", "dictated"},
    };
    if (properties["error_category"] == "audio_unavailable")
        properties["audio_failure_reason"] = classifyRecordingFailureReason(message).value_or("unknown");
    store_.dependencies().areas.speech->trackSessionAnalyticsEvent("transcription_failed", sessionID, properties);
}

void DictationArea::markDictationNoWordsRecognised(const UUID& sessionID, const UUID& dictationID) {
    auto record = store_.fetchSessionDictationRecord(sessionID);
    if (!record || record->id != dictationID ||
        dictationState(record->stateRaw) != SessionDictationState::transcribing)
        throw platform::async::CancellationError();
    auto session = store_.fetchSessionRecord(sessionID);
    if (!session) throw platform::async::CancellationError();
    const Date now = store_.clock().now();
    record->stateRaw = "noWordsRecognised";
    if (!record->retryUntil) record->retryUntil = now.addingTimeInterval(kRetentionSeconds);
    if (session->stateRaw == "processing_transcription") {
        session->stateRaw = record->previousSessionStateRaw;
        session->updatedAt = now;
    }
}

void DictationArea::ensureDictationRetryDeadline(SessionDictationRecord& record) {
    record.retryUntil = record.endedAt.value_or(record.startedAt).addingTimeInterval(kRetentionSeconds);
}

void DictationArea::expireSavedDictation(SessionDictationRecord& record, bool endedWithoutWords,
                                         SessionRecord* session) {
    record.stateRaw = "expired";
    if (endedWithoutWords || !session) return;
    session->stateRaw = "transcription_failed";
    session->transcriptionErrorMessage = kExpiredMessage;
}

QCoro::Task<void> DictationArea::purgeSessionDictation(UUID sessionID, UUID dictationID) {
    auto& processing = store_.dictation().processingDictations;
    if (auto it = processing.find(sessionID); it != processing.end() && it->second == dictationID)
        processing.erase(it);

    co_await transcription().cancelTranscription(dictationID, false);

    const auto& files = store_.dependencies().recordingControl.files;
    if (!files) throw AreaUnavailableError("dictation audio files");
    auto fileStore = *files;
    auto remove = [fileStore, sessionID, dictationID] {
        fileStore.removeSessionDictationDirectory(sessionID, dictationID);
    };
    co_await platform::async::runOnPool(&store_, std::move(remove));

    // Fetched again after the suspensions: only this dictation's record goes.
    store_.commitChange([&] {
        auto record = store_.fetchSessionDictationRecord(sessionID);
        if (record && record->id == dictationID) store_.context().remove(record);
    });
}

void DictationArea::finishDictationProcessing(const UUID& sessionID, const UUID& dictationID) {
    auto& processing = store_.dictation().processingDictations;
    if (auto it = processing.find(sessionID); it != processing.end() && it->second == dictationID)
        processing.erase(it);
}

QCoro::Task<void> DictationArea::reloadIgnoringErrors() {
    try {
        co_await store_.library().reloadLibrary();
    } catch (...) {
    }
}

}  // namespace velnor
