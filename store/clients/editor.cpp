#include <algorithm>

#include <unicode/brkiter.h>
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include "model/documents/text.h"
#include "model/presentation/session_list.h"
#include "model/records.h"
#include "platform/foundation/clock.h"
#include "store/clients/client_editor_area.h"
#include "store/clients/client_editor_area_p.h"
#include "store/errors.h"
#include "store/library/library_area.h"
#include "store/library/support.h"
#include "store/library/list_snapshot.h"
#include "store/services/library_areas.h"
#include "store/session_store.h"
#include "store/session_store_dependencies.h"

namespace velnor {

namespace {

std::string editorTrimmed(const std::string& s) { return std::string(text::trimmed(s)); }

// Canonically equivalent texts are equal; letter case still counts.
bool canonicallyEqual(const std::string& a, const std::string& b) {
    if (a == b) return true;
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
    if (U_FAILURE(status)) return false;
    auto na = nfc->normalize(icu::UnicodeString::fromUTF8(a), status);
    auto nb = nfc->normalize(icu::UnicodeString::fromUTF8(b), status);
    return U_SUCCESS(status) && na == nb;
}

int utf16Length(std::string_view s) {
    return icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size()))).length();
}

}  // namespace

int graphemeCount(const std::string& text) {
    if (text.empty()) return 0;
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> it(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    auto u = icu::UnicodeString::fromUTF8(text);
    if (U_FAILURE(status)) return u.countChar32();
    it->setText(u);
    int count = 0;
    for (int32_t p = it->next(); p != icu::BreakIterator::DONE; p = it->next()) ++count;
    return count;
}

int additionalContextTotalLength(const std::string& editorText,
                                 const std::vector<ClientAdditionalContextFileDraft>& drafts) {
    int total = 0;
    auto add = [&](std::string_view identifier, std::string_view title, std::string_view content) {
        auto t = text::trimmed(title);
        auto c = text::trimmed(content);
        if (text::trimmed(identifier).empty() || t.empty() || c.empty()) return;
        total += utf16Length(t) + utf16Length(c);
    };
    const auto manual = text::trimmed(editorText);
    if (!manual.empty()) add("manual-text", "Clinician-entered Additional Context", manual);
    for (const auto& draft : drafts)
        add("uploaded-document:" + draft.id.lowercaseString(), draft.originalFilename, draft.extractedText);
    return total;
}

ClientEditorArea::ClientEditorArea(SessionStore& store) : store_(store), d_(std::make_unique<ClientEditorState>()) {}
ClientEditorArea::~ClientEditorArea() = default;
ClientEditorState& ClientEditorArea::state() noexcept { return *d_; }
std::optional<UUID> ClientEditorArea::pendingEditClientID() const { return d_->pendingEditClientID; }
std::optional<UUID> ClientEditorArea::pendingNewClientSessionID() const { return d_->pendingNewClientSessionID; }
std::optional<ClientEditorNavigation> ClientEditorArea::pendingClientEditorNavigation() const {
    return d_->pendingClientEditorNavigation;
}

// ---------------------------------------------------------------- opening and clearing

void ClientEditorArea::beginNewClientForSession(const std::optional<UUID>& sessionID) {
    store_.setClientEditorPreviousSessionNotes({});
    discardAdditionalContextFileDrafts();
    store_.setClientSheetMode(ClientSheetMode::create);
    d_->pendingNewClientSessionID = sessionID;
    d_->pendingEditClientID.reset();
    store_.setNewClientName("");
    d_->clientEditorOriginalName.clear();
    store_.setClientEditorPriorContext("");
    store_.setClientEditorRunningFormulation(std::nullopt);
    store_.setClientEditorAdditionalContext("");
    d_->clientEditorOriginalAdditionalContext.clear();
    store_.setClientEditorAdditionalContextFiles({});
    d_->clientEditorOriginalAdditionalContextFileIDs.clear();
    d_->pendingClientEditorNavigation.reset();
    store_.setIsPresentingDiscardClientChangesConfirmation(false);
    store_.setIsPresentingClientNameEditor(false);
    store_.setIsPresentingClientEditorPopover(false);
    store_.setIsPresentingNewClientSheet(true);
}

void ClientEditorArea::loadClientEditor(const UUID& clientID) {
    try {
        auto record = store_.fetchClientRecord(clientID);
        if (!record) return;
        std::optional<std::string> contextText;
        if (auto context = store_.fetchClientAdditionalContextRecord(clientID)) {
            auto t = editorTrimmed(context->text);
            if (!t.empty()) contextText = std::move(t);
        }
        auto files = store_.fetchAdditionalContextFileRecords(clientID);
        discardAdditionalContextFileDrafts();
        store_.setClientSheetMode(ClientSheetMode::edit);
        d_->pendingNewClientSessionID.reset();
        d_->pendingEditClientID = clientID;
        const auto name = editorTrimmed(record->name.value_or(""));
        store_.setNewClientName(name);
        d_->clientEditorOriginalName = name;
        store_.setClientEditorPriorContext(editorTrimmed(record->priorContext.value_or("")));
        auto formulation = store_.fetchRunningFormulationRecord(clientID);
        store_.setClientEditorRunningFormulation(
            formulation ? std::optional(runningFormulationPresentation(*formulation)) : std::nullopt);
        store_.setClientEditorPreviousSessionNotes(
            previousSessionNotes(clientID, std::nullopt));
        store_.setClientEditorAdditionalContext(contextText.value_or(""));
        d_->clientEditorOriginalAdditionalContext = contextText.value_or("");
        std::vector<ClientAdditionalContextFileDraft> drafts;
        std::set<UUID> ids;
        for (const auto& file : files) {
            ClientAdditionalContextFileDraft draft;
            draft.id = file->id;
            draft.originalFilename = file->originalFilename;
            draft.kind = file->fileTypeRaw == "docx"   ? ClientAdditionalContextFileKind::docx
                         : file->fileTypeRaw == "xlsx" ? ClientAdditionalContextFileKind::xlsx
                                                       : ClientAdditionalContextFileKind::pdf;
            draft.extractedText = file->extractedText;
            draft.contentHash = file->contentHash;
            draft.fileSizeBytes = file->fileSizeBytes;
            draft.createdAt = file->createdAt;
            drafts.push_back(std::move(draft));
            ids.insert(file->id);
        }
        store_.setClientEditorAdditionalContextFiles(std::move(drafts));
        d_->clientEditorOriginalAdditionalContextFileIDs = std::move(ids);
        d_->pendingClientEditorNavigation.reset();
        store_.setIsPresentingDiscardClientChangesConfirmation(false);
        store_.setIsPresentingClientNameEditor(false);
        store_.setIsPresentingNewClientSheet(false);
        store_.setIsPresentingClientEditorPopover(true);
        // Creates the client's first formulation later; the load does not wait.
        library::startLater(&store_, [clientID](SessionStore& store) {
            return store.dependencies().areas.sessionPrep->initializeRunningFormulation(clientID);
        });
    } catch (const std::exception& error) {
        store_.reportError(error);
    }
}

void ClientEditorArea::resetClientEditorState() {
    store_.setClientEditorPreviousSessionNotes({});
    discardAdditionalContextFileDrafts();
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
    d_->pendingClientEditorNavigation.reset();
    store_.setIsPresentingDiscardClientChangesConfirmation(false);
    store_.setIsPresentingClientNameEditor(false);
    store_.setClientSheetMode(ClientSheetMode::create);
    store_.setIsPresentingNewClientSheet(false);
    store_.setIsPresentingClientEditorPopover(false);
}

void ClientEditorArea::requestClientEditorDismissal() {
    d_->pendingClientEditorNavigation.reset();
    if (store_.clientSheetMode() == ClientSheetMode::edit && clientEditorHasUnsavedChanges())
        store_.setIsPresentingDiscardClientChangesConfirmation(true);
    else
        resetClientEditorState();
}

void ClientEditorArea::confirmDiscardClientChanges() {
    const auto navigation = d_->pendingClientEditorNavigation;
    store_.setIsPresentingDiscardClientChangesConfirmation(false);
    resetClientEditorState();
    if (!navigation) return;
    if (navigation->kind == ClientEditorNavigation::Kind::newSession) {
        library::startLater(&store_, [clientID = navigation->sessionID](SessionStore& store) {
            return store.clientEditor().createSessionForEditedClient(clientID);
        });
        return;
    }
    store_.setSelectedSessionID(navigation->sessionID);
    if (navigation->tab) store_.setSelectedTab(*navigation->tab);
}

// ---------------------------------------------------------------- navigation

void ClientEditorArea::requestSessionSelection(const UUID& sessionID, std::optional<DetailTab> tab) {
    if (store_.isPresentingClientEditorPopover()) {
        if (clientEditorHasUnsavedChanges()) {
            d_->pendingClientEditorNavigation = ClientEditorNavigation::session(sessionID, tab);
            store_.setIsPresentingDiscardClientChangesConfirmation(true);
            return;
        }
        resetClientEditorState();
    }
    store_.setSelectedSessionID(sessionID);
    if (tab) store_.setSelectedTab(*tab);
}

QCoro::Task<void> ClientEditorArea::requestNewSessionForEditedClient() {
    auto client = pendingEditClient();
    if (!client || client->isArchived) co_return;
    if (clientEditorHasUnsavedChanges()) {
        d_->pendingClientEditorNavigation = ClientEditorNavigation::newSession(client->id);
        store_.setIsPresentingDiscardClientChangesConfirmation(true);
        co_return;
    }
    co_await createSessionForEditedClient(client->id);
}

QCoro::Task<void> ClientEditorArea::createSessionForEditedClient(UUID clientID) {
    LibraryArea::NewSession request;
    request.clientID = clientID;
    auto created = co_await store_.library().createSession(request);
    if (!created) co_return;
    if (d_->pendingEditClientID == clientID) resetClientEditorState();
}

// ---------------------------------------------------------------- queries

std::optional<ClientPresentation> ClientEditorArea::pendingEditClient() const {
    if (!d_->pendingEditClientID) return std::nullopt;
    for (const auto& client : store_.clients())
        if (client.id == *d_->pendingEditClientID) return client;
    return std::nullopt;
}

std::vector<SessionListItem> ClientEditorArea::clientEditorSessions() const {
    std::vector<SessionListItem> result;
    if (!d_->pendingEditClientID) return result;
    for (const auto& session : store_.sessions())
        if (session.clientID == d_->pendingEditClientID) result.push_back(session);
    std::stable_sort(result.begin(), result.end(), [](const SessionListItem& a, const SessionListItem& b) {
        return a.startedAt.value_or(a.createdAt) > b.startedAt.value_or(b.createdAt);
    });
    return result;
}

bool ClientEditorArea::clientEditorHasUnsavedChanges() const {
    if (!canonicallyEqual(editorTrimmed(store_.newClientName()), d_->clientEditorOriginalName)) return true;
    if (!canonicallyEqual(editorTrimmed(store_.clientEditorAdditionalContext()),
                          d_->clientEditorOriginalAdditionalContext))
        return true;
    std::set<UUID> ids;
    for (const auto& draft : store_.clientEditorAdditionalContextFiles()) {
        if (draft.stagingFilePath) return true;
        ids.insert(draft.id);
    }
    return ids != d_->clientEditorOriginalAdditionalContextFileIDs;
}

int ClientEditorArea::clientEditorAdditionalContextLength() const {
    return additionalContextTotalLength(store_.clientEditorAdditionalContext(), store_.clientEditorAdditionalContextFiles());
}

bool ClientEditorArea::canSaveClientEditor() const {
    if (text::trimmed(store_.newClientName()).empty()) return false;
    if (graphemeCount(store_.clientEditorAdditionalContext()) > kMaxClinicianContextCharacters) return false;
    if (clientEditorAdditionalContextLength() > kMaxAdditionalContextLength) return false;
    if (store_.isImportingClientAdditionalContextFiles()) return false;
    return clientEditorHasUnsavedChanges();
}

// ---------------------------------------------------------------- files

void ClientEditorArea::removeClientAdditionalContextFile(const UUID& draftID) {
    auto drafts = store_.clientEditorAdditionalContextFiles();
    auto it = std::find_if(drafts.begin(), drafts.end(), [&](const auto& d) { return d.id == draftID; });
    if (it == drafts.end()) return;
    auto removed = *it;
    drafts.erase(it);
    store_.setClientEditorAdditionalContextFiles(std::move(drafts));
    if (!removed.stagingFilePath) return;
    try {
        store_.dependencies().additionalContextFileStore->discardStagedFile(removed);
    } catch (const std::exception&) {
        // The draft leaves the list in any case.
    }
}

void ClientEditorArea::discardAdditionalContextFileDrafts() {
    for (auto& [id, task] : d_->clientAdditionalContextFileImportTasks) task.cancel();
    d_->clientAdditionalContextFileImportToken.reset();
    store_.setIsImportingClientAdditionalContextFiles(false);
    auto& files = store_.dependencies().additionalContextFileStore;
    for (const auto& draft : store_.clientEditorAdditionalContextFiles()) {
        if (!draft.stagingFilePath || !files) continue;
        try {
            files->discardStagedFile(draft);
        } catch (const std::exception&) {
        }
    }
}

QCoro::Task<void> ClientEditorArea::drainClientAdditionalContextFileImports() {
    discardAdditionalContextFileDrafts();
    auto tasks = d_->clientAdditionalContextFileImportTasks;
    for (auto& [id, task] : tasks) {
        try {
            auto draft = co_await task.value();
            if (draft.stagingFilePath && store_.dependencies().additionalContextFileStore) {
                try {
                    store_.dependencies().additionalContextFileStore->discardStagedFile(draft);
                } catch (const std::exception&) {
                }
            }
        } catch (...) {
            // A failed or cancelled import has nothing to remove.
        }
    }
    d_->clientAdditionalContextFileImportTasks.clear();
    store_.setClientEditorAdditionalContextFiles({});
}

}  // namespace velnor
