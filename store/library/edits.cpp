#include "store/errors.h"
#include "store/library/support.h"
#include "model/records.h"
#include "platform/persistence/context.h"
#include "store/session_store.h"
#include "store/library/library_area.h"
#include "store/library/library_area_p.h"
#include "store/session_store_dependencies.h"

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

QCoro::Task<void> LibraryArea::saveGeneratedDocumentText(UUID documentID, std::string text, UUID sessionID) {
    d_->autoDeleteCandidateDraftSessionIDs.erase(sessionID);
    auto record = store_.fetchSessionRecordReportingFailure(sessionID);
    if (!record) co_return;
    auto documents = store_.decodeGeneratedDocuments(*record);
    auto document = std::find_if(documents.begin(), documents.end(),
                                 [&](const GeneratedSessionDocument& d) { return d.id == documentID; });
    if (document == documents.end()) co_return;
    const bool firstEdit =
        document->text != text && document->generationStatus == GeneratedDocumentGenerationStatus::generated;
    const std::string kind = analyticsValue(document->kind);
    document->text = std::move(text);
    document->richTextData.reset();
    document->generationStatus = GeneratedDocumentGenerationStatus::edited;
    document->updatedAt = store_.dependencies().clock->now();
    const bool saved = co_await store_.dependencies().areas.notes->runArtifactGeneration(std::move(documents), record);
    if (saved && firstEdit)
        store_.dependencies().areas.telemetry->recordOutputEngagement(
            sessionID.uuidString() + ":generated_document:" + documentID.uuidString(), "edit", kind);
}

QCoro::Task<void> LibraryArea::saveTranscriptEdit(std::string text, UUID sessionID) {
    auto& notes = *store_.dependencies().areas.notes;
    if (!store_.commitChangeReportingFailure([&] { notes.applyTranscriptEdit(sessionID, text); })) co_return;
    d_->autoDeleteCandidateDraftSessionIDs.erase(sessionID);
    notes.endPrimaryNoteGeneration(sessionID);
    notes.cancelArtifactGenerations(sessionID, std::nullopt);
    co_await refreshDetailIfSelected(sessionID, true);
}

QCoro::Task<void> LibraryArea::saveProcessNoteEdit(std::string text, UUID sessionID) {
    auto& notes = *store_.dependencies().areas.notes;
    bool firstEdit = false;
    if (!store_.commitChangeReportingFailure([&] { firstEdit = notes.applyProcessNoteEdit(sessionID, text); })) co_return;
    d_->autoDeleteCandidateDraftSessionIDs.erase(sessionID);
    notes.endPrimaryNoteGeneration(sessionID);
    notes.cancelArtifactGenerations(sessionID, std::nullopt);
    if (auto record = store_.fetchSessionRecordReportingFailure(sessionID); record && record->clientID) {
        notes.cancelArtifactGenerations(std::nullopt, record->clientID);
        notes.cancelClientNoteGenerations(*record->clientID);
    }
    co_await refreshDetailIfSelected(sessionID, true);
    if (firstEdit)
        store_.dependencies().areas.telemetry->recordOutputEngagement(sessionID.uuidString() + ":process_note", "edit",
                                                              "process_note");
}

bool LibraryArea::isSessionPrepInProgress(const SessionDetailPresentation& detail) const {
    if (detail.state != SessionState::draft) return false;
    if (detail.sessionPrep && detail.sessionPrep->frozenAt) return false;
    if (!detail.clientID) return false;
    return store_.sessionPrepGenerationClientIDs().count(*detail.clientID) > 0 || isGeneratingPriorContext(detail.clientID);
}

void LibraryArea::requestNoteRegeneration(GeneratedNoteType type, const UUID& sessionID, std::string title) {
    if (type != GeneratedNoteType::process) return;
    // The session is read when the task runs, not at the request.
    library::startLater(&store_, [sessionID, title = std::move(title)](SessionStore& store) {
        auto record = store.fetchSessionRecordReportingFailure(sessionID);
        if (!record) return;
        if (!store.dependencies().areas.speech->canRegenerateNote(GeneratedNoteType::process, *record)) return;
        store.setNoteRegenerationConfirmation(
            NoteRegenerationConfirmationContext{sessionID, title, GeneratedNoteType::process});
    });
}

}  // namespace velnor
