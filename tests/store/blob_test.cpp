#include "store/errors.h"
#include "tests/store/store_fixture.h"

namespace velnor::test {
namespace {

using SessionBlobCodec::BlobKind;
using Blobs = StoreFixture;

const Data kBroken{'{', 'n', 'o', 't'};
const Data kEmptyArray{'[', ']'};

int alertsShown(SessionStore& store, const std::function<void()>& work) {
    int count = 0;
    auto connection = QObject::connect(&store, &SessionStore::propertyChanged, [&](StoreProperty p) {
        if (p == StoreProperty::activeErrorAlert) ++count;
    });
    work();
    QObject::disconnect(connection);
    return count;
}

TEST_F(Blobs, UnreadableBlobsArePreservedThroughSaveAndReload) {
    auto record = session();
    record.generatedDocuments = kBroken;
    record.generatedNotesMetadata = kBroken;
    record.askVelnorConversation = kBroken;
    seed(record);

    auto loaded = store->fetchSessionRecord(record.id);
    EXPECT_TRUE(store->decodeGeneratedDocuments(*loaded).empty());
    EXPECT_FALSE(store->decodeGeneratedNotesMetadata(*loaded).has_value());
    EXPECT_THROW(store->storeAskConversation({}, record.id), SessionBlobCodec::OverwriteError);
    loaded->title = "Renamed";
    store->savePersistentChanges(true);

    store.reset();
    container.reset();
    container = openLibrary(storePath);
    store = makeStore(container);
    auto reloaded = store->fetchSessionRecord(record.id);
    ASSERT_TRUE(reloaded);
    EXPECT_EQ(reloaded->title, "Renamed");
    EXPECT_EQ(reloaded->generatedDocuments, kBroken);
    EXPECT_EQ(reloaded->generatedNotesMetadata, kBroken);
    EXPECT_EQ(reloaded->askVelnorConversation, kBroken);
    // A new run tells the user again.
    EXPECT_EQ(alertsShown(*store, [&] { store->decodeGeneratedDocuments(*reloaded); }), 1);
}

TEST_F(Blobs, ReportedOncePerSessionAndKindUntilSeenReadable) {
    auto record = session();
    record.generatedDocuments = kBroken;
    record.generatedNotesMetadata = kBroken;
    seed(record);
    auto loaded = store->fetchSessionRecord(record.id);

    EXPECT_EQ(alertsShown(*store, [&] {
                  for (int i = 0; i < 3; ++i) store->decodeGeneratedDocuments(*loaded);
              }),
              1);
    EXPECT_EQ(store->activeErrorAlert()->message,
              "Velnor could not read stored generated documents for this session. The original data has been "
              "preserved.");
    // Another kind of the same session is its own report.
    EXPECT_EQ(alertsShown(*store, [&] { store->decodeGeneratedNotesMetadata(*loaded); }), 1);

    loaded->generatedDocuments = kEmptyArray;
    EXPECT_EQ(alertsShown(*store, [&] { EXPECT_TRUE(store->decodeGeneratedDocuments(*loaded).empty()); }), 0);
    loaded->generatedDocuments = kBroken;
    EXPECT_EQ(alertsShown(*store, [&] { store->decodeGeneratedDocuments(*loaded); }), 1);
}

TEST_F(Blobs, MissingBlobsReadAsEmptyWithoutAlert) {
    auto record = session();
    EXPECT_EQ(alertsShown(*store, [&] {
                  EXPECT_TRUE(store->decodeGeneratedDocuments(record).empty());
                  EXPECT_FALSE(store->decodeGeneratedNotesMetadata(record).has_value());
                  EXPECT_NO_THROW(store->unreadableSessionDataError(record));
              }),
              0);
}

TEST_F(Blobs, NotesMetadataGuardRefusesAnUnreadableBlob) {
    auto record = session();
    record.generatedNotesMetadata = kBroken;
    try {
        store->unreadableSessionDataError(record);
        FAIL();
    } catch (const StorePersistenceError& e) {
        EXPECT_EQ(e.code(), 2);
        EXPECT_EQ(e.message(), "The saved session data could not be read. Its original data has been preserved.");
    }
    EXPECT_EQ(store->state().reportedCorruptSessionBlobKeys,
              std::set<std::string>{"generated notes metadata:" + record.id.uuidString()});
}

TEST_F(Blobs, ConversationOverAnUnreadableOneIsRefusedAndReportedOnce) {
    auto record = session();
    record.askVelnorConversation = kBroken;
    seed(record);
    AskVelnorConversationMessage message{UUID::random(), AskVelnorConversationRole::user, "Hi", clock->now()};
    int shown = alertsShown(*store, [&] {
        for (int i = 0; i < 2; ++i) {
            try {
                store->saveAskConversation({message}, record.id);
                FAIL();
            } catch (const SessionBlobCodec::OverwriteError& e) {
                EXPECT_EQ(e.message(),
                          "Velnor could not save this Ask Velnor conversation because the existing stored "
                          "conversation could not be read. The original data has been preserved.");
                EXPECT_EQ(e.failure().kind, BlobKind::askVelnorConversation);
            }
        }
    });
    EXPECT_EQ(shown, 1);
    EXPECT_EQ(store->activeErrorAlert()->message,
              "Velnor could not read stored Ask Velnor conversation for this session. The original data has been "
              "preserved.");
    EXPECT_EQ(store->fetchSessionRecord(record.id)->askVelnorConversation, kBroken);
}

TEST_F(Blobs, ConversationKeepsNonBlankMessagesOldestFirst) {
    auto record = session();
    seed(record);
    auto at = [&](double seconds) { return platform::foundation::Date(seconds); };
    std::vector<AskVelnorConversationMessage> given{
        {UUID::random(), AskVelnorConversationRole::assistant, "Second", at(20)},
        {UUID::random(), AskVelnorConversationRole::user, " \n\u00a0\u2028 ", at(15)},
        {UUID::random(), AskVelnorConversationRole::user, " First ", at(10)},
    };
    clock->advance(std::chrono::seconds(3));
    store->saveAskConversation(given, record.id);
    auto stored = store->fetchSessionRecord(record.id);
    EXPECT_EQ(stored->updatedAt, clock->now());
    auto decoded = SessionBlobCodec::decode<std::vector<AskVelnorConversationMessage>>(
        stored->askVelnorConversation, BlobKind::askVelnorConversation, record.id);
    ASSERT_TRUE(decoded.isDecoded());
    ASSERT_EQ(decoded.value()->size(), 2u);
    EXPECT_EQ((*decoded.value())[0].text, " First ");
    EXPECT_EQ((*decoded.value())[1].text, "Second");

    store->saveAskConversation({given[1]}, record.id);
    EXPECT_FALSE(store->fetchSessionRecord(record.id)->askVelnorConversation.has_value());
}

}  // namespace
}  // namespace velnor::test
