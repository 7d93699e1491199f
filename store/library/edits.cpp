#include "store/errors.h"
#include "store/library/support.h"
#include "store/session_store.h"

namespace velnor {

namespace {

std::string analyticsValue(GeneratedDocumentKind kind) {
    switch (kind) {
        case GeneratedDocumentKind::gpReferral: return "gp_referral";
        case GeneratedDocumentKind::clientSessionSummary: return "client_session_summary";
        case GeneratedDocumentKind::clientHomework: return "client_homework";
        case GeneratedDocumentKind::workSchoolExcuse: return "work_school_excuse";
        case GeneratedDocumentKind::providerProgressLetter: return "provider_progress_letter";
        case GeneratedDocumentKind::customClientDocument: return "custom_client_document";
        case GeneratedDocumentKind::formulation: return "formulation";
        case GeneratedDocumentKind::gpLetter: return "gp_letter";
        case GeneratedDocumentKind::referralLetter: return "referral_letter";
        case GeneratedDocumentKind::startingLetter: return "starting_letter";
        case GeneratedDocumentKind::endingLetter: return "ending_letter";
        case GeneratedDocumentKind::processNote: return "process_note";
        case GeneratedDocumentKind::icd10Coding: return "icd10_coding";
    }
    return "unknown";
}

}  // namespace

QCoro::Task<void> SessionStore::saveGeneratedDocumentText(UUID documentID, std::string text, UUID sessionID) {
    library_.autoDeleteCandidateDraftSessionIDs.erase(sessionID);
    auto record = fetchSessionRecordReportingFailure(sessionID);
    if (!record) co_return;
    auto documents = decodeGeneratedDocuments(*record);
    auto document = std::find_if(documents.begin(), documents.end(),
                                 [&](const GeneratedSessionDocument& d) { return d.id == documentID; });
    if (document == documents.end()) co_return;
    const bool firstEdit =
        document->text != text && document->generationStatus == GeneratedDocumentGenerationStatus::generated;
    const std::string kind = analyticsValue(document->kind);
    document->text = std::move(text);
    document->richTextData.reset();
    document->generationStatus = GeneratedDocumentGenerationStatus::edited;
    document->updatedAt = dependencies_.clock->now();
    const bool saved = co_await dependencies_.areas.notes->runArtifactGeneration(std::move(documents), record);
    if (saved && firstEdit)
        dependencies_.areas.telemetry->recordOutputEngagement(
            sessionID.uuidString() + ":generated_document:" + documentID.uuidString(), "edit", kind);
}

QCoro::Task<void> SessionStore::saveTranscriptEdit(std::string text, UUID sessionID) {
    auto& notes = *dependencies_.areas.notes;
    if (!commitChangeReportingFailure([&] { notes.applyTranscriptEdit(sessionID, text); })) co_return;
    library_.autoDeleteCandidateDraftSessionIDs.erase(sessionID);
    notes.endPrimaryNoteGeneration(sessionID);
    notes.cancelArtifactGenerations(sessionID, std::nullopt);
    co_await refreshDetailIfSelected(sessionID, true);
}

QCoro::Task<void> SessionStore::saveProcessNoteEdit(std::string text, UUID sessionID) {
    auto& notes = *dependencies_.areas.notes;
    bool firstEdit = false;
    if (!commitChangeReportingFailure([&] { firstEdit = notes.applyProcessNoteEdit(sessionID, text); })) co_return;
    library_.autoDeleteCandidateDraftSessionIDs.erase(sessionID);
    notes.endPrimaryNoteGeneration(sessionID);
    notes.cancelArtifactGenerations(sessionID, std::nullopt);
    if (auto record = fetchSessionRecordReportingFailure(sessionID); record && record->clientID) {
        notes.cancelArtifactGenerations(std::nullopt, record->clientID);
        notes.cancelClientNoteGenerations(*record->clientID);
    }
    co_await refreshDetailIfSelected(sessionID, true);
    if (firstEdit)
        dependencies_.areas.telemetry->recordOutputEngagement(sessionID.uuidString() + ":process_note", "edit",
                                                              "process_note");
}

bool SessionStore::isSessionPrepInProgress(const SessionDetailPresentation& detail) const {
    if (detail.state != SessionState::draft) return false;
    if (detail.sessionPrep && detail.sessionPrep->frozenAt) return false;
    if (!detail.clientID) return false;
    return sessionPrepGenerationClientIDs().count(*detail.clientID) > 0 || isGeneratingPriorContext(detail.clientID);
}

void SessionStore::requestNoteRegeneration(GeneratedNoteType type, const UUID& sessionID, std::string title) {
    if (type != GeneratedNoteType::process) return;
    // The session is read when the task runs, not at the request.
    library::startLater(this, [sessionID, title = std::move(title)](SessionStore& store) {
        auto record = store.fetchSessionRecordReportingFailure(sessionID);
        if (!record) return;
        if (!store.dependencies_.areas.speech->canRegenerateNote(GeneratedNoteType::process, *record)) return;
        store.setNoteRegenerationConfirmation(
            NoteRegenerationConfirmationContext{sessionID, title, GeneratedNoteType::process});
    });
}

}  // namespace velnor
