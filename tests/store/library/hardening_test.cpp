// The library area's hardening: reload cancellation at every await,
// Unicode white space, honest defaults of areas not built yet, the storage
// message when the free space cannot be read, and the list read's refusal of
// repeated ids in a store file changed outside Velnor.

#include <sqlite3.h>

#include "model/retention_period.h"
#include "store/errors.h"
#include "tests/store/library/library_fixture.h"

namespace velnor::test {
namespace {

using Hardening = LibraryFixture;

TEST_F(Hardening, ReloadCancelledAtEachAwaitEndsQuietlyWithoutPublishing) {
    addClient("Ann");
    auto& state = store->library().state();
    int total = 0;
    state.reloadResumedForTesting = [&](int resumption) { total = resumption; };
    run(store->library().reloadLibrary());
    // Dictation recovery, the audio sweep, three list reads (each a pool read
    // and two yields), the pending audio deletions and the retained audio.
    ASSERT_GE(total, 12);

    for (int point = 1; point <= total; ++point) {
        platform::async::CancellationSource source;
        int published = 0;
        auto connection = QObject::connect(store.get(), &SessionStore::propertyChanged, [&](StoreProperty p) {
            if (p == StoreProperty::sessions || p == StoreProperty::clients || p == StoreProperty::groupedSessions)
                ++published;
        });
        state.reloadResumptions = 0;
        state.reloadResumedForTesting = [&](int resumption) {
            if (resumption == point) source.cancel();
        };
        EXPECT_NO_THROW(run(store->library().reloadLibrary(source.token()))) << "cancelled at await " << point;
        QObject::disconnect(connection);
        EXPECT_EQ(published, 0) << "cancelled at await " << point;
        EXPECT_FALSE(store->library().replicaReloadAttemptID()) << point;
        EXPECT_FALSE(store->activeErrorAlert()) << point;
    }

    // An uncancelled reload still publishes afterwards.
    state.reloadResumedForTesting = nullptr;
    run(store->library().reloadLibrary());
    EXPECT_EQ(store->clients().size(), 1u);
}

TEST_F(Hardening, TheOffThreadReaderStopsForACancelledToken) {
    addClient("Ann");
    platform::async::CancellationSource source;
    source.cancel();
    EXPECT_THROW(readLibraryListSnapshot(container, source.token()), platform::async::CancellationError);
}

TEST_F(Hardening, WhiteSpaceAndLineBreaksAreTheUnicodeOnes) {
    struct Case {
        const char* name;
        std::string subtitle;
        std::optional<std::string> shown;
    };
    const std::vector<Case> cases{
        {"no-break space, line separator, ideographic space", "\u00A0\u2028\u3000", std::nullopt},
        {"em space and next line around text", "\u2003Intake\u0085", "Intake"},
        {"ascii", " \tFollow-up\n", "Follow-up"},
        {"inner spaces kept", "\u00A0two\u00A0words\u00A0", "two\u00A0words"},
    };
    std::map<UUID, const Case*> byID;
    for (const auto& c : cases) {
        SessionRecord record;
        record.id = UUID::random();
        record.subtitle = c.subtitle;
        record.stateRaw = "draft";
        record.createdAt = record.updatedAt = clock->now();
        store->context().insert(record);
        byID[record.id] = &c;
    }
    store->savePersistentChanges(true);
    run(store->library().reloadLibrary());
    ASSERT_EQ(store->sessions().size(), cases.size());
    for (const auto& row : store->sessions()) EXPECT_EQ(row.subtitle, byID.at(row.id)->shown) << byID.at(row.id)->name;

    // A draft whose texts are only Unicode white space is an empty one.
    SessionRecord draft;
    draft.id = UUID::random();
    draft.stateRaw = "draft";
    draft.title = "\u00A0\u3000";
    draft.contextText = "\u2029";
    draft.createdAt = draft.updatedAt = clock->now();
    EXPECT_TRUE(store->library().isAbandonedEmptyDraft(draft));
    draft.contextText = "\u2029notes";
    EXPECT_FALSE(store->library().isAbandonedEmptyDraft(draft));
}

TEST_F(Hardening, AreasNotBuiltYetSayNotAvailableInsteadOfSucceeding) {
    const UUID session = UUID::random();
    CaptureArea capture;
    EXPECT_THROW(run(capture.prepareRecordedAudio(session, UUID::random(), {})), AreaUnavailableError);
    SpeechOrchestrationArea speechArea;
    EXPECT_THROW(run(speechArea.startTranscriptionScheduler(session, "recording")), AreaUnavailableError);
    NoteGenerationArea notesArea;
    EXPECT_THROW(notesArea.applyTranscriptEdit(session, "text"), AreaUnavailableError);
    EXPECT_THROW(notesArea.applyProcessNoteEdit(session, "text"), AreaUnavailableError);
    PracticeAnalyticsArea analyticsArea;
    SessionRecord record;
    EXPECT_FALSE(analyticsArea.canRetractPracticeAnalytics(record));

    // An edit through the store without note generation is refused and
    // shown; nothing is committed and the user is not told it was saved.
    store = makeStore();
    store->state().dependencies.areas.notes = std::make_shared<NoteGenerationArea>();
    const auto before = store->localMutationRevision();
    run(store->library().saveTranscriptEdit("edited", session));
    ASSERT_TRUE(store->activeErrorAlert());
    EXPECT_NE(store->activeErrorAlert()->message.find("not available"), std::string::npos);
    EXPECT_EQ(store->localMutationRevision(), before);
}

TEST_F(Hardening, DefaultGroupingKeepsEveryClientInOrderAndGathersTheRest) {
    auto item = [](std::optional<UUID> client, const char* title) {
        SessionListItem s;
        s.id = UUID::random();
        s.clientID = client;
        s.title = title;
        return s;
    };
    ClientPresentation ann, ben;
    ann.id = UUID::random();
    ann.name = "Ann";
    ann.avatarColorName = "teal";
    ben.id = UUID::random();
    ben.name = "Ben";
    ben.avatarColorName = "red";
    const std::vector<SessionListItem> sessions{item(ben.id, "b1"), item(std::nullopt, "none"), item(ann.id, "a1"),
                                                item(UUID::random(), "gone client"), item(ben.id, "b2")};
    SessionGrouping grouping;
    auto groups = grouping.groups(sessions, {ann, ben}, "Unknown Client");
    ASSERT_EQ(groups.size(), 3u);
    EXPECT_EQ(groups[0].title, "Ann");
    EXPECT_EQ(groups[0].clientID, ann.id);
    EXPECT_EQ(groups[0].avatarColorName, "teal");
    ASSERT_EQ(groups[0].sessions.size(), 1u);
    EXPECT_EQ(groups[1].title, "Ben");
    ASSERT_EQ(groups[1].sessions.size(), 2u);
    EXPECT_EQ(groups[1].sessions[0].title, "b1");
    EXPECT_EQ(groups[1].sessions[1].title, "b2");
    EXPECT_EQ(groups[2].title, "Unknown Client");
    EXPECT_FALSE(groups[2].clientID);
    ASSERT_EQ(groups[2].sessions.size(), 2u);
    EXPECT_EQ(groups[2].sessions[0].title, "none");
    EXPECT_EQ(groups[2].sessions[1].title, "gone client");
    // A client without sessions still has its group (a row can be dropped on it).
    EXPECT_EQ(grouping.groups({}, {ann}, "Unknown Client").size(), 1u);
    EXPECT_TRUE(grouping.groups({}, {}, "Unknown Client").empty());
}

TEST_F(Hardening, AFullDiskGivesTheStorageMessageEvenWhenTheFreeSpaceCannotBeRead) {
    store->state().dependencies.availableStorageCapacity = []() -> std::optional<int64_t> {
        throw std::runtime_error("statvfs failed");
    };
    store->state().dependencies.persistenceCommit = [](ModelContext&) {
        throw platform::foundation::PlatformError::posix(ENOSPC, "write");
    };
    SessionRecord record;
    record.id = UUID::random();
    record.stateRaw = "draft";
    record.createdAt = record.updatedAt = clock->now();
    store->context().insert(record);
    try {
        store->savePersistentChanges(true);
        FAIL() << "the commit went through";
    } catch (const RecordingStartError& e) {
        EXPECT_FALSE(e.availableDescription());
        EXPECT_EQ(e.message(),
                  "Velnor needs approximately 1 GB of free storage for audio processing during a session. Free up "
                  "storage on this computer and try again.");
    }
    store->discardFailedChanges();
}

// A store file changed outside Velnor can lose a table's unique constraint;
// the list read then refuses repeated ids rather than listing a client twice.
TEST_F(Hardening, ListReadRefusesRepeatedIdsOfAStoreChangedOutsideVelnor) {
    const UUID first = addClient("Ann");
    addClient("Ben");
    {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open((root / "Velnor.store").string().c_str(), &db), SQLITE_OK);
        sqlite3_stmt* statement = nullptr;
        ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT sql FROM sqlite_schema WHERE name = 'ClientRecord'", -1, &statement,
                                     nullptr),
                  SQLITE_OK);
        ASSERT_EQ(sqlite3_step(statement), SQLITE_ROW);
        std::string create = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
        sqlite3_finalize(statement);
        const auto unique = create.find(", UNIQUE(\"id\")");
        ASSERT_NE(unique, std::string::npos) << create;
        create.erase(unique, std::string(", UNIQUE(\"id\")").size());
        const std::string script = "BEGIN; ALTER TABLE ClientRecord RENAME TO OldClientRecord; " + create +
                                   "; INSERT INTO ClientRecord SELECT * FROM OldClientRecord; "
                                   "DROP TABLE OldClientRecord; UPDATE ClientRecord SET id = (SELECT id FROM "
                                   "ClientRecord ORDER BY rowid LIMIT 1); COMMIT;";
        char* error = nullptr;
        EXPECT_EQ(sqlite3_exec(db, script.c_str(), nullptr, nullptr, &error), SQLITE_OK) << (error ? error : "");
        sqlite3_free(error);
        sqlite3_close(db);
    }
    try {
        readLibraryListSnapshot(container, {});
        FAIL() << "two clients with id " << first.uuidString() << " were listed";
    } catch (const ReplicaMilestoneError& e) {
        EXPECT_EQ(e.kind(), ReplicaMilestoneError::Kind::invalidState);
    }
}

// The reload's retention sweep reads the stored period the way the
// settings do: every stored value, a day inside and a day outside it.
TEST_F(Hardening, RetentionCutoffFollowsTheStoredPeriodTable) {
    struct Case {
        std::optional<std::string> stored;
        int days;
    };
    const std::vector<Case> cases{{std::nullopt, 180}, {"14-days", 14},   {"30-days", 30},   {"90-days", 90},
                                  {"180-days", 180},   {"365-days", 365}, {"730-days", 365}, {"two years", 180}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored.value_or("nothing stored"));
        if (c.stored) defaults->set(platform::defaults::Value(*c.stored), kDataRetentionPeriodKey);
        else defaults->remove(kDataRetentionPeriodKey);
        auto completed = [&](double daysAgo) {
            SessionRecord r;
            r.id = UUID::random();
            r.stateRaw = "complete";
            r.startedAt = clock->now().addingTimeInterval(-daysAgo * 86'400);
            r.createdAt = r.updatedAt = *r.startedAt;
            store->context().insert(r);
            return r.id;
        };
        const UUID expired = completed(c.days + 1);
        const UUID kept = completed(c.days - 1);
        store->savePersistentChanges(true);
        run(store->library().reloadLibrary());
        EXPECT_EQ(stored(&SessionRecord::id, expired), 0u);
        EXPECT_EQ(stored(&SessionRecord::id, kept), 1u);
    }
}

}  // namespace
}  // namespace velnor::test
