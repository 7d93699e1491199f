// The client editor: filling, clearing, unsaved edits, the can-save rule,
// parked navigation, and the saves of the sheet, the editor and the name.

#include "store/clients/client_editor_area.h"
#include "store/clients/client_editor_area_p.h"
#include "model/documents/text.h"
#include "store/library/library_area.h"
#include "tests/store/library/library_fixture.h"

namespace velnor::test {
namespace {

std::string repeat(const std::string& piece, int times) {
    std::string s;
    for (int i = 0; i < times; ++i) s += piece;
    return s;
}

class ClientEditorTest : public LibraryFixture {
protected:
    ClientEditorArea& editor() { return store->clientEditor(); }

    // Lets work started for later (reloads on the pool included) end before
    // the store goes; bounded.
    void settleAll() {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        do settle();
        while (store->library().replicaReloadAttemptID() && std::chrono::steady_clock::now() < deadline);
        ASSERT_FALSE(store->library().replicaReloadAttemptID()) << "a reload did not end";
    }
    void TearDown() override { settleAll(); }

    UUID addClientWithContext(const std::string& name, const std::string& context) {
        auto id = addClient(name);
        ClientAdditionalContextRecord record;
        record.clientID = id;
        record.text = context;
        record.createdAt = clock->now();
        record.updatedAt = clock->now();
        store->context().insert(record);
        store->savePersistentChanges(true);
        return id;
    }
    // A stored document of the client, with its file in the client's folder.
    ClientAdditionalContextFileDraft addStoredFile(const UUID& clientID, const std::string& name) {
        auto draft = contextFiles->stage(name, "text of " + name);
        contextFiles->storeFile(draft, clientID);
        fs::remove(*draft.stagingFilePath);
        ClientAdditionalContextFileRecord record;
        record.id = draft.id;
        record.clientID = clientID;
        record.originalFilename = name;
        record.fileTypeRaw = "pdf";
        record.extractedText = draft.extractedText;
        record.contentHash = draft.contentHash;
        record.createdAt = clock->now();
        record.updatedAt = clock->now();
        store->context().insert(record);
        store->savePersistentChanges(true);
        draft.stagingFilePath.reset();
        return draft;
    }
    std::optional<ClientRecord> storedClient(const UUID& id) {
        ModelContext c(container);
        FetchDescriptor<ClientRecord> d;
        d.predicate = Predicate<ClientRecord>::equal(&ClientRecord::id, id);
        auto found = c.fetch(d);
        if (found.empty()) return std::nullopt;
        return *found.front();
    }
    std::optional<std::string> storedContext(const UUID& id) {
        ModelContext c(container);
        FetchDescriptor<ClientAdditionalContextRecord> d;
        d.predicate = Predicate<ClientAdditionalContextRecord>::equal(&ClientAdditionalContextRecord::clientID, id);
        auto found = c.fetch(d);
        if (found.empty()) return std::nullopt;
        return found.front()->text;
    }
    void addSummary(const UUID& clientID) {
        ClientAdditionalContextSummaryRecord summary;
        summary.clientID = clientID;
        summary.createdAt = clock->now();
        summary.updatedAt = clock->now();
        store->context().insert(summary);
        store->savePersistentChanges(true);
    }
    size_t summaries(const UUID& clientID) {
        return stored(&ClientAdditionalContextSummaryRecord::clientID, clientID);
    }
    bool alertShown() const { return store->transientErrorMessage().has_value(); }
};

// ---------------------------------------------------------------- unsaved edits and can-save

struct EditorCase {
    const char* name;
    std::string typedName;
    std::string typedContext;
    int stagedTextLength;  // one staged document of this many UTF-16 units, 0: none
    bool importing;
    bool removeStored;
    bool unsaved;
    bool canSave;
};

TEST_F(ClientEditorTest, UnsavedEditsAndSaveEnablementFollowTheRulesInOrder) {
    // The title counts 36 units; "a.pdf" 5.
    const std::string title = "Clinician-entered Additional Context";
    const std::string fiftyK = repeat("a", 50'000);
    const std::vector<EditorCase> cases = {
        {"nothing changed", "Ada", "notes", 0, false, false, false, false},
        {"trailing spaces only", "Ada  ", " notes\n", 0, false, false, false, false},
        {"name differs in case", "ADA", "notes", 0, false, false, true, true},
        {"decomposed accent equals precomposed", "Ade\u0301le", "notes", 0, false, false, false, false},
        {"blank name", "   ", "other", 0, false, false, true, false},
        {"context changed", "Ada", "more notes", 0, false, false, true, true},
        {"stored document removed", "Ada", "notes", 0, false, true, true, true},
        {"document imported", "Ada", "notes", 10, false, false, true, true},
        {"import running", "Ada", "more notes", 0, true, false, true, false},
        {"exactly 50,000 characters", "Ada", fiftyK, 0, false, false, true, true},
        {"50,001 characters", "Ada", fiftyK + "a", 0, false, false, true, false},
        {"emoji: one character, two units", "Ada", repeat("a", 49'999) + "\U0001F600", 0, false, false, true, true},
        // 36 + 50,000 + stored "a.pdf"(5) + "text of a.pdf"(13) + staged "s.pdf"(5) + n = 200,000
        {"exactly 200,000 units", "Ada", fiftyK, 200'000 - 36 - 50'000 - 18 - 5, false, false, true, true},
        {"200,001 units", "Ada", fiftyK, 200'000 - 36 - 50'000 - 18 - 5 + 1, false, false, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string storedName = std::string(c.name) == "decomposed accent equals precomposed" ? "Ad\u00e9le" : "Ada";
        auto id = addClientWithContext(storedName, "notes");
        auto storedFile = addStoredFile(id, "a.pdf");
        editor().loadClientEditor(id);
        ASSERT_TRUE(store->isPresentingClientEditorPopover());
        ASSERT_EQ(store->clientEditorAdditionalContextFiles().size(), 1u);
        store->setNewClientName(c.typedName);
        store->setClientEditorAdditionalContext(c.typedContext);
        auto drafts = store->clientEditorAdditionalContextFiles();
        if (c.removeStored) drafts.clear();
        if (c.stagedTextLength > 0) drafts.push_back(contextFiles->stage("s.pdf", repeat("b", c.stagedTextLength)));
        store->setClientEditorAdditionalContextFiles(drafts);
        store->setIsImportingClientAdditionalContextFiles(c.importing);
        EXPECT_EQ(editor().clientEditorHasUnsavedChanges(), c.unsaved);
        EXPECT_EQ(editor().canSaveClientEditor(), c.canSave);
        editor().resetClientEditorState();
    }
    EXPECT_EQ(additionalContextTotalLength(" x ", {}), static_cast<int>(title.size()) + 1);
}

TEST_F(ClientEditorTest, ANewClientSheetCanBeSavedWithAnyNonBlankName) {
    editor().beginNewClientForSession(std::nullopt);
    EXPECT_TRUE(store->isPresentingNewClientSheet());
    EXPECT_EQ(store->clientSheetMode(), ClientSheetMode::create);
    EXPECT_FALSE(editor().canSaveClientEditor());
    store->setNewClientName("  \n");
    EXPECT_FALSE(editor().canSaveClientEditor());
    store->setNewClientName(" Bea ");
    EXPECT_TRUE(editor().canSaveClientEditor());
}

TEST_F(ClientEditorTest, ImportingAndRemovingADocumentIsNoEditAndRemovesTheStagedCopy) {
    auto id = addClient("Ada");
    editor().loadClientEditor(id);
    auto staged = contextFiles->stage("n.pdf", "new");
    store->setClientEditorAdditionalContextFiles({staged});
    EXPECT_TRUE(editor().clientEditorHasUnsavedChanges());
    editor().removeClientAdditionalContextFile(staged.id);
    EXPECT_FALSE(editor().clientEditorHasUnsavedChanges());
    EXPECT_FALSE(fs::exists(*staged.stagingFilePath));
}

// ---------------------------------------------------------------- filling and clearing

TEST_F(ClientEditorTest, FillingShowsTheStoredClientAndStartsItsFormulation) {
    auto id = addClientWithContext("  Ada Lovelace ", "\n prior notes ");
    auto file = addStoredFile(id, "letter.pdf");
    editor().loadClientEditor(id);
    EXPECT_EQ(store->clientSheetMode(), ClientSheetMode::edit);
    EXPECT_EQ(editor().pendingEditClientID(), id);
    EXPECT_EQ(store->newClientName(), "Ada Lovelace");
    EXPECT_EQ(store->clientEditorAdditionalContext(), "prior notes");
    ASSERT_EQ(store->clientEditorAdditionalContextFiles().size(), 1u);
    EXPECT_EQ(store->clientEditorAdditionalContextFiles()[0].id, file.id);
    EXPECT_FALSE(store->clientEditorAdditionalContextFiles()[0].stagingFilePath);
    EXPECT_TRUE(store->isPresentingClientEditorPopover());
    EXPECT_FALSE(store->isPresentingNewClientSheet());
    settleAll();
    EXPECT_NE(std::find(calls->begin(), calls->end(), "initFormulation:" + id.uuidString()), calls->end());
}

TEST_F(ClientEditorTest, FillingAMissingClientChangesNothingAndAFailedReadIsShown) {
    editor().beginNewClientForSession(std::nullopt);
    store->setNewClientName("draft");
    editor().loadClientEditor(UUID::random());
    EXPECT_TRUE(store->isPresentingNewClientSheet());
    EXPECT_EQ(store->newClientName(), "draft");
    EXPECT_FALSE(alertShown());

    auto id = addClient("Ada");
    editor().resetClientEditorState();
    failingReadCheck = "ClientAdditionalContextFileRecord";
    editor().loadClientEditor(id);
    EXPECT_FALSE(store->isPresentingClientEditorPopover());
    EXPECT_TRUE(alertShown());
}

TEST_F(ClientEditorTest, OpeningTheSheetOrResettingDiscardsStagedCopies) {
    auto id = addClient("Ada");
    editor().loadClientEditor(id);
    auto staged = contextFiles->stage("n.pdf", "new");
    store->setClientEditorAdditionalContextFiles({staged});
    store->setIsImportingClientAdditionalContextFiles(true);
    editor().beginNewClientForSession(std::nullopt);
    EXPECT_FALSE(fs::exists(*staged.stagingFilePath));
    EXPECT_FALSE(store->isImportingClientAdditionalContextFiles());
    EXPECT_TRUE(store->clientEditorAdditionalContextFiles().empty());
    EXPECT_FALSE(editor().pendingEditClientID());
}

// ---------------------------------------------------------------- navigation

TEST_F(ClientEditorTest, SelectionWithEditsIsParkedAndCarriedOutAfterTheDiscard) {
    auto clientID = addClient("Ada");
    auto sessionID = *run(store->library().createSession(forClient(clientID)));
    store->setSelectedSessionID(std::nullopt);
    settleAll();

    // Without edits the editor closes and the session is selected.
    editor().loadClientEditor(clientID);
    editor().requestSessionSelection(sessionID, DetailTab::transcript);
    EXPECT_FALSE(store->isPresentingClientEditorPopover());
    EXPECT_EQ(store->selectedSessionID(), sessionID);
    EXPECT_EQ(store->selectedTab(), DetailTab::transcript);
    settleAll();

    store->setSelectedSessionID(std::nullopt);
    settleAll();
    editor().loadClientEditor(clientID);
    store->setNewClientName("Ada L");
    editor().requestSessionSelection(sessionID, DetailTab::transcript);
    EXPECT_TRUE(store->isPresentingDiscardClientChangesConfirmation());
    EXPECT_TRUE(store->isPresentingClientEditorPopover());
    EXPECT_FALSE(store->selectedSessionID());
    EXPECT_EQ(editor().pendingClientEditorNavigation(), ClientEditorNavigation::session(sessionID, DetailTab::transcript));

    editor().confirmDiscardClientChanges();
    EXPECT_FALSE(store->isPresentingClientEditorPopover());
    EXPECT_FALSE(store->isPresentingDiscardClientChangesConfirmation());
    EXPECT_EQ(store->selectedSessionID(), sessionID);
    EXPECT_EQ(storedClient(clientID)->name, "Ada");
    settleAll();
}

TEST_F(ClientEditorTest, CloseRequestAsksOnlyInEditModeWithEdits) {
    auto id = addClient("Ada");
    editor().beginNewClientForSession(std::nullopt);
    store->setNewClientName("Bea");
    editor().requestClientEditorDismissal();
    EXPECT_FALSE(store->isPresentingNewClientSheet());
    EXPECT_FALSE(store->isPresentingDiscardClientChangesConfirmation());

    editor().loadClientEditor(id);
    editor().requestClientEditorDismissal();
    EXPECT_FALSE(store->isPresentingClientEditorPopover());

    editor().loadClientEditor(id);
    store->setNewClientName("Bea");
    editor().requestClientEditorDismissal();
    EXPECT_TRUE(store->isPresentingClientEditorPopover());
    EXPECT_TRUE(store->isPresentingDiscardClientChangesConfirmation());
    EXPECT_FALSE(editor().pendingClientEditorNavigation());
}

TEST_F(ClientEditorTest, NewSessionFromTheEditorWithEditsRunsAfterTheDiscard) {
    auto id = addClient("Ada");
    run(store->library().reloadLibrary());
    editor().loadClientEditor(id);
    store->setNewClientName("Changed");
    run(editor().requestNewSessionForEditedClient());
    EXPECT_EQ(editor().pendingClientEditorNavigation(), ClientEditorNavigation::newSession(id));
    EXPECT_EQ(stored(&SessionRecord::clientID, std::optional<UUID>(id)), 0u);
    editor().confirmDiscardClientChanges();
    EXPECT_FALSE(store->isPresentingClientEditorPopover());
    settleAll();
    EXPECT_EQ(stored(&SessionRecord::clientID, std::optional<UUID>(id)), 1u);
    EXPECT_EQ(editor().clientEditorSessions().size(), 0u);  // editor closed
}

// ---------------------------------------------------------------- create save

TEST_F(ClientEditorTest, CreateSaveMakesTheClientForThePendingSession) {
    auto sessionID = *run(store->library().createSession());
    editor().beginNewClientForSession(sessionID);
    store->setNewClientName("   ");
    run(editor().saveClientEditorChanges());
    EXPECT_TRUE(store->isPresentingNewClientSheet());
    EXPECT_TRUE(store->clients().empty());

    store->setNewClientName("  Bea Cole ");
    run(editor().saveClientEditorChanges());
    ASSERT_EQ(store->clients().size(), 1u);
    const auto client = store->clients().front();
    EXPECT_EQ(client.name, "Bea Cole");
    auto record = storedClient(client.id);
    EXPECT_EQ(record->aiTranscriptConsentGrantedAt, record->createdAt);
    EXPECT_EQ(stored(&SessionRecord::clientID, std::optional<UUID>(client.id)), 1u);
    EXPECT_FALSE(store->isPresentingNewClientSheet());
    EXPECT_FALSE(store->isPresentingClientEditorPopover());
    EXPECT_EQ(store->clientSheetMode(), ClientSheetMode::create);
    EXPECT_FALSE(editor().pendingNewClientSessionID());
    settleAll();
}

TEST_F(ClientEditorTest, AFailedCreateCommitRollsBackAndKeepsTheSheet) {
    editor().beginNewClientForSession(std::nullopt);
    store->setNewClientName("Bea");
    failCommit = true;
    run(editor().saveClientEditorChanges());
    failCommit = false;
    EXPECT_TRUE(alertShown());
    EXPECT_TRUE(store->isPresentingNewClientSheet());
    EXPECT_EQ(store->newClientName(), "Bea");
    EXPECT_FALSE(store->context().hasChanges());
    ModelContext c(container);
    EXPECT_EQ(c.fetchCount(FetchDescriptor<ClientRecord>{}), 0u);
}

// ---------------------------------------------------------------- edit save

struct EditSaveCase {
    const char* name;
    std::string context;  // typed
    int stagedTextLength;  // 0: no staged document
    bool removeStored;
    bool failCommit;
    bool failStore;
    bool pendingChange;
    bool failRemovedDelete;
    // expected
    bool saved;      // client name written
    bool alert;
    std::optional<std::string> alertText;
    bool stagedFileKept;      // the copy in the client's folder
    bool storedFileKept;      // the removed document's file
    bool summaryKept;
    bool editorCleared;
};

TEST_F(ClientEditorTest, EditSavePaths) {
    const std::string fiftyK = repeat("c", 50'000);
    const std::string tooLarge =
        "The selected files would make Additional Context too large to summarize safely.";
    const std::string pending = "An earlier change could not be saved. Retry saving that change before continuing.";
    const std::vector<EditSaveCase> cases = {
        {"unchanged save still writes", "notes", 0, false, false, false, false, false, true, false, {}, false, true, true, true},
        {"context changed", "new notes", 0, false, false, false, false, false, true, false, {}, false, true, false, true},
        {"context cleared", "  ", 0, false, false, false, false, false, true, false, {}, false, true, false, true},
        {"exactly 50,000 characters", fiftyK, 0, false, false, false, false, false, true, false, {}, false, true, false, true},
        {"50,001 characters: silent", fiftyK + "c", 0, false, false, false, false, false, false, false, {}, false, true, true, false},
        {"document staged", "notes", 10, false, false, false, false, false, true, false, {}, true, true, false, true},
        {"document removed", "notes", 0, true, false, false, false, false, true, false, {}, false, false, false, true},
        // 36 + 50,000 + 5 + 13 + 5 + n
        {"exactly 200,000 units", fiftyK, 200'000 - 50'059, false, false, false, false, false, true, false, {}, true, true, false, true},
        {"200,001 units", fiftyK, 200'000 - 50'059 + 1, false, false, false, false, false, false, true, tooLarge, false, true, true, false},
        {"commit fails", "notes", 10, false, true, false, false, false, false, true, "commit failed", false, true, true, false},
        {"copy fails", "notes", 10, false, false, true, false, false, false, true, "Velnor could not read the file.", false, true, true, false},
        {"earlier change pending", "notes", 10, false, false, false, true, false, false, true, pending, false, true, true, false},
        {"removed file cannot be deleted", "notes", 0, true, false, false, false, true, true, true,
         "The client was saved, but Velnor could not remove one local attachment file.", false, true, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto id = addClientWithContext("Ada", "notes");
        auto storedFile = addStoredFile(id, "a.pdf");
        addSummary(id);
        const auto before = storedClient(id)->updatedAt;
        clock->advance(std::chrono::seconds(5));
        calls->clear();
        store->setTransientErrorMessage(std::nullopt);

        editor().loadClientEditor(id);
        store->setNewClientName(" Ada B ");
        store->setClientEditorAdditionalContext(c.context);
        auto drafts = store->clientEditorAdditionalContextFiles();
        if (c.removeStored) drafts.clear();
        std::optional<ClientAdditionalContextFileDraft> staged;
        if (c.stagedTextLength > 0) {
            staged = contextFiles->stage("s.pdf", repeat("d", c.stagedTextLength));
            drafts.push_back(*staged);
        }
        store->setClientEditorAdditionalContextFiles(drafts);
        if (c.failStore && staged) contextFiles->failingStore = staged->id;
        contextFiles->failDeletes = c.failRemovedDelete;
        failCommit = c.failCommit;
        std::shared_ptr<ClientRecord> unsaved;
        if (c.pendingChange) {
            ClientRecord other;
            other.id = UUID::random();
            store->context().insert(other);
        }

        run(editor().saveClientEditorChanges());
        failCommit = false;
        contextFiles->failDeletes = false;
        contextFiles->failingStore.reset();
        if (c.pendingChange) store->context().rollback();
        settleAll();

        auto record = storedClient(id);
        EXPECT_EQ(record->name == std::optional<std::string>("Ada B"), c.saved);
        EXPECT_EQ(record->updatedAt > before, c.saved);
        if (c.saved) {
            const auto trimmedContext = std::string(velnor::text::trimmed(c.context));
            EXPECT_EQ(storedContext(id), trimmedContext.empty() ? std::nullopt : std::optional(trimmedContext));
            EXPECT_NE(std::find(calls->begin(), calls->end(), "cancelClientNotes:" + id.uuidString()), calls->end());
        } else {
            EXPECT_EQ(storedContext(id), "notes");
            EXPECT_EQ(std::find(calls->begin(), calls->end(), "cancelClientNotes:" + id.uuidString()), calls->end());
        }
        EXPECT_EQ(alertShown(), c.alert);
        if (c.alertText) { EXPECT_EQ(store->transientErrorMessage(), c.alertText); }
        if (staged) {
            EXPECT_EQ(fs::exists(contextFiles->storedPath(id, *staged)), c.stagedFileKept);
            EXPECT_EQ(stored(&ClientAdditionalContextFileRecord::id, staged->id), c.stagedFileKept ? 1u : 0u);
            // The staged copy goes only after a commit.
            EXPECT_EQ(fs::exists(*staged->stagingFilePath), !c.saved);
        }
        EXPECT_EQ(fs::exists(contextFiles->storedPath(id, storedFile)), c.storedFileKept);
        EXPECT_EQ(stored(&ClientAdditionalContextFileRecord::id, storedFile.id), c.removeStored && c.saved ? 0u : 1u);
        EXPECT_EQ(summaries(id), c.summaryKept ? 1u : 0u);
        EXPECT_EQ(!store->isPresentingClientEditorPopover() && !editor().pendingEditClientID(), c.editorCleared);
        if (!c.editorCleared) { EXPECT_EQ(store->newClientName(), " Ada B "); }
        EXPECT_FALSE(store->context().hasChanges());
        editor().resetClientEditorState();
    }
}

TEST_F(ClientEditorTest, NameEditorSavesOnlyARealChange) {
    auto id = addClient("Ada");
    editor().loadClientEditor(id);
    const auto before = storedClient(id)->updatedAt;
    clock->advance(std::chrono::seconds(3));
    calls->clear();
    run(editor().saveClientName("  Ada "));
    EXPECT_EQ(storedClient(id)->updatedAt, before);
    EXPECT_TRUE(calls->empty() || std::find(calls->begin(), calls->end(), "cancelClientNotes:" + id.uuidString()) == calls->end());

    run(editor().saveClientName(" Ada King "));
    EXPECT_EQ(storedClient(id)->name, "Ada King");
    EXPECT_EQ(store->newClientName(), "Ada King");
    EXPECT_FALSE(editor().clientEditorHasUnsavedChanges());
    EXPECT_TRUE(store->isPresentingClientEditorPopover());
    EXPECT_NE(std::find(calls->begin(), calls->end(), "cancelClientNotes:" + id.uuidString()), calls->end());
    settleAll();
}

// ---------------------------------------------------------------- client records

TEST_F(ClientEditorTest, ArchiveAndUnarchive) {
    auto id = addClient("Ada");
    clock->advance(std::chrono::seconds(10));
    run(editor().archiveClient(id));
    auto record = storedClient(id);
    ASSERT_TRUE(record->archivedAt);
    EXPECT_EQ(*record->archivedAt, record->updatedAt);
    ASSERT_EQ(store->clients().size(), 1u);
    EXPECT_TRUE(store->clients().front().isArchived);

    clock->advance(std::chrono::seconds(10));
    run(editor().unarchiveClient(id));
    auto after = storedClient(id);
    EXPECT_FALSE(after->archivedAt);
    EXPECT_GT(after->updatedAt, record->updatedAt);

    run(editor().archiveClient(UUID::random()));
    EXPECT_FALSE(alertShown());
}

TEST_F(ClientEditorTest, ArchiveWithAnEarlierUnsavedChangeShowsTheGuard) {
    auto id = addClient("Ada");
    ClientRecord other;
    other.id = UUID::random();
    store->context().insert(other);
    run(editor().archiveClient(id));
    EXPECT_EQ(store->transientErrorMessage(),
              "An earlier change could not be saved. Retry saving that change before continuing.");
    EXPECT_TRUE(store->context().hasChanges());  // not rolled back
    store->context().rollback();
    EXPECT_FALSE(storedClient(id)->archivedAt);
}

TEST_F(ClientEditorTest, DiscardingFormulationAndPrepDeletesBothRecordsAndBookkeeping) {
    auto id = addClient("Ada");
    ClientRunningFormulationRecord formulation;
    formulation.clientID = id;
    store->context().insert(formulation);
    ClientSessionPrepRecord prepRecord;
    prepRecord.clientID = id;
    store->context().insert(prepRecord);
    store->savePersistentChanges(true);
    store->sessionPrep().deferredSessionPrepClientIDs.insert(id);
    store->sessionPrep().attemptedRunningFormulationInitialisationClientIDs.insert(id);
    store->commitChange([&] { editor().discardClientFormulationAndPrep(id); });
    EXPECT_EQ(stored(&ClientRunningFormulationRecord::clientID, id), 0u);
    EXPECT_EQ(stored(&ClientSessionPrepRecord::clientID, id), 0u);
    EXPECT_FALSE(store->sessionPrep().deferredSessionPrepClientIDs.count(id));
    EXPECT_FALSE(store->sessionPrep().attemptedRunningFormulationInitialisationClientIDs.count(id));
}

}  // namespace
}  // namespace velnor::test
