#pragma once

// The client editor area of the session store: the new-client sheet and the
// client editor popover (filling, clearing, unsaved edits, the parked
// navigation behind a discard confirmation, file drafts), their saves, and
// the small client record operations (archive, unarchive, discarding a
// client's prep and formulation state). Reached as `store.clientEditor()`;
// its private state lives in client_editor_area_p.h, which only this folder
// includes.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QCoroTask>

#include "platform/foundation/date.h"
#include "platform/foundation/uuid.h"
#include "store/store_types.h"

namespace velnor {

class SessionStore;
struct ClientEditorState;
struct ClientPresentation;
struct SessionListItem;
struct ClientAdditionalContextFileDraft;
struct PreviousSessionNote;

class ClientEditorArea {
public:
    // Limits of the editor: clinician-entered text in user-perceived
    // characters (as typed), the whole additional context in UTF-16 units.
    static constexpr int kMaxClinicianContextCharacters = 50'000;
    static constexpr int kMaxAdditionalContextLength = 200'000;

    explicit ClientEditorArea(SessionStore& store);
    ~ClientEditorArea();
    ClientEditorArea(const ClientEditorArea&) = delete;
    ClientEditorArea& operator=(const ClientEditorArea&) = delete;

    // ------------------------------------------------------------ opening, filling, clearing
    void beginNewClientForSession(const std::optional<UUID>& sessionID);
    // Failures are shown; a client without a record changes nothing.
    void loadClientEditor(const UUID& clientID);
    void resetClientEditorState();
    void requestClientEditorDismissal();
    void confirmDiscardClientChanges();

    // ------------------------------------------------------------ navigation
    void requestSessionSelection(const UUID& sessionID, std::optional<DetailTab> tab = std::nullopt);
    // The editor's "New Session" action: parks it behind the confirmation while edits exist.
    QCoro::Task<void> requestNewSessionForEditedClient();
    QCoro::Task<void> createSessionForEditedClient(UUID clientID);

    // ------------------------------------------------------------ queries
    std::optional<ClientPresentation> pendingEditClient() const;
    std::vector<SessionListItem> clientEditorSessions() const;
    bool clientEditorHasUnsavedChanges() const;
    int clientEditorAdditionalContextLength() const;
    bool canSaveClientEditor() const;
    std::optional<UUID> pendingEditClientID() const;
    std::optional<UUID> pendingNewClientSessionID() const;
    std::optional<ClientEditorNavigation> pendingClientEditorNavigation() const;

    // ------------------------------------------------------------ files
    // The editor's "Add File": runs the picker for the edited client and
    // imports what was chosen while that client is still in the editor.
    QCoro::Task<void> chooseClientAdditionalContextFiles();
    // Stages the chosen files one at a time and adds the accepted ones as
    // drafts; refusals are shown together at the end. Never throws.
    QCoro::Task<void> importClientAdditionalContextFiles(std::vector<std::string> paths);
    void removeClientAdditionalContextFile(const UUID& draftID);
    // Cancels the imports, clears the token and flag, removes staged copies of the listed drafts.
    void discardAdditionalContextFileDrafts();
    QCoro::Task<void> drainClientAdditionalContextFileImports();

    // ------------------------------------------------------------ saves
    // Never throw; failures are shown and the editor keeps its contents.
    QCoro::Task<void> saveClientEditorChanges();
    QCoro::Task<void> saveEditedClient(std::string trimmedName);
    QCoro::Task<void> saveClientName(std::string name);
    // Whether the name changed; throws the fetch's errors; no commit.
    bool renameClientRecord(const UUID& clientID, const std::string& trimmedName);
    // Creates the sheet's client and gives it the pending session; no commit.
    void createClientForPendingSession(const std::string& trimmedName);

    // ------------------------------------------------------------ previous session notes
    // The client's valid notes on or before the day of `before` when given,
    // newest day first; read errors are thrown.
    std::vector<PreviousSessionNote> previousSessionNotes(const UUID& clientID, const std::optional<Date>& before);
    // Main thread, synchronous; failures (PreviousSessionNoteError, the
    // guard's and the commit's) are thrown for the note editor to show.
    void savePreviousSessionNote(const UUID& clientID, const std::optional<UUID>& noteID,
                                 const std::string& sessionDate, const std::string& text);
    void deletePreviousSessionNote(const UUID& clientID, const UUID& noteID);
    // Removes the note from the context and moves the client's updatedAt; no commit.
    void deletePreviousSessionNoteRecord(const UUID& clientID, const UUID& noteID);
    // Stops every generation built from the client's material.
    void cancelClientGenerations(const UUID& clientID);

    // ------------------------------------------------------------ client records
    QCoro::Task<void> archiveClient(UUID clientID);
    QCoro::Task<void> unarchiveClient(UUID clientID);
    // Deletes the client's session prep and running formulation records and
    // forgets its bookkeeping; no commit; read errors are thrown.
    void discardClientFormulationAndPrep(const UUID& clientID);

    // The area's private state (client_editor_area_p.h): this folder and tests only.
    ClientEditorState& state() noexcept;

private:
    QCoro::Task<void> setClientArchived(UUID clientID, bool archived);
    void clearEditorAfterSave();
    void reportSaveFailure(const std::exception& error);

    SessionStore& store_;
    std::unique_ptr<ClientEditorState> d_;
};

// The additional-context size of the editor text and drafts: the sources
// (the trimmed text as "Clinician-entered Additional Context", then one per
// draft) with each identifier, title and content trimmed, empty ones
// dropped, and the UTF-16 lengths of titles and contents summed.
int additionalContextTotalLength(const std::string& editorText,
                                 const std::vector<ClientAdditionalContextFileDraft>& drafts);
// User-perceived characters (grapheme clusters) of UTF-8 text.
int graphemeCount(const std::string& text);

}  // namespace velnor
