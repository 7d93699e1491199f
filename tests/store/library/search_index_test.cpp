// The sidebar's search index built from the stored records: the fields of
// each item, unreadable blobs, caching and failed reads.

#include "model/documents/ask_conversation.h"
#include "model/documents/blob_codec.h"
#include "store/library/library_area.h"
#include "store/library/library_area_p.h"
#include "store/library/search_index.h"
#include "tests/store/library/library_fixture.h"

namespace velnor::test {
namespace {

class SearchIndexTest : public LibraryFixture {
protected:
    SessionRecord session(const std::string& title) {
        SessionRecord s;
        s.id = UUID::random();
        s.title = title;
        s.stateRaw = "draft";
        s.createdAt = clock->now();
        s.updatedAt = clock->now();
        clock->advance(std::chrono::seconds(1));
        return s;
    }
    void keep(SessionRecord s) {
        store->context().insert(std::move(s));
        store->savePersistentChanges(true);
    }
    std::vector<SessionListItem> load() { return *run(store->library().loadSessionSearchIndex()); }
    const SessionListItem& item(const std::vector<SessionListItem>& items, const std::string& title) {
        for (const auto& i : items)
            if (i.title == title) return i;
        throw std::runtime_error("no item " + title);
    }
};

TEST_F(SearchIndexTest, ItemsCarryTheirListFieldsClientsAndTexts) {
    const UUID ada = addClient("Ada", "teal");
    ClientRecord archivedClient;
    archivedClient.id = UUID::random();
    archivedClient.archivedAt = clock->now();
    archivedClient.createdAt = clock->now();
    archivedClient.updatedAt = clock->now();
    store->context().insert(archivedClient);

    auto own = session("own");
    own.clientID = ada;
    own.stateRaw = "recording";
    own.subtitle = "  Follow-up  ";
    own.transcriptText = "a\r\nb\xE2\x80\xA8" "c";
    own.contextText = "context";
    own.processNoteText = "note";
    std::vector<AskVelnorConversationMessage> conversation{{UUID::random(), AskVelnorConversationRole::user, "hi", clock->now()}};
    own.askVelnorConversation = SessionBlobCodec::encode(conversation);
    keep(own);
    auto orphan = session("orphan");
    orphan.clientID = UUID::random();
    orphan.stateRaw = "no-such-state";
    orphan.subtitle = "   ";
    keep(orphan);
    auto archivedOwn = session("archived by own date");
    archivedOwn.clientID = orphan.clientID;
    archivedOwn.archivedAt = clock->now();
    keep(archivedOwn);
    auto ofArchivedClient = session("of archived client");
    ofArchivedClient.clientID = archivedClient.id;
    keep(ofArchivedClient);

    const auto items = load();
    ASSERT_EQ(items.size(), 4u);
    EXPECT_EQ(items.front().title, "of archived client") << "newest created first";
    EXPECT_EQ(items.back().title, "own");

    const auto& a = item(items, "own");
    EXPECT_EQ(a.clientName, "Ada");
    EXPECT_EQ(a.clientAvatarColorName, "teal");
    EXPECT_EQ(a.state, SessionState::recording);
    EXPECT_EQ(a.subtitle, "Follow-up");
    EXPECT_EQ(a.transcriptText, "a\n\nb\nc");
    EXPECT_EQ(a.contextText, "context");
    EXPECT_EQ(a.processNoteText, "note");
    EXPECT_EQ(a.askVelnorConversation, conversation);
    EXPECT_FALSE(a.isArchived);

    const auto& o = item(items, "orphan");
    EXPECT_FALSE(o.clientName);
    EXPECT_FALSE(o.clientAvatarColorName);
    EXPECT_EQ(o.state, SessionState::draft);
    EXPECT_FALSE(o.subtitle);
    EXPECT_FALSE(o.isArchived);
    EXPECT_FALSE(o.transcriptText);
    EXPECT_TRUE(item(items, "archived by own date").isArchived);
    const auto& c = item(items, "of archived client");
    EXPECT_TRUE(c.isArchived);
    EXPECT_EQ(c.clientName, "Unknown");
}

TEST_F(SearchIndexTest, AnUnreadableBlobKeepsTheSessionAndIsReportedOnce) {
    auto s = session("broken documents");
    s.transcriptText = "still searchable";
    s.generatedDocuments = Data{'{', 'x'};
    keep(s);
    auto items = load();
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].transcriptText, "still searchable");
    EXPECT_TRUE(items[0].generatedDocuments.empty());
    EXPECT_EQ(store->transientErrorMessage(),
              "Velnor could not read stored generated documents for this session. The original data has been preserved.");
    store->setTransientErrorMessage(std::nullopt);
    load();
    EXPECT_FALSE(store->transientErrorMessage()) << "shown once while the application runs";
    ModelContext c(container);
    EXPECT_EQ(c.fetch(FetchDescriptor<SessionRecord>{}).front()->generatedDocuments, (Data{'{', 'x'}))
        << "the stored bytes are left as they were";
}

TEST_F(SearchIndexTest, TheSidebarBuildsTheIndexOnceUntilTheNextSave) {
    // An empty library counts as built.
    run(store->library().searchSessions("anything"));
    ASSERT_TRUE(store->library().state().searchIndex.has_value());
    EXPECT_TRUE(store->library().state().searchIndex->empty());
    failingReadCheck = "SessionRecord";
    run(store->library().searchSessions("anything"));
    EXPECT_FALSE(store->transientErrorMessage()) << "the second search read nothing";

    // After a save the index is built again; a failed read keeps no index.
    failingReadCheck.clear();
    keep(session("new"));
    failingReadCheck = "ClientRecord";
    EXPECT_TRUE(run(store->library().searchSessions("new")).empty());
    EXPECT_EQ(store->transientErrorMessage(), "read check refused ClientRecord");
    EXPECT_FALSE(store->library().state().searchIndex.has_value());
    failingReadCheck.clear();
    run(store->library().searchSessions("new"));
    ASSERT_TRUE(store->library().state().searchIndex.has_value());
    EXPECT_EQ(store->library().state().searchIndex->size(), 1u);
}

TEST_F(SearchIndexTest, TheIDPredicateFindsExactlyThatSession) {
    const auto wanted = session("wanted");
    keep(wanted);
    keep(session("other"));
    FetchDescriptor<SessionRecord> fetch;
    fetch.predicate = sessionRecordIDPredicate(wanted.id);
    const auto found = store->context().fetch(fetch);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found.front()->title, "wanted");
}

TEST(SearchIndexComputation, ReadableDocumentsAreNormalisedAndEveryBlobGetsADiagnostic) {
    SessionSearchRecordSnapshot a;
    a.id = UUID::random();
    a.generatedDocumentsData = SessionBlobCodec::encode(std::vector<GeneratedSessionDocument>{GeneratedSessionDocument{}});
    SessionSearchRecordSnapshot b;
    b.id = UUID::random();
    b.askVelnorConversationData = Data{'n', 'o'};
    int normalised = 0;
    const auto result = computeSessionSearchIndex({a, b}, [&](std::vector<GeneratedSessionDocument> documents) {
        ++normalised;
        for (auto& d : documents) d.title = "normalised";
        return documents;
    });
    ASSERT_EQ(result.sessions.size(), 2u);
    EXPECT_EQ(normalised, 1) << "only a readable stored list";
    EXPECT_EQ(result.sessions[0].generatedDocuments.at(0).title, "normalised");
    ASSERT_EQ(result.blobDiagnostics.size(), 4u);
    EXPECT_EQ(result.blobDiagnostics[0].kind, SessionBlobCodec::BlobKind::generatedDocuments);
    EXPECT_EQ(result.blobDiagnostics[1].kind, SessionBlobCodec::BlobKind::askVelnorConversation);
    EXPECT_FALSE(result.blobDiagnostics[0].failure || result.blobDiagnostics[1].failure || result.blobDiagnostics[2].failure);
    ASSERT_TRUE(result.blobDiagnostics[3].failure);
    EXPECT_EQ(result.blobDiagnostics[3].sessionID, b.id);
}

}  // namespace
}  // namespace velnor::test
