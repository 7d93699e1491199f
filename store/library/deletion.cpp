#include <algorithm>

#include "capture/files/library_file_cleanup.h"
#include "model/documents/blob_codec.h"
#include "model/presentation/date_format.h"
#include "platform/async/pool.h"
#include "platform/defaults/user_defaults.h"
#include "platform/persistence/context.h"
#include "store/errors.h"
#include "store/library/support.h"
#include "store/recording/capture_recovery.h"
#include "store/services/replication.h"
#include "store/audio_asset_marks.h"
#include "store/session_store.h"
#include "store/clients/client_editor_area.h"
#include "store/library/library_area.h"
#include "store/library/library_area_p.h"
#include "store/pending_area_states.h"
#include "store/session_store_dependencies.h"

namespace velnor {

using platform::persistence::FetchDescriptor;
using platform::persistence::ModelContext;
using platform::persistence::Predicate;

// ---------------------------------------------------------------- runtime state

QCoro::Task<void> LibraryArea::discardSessionRuntimeState(UUID sessionID) {
    auto& areas = store_.dependencies().areas;
    // Every in-memory marker goes before the first suspension, so that late
    // completions find the session gone.
    clearPendingCaptureRecovery(store_, sessionID, false);
    store_.captureRecovery().captureRecoveryCadence.erase(sessionID);
    areas.speech->refreshRecordingInterruptionNotice(sessionID);
    areas.sessionPrep->finishSessionPrepRun(sessionID);
    areas.notes->cancelArtifactGenerations(sessionID, std::nullopt);
    d_->autoDeleteCandidateDraftSessionIDs.erase(sessionID);
    areas.notes->endPrimaryNoteGeneration(sessionID);
    const auto token = areas.speech->clearLocalSpeechState(sessionID);
    co_await areas.speech->cancelTranscription(sessionID, true);
    co_await areas.speech->abortDiarizationSession(sessionID);
    if (token) areas.speech->endLocalSpeechProcessingRun(*token, sessionID, false);
}

// ---------------------------------------------------------------- record deletions

void LibraryArea::recordDeletionTombstone(const std::string& kind, const std::string& recordID, Date deletedAt) {
    const std::string id = kind + ":" + recordID;
    store_.checkRead(SyncTombstoneRecord::entityName);
    FetchDescriptor<SyncTombstoneRecord> descriptor;
    descriptor.predicate = Predicate<SyncTombstoneRecord>::equal(&SyncTombstoneRecord::id, id);
    auto found = store_.context().fetch(descriptor);
    if (!found.empty()) {
        // A second deletion of the same id keeps the later time.
        found.front()->deletedAt = std::max(found.front()->deletedAt, deletedAt);
        return;
    }
    store_.context().insert(SyncTombstoneRecord{id, kind, recordID, deletedAt, store_.dependencies().clock->now()});
}

void LibraryArea::deleteSessionRecords(const std::shared_ptr<SessionRecord>& record, bool automatic) {
    const UUID id = record->id;
    auto& areas = store_.dependencies().areas;
    if (store_.hasActiveCaptureWork()) {
        const bool captured = store_.recordingControl().activeRecordingSessionID == id ||
                              store_.transcriptDictation().sessionID == id ||
                              (store_.activeSessionCaptureTransition() && store_.activeSessionCaptureTransition()->sessionID == id);
        if (captured) throw StorePersistenceError(StorePersistenceError::Kind::sessionInUse);
    }
    if (store_.replicaSaveIntegration()) {
        const bool exact = automatic || areas.analytics->canRetractPracticeAnalytics(*record);
        store_.replicaSaveIntegration()->stageSessionDeletion(id, automatic, exact);
    }
    const Date deletedAt = store_.dependencies().clock->now();
    areas.sessionPrep->deleteSessionPrepsReferencing(id);
    auto participantTranscript = store_.fetchParticipantTranscriptRecord(id);
    recordDeletionTombstone("session", id.uuidString(), deletedAt);
    if (auto asset = store_.fetchSessionAudioAssetRecord(id)) {
        recordDeletionTombstone("sessionAudioAsset", id.uuidString(), deletedAt);
        store_.context().remove(asset);
    }
    if (auto attribution = store_.fetchSessionAttributionRecord(id)) store_.context().remove(attribution);
    if (auto wait = store_.fetchResourceWaitRecord(id)) store_.context().remove(wait);
    if (auto deferral = store_.fetchDiarizationDeferralRecord(id)) store_.context().remove(deferral);
    if (participantTranscript) store_.context().remove(participantTranscript);
    store_.checkRead(SessionDictationRecord::entityName);
    FetchDescriptor<SessionDictationRecord> dictations;
    dictations.predicate = Predicate<SessionDictationRecord>::equal(&SessionDictationRecord::sessionID, id);
    for (const auto& dictation : store_.context().fetch(dictations)) store_.context().remove(dictation);
    areas.analytics->retractSessionContribution(id, automatic);
    store_.context().remove(record);
}

std::vector<UUID> LibraryArea::deleteClientRecords(const std::shared_ptr<ClientRecord>& record) {
    const UUID id = record->id;
    if (store_.replicaSaveIntegration()) store_.replicaSaveIntegration()->stageClientDeletion(id);
    store_.checkRead(SessionRecord::entityName);
    FetchDescriptor<SessionRecord> descriptor;
    descriptor.predicate = Predicate<SessionRecord>::equal(&SessionRecord::clientID, std::optional<UUID>(id));
    auto sessionRecords = store_.context().fetch(descriptor);
    std::vector<UUID> sessionIDs;
    for (const auto& session : sessionRecords) sessionIDs.push_back(session->id);

    recordDeletionTombstone("client", id.uuidString(), store_.dependencies().clock->now());
    for (const auto& session : sessionRecords) deleteSessionRecords(session, false);

    if (auto r = store_.fetchClientSessionPreferencesRecord(id)) store_.context().remove(r);
    if (auto r = store_.fetchClientNoteTemplatePreferenceRecord(id)) store_.context().remove(r);
    if (auto r = store_.fetchClientAdditionalContextRecord(id)) store_.context().remove(r);
    for (const auto& file : store_.fetchAdditionalContextFileRecords(id)) store_.context().remove(file);
    if (auto r = store_.fetchClientAdditionalContextSummaryRecord(id)) store_.context().remove(r);
    for (const auto& note : store_.fetchPreviousSessionNoteRecords(id)) store_.context().remove(note);
    store_.clientEditor().discardClientFormulationAndPrep(id);
    store_.context().remove(record);
    return sessionIDs;
}

std::vector<UUID> LibraryArea::deleteDemoTourRecords(const std::optional<UUID>& sessionID,
                                                      const std::optional<UUID>& clientID) {
    store_.checkRead(SessionRecord::entityName);
    std::vector<UUID> deleted;
    for (const auto& session : store_.context().fetch(FetchDescriptor<SessionRecord>{})) {
        if (session->calendarEventID != std::optional<std::string>("velnor-demo-tour") && session->id != sessionID)
            continue;
        deleteSessionRecords(session, false);
        deleted.push_back(session->id);
    }
    if (clientID)
        if (auto client = store_.fetchClientRecord(*clientID)) deleteClientRecords(client);
    return deleted;
}

// ---------------------------------------------------------------- user deletions

QCoro::Task<void> LibraryArea::deleteSession(UUID sessionID) {
    bool found = false;
    const bool committed = store_.commitChangeReportingFailure([&] {
        auto record = store_.fetchSessionRecord(sessionID);
        if (!record) return;
        found = true;
        deleteSessionRecords(record, false);
    });
    if (!committed || !found) co_return;
    co_await discardSessionRuntimeState(sessionID);
    runDeletedLibraryFileCleanup();
    if (store_.sessionDeletionConfirmation() && store_.sessionDeletionConfirmation()->id == sessionID)
        store_.setSessionDeletionConfirmation(std::nullopt);
    if (store_.selectedSessionID() == sessionID) store_.setSelectedSessionID(std::nullopt);
    store_.dependencies().areas.telemetry->recordLocalAuditEvent("session_deleted", {{"source", "user_action"}});
    co_await reloadLibraryAfterChange();
}

QCoro::Task<void> LibraryArea::deleteClient(UUID clientID) {
    std::vector<UUID> deletedSessions;
    const bool committed = store_.commitChangeReportingFailure([&] {
        if (auto record = store_.fetchClientRecord(clientID)) deletedSessions = deleteClientRecords(record);
    });
    if (!committed) co_return;
    if (store_.clientEditor().pendingEditClientID() == clientID) store_.clientEditor().resetClientEditorState();
    for (const auto& id : deletedSessions) co_await discardSessionRuntimeState(id);
    runDeletedLibraryFileCleanup();
    if (store_.selectedSessionID() &&
        std::find(deletedSessions.begin(), deletedSessions.end(), *store_.selectedSessionID()) != deletedSessions.end())
        store_.setSelectedSessionID(std::nullopt);
    store_.dependencies().areas.telemetry->recordLocalAuditEvent(
        "client_deleted", {{"deletedSessionCount", std::to_string(deletedSessions.size())}});
    co_await reloadLibraryAfterChange();
}

void LibraryArea::forgetAutoDeleteCandidate(const UUID& sessionID) {
    d_->autoDeleteCandidateDraftSessionIDs.erase(sessionID);
}

QCoro::Task<void> LibraryArea::deleteAbandonedDraft(UUID sessionID) {
    if (!d_->autoDeleteCandidateDraftSessionIDs.count(sessionID)) co_return;
    bool deleted = false;
    const bool committed = store_.commitChangeReportingFailure([&] {
        auto record = store_.fetchSessionRecord(sessionID);
        if (record && isAbandonedEmptyDraft(*record)) {
            deleteSessionRecords(record, false);
            deleted = true;
        }
    });
    if (!committed || !deleted) co_return;
    co_await discardSessionRuntimeState(sessionID);
    runDeletedLibraryFileCleanup();
    if (store_.selectedSessionID() == sessionID) store_.setSelectedSessionID(std::nullopt);
    co_await reloadLibraryAfterChange();
}

bool LibraryArea::isAbandonedEmptyDraft(const SessionRecord& record) {
    if (fromRawValue<SessionState>(record.stateRaw) != SessionState::draft) return false;
    if (record.clientID || record.archivedAt || record.startedAt || record.endedAt || record.durationSeconds)
        return false;
    if (record.contextVersionID || record.transcriptVersionID) return false;
    if (record.generatedNotesMetadata) {
        auto metadata = store_.decodeGeneratedNotesMetadata(record);
        if (!metadata || !metadata->isNewSessionValue()) return false;
    }
    if (record.generatedDocuments || record.askVelnorConversation) return false;
    if (record.transcriptionErrorMessage || record.noteErrorMessage) return false;
    const auto title = library::trimmed(record.title.value_or(""));
    const auto format = dateTimeDisplayFormat(store_.defaults().string(kDateTimeDisplayFormatKey));
    if (!title.empty() && title != formatLongDate(record.createdAt, format)) return false;
    return library::isBlank(record.subtitle) && library::isBlank(record.contextText) &&
           library::isBlank(record.transcriptText) && library::isBlank(record.clinicalNoteText) &&
           library::isBlank(record.processNoteText);
}

// ---------------------------------------------------------------- files of deleted items

// The clean-up itself belongs to the capture files; the store runs it over
// its own container and file stores and logs what it deferred.
void LibraryArea::runDeletedLibraryFileCleanup() {
    int deferred = 0;
    try {
        const capture::DeletedLibraryFileCleanup cleanup(store_.dependencies().modelContainer,
                                                         store_.dependencies().fileStore,
                                                         store_.dependencies().additionalContextFileStore);
        deferred = cleanup.run();
    } catch (const std::exception&) {
        store_.logPerformance("Library file cleanup deferred after database read failure");
        return;
    }
    if (deferred > 0) store_.logPerformance("Library file cleanup deferred count=" + std::to_string(deferred));
}

QCoro::Task<std::set<UUID>> LibraryArea::finishPendingAudioDeletions() {
    store_.checkRead(SessionAudioAssetRecord::entityName);
    auto assets = store_.context().fetch(FetchDescriptor<SessionAudioAssetRecord>{});
    std::set<UUID> finished;
    auto files = store_.dependencies().fileStore;
    if (!files) co_return finished;
    for (const auto& asset : assets) {
        if (!isAudioPendingDeletion(*asset)) continue;
        const UUID sessionID = asset->sessionID;
        auto removal = [files, sessionID] { return files->removeRecordings(sessionID); };
        bool gone = false;
        try {
            gone = co_await platform::async::runOnPool(&store_, std::move(removal));
        } catch (const std::exception& error) {
            store_.logPerformance("Recorded audio cleanup remains deferred for session " + sessionID.uuidString() + ": " +
                           localizedDescription(error));
            continue;
        }
        if (!gone) continue;
        markAudioDeleted(*asset);
        finished.insert(sessionID);
    }
    co_return finished;
}

}  // namespace velnor
