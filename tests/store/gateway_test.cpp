#include <cerrno>

#include <sqlite3.h>

#include "platform/persistence/error.h"
#include "store/byte_count.h"
#include "platform/async/testing.h"
#include "store/errors.h"
#include "tests/store/store_fixture.h"

namespace velnor::test {
namespace {

using platform::foundation::PlatformError;
using platform::persistence::PersistenceError;
using Gateway = StoreFixture;

TEST_F(Gateway, GuardRefusesWhileAChangeIsUnsavedAndKeepsIt) {
    store->context().insert(session());
    try {
        store->ensureNoPendingChanges();
        FAIL() << "guard passed";
    } catch (const StorePersistenceError& e) {
        EXPECT_EQ(e.code(), 1);
        EXPECT_STREQ(StorePersistenceError::domain, "Velnor.Persistence");
        EXPECT_EQ(e.message(), "An earlier change could not be saved. Retry saving that change before continuing.");
    }
    EXPECT_TRUE(store->context().hasChanges());
    store->context().rollback();
    EXPECT_NO_THROW(store->ensureNoPendingChanges());
}

TEST_F(Gateway, RevisionsAndCachesFollowEachCommit) {
    store->library().state().searchIndex = std::vector<SessionListItem>{};
    store->state().practiceAnalyticsSummaryCache[PracticeAnalyticsPeriod::week] = {};
    store->context().insert(session());
    store->savePersistentChanges(false);
    EXPECT_EQ(store->state().replicaPersistenceReadRevision, 1);
    EXPECT_EQ(store->localMutationRevision(), 0);
    EXPECT_EQ(store->cloudSyncChangeRevision(), 0);
    EXPECT_FALSE(store->library().state().searchIndex.has_value());
    EXPECT_TRUE(store->state().practiceAnalyticsSummaryCache.empty());

    store->context().insert(session());
    store->savePersistentChanges(true);
    EXPECT_EQ(store->state().replicaPersistenceReadRevision, 2);
    EXPECT_EQ(store->localMutationRevision(), 1);
    EXPECT_EQ(store->cloudSyncChangeRevision(), store->localMutationRevision());
}

TEST_F(Gateway, AccountClosureRollsBackAndRefuses) {
    store->state().accountClosureBlocksPersistence = true;
    store->context().insert(session());
    try {
        store->savePersistentChanges(true);
        FAIL();
    } catch (const AccountClosureError& e) {
        EXPECT_EQ(e.kind(), AccountClosureError::Kind::storageReview);
        EXPECT_EQ(e.message(), "Contact support to complete account closure safely.");
    }
    EXPECT_FALSE(store->context().hasChanges());
    EXPECT_EQ(store->state().replicaPersistenceReadRevision, 0);
    EXPECT_EQ(store->localMutationRevision(), 0);
}

TEST_F(Gateway, ReplicaIntegrationCapturesBeforeAndClearsAfterCommit) {
    store->setReplicaSaveIntegration(std::make_shared<FakeReplicaSaveIntegration>(calls));
    store->context().insert(session());
    store->savePersistentChanges(true);
    EXPECT_EQ(*calls, (std::vector<std::string>{"capture:changes", "clearStaged", "didCommit"}));
}

TEST_F(Gateway, FailedCaptureRollsBackWithReplicaAndLeavesCountersAlone) {
    auto replica = std::make_shared<FakeReplicaSaveIntegration>(calls);
    replica->failCapture = true;
    store->setReplicaSaveIntegration(replica);
    store->context().insert(session());
    EXPECT_THROW(store->savePersistentChanges(true), std::runtime_error);
    EXPECT_FALSE(store->context().hasChanges());
    EXPECT_EQ(*calls, (std::vector<std::string>{"capture:changes", "clearStaged"}));
    EXPECT_EQ(store->state().replicaPersistenceReadRevision, 0);
}

TEST_F(Gateway, FailedSaveWithoutReplicaLeavesTheRollbackToTheCaller) {
    commitHook = [](platform::persistence::ModelContext&) { throw std::runtime_error("busy"); };
    store->context().insert(session());
    EXPECT_THROW(store->savePersistentChanges(true), std::runtime_error);
    EXPECT_TRUE(store->context().hasChanges());
    store->discardFailedChanges();
    EXPECT_FALSE(store->context().hasChanges());
}

TEST_F(Gateway, SQLiteFullBecomesTheStorageMessage) {
    commitHook = [](platform::persistence::ModelContext&) {
        throw PersistenceError(PersistenceError::Kind::storeFailure, "write failed", SQLITE_FULL);
    };
    const std::string first =
        "Velnor needs approximately 1 GB of free storage for audio processing during a session. Free up storage on "
        "this computer and try again.";
    struct Case {
        std::optional<int64_t> capacity;
        std::string expected;
    };
    for (const Case& c : {Case{std::nullopt, first}, Case{523'456'789, first + " This computer currently has about 523.5 MB available."}}) {
        capacity = c.capacity;
        store->context().insert(session());
        try {
            store->savePersistentChanges(true);
            FAIL();
        } catch (const RecordingStartError& e) {
            EXPECT_EQ(e.message(), c.expected);
        }
        store->discardFailedChanges();
    }
    EXPECT_EQ(store->state().replicaPersistenceReadRevision, 0);
}

std::shared_ptr<const PlatformError> nestedIn(std::shared_ptr<const PlatformError> inner, int levels) {
    for (int i = 0; i < levels; ++i)
        inner = std::make_shared<PlatformError>("wrapper", 1, "save failed", std::map<std::string, std::string>{}, inner);
    return inner;
}

// A default VFS over the real one whose file writes answer SQLITE_FULL while
// armed, as SQLite's own unix layer does when the volume has no space left.
class FullDiskVFS {
public:
    FullDiskVFS() {
        real_ = sqlite3_vfs_find(nullptr);
        vfs_ = *real_;
        vfs_.zName = "velnor-full-disk";
        vfs_.szOsFile = static_cast<int>(sizeof(File)) + real_->szOsFile;
        vfs_.pAppData = this;
        vfs_.xOpen = &FullDiskVFS::open;
        sqlite3_vfs_register(&vfs_, 1);
    }
    ~FullDiskVFS() {
        sqlite3_vfs_unregister(&vfs_);
        sqlite3_vfs_register(real_, 1);
    }
    FullDiskVFS(const FullDiskVFS&) = delete;
    FullDiskVFS& operator=(const FullDiskVFS&) = delete;

    bool full = false;

private:
    struct File {
        sqlite3_file base;
        FullDiskVFS* owner;
        sqlite3_file* real;
    };
    static sqlite3_file* real(sqlite3_file* f) { return reinterpret_cast<File*>(f)->real; }

    static int open(sqlite3_vfs* vfs, const char* name, sqlite3_file* file, int flags, int* outFlags) {
        auto* self = static_cast<FullDiskVFS*>(vfs->pAppData);
        auto* wrapped = reinterpret_cast<File*>(file);
        wrapped->owner = self;
        wrapped->real = reinterpret_cast<sqlite3_file*>(wrapped + 1);
        wrapped->base.pMethods = nullptr;
        const int rc = self->real_->xOpen(self->real_, name, wrapped->real, flags, outFlags);
        if (wrapped->real->pMethods) {
            self->methods_ = *wrapped->real->pMethods;
            self->methods_.xClose = [](sqlite3_file* f) { return real(f)->pMethods->xClose(real(f)); };
            self->methods_.xRead = [](sqlite3_file* f, void* b, int n, sqlite3_int64 o) {
                return real(f)->pMethods->xRead(real(f), b, n, o);
            };
            self->methods_.xWrite = [](sqlite3_file* f, const void* b, int n, sqlite3_int64 o) {
                if (reinterpret_cast<File*>(f)->owner->full) return SQLITE_FULL;
                return real(f)->pMethods->xWrite(real(f), b, n, o);
            };
            self->methods_.xTruncate = [](sqlite3_file* f, sqlite3_int64 s) {
                return real(f)->pMethods->xTruncate(real(f), s);
            };
            self->methods_.xSync = [](sqlite3_file* f, int flags) { return real(f)->pMethods->xSync(real(f), flags); };
            self->methods_.xFileSize = [](sqlite3_file* f, sqlite3_int64* s) {
                return real(f)->pMethods->xFileSize(real(f), s);
            };
            self->methods_.xLock = [](sqlite3_file* f, int l) { return real(f)->pMethods->xLock(real(f), l); };
            self->methods_.xUnlock = [](sqlite3_file* f, int l) { return real(f)->pMethods->xUnlock(real(f), l); };
            self->methods_.xCheckReservedLock = [](sqlite3_file* f, int* r) {
                return real(f)->pMethods->xCheckReservedLock(real(f), r);
            };
            self->methods_.xFileControl = [](sqlite3_file* f, int op, void* a) {
                return real(f)->pMethods->xFileControl(real(f), op, a);
            };
            self->methods_.xSectorSize = [](sqlite3_file* f) { return real(f)->pMethods->xSectorSize(real(f)); };
            self->methods_.xDeviceCharacteristics = [](sqlite3_file* f) {
                return real(f)->pMethods->xDeviceCharacteristics(real(f));
            };
            self->methods_.xShmMap = [](sqlite3_file* f, int i, int s, int e, void volatile** p) {
                return real(f)->pMethods->xShmMap(real(f), i, s, e, p);
            };
            self->methods_.xShmLock = [](sqlite3_file* f, int o, int n, int fl) {
                return real(f)->pMethods->xShmLock(real(f), o, n, fl);
            };
            self->methods_.xShmBarrier = [](sqlite3_file* f) { real(f)->pMethods->xShmBarrier(real(f)); };
            self->methods_.xShmUnmap = [](sqlite3_file* f, int d) { return real(f)->pMethods->xShmUnmap(real(f), d); };
            self->methods_.xFetch = [](sqlite3_file* f, sqlite3_int64 o, int n, void** p) {
                return real(f)->pMethods->xFetch(real(f), o, n, p);
            };
            self->methods_.xUnfetch = [](sqlite3_file* f, sqlite3_int64 o, void* p) {
                return real(f)->pMethods->xUnfetch(real(f), o, p);
            };
            wrapped->base.pMethods = &self->methods_;
        }
        return rc;
    }

    sqlite3_vfs* real_ = nullptr;
    sqlite3_vfs vfs_{};
    sqlite3_io_methods methods_{};
};

// The store file itself fills up: SQLite's SQLITE_FULL from the commit
// reaches the user as the storage message, and nothing is written.
TEST_F(Gateway, FullStoreFileGivesTheStorageMessageAndKeepsTheLibrary) {
    FullDiskVFS vfs;
    // A store whose context opens its connection through the full-disk layer.
    store = makeStore(container);
    capacity = 2'000'000;
    auto record = session("Kept");
    store->context().insert(record);
    store->savePersistentChanges(true);

    vfs.full = true;
    store->fetchSessionRecord(record.id)->title = "Lost";
    try {
        store->savePersistentChanges(true);
        FAIL() << "the commit went through";
    } catch (const RecordingStartError& e) {
        EXPECT_EQ(e.message(),
                  "Velnor needs approximately 1 GB of free storage for audio processing during a session. Free up "
                  "storage on this computer and try again. This computer currently has about 2 MB available.");
    }
    EXPECT_EQ(store->localMutationRevision(), 1);
    EXPECT_EQ(store->state().replicaPersistenceReadRevision, 1);
    store->discardFailedChanges();

    vfs.full = false;
    {
        platform::persistence::ModelContext check(container);
        EXPECT_EQ(*check.fetch<SessionRecord>().front()->title, "Kept");
    }
    // Its files close through the layer, so the store goes first.
    store.reset();
}

TEST(DiskFull, RecognisesEachFormUpToThreeLevelsDown) {
    auto cocoa = std::make_shared<PlatformError>(platform::foundation::kCocoaErrorDomain, 640, "write failed");
    struct Case {
        const char* name;
        std::shared_ptr<const PlatformError> error;
        bool full;
    };
    const std::vector<Case> cases{
        {"cocoa 640", cocoa, true},
        {"cocoa 640 three levels down", nestedIn(cocoa, 3), true},
        {"cocoa 640 four levels down", nestedIn(cocoa, 4), false},
        {"posix ENOSPC", std::make_shared<PlatformError>(PlatformError::posix(ENOSPC, "write")), true},
        {"sqlite full", std::make_shared<PersistenceError>(PersistenceError::Kind::storeFailure, "x", SQLITE_FULL), true},
        {"sqlite 4618", std::make_shared<PersistenceError>(PersistenceError::Kind::storeFailure, "x", 4618), true},
        {"sqlite busy", std::make_shared<PersistenceError>(PersistenceError::Kind::storeFailure, "x", SQLITE_BUSY), false},
        {"user info code", std::make_shared<PlatformError>("d", 1, "x", std::map<std::string, std::string>{{"NSSQLiteErrorDomain", "13"}}), true},
        {"mixed case text", std::make_shared<PlatformError>("d", 1, "The DataBase Or Disk Is FULL now"), true},
        {"no space text", std::make_shared<PlatformError>("d", 1, "write: No space left on device"), true},
        {"other", std::make_shared<PlatformError>("d", 1, "constraint failed"), false},
    };
    for (const auto& c : cases) EXPECT_EQ(isDiskFullError(*c.error), c.full) << c.name;
    EXPECT_TRUE(isDiskFullError(std::runtime_error("database or disk is full")));
}

TEST(ByteCount, ShowsMegabytesOrGigabytesInDecimalUnits) {
    const std::vector<std::pair<int64_t, std::string>> cases{
        {1'000'000'000, "1 GB"},      {1'500'000'000, "1.5 GB"},         {12'345'678'901, "12.35 GB"},
        {523'456'789, "523.5 MB"},    {999'990'000, "1 GB"},             {200'000, "0.2 MB"},
        {1'234'567'890'123, "1,234.57 GB"}, {0, "Zero KB"},
    };
    for (const auto& [bytes, text] : cases) EXPECT_EQ(formatFileByteCount(bytes), text) << bytes;
}

TEST_F(Gateway, AskConversationSaveCommitsOrRollsBack) {
    auto record = session();
    seed(record);
    AskVelnorConversationMessage message{UUID::random(), AskVelnorConversationRole::user, "Hello", clock->now()};
    store->saveAskConversation({message}, record.id);
    EXPECT_FALSE(store->context().hasChanges());
    EXPECT_EQ(store->localMutationRevision(), 1);

    commitHook = [](platform::persistence::ModelContext&) { throw std::runtime_error("save failed"); };
    EXPECT_THROW(store->saveAskConversation({}, record.id), std::runtime_error);
    EXPECT_FALSE(store->context().hasChanges());
}

TEST_F(Gateway, AssistantPanelSaveCommitsThenReloadsTheLibrary) {
    auto record = session("With questions");
    seed(record);
    AskVelnorConversationMessage message{UUID::random(), AskVelnorConversationRole::user, "Themes?", clock->now()};
    platform::async::test::runToCompletion(store->persistAskConversation({message}, record.id));
    ASSERT_EQ(store->sessions().size(), 1u);
    EXPECT_EQ(store->sessions()[0].title, "With questions");
    auto stored = SessionBlobCodec::decode<std::vector<AskVelnorConversationMessage>>(
        store->fetchSessionRecord(record.id)->askVelnorConversation, SessionBlobCodec::BlobKind::askVelnorConversation,
        record.id);
    ASSERT_TRUE(stored.isDecoded());
    EXPECT_EQ(*stored.value(), std::vector<AskVelnorConversationMessage>{message});

    // A refused guard is passed on and leaves the earlier change for a retry.
    store->context().insert(session("Unsaved"));
    EXPECT_THROW(platform::async::test::runToCompletion(store->persistAskConversation({}, record.id)), StorePersistenceError);
    EXPECT_TRUE(store->context().hasChanges());
    store->context().rollback();

    // A failed commit rolls back and is passed on; nothing is reloaded.
    commitHook = [](platform::persistence::ModelContext&) { throw std::runtime_error("save failed"); };
    EXPECT_THROW(platform::async::test::runToCompletion(store->persistAskConversation({}, record.id)), std::runtime_error);
    EXPECT_FALSE(store->context().hasChanges());
    EXPECT_TRUE(store->fetchSessionRecord(record.id)->askVelnorConversation.has_value());
}

// The areas a move reaches, logging what they are asked.
struct MoveSessionPrep : SessionPrepArea {
    explicit MoveSessionPrep(CallLog log) : log(std::move(log)) {}
    void finishSessionPrepRun(const UUID& id) override { log->push_back("finishPrep:" + id.uuidString()); }
    CallLog log;
};
struct MoveNotes : NoteGenerationArea {
    explicit MoveNotes(CallLog log) : log(std::move(log)) {}
    void cancelArtifactGenerations(const std::optional<UUID>& session, const std::optional<UUID>& client) override {
        log->push_back("cancelDocuments:" + session->uuidString() + (client ? ":client" : ""));
    }
    CallLog log;
};
struct MoveAnalytics : PracticeAnalyticsArea {
    explicit MoveAnalytics(CallLog log) : log(std::move(log)) {}
    void refreshSessionAnalytics(const SessionRecord& r) override {
        log->push_back("analytics:" + (r.clientID ? r.clientID->uuidString() : std::string("none")));
    }
    CallLog log;
};

class Move : public StoreFixture {
protected:
    void SetUp() override {
        StoreFixture::SetUp();
        areas.sessionPrep = std::make_shared<MoveSessionPrep>(calls);
        areas.notes = std::make_shared<MoveNotes>(calls);
        areas.analytics = std::make_shared<MoveAnalytics>(calls);
        store = makeStore(container);
    }
    void move(const UUID& session, std::optional<UUID> client) {
        platform::async::test::runToCompletion(store->library().moveSessionToClientGroup(session, client));
    }
};

TEST_F(Move, SessionJoinsTheClientAndLeavesTheArchive) {
    const UUID client = UUID::random();
    auto record = session("Moved");
    record.archivedAt = Date(1);
    seed(record);
    clock->advance(std::chrono::seconds(9));
    move(record.id, client);

    auto stored = store->fetchSessionRecord(record.id);
    EXPECT_EQ(stored->clientID, client);
    EXPECT_FALSE(stored->archivedAt.has_value());
    EXPECT_EQ(stored->updatedAt, clock->now());
    EXPECT_EQ(store->localMutationRevision(), 1);
    EXPECT_EQ(*calls, (std::vector<std::string>{"analytics:" + client.uuidString(),
                                                "finishPrep:" + record.id.uuidString(),
                                                "cancelDocuments:" + record.id.uuidString()}));
    ASSERT_EQ(store->sessions().size(), 1u);  // reloaded
    EXPECT_FALSE(store->activeErrorAlert());
}

TEST_F(Move, MissingSessionSavesNothingButStillEndsItsWorkAndReloads) {
    const UUID missing = UUID::random();
    seed(session("Other"));
    move(missing, std::nullopt);
    EXPECT_EQ(store->localMutationRevision(), 0);
    EXPECT_EQ(*calls, (std::vector<std::string>{"finishPrep:" + missing.uuidString(),
                                                "cancelDocuments:" + missing.uuidString()}));
    EXPECT_EQ(store->sessions().size(), 1u);
}

TEST_F(Move, FailuresAreShownAndLeaveNothingOfTheMove) {
    auto record = session("Stays");
    seed(record);
    const UUID client = UUID::random();

    // An earlier unsaved change: refused, and that change stays.
    store->context().insert(session("Unsaved"));
    move(record.id, client);
    ASSERT_TRUE(store->activeErrorAlert());
    EXPECT_EQ(store->activeErrorAlert()->title, "Something needs attention");
    EXPECT_EQ(store->activeErrorAlert()->message,
              "An earlier change could not be saved. Retry saving that change before continuing.");
    EXPECT_TRUE(store->context().hasChanges());
    store->context().rollback();
    EXPECT_TRUE(calls->empty());

    // A failed commit: rolled back and shown; no follow-up work, no reload.
    commitHook = [](platform::persistence::ModelContext&) { throw std::runtime_error("disk unplugged"); };
    move(record.id, client);
    EXPECT_EQ(store->transientErrorMessage(), "disk unplugged");
    EXPECT_EQ(store->activeErrorAlert()->message, "disk unplugged");
    EXPECT_FALSE(store->context().hasChanges());
    EXPECT_FALSE(store->fetchSessionRecord(record.id)->clientID.has_value());
    EXPECT_EQ(*calls, std::vector<std::string>{"analytics:" + client.uuidString()});
    EXPECT_TRUE(store->sessions().empty());
}

}  // namespace
}  // namespace velnor::test
