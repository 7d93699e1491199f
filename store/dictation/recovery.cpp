// The recovery pass over every dictation record and the retry of a saved
// dictation's transcription.

#include "capture/recording/startup_diagnostics.h"
#include "model/records.h"
#include "model/session_enums.h"
#include "platform/crypto/sha256.h"
#include "platform/persistence/context.h"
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

constexpr const char* kInterruptedMessage = "Dictation was interrupted before its transcript was saved.";
constexpr const char* kExpiredRetryMessage = "The saved dictation has expired.";

std::vector<std::shared_ptr<SessionDictationRecord>> allDictationRecords(SessionStore& store) {
    store.checkRead(SessionDictationRecord::entityName);
    return store.context().fetch(platform::persistence::FetchDescriptor<SessionDictationRecord>{});
}

}  // namespace

std::string transcriptionTriggerLabel(DictationTranscriptionAttempt::Trigger trigger) {
    switch (trigger) {
        case DictationTranscriptionAttempt::Trigger::initial: return "initial";
        case DictationTranscriptionAttempt::Trigger::manualRetry: return "manual_retry";
        case DictationTranscriptionAttempt::Trigger::recovery: return "recovery";
    }
    return "initial";
}

DictationTranscriptionAttempt DictationTranscriptionAttempt::make(const UUID& sessionID, Trigger trigger) {
    DictationTranscriptionAttempt attempt;
    attempt.sessionCorrelationID = platform::crypto::sha256Hex(std::string_view(sessionID.uuidString()));
    attempt.id = platform::crypto::sha256Hex(std::string_view(UUID::random().uuidString()));
    attempt.trigger = trigger;
    return attempt;
}

std::map<std::string, std::string> DictationTranscriptionAttempt::analyticsProperties() const {
    return {{"transcription_attempt_id", id},
            {"transcription_trigger", transcriptionTriggerLabel(trigger)},
            {"session_correlation_id", sessionCorrelationID}};
}

DictationTranscriptionAttempt DictationArea::trackTranscriptionAttempt(const UUID& sessionID) {
    auto attempt = DictationTranscriptionAttempt::make(sessionID, DictationTranscriptionAttempt::Trigger::manualRetry);
    auto properties = attempt.analyticsProperties();
    properties["session_mode"] = sessionModeLabel(store_.recording().userSelectedRecordingMode(sessionID));
    store_.dependencies().areas.telemetry->track("transcription_retry_requested", properties);
    return attempt;
}

DictationTranscriptionAttempt DictationArea::registerTranscriptionAttempt(
    const UUID& sessionID, DictationTranscriptionAttempt::Trigger trigger,
    std::optional<DictationTranscriptionAttempt> attempt) {
    auto& ledger = store_.dictation().transcriptionDiagnosticLedger;
    auto open = ledger.find(sessionID);
    if (!attempt && open != ledger.end()) return open->second;
    const auto registered = attempt ? *attempt : DictationTranscriptionAttempt::make(sessionID, trigger);
    if (open != ledger.end() && open->second == registered) return registered;
    ledger[sessionID] = registered;
    auto properties = registered.analyticsProperties();
    properties["session_mode"] = sessionModeLabel(store_.recording().userSelectedRecordingMode(sessionID));
    store_.dependencies().areas.telemetry->track("transcription_started", properties);
    return registered;
}

QCoro::Task<void> DictationArea::recoverInterruptedDictations() {
    const auto& state = store_.dictation();
    for (const auto& record : allDictationRecords(store_)) {
        const UUID id = record->id;
        const UUID sessionID = record->sessionID;
        if (state.activeSessionDictationID == id) continue;
        if (auto it = state.processingDictations.find(sessionID); it != state.processingDictations.end() &&
                                                                   it->second == id)
            continue;

        auto session = store_.fetchSessionRecord(sessionID);
        auto current = dictationState(record->stateRaw);
        if (!session || current == SessionDictationState::committed ||
            current == SessionDictationState::discardPending || current == SessionDictationState::expired) {
            co_await purgeSessionDictation(sessionID, id);
            continue;
        }
        if (current == SessionDictationState::capturing || current == SessionDictationState::transcribing)
            recordDictationFailure(sessionID, id, kInterruptedMessage, std::nullopt);

        current = dictationState(record->stateRaw);
        if (current == SessionDictationState::failed && !record->retryUntil)
            store_.commitChange([&] { ensureDictationRetryDeadline(*record); });

        if (!record->retryUntil) continue;
        if (*record->retryUntil <= store_.clock().now()) {
            const bool withoutWords = current == SessionDictationState::noWordsRecognised;
            store_.commitChange([&] { expireSavedDictation(*record, withoutWords, session.get()); });
            co_await purgeSessionDictation(sessionID, id);
        }
    }

    SessionIDSet saved;
    SessionIDSet incomplete;
    for (const auto& record : allDictationRecords(store_)) {
        if (dictationState(record->stateRaw) != SessionDictationState::failed) continue;
        saved.insert(record->sessionID);
        if (record->audioIntegrityFailureMessage) incomplete.insert(record->sessionID);
    }
    store_.setSavedDictationSessionIDs(std::move(saved));
    store_.setIncompleteDictationSessionIDs(std::move(incomplete));
}

void DictationArea::trackRetryRefusal(const UUID& sessionID, const DictationTranscriptionAttempt& attempt,
                                      const std::string& reason) {
    AnalyticsProperties properties = attempt.analyticsProperties();
    properties["session_mode"] = sessionModeLabel(store_.recording().userSelectedRecordingMode(sessionID));
    properties["retry_not_started_reason"] = reason;
    store_.dependencies().areas.telemetry->track("transcription_retry_not_started", properties);
}

QCoro::Task<void> DictationArea::retrySavedDictationTranscription(UUID sessionID) {
    auto attempt = trackTranscriptionAttempt(sessionID);

    if (store_.dictation().processingDictations.contains(sessionID)) {
        trackRetryRefusal(sessionID, attempt, "already_running");
        co_return;
    }
    if (store_.hasActiveCaptureWork()) {
        trackRetryRefusal(sessionID, attempt, "capture_active");
        co_return;
    }
    if (store_.recording().gate().isApplicationTerminationRequested) {
        trackRetryRefusal(sessionID, attempt, "application_terminating");
        co_return;
    }

    std::exception_ptr failure;
    std::optional<UUID> dictationID;
    try {
        auto record = store_.fetchSessionDictationRecord(sessionID);
        if (!record) {
            trackRetryRefusal(sessionID, attempt, "session_unavailable");
            co_return;
        }
        const auto state = dictationState(record->stateRaw);
        if (state == SessionDictationState::committed) {
            trackRetryRefusal(sessionID, attempt, "already_applied");
            const UUID id = record->id;
            co_await purgeSessionDictation(sessionID, id);
            co_await store_.library().reloadLibrary();
            co_return;
        }
        using capture::RecordingStartError;
        if (state != SessionDictationState::failed)
            throw RecordingStartError(RecordingStartError::Kind::recorderUnavailable, kExpiredRetryMessage);
        if (record->retryUntil && *record->retryUntil <= store_.clock().now())
            throw RecordingStartError(RecordingStartError::Kind::recorderUnavailable, kExpiredRetryMessage);
        if (record->audioIntegrityFailureMessage)
            throw RecordingStartError(RecordingStartError::Kind::recorderUnavailable,
                                      *record->audioIntegrityFailureMessage);
        dictationID = record->id;
        store_.commitChange([&] {
            record->stateRaw = "transcribing";
            if (auto session = store_.fetchSessionRecord(sessionID)) {
                session->stateRaw = "processing_transcription";
                session->transcriptionErrorMessage.reset();
            }
        });
    } catch (...) {
        failure = std::current_exception();
    }

    if (!failure) {
        const auto registered =
            registerTranscriptionAttempt(sessionID, DictationTranscriptionAttempt::Trigger::manualRetry, attempt);
        co_await transcribeSavedDictation(sessionID, *dictationID, registered);
        co_return;
    }
    trackRetryRefusal(sessionID, attempt, "preparation_failed");
    co_await reloadIgnoringErrors();
    try {
        std::rethrow_exception(failure);
    } catch (const platform::async::CancellationError&) {
    } catch (const std::exception& error) {
        store_.reportError(error);
    }
}

}  // namespace velnor
