#include <algorithm>

#include "model/documents/blob_codec.h"
#include "model/presentation/date_format.h"
#include "platform/async/pool.h"
#include "platform/defaults/user_defaults.h"
#include "platform/persistence/context.h"
#include "store/errors.h"
#include "store/library/support.h"
#include "store/session_store.h"

namespace velnor {

using platform::persistence::FetchDescriptor;
using platform::persistence::ModelContext;
using platform::persistence::Predicate;

namespace {

constexpr const char* kPendingDeletion = "pendingDeletion";

bool isPendingDeletion(const SessionAudioAssetRecord& asset) {
    return asset.therapistTrackStatusRaw == kPendingDeletion || asset.clientTrackStatusRaw == kPendingDeletion;
}

template <class R, class M, class V>
bool exists(ModelContext& context, M R::*member, const V& value) {
    FetchDescriptor<R> descriptor;
    descriptor.predicate = Predicate<R>::equal(member, value);
    return context.fetchCount(descriptor) > 0;
}

}  // namespace

// The audio is gone: no segments, no track references.
void markAudioDeleted(SessionAudioAssetRecord& asset) {
    asset.recordingSegmentsData.reset();
    asset.therapistTrackPath.reset();
    asset.clientTrackPath.reset();
    asset.therapistTrackStatusRaw = rawValue(AudioAssetStatus::deleted);
    asset.clientTrackStatusRaw = rawValue(AudioAssetStatus::deleted);
}

// ---------------------------------------------------------------- runtime state

QCoro::Task<void> SessionStore::discardSessionRuntimeState(UUID sessionID) {
    auto& areas = dependencies_.areas;
    // Every in-memory marker goes before the first suspension, so that late
    // completions find the session gone.
    areas.capture->clearPendingCaptureRecovery(sessionID, false);
    captureRecovery_.captureRecoveryCadence.erase(sessionID);
    areas.speech->refreshRecordingInterruptionNotice(sessionID);
    areas.sessionPrep->finishSessionPrepRun(sessionID);
    areas.notes->cancelArtifactGenerations(sessionID, std::nullopt);
    library_.autoDeleteCandidateDraftSessionIDs.erase(sessionID);
    areas.notes->endPrimaryNoteGeneration(sessionID);
    const auto token = areas.speech->clearLocalSpeechState(sessionID);
    co_await areas.speech->cancelTranscription(sessionID, true);
    co_await areas.speech->abortDiarizationSession(sessionID);
    if (token) areas.speech->endLocalSpeechProcessingRun(*token, sessionID, false);
}

// ---------------------------------------------------------------- record deletions

void SessionStore::recordDeletionTombstone(const std::string& kind, const std::string& recordID, Date deletedAt) {
    const std::string id = kind + ":" + recordID;
    checkRead(SyncTombstoneRecord::entityName);
    FetchDescriptor<SyncTombstoneRecord> descriptor;
    descriptor.predicate = Predicate<SyncTombstoneRecord>::equal(&SyncTombstoneRecord::id, id);
    auto found = context_->fetch(descriptor);
    if (!found.empty()) {
        // A second deletion of the same id keeps the later time.
        found.front()->deletedAt = std::max(found.front()->deletedAt, deletedAt);
        return;
    }
    context_->insert(SyncTombstoneRecord{id, kind, recordID, deletedAt, dependencies_.clock->now()});
}

void SessionStore::deleteSessionRecords(const std::shared_ptr<SessionRecord>& record, bool automatic) {
    const UUID id = record->id;
    auto& areas = dependencies_.areas;
    if (hasActiveCaptureWork()) {
        const bool captured = recordingControl_.activeRecordingSessionID == id ||
                              transcriptDictation().sessionID == id ||
                              (activeSessionCaptureTransition() && activeSessionCaptureTransition()->sessionID == id);
        if (captured) throw StorePersistenceError(StorePersistenceError::Kind::sessionInUse);
    }
    if (replicaSaveIntegration_) {
        const bool exact = automatic || areas.analytics->canRetractPracticeAnalytics(*record);
        replicaSaveIntegration_->stageSessionDeletion(id, automatic, exact);
    }
    const Date deletedAt = dependencies_.clock->now();
    areas.sessionPrep->deleteSessionPrepsReferencing(id);
    auto participantTranscript = fetchParticipantTranscriptRecord(id);
    recordDeletionTombstone("session", id.uuidString(), deletedAt);
    if (auto asset = fetchSessionAudioAssetRecord(id)) {
        recordDeletionTombstone("sessionAudioAsset", id.uuidString(), deletedAt);
        context_->remove(asset);
    }
    if (auto attribution = fetchSessionAttributionRecord(id)) context_->remove(attribution);
    if (auto wait = fetchResourceWaitRecord(id)) context_->remove(wait);
    if (auto deferral = fetchDiarizationDeferralRecord(id)) context_->remove(deferral);
    if (participantTranscript) context_->remove(participantTranscript);
    checkRead(SessionDictationRecord::entityName);
    FetchDescriptor<SessionDictationRecord> dictations;
    dictations.predicate = Predicate<SessionDictationRecord>::equal(&SessionDictationRecord::sessionID, id);
    for (const auto& dictation : context_->fetch(dictations)) context_->remove(dictation);
    areas.analytics->retractSessionContribution(id, automatic);
    context_->remove(record);
}

std::vector<UUID> SessionStore::deleteClientRecords(const std::shared_ptr<ClientRecord>& record) {
    const UUID id = record->id;
    if (replicaSaveIntegration_) replicaSaveIntegration_->stageClientDeletion(id);
    checkRead(SessionRecord::entityName);
    FetchDescriptor<SessionRecord> descriptor;
    descriptor.predicate = Predicate<SessionRecord>::equal(&SessionRecord::clientID, std::optional<UUID>(id));
    auto sessionRecords = context_->fetch(descriptor);
    std::vector<UUID> sessionIDs;
    for (const auto& session : sessionRecords) sessionIDs.push_back(session->id);

    recordDeletionTombstone("client", id.uuidString(), dependencies_.clock->now());
    for (const auto& session : sessionRecords) deleteSessionRecords(session, false);

    if (auto r = fetchClientSessionPreferencesRecord(id)) context_->remove(r);
    if (auto r = fetchClientNoteTemplatePreferenceRecord(id)) context_->remove(r);
    if (auto r = fetchClientAdditionalContextRecord(id)) context_->remove(r);
    for (const auto& file : fetchAdditionalContextFileRecords(id)) context_->remove(file);
    if (auto r = fetchClientAdditionalContextSummaryRecord(id)) context_->remove(r);
    for (const auto& note : fetchPreviousSessionNoteRecords(id)) context_->remove(note);
    dependencies_.areas.clientEditor->discardClientFormulationAndPrep(id);
    context_->remove(record);
    return sessionIDs;
}

std::vector<UUID> SessionStore::deleteDemoTourRecords(const std::optional<UUID>& sessionID,
                                                      const std::optional<UUID>& clientID) {
    checkRead(SessionRecord::entityName);
    std::vector<UUID> deleted;
    for (const auto& session : context_->fetch(FetchDescriptor<SessionRecord>{})) {
        if (session->calendarEventID != std::optional<std::string>("velnor-demo-tour") && session->id != sessionID)
            continue;
        deleteSessionRecords(session, false);
        deleted.push_back(session->id);
    }
    if (clientID)
        if (auto client = fetchClientRecord(*clientID)) deleteClientRecords(client);
    return deleted;
}

// ---------------------------------------------------------------- user deletions

QCoro::Task<void> SessionStore::deleteSession(UUID sessionID) {
    bool found = false;
    const bool committed = commitChangeReportingFailure([&] {
        auto record = fetchSessionRecord(sessionID);
        if (!record) return;
        found = true;
        deleteSessionRecords(record, false);
    });
    if (!committed || !found) co_return;
    co_await discardSessionRuntimeState(sessionID);
    runDeletedLibraryFileCleanup();
    if (sessionDeletionConfirmation() && sessionDeletionConfirmation()->id == sessionID)
        setSessionDeletionConfirmation(std::nullopt);
    if (selectedSessionID() == sessionID) setSelectedSessionID(std::nullopt);
    dependencies_.areas.telemetry->recordLocalAuditEvent("session_deleted", {{"source", "user_action"}});
    co_await reloadLibraryAfterChange();
}

QCoro::Task<void> SessionStore::deleteClient(UUID clientID) {
    std::vector<UUID> deletedSessions;
    const bool committed = commitChangeReportingFailure([&] {
        if (auto record = fetchClientRecord(clientID)) deletedSessions = deleteClientRecords(record);
    });
    if (!committed) co_return;
    if (clientEditor_.pendingEditClientID == clientID) dependencies_.areas.clientEditor->resetClientEditorState();
    for (const auto& id : deletedSessions) co_await discardSessionRuntimeState(id);
    runDeletedLibraryFileCleanup();
    if (selectedSessionID() &&
        std::find(deletedSessions.begin(), deletedSessions.end(), *selectedSessionID()) != deletedSessions.end())
        setSelectedSessionID(std::nullopt);
    dependencies_.areas.telemetry->recordLocalAuditEvent(
        "client_deleted", {{"deletedSessionCount", std::to_string(deletedSessions.size())}});
    co_await reloadLibraryAfterChange();
}

QCoro::Task<void> SessionStore::deleteAbandonedDraft(UUID sessionID) {
    if (!library_.autoDeleteCandidateDraftSessionIDs.count(sessionID)) co_return;
    bool deleted = false;
    const bool committed = commitChangeReportingFailure([&] {
        auto record = fetchSessionRecord(sessionID);
        if (record && isAbandonedEmptyDraft(*record)) {
            deleteSessionRecords(record, false);
            deleted = true;
        }
    });
    if (!committed || !deleted) co_return;
    co_await discardSessionRuntimeState(sessionID);
    runDeletedLibraryFileCleanup();
    if (selectedSessionID() == sessionID) setSelectedSessionID(std::nullopt);
    co_await reloadLibraryAfterChange();
}

bool SessionStore::isAbandonedEmptyDraft(const SessionRecord& record) {
    if (fromRawValue<SessionState>(record.stateRaw) != SessionState::draft) return false;
    if (record.clientID || record.archivedAt || record.startedAt || record.endedAt || record.durationSeconds)
        return false;
    if (record.contextVersionID || record.transcriptVersionID) return false;
    if (record.generatedNotesMetadata) {
        auto metadata = decodeGeneratedNotesMetadata(record);
        if (!metadata || !metadata->isNewSessionValue()) return false;
    }
    if (record.generatedDocuments || record.askVelnorConversation) return false;
    if (record.transcriptionErrorMessage || record.noteErrorMessage) return false;
    const auto title = library::trimmed(record.title.value_or(""));
    const auto format = dateTimeDisplayFormat(defaults().string(kDateTimeDisplayFormatKey));
    if (!title.empty() && title != formatLongDate(record.createdAt, format)) return false;
    return library::isBlank(record.subtitle) && library::isBlank(record.contextText) &&
           library::isBlank(record.transcriptText) && library::isBlank(record.clinicalNoteText) &&
           library::isBlank(record.processNoteText);
}

// ---------------------------------------------------------------- files of deleted items

void SessionStore::runDeletedLibraryFileCleanup() {
    int deferred = 0;
    try {
        ModelContext context(dependencies_.modelContainer);
        auto tombstones = context.fetch(FetchDescriptor<SyncTombstoneRecord>{});
        for (const auto& tombstone : tombstones) {
            // Each removal stands alone: a failure is counted and retried by
            // the next pass, since the tombstone stays.
            try {
                if (tombstone->recordTypeRaw == "client") {
                    auto id = UUID::fromString(tombstone->recordID);
                    if (!id || exists(context, &ClientRecord::id, *id)) continue;
                    if (dependencies_.additionalContextFileStore)
                        dependencies_.additionalContextFileStore->removeClientFolder(*id);
                } else if (tombstone->recordTypeRaw == "session") {
                    auto id = UUID::fromString(tombstone->recordID);
                    if (!id || exists(context, &SessionRecord::id, *id)) continue;
                    if (dependencies_.fileStore) {
                        dependencies_.fileStore->removeRecordings(*id);
                        dependencies_.fileStore->removeSessionDictationAudio(*id);
                    }
                } else if (tombstone->recordTypeRaw == "clientContextFile") {
                    // "<client id>/<file id>/<kind>"
                    const auto& text = tombstone->recordID;
                    auto first = text.find('/');
                    auto second = first == std::string::npos ? first : text.find('/', first + 1);
                    if (second == std::string::npos) continue;
                    auto clientID = UUID::fromString(text.substr(0, first));
                    auto fileID = UUID::fromString(text.substr(first + 1, second - first - 1));
                    if (!clientID || !fileID || exists(context, &ClientAdditionalContextFileRecord::id, *fileID))
                        continue;
                    if (dependencies_.additionalContextFileStore)
                        dependencies_.additionalContextFileStore->deleteFile(*fileID, text.substr(second + 1), *clientID);
                }
            } catch (const std::exception&) {
                ++deferred;
            }
        }
    } catch (const std::exception&) {
        logPerformance("Library file cleanup deferred after database read failure");
        return;
    }
    if (deferred > 0) logPerformance("Library file cleanup deferred count=" + std::to_string(deferred));
}

QCoro::Task<std::set<UUID>> SessionStore::finishPendingAudioDeletions() {
    checkRead(SessionAudioAssetRecord::entityName);
    auto assets = context_->fetch(FetchDescriptor<SessionAudioAssetRecord>{});
    std::set<UUID> finished;
    auto files = dependencies_.fileStore;
    if (!files) co_return finished;
    for (const auto& asset : assets) {
        if (!isPendingDeletion(*asset)) continue;
        const UUID sessionID = asset->sessionID;
        auto removal = [files, sessionID] { return files->removeRecordings(sessionID); };
        bool gone = false;
        try {
            gone = co_await platform::async::runOnPool(std::move(removal));
        } catch (const std::exception& error) {
            logPerformance("Recorded audio cleanup remains deferred for session " + sessionID.uuidString() + ": " +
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
