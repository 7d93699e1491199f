// The store reset for account closure: refused while capture or local
// speech work runs; otherwise nothing is saved again, background work
// stops, the library is erased and a new store over it starts empty.

#include "store/clients/client_editor_area.h"
#include "store/retention/retention_area.h"
#include "store/services/cloud_backup.h"
#include "tests/store/library/library_fixture.h"

namespace velnor::test {
namespace {

using AccountClosure = LibraryFixture;

TEST_F(AccountClosure, IsRefusedWhileCaptureOrLocalSpeechWorkRuns) {
    struct Case {
        const char* name;
        std::function<void(AccountClosure&)> busy;
    };
    const std::vector<Case> cases = {
        {"local transcription", [](AccountClosure& f) { f.store->setHasActiveLocalSpeechProcessing(true); }},
        {"a recording", [](AccountClosure& f) { f.store->recordingControl().activeRecordingSessionID = UUID::random(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        store = makeStore();
        auto id = addClient("Ada");
        c.busy(*this);
        try {
            run(store->library().blockPersistenceForAccountClosure());
            ADD_FAILURE() << "not refused";
        } catch (const AccountClosureError& e) {
            EXPECT_EQ(e.kind(), AccountClosureError::Kind::busy);
        }
        EXPECT_FALSE(store->accountClosureBlocksPersistence());
        EXPECT_EQ(stored(&ClientRecord::id, id), 1u);
    }
}

TEST_F(AccountClosure, ErasesTheLibraryAndLeavesAnEmptyUsableOne) {
    auto clientID = addClient("Ada");
    auto sessionID = *run(store->library().createSession(forClient(clientID)));
    run(store->library().reloadLibrary());
    ASSERT_EQ(store->sessions().size(), 1u);
    store->clientEditor().loadClientEditor(clientID);
    auto staged = contextFiles->stage("n.pdf", "new");
    store->setClientEditorAdditionalContextFiles({staged});
    store->retention().scheduleDataRetentionCleanup();

    run(store->library().blockPersistenceForAccountClosure());
    settle();

    EXPECT_TRUE(store->accountClosureBlocksPersistence());
    EXPECT_TRUE(store->clients().empty());
    EXPECT_TRUE(store->sessions().empty());
    EXPECT_FALSE(store->retention().isDataRetentionCleanupScheduled());
    EXPECT_FALSE(fs::exists(*staged.stagingFilePath));
    EXPECT_TRUE(store->clientEditorAdditionalContextFiles().empty());
    EXPECT_EQ(stored(&ClientRecord::id, clientID), 0u);
    EXPECT_EQ(stored(&SessionRecord::id, sessionID), 0u);

    // Nothing is saved again, and the reload refuses.
    ClientRecord late;
    late.id = UUID::random();
    store->context().insert(late);
    try {
        store->savePersistentChanges(true);
        ADD_FAILURE() << "saved after closure";
    } catch (const AccountClosureError& e) {
        EXPECT_EQ(e.kind(), AccountClosureError::Kind::storageReview);
    }
    EXPECT_FALSE(store->context().hasChanges());
    EXPECT_THROW(run(store->library().reloadLibrary()), AccountClosureError);
    EXPECT_EQ(stored(&ClientRecord::id, late.id), 0u);

    // A store over the erased library starts empty and works.
    store = makeStore();
    notes->store = store.get();
    run(store->library().reloadLibrary());
    EXPECT_TRUE(store->clients().empty());
    EXPECT_TRUE(store->sessions().empty());
    store->clientEditor().beginNewClientForSession(std::nullopt);
    store->setNewClientName("Bea");
    run(store->clientEditor().saveClientEditorChanges());
    ASSERT_EQ(store->clients().size(), 1u);
    EXPECT_EQ(store->clients().front().name, "Bea");
    settle();
}

TEST_F(AccountClosure, AnEmptyLibraryGoesStraightToTheErase) {
    run(store->library().blockPersistenceForAccountClosure());
    EXPECT_TRUE(store->accountClosureBlocksPersistence());
    EXPECT_TRUE(store->clients().empty());
}

}  // namespace
}  // namespace velnor::test
