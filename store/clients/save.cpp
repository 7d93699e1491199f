#include <algorithm>

#include "model/documents/text.h"
#include "model/records.h"
#include "platform/foundation/clock.h"
#include "platform/persistence/context.h"
#include "store/clients/client_editor_area.h"
#include "store/clients/client_editor_area_p.h"
#include "store/errors.h"
#include "store/library/library_area.h"
#include "store/services/library_areas.h"
#include "store/services/replication.h"
#include "store/session_store.h"
#include "store/session_store_dependencies.h"

namespace velnor {

namespace {

std::string saveTrimmed(const std::string& s) { return std::string(text::trimmed(s)); }

const char* fileTypeRawOf(ClientAdditionalContextFileKind kind) {
    switch (kind) {
        case ClientAdditionalContextFileKind::pdf: return "pdf";
        case ClientAdditionalContextFileKind::docx: return "docx";
        case ClientAdditionalContextFileKind::xlsx: return "xlsx";
    }
    return "pdf";
}

bool isKnownFileTypeRaw(const std::string& raw) { return raw == "pdf" || raw == "docx" || raw == "xlsx"; }

}  // namespace

void ClientEditorArea::reportSaveFailure(const std::exception& error) { store_.reportError(error); }

void ClientEditorArea::clearEditorAfterSave() {
    d_->pendingNewClientSessionID.reset();
    d_->pendingEditClientID.reset();
    store_.setNewClientName("");
    d_->clientEditorOriginalName.clear();
    store_.setClientEditorPriorContext("");
    store_.setClientEditorRunningFormulation(std::nullopt);
    store_.setClientEditorAdditionalContext("");
    d_->clientEditorOriginalAdditionalContext.clear();
    store_.setClientEditorAdditionalContextFiles({});
    d_->clientEditorOriginalAdditionalContextFileIDs.clear();
    d_->pendingClientEditorNavigation.reset();  // dropped, not performed
    store_.setIsPresentingDiscardClientChangesConfirmation(false);
    store_.setIsPresentingClientNameEditor(false);
    store_.setClientSheetMode(ClientSheetMode::create);
    store_.setIsPresentingNewClientSheet(false);
    store_.setIsPresentingClientEditorPopover(false);
}

void ClientEditorArea::createClientForPendingSession(const std::string& trimmedName) {
    const Date now = store_.dependencies().clock->now();
    ClientRecord client;
    client.id = UUID::random();
    client.name = trimmedName;
    client.aiTranscriptConsentGrantedAt = now;
    client.createdAt = now;
    client.updatedAt = now;
    store_.context().insert(client);
    if (!d_->pendingNewClientSessionID) return;
    auto session = store_.fetchSessionRecord(*d_->pendingNewClientSessionID);
    if (!session) return;
    store_.library().assignSessionToClient(session->id, client.id);
    auto& areas = store_.dependencies().areas;
    areas.sessionPrep->saveSessionPrepOutcome(*session, false);
    session->updatedAt = now;
    areas.analytics->refreshSessionAnalytics(*session);
}

QCoro::Task<void> ClientEditorArea::saveClientEditorChanges() {
    const auto name = saveTrimmed(store_.newClientName());
    if (name.empty()) co_return;
    if (store_.clientSheetMode() == ClientSheetMode::edit) {
        co_await saveEditedClient(name);
        co_return;
    }
    if (!store_.commitChangeReportingFailure([&] { createClientForPendingSession(name); })) co_return;
    co_await store_.library().reloadLibraryAfterChange();
    clearEditorAfterSave();
}

QCoro::Task<void> ClientEditorArea::saveEditedClient(std::string trimmedName) {
    if (!d_->pendingEditClientID) co_return;
    const UUID clientID = *d_->pendingEditClientID;
    const Date now = store_.dependencies().clock->now();
    const auto contextText = saveTrimmed(store_.clientEditorAdditionalContext());
    if (graphemeCount(contextText) > kMaxClinicianContextCharacters) co_return;

    auto& files = store_.dependencies().additionalContextFileStore;
    const auto drafts = store_.clientEditorAdditionalContextFiles();
    std::vector<ClientAdditionalContextFileDraft> staged;
    std::vector<std::shared_ptr<ClientAdditionalContextFileRecord>> removed;
    std::vector<ClientAdditionalContextFileDraft> stored;  // copied by this save
    auto deleteStored = [&] {
        for (const auto& draft : stored) {
            try {
                files->deleteFile(draft.id, fileTypeRawOf(draft.kind), clientID);
            } catch (const std::exception&) {
            }
        }
    };

    std::shared_ptr<ClientRecord> record;
    try {
        record = store_.fetchClientRecord(clientID);
        if (!record) co_return;
        auto fileRecords = store_.fetchAdditionalContextFileRecords(clientID);
        for (const auto& file : fileRecords)
            if (std::none_of(drafts.begin(), drafts.end(), [&](const auto& d) { return d.id == file->id; }))
                removed.push_back(file);
        for (const auto& draft : drafts)
            if (draft.stagingFilePath) staged.push_back(draft);
        if (additionalContextTotalLength(contextText, drafts) > kMaxAdditionalContextLength)
            throw ClientAdditionalContextFileError(ClientAdditionalContextFileError::Kind::combinedContextTooLarge);
        for (const auto& draft : staged) {
            files->storeFile(draft, clientID);
            stored.push_back(draft);
        }
    } catch (const std::exception& error) {
        deleteStored();
        reportSaveFailure(error);
        co_return;
    }

    try {
        store_.ensureNoPendingChanges();
    } catch (const std::exception& error) {
        deleteStored();
        reportSaveFailure(error);
        co_return;
    }

    try {
        record->name = trimmedName;
        record->updatedAt = now;
        auto context = store_.fetchClientAdditionalContextRecord(clientID);
        if (!contextText.empty()) {
            if (context) {
                context->text = contextText;
                context->updatedAt = now;
            } else {
                ClientAdditionalContextRecord inserted;
                inserted.clientID = clientID;
                inserted.text = contextText;
                inserted.createdAt = now;
                inserted.updatedAt = now;
                store_.context().insert(inserted);
            }
        } else if (context) {
            store_.context().remove(context);
        }
        for (const auto& file : removed) store_.context().remove(file);
        for (const auto& draft : staged) {
            ClientAdditionalContextFileRecord file;
            file.id = draft.id;
            file.clientID = clientID;
            file.originalFilename = draft.originalFilename;
            file.fileTypeRaw = fileTypeRawOf(draft.kind);
            file.extractedText = draft.extractedText;
            file.contentHash = draft.contentHash;
            file.fileSizeBytes = draft.fileSizeBytes;
            file.createdAt = draft.createdAt;
            file.updatedAt = now;
            store_.context().insert(file);
        }
        if (contextText != d_->clientEditorOriginalAdditionalContext || !staged.empty() || !removed.empty())
            if (auto summary = store_.fetchClientAdditionalContextSummaryRecord(clientID))
                store_.context().remove(summary);
        if (store_.context().hasChanges()) store_.savePersistentChanges(true);
    } catch (const std::exception& error) {
        store_.discardFailedChanges();
        deleteStored();
        reportSaveFailure(error);
        co_return;
    }

    for (const auto& draft : staged) {
        try {
            files->discardStagedFile(draft);
        } catch (const std::exception&) {
        }
    }
    bool deletionFailed = false;
    for (const auto& file : removed) {
        if (!isKnownFileTypeRaw(file->fileTypeRaw)) continue;
        try {
            files->deleteFile(file->id, file->fileTypeRaw, clientID);
        } catch (const std::exception&) {
            deletionFailed = true;
        }
    }
    auto& areas = store_.dependencies().areas;
    areas.notes->cancelArtifactGenerations(std::nullopt, clientID);
    areas.notes->cancelClientNoteGenerations(clientID);
    co_await store_.library().reloadLibraryAfterChange();
    clearEditorAfterSave();
    if (deletionFailed) store_.reportFailure("The client was saved, but Velnor could not remove one local attachment file.");
}

bool ClientEditorArea::renameClientRecord(const UUID& clientID, const std::string& trimmedName) {
    auto record = store_.fetchClientRecord(clientID);
    if (!record) return false;
    if (saveTrimmed(record->name.value_or("")) == trimmedName) return false;
    record->name = trimmedName;
    record->updatedAt = store_.dependencies().clock->now();
    return true;
}

QCoro::Task<void> ClientEditorArea::saveClientName(std::string name) {
    const auto trimmedName = saveTrimmed(name);
    if (trimmedName.empty() || store_.clientSheetMode() != ClientSheetMode::edit || !d_->pendingEditClientID) co_return;
    const UUID clientID = *d_->pendingEditClientID;
    bool changed = false;
    if (!store_.commitChangeReportingFailure([&] { changed = renameClientRecord(clientID, trimmedName); })) co_return;
    store_.setNewClientName(trimmedName);
    d_->clientEditorOriginalName = trimmedName;
    if (changed) {
        auto& areas = store_.dependencies().areas;
        areas.notes->cancelArtifactGenerations(std::nullopt, clientID);
        areas.notes->cancelClientNoteGenerations(clientID);
    }
    co_await store_.library().reloadLibraryAfterChange();
}

}  // namespace velnor
