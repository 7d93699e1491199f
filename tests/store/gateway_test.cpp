#include <cerrno>

#include <sqlite3.h>

#include "platform/persistence/error.h"
#include "store/byte_count.h"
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
    store->library().searchIndex = std::vector<SessionListItem>{};
    store->library().practiceAnalyticsSummaryCache[PracticeAnalyticsPeriod::week] = {};
    store->context().insert(session());
    store->savePersistentChanges(false);
    EXPECT_EQ(store->library().replicaPersistenceReadRevision, 1);
    EXPECT_EQ(store->localMutationRevision(), 0);
    EXPECT_EQ(store->cloudSyncChangeRevision(), 0);
    EXPECT_FALSE(store->library().searchIndex.has_value());
    EXPECT_TRUE(store->library().practiceAnalyticsSummaryCache.empty());

    store->context().insert(session());
    store->savePersistentChanges(true);
    EXPECT_EQ(store->library().replicaPersistenceReadRevision, 2);
    EXPECT_EQ(store->localMutationRevision(), 1);
    EXPECT_EQ(store->cloudSyncChangeRevision(), store->localMutationRevision());
}

TEST_F(Gateway, AccountClosureRollsBackAndRefuses) {
    store->library().accountClosureBlocksPersistence = true;
    store->context().insert(session());
    try {
        store->savePersistentChanges(true);
        FAIL();
    } catch (const AccountClosureError& e) {
        EXPECT_EQ(e.kind(), AccountClosureError::Kind::storageReview);
        EXPECT_EQ(e.message(), "Contact support to complete account closure safely.");
    }
    EXPECT_FALSE(store->context().hasChanges());
    EXPECT_EQ(store->library().replicaPersistenceReadRevision, 0);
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
    EXPECT_EQ(store->library().replicaPersistenceReadRevision, 0);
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
        "your Mac and try again.";
    struct Case {
        std::optional<int64_t> capacity;
        std::string expected;
    };
    for (const Case& c : {Case{std::nullopt, first}, Case{523'456'789, first + " Your Mac currently has about 523.5 MB available."}}) {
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
    EXPECT_EQ(store->library().replicaPersistenceReadRevision, 0);
}

std::shared_ptr<const PlatformError> nestedIn(std::shared_ptr<const PlatformError> inner, int levels) {
    for (int i = 0; i < levels; ++i)
        inner = std::make_shared<PlatformError>("wrapper", 1, "save failed", std::map<std::string, std::string>{}, inner);
    return inner;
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

}  // namespace
}  // namespace velnor::test
