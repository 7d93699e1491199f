#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "app/runtime/cloud_sync_controller.h"
#include "app/runtime/velnor_runtime.h"
#include "app/storage/storage_error.h"
#include "app/storage/storage_mode_coordinator.h"
#include "platform/foundation/files.h"
#include "model/schema.h"
#include "platform/async/testing.h"
#include "platform/defaults/dictionary_user_defaults.h"
#include "platform/persistence/container.h"
#include "store/session_store.h"
#include "store/session_store_dependencies.h"
#include "tests/store/doubles/fakes.h"
#include "tests/support/test_env.h"

namespace velnor {
namespace {

namespace fs = std::filesystem;
namespace pp = platform::persistence;
using platform::async::test::runToCompletion;

// Runtimes over a fresh Application Support folder, with a session store of
// doubles for the areas the open does not exercise.
struct RuntimeStartTest : ::testing::Test {
    fs::path applicationSupport = velnor::test::makeTempDir("support");
    std::shared_ptr<platform::defaults::InMemoryUserDefaults> defaults =
        std::make_shared<platform::defaults::InMemoryUserDefaults>();
    test::CallLog calls = std::make_shared<std::vector<std::string>>();
    int storesMade = 0;

    SessionStoreFactory storeFactory() {
        return [this](std::shared_ptr<pp::ModelContainer> container, std::shared_ptr<CloudSyncController> cloud) {
            ++storesMade;
            SessionStoreDependencies d;
            d.modelContainer = std::move(container);
            d.cloudSyncController = std::move(cloud);
            d.permissionManager = std::make_shared<test::FakePermissionManager>(calls);
            d.recordingDriver = std::make_shared<test::FakeRecordingDriver>();
            d.additionalContextFileStore = std::make_shared<test::FakeAdditionalContextFileStore>();
            d.components = std::make_shared<test::FakeComponentFactory>(calls);
            d.clock = std::make_shared<platform::foundation::ManualClock>();
            return std::make_shared<SessionStore>(std::move(d));
        };
    }

    std::unique_ptr<VelnorRuntime> makeRuntime(SessionStoreFactory factory) {
        VelnorRuntime::Environment environment;
        environment.makeSessionStore = std::move(factory);
        environment.defaults = defaults;
        return std::make_unique<VelnorRuntime>(false, VelnorStorageProfile::makeStandard(applicationSupport),
                                               environment);
    }

    fs::path root() const { return applicationSupport / "Velnor.noindex"; }
};

mode_t modeOf(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

TEST_F(RuntimeStartTest, AFirstStartCreatesAPrivateLibraryAndPublishesStoreAndController) {
    auto runtime = makeRuntime(storeFactory());
    EXPECT_TRUE(runtime->isOpening());
    int changes = 0;
    runtime->addObserver([&] { ++changes; });
    runToCompletion(runtime->start());
    EXPECT_FALSE(runtime->isOpening());
    EXPECT_FALSE(runtime->persistenceStartupFailure());
    ASSERT_TRUE(runtime->store());
    ASSERT_TRUE(runtime->cloudSync());
    EXPECT_TRUE(runtime->isLibraryReady());
    EXPECT_GT(changes, 0);
    EXPECT_EQ(modeOf(root()), 0700u);
    EXPECT_EQ(modeOf(root() / "Velnor.store"), 0600u);
    EXPECT_TRUE(fs::exists(root() / ".metadata_never_index"));

    // A later call returns at once.
    runToCompletion(runtime->start());
    EXPECT_EQ(storesMade, 1);

    // A second runtime reopens the same store.
    runtime.reset();
    auto again = makeRuntime(storeFactory());
    runToCompletion(again->start());
    EXPECT_TRUE(again->isLibraryReady());
}

TEST_F(RuntimeStartTest, TheNewControllerStartsFromThePreferencesSignedOutWithoutAnAccount) {
    auto runtime = makeRuntime(storeFactory());
    runToCompletion(runtime->start());
    auto* cloud = dynamic_cast<LocalCloudSyncController*>(runtime->cloudSync().get());
    ASSERT_NE(cloud, nullptr);
    EXPECT_TRUE(cloud->syncEnabled());
    EXPECT_TRUE(defaults->boolValue(LocalCloudSyncController::kSyncEnabledKey)) << "stored on first launch";
    EXPECT_FALSE(cloud->isSignedIn());
    runToCompletion(cloud->signInWithWeb(AccountAuthProvider::google));
    EXPECT_FALSE(cloud->isSignedIn());
    EXPECT_EQ(cloud->statusMessage(), LocalCloudSyncController::kNotAvailableMessage);

    defaults->set(platform::defaults::Value(std::string("acct-1")), LocalCloudSyncController::kAccountIDKey);
    defaults->set(platform::defaults::Value(false), LocalCloudSyncController::kSyncEnabledKey);
    LocalCloudSyncController stored(nullptr, defaults);
    EXPECT_TRUE(stored.isSignedIn());
    EXPECT_FALSE(stored.syncEnabled());
    defaults->set(platform::defaults::Value(true), LocalCloudSyncController::kLocalSignOutKey);
    LocalCloudSyncController signedOut(nullptr, defaults);
    EXPECT_FALSE(signedOut.isSignedIn());
    EXPECT_NE(signedOut.accountGeneration(), stored.accountGeneration());
}

TEST_F(RuntimeStartTest, WithoutAStoreCompositionTheStartPublishesTheRuntimeFailure) {
    auto runtime = makeRuntime(nullptr);
    runToCompletion(runtime->start());
    EXPECT_FALSE(runtime->isOpening());
    ASSERT_TRUE(runtime->persistenceStartupFailure());
    EXPECT_EQ(runtime->persistenceStartupFailure()->errorDescription, "Velnor could not initialise its runtime.");
    EXPECT_FALSE(runtime->store());
    EXPECT_FALSE(runtime->isLibraryReady());
}

TEST_F(RuntimeStartTest, AStoreOfANewerSchemaIsAFailureAndItsBytesStayAsTheyWere) {
    VelnorStorageProfile::makeStandard(applicationSupport);
    const fs::path store = root() / "Velnor.store";
    {
        const auto& latest = velnorVersionedSchema(15);
        pp::VersionedSchema newer{{16, 0, 0}, latest.entities};
        pp::ModelContainer(pp::Schema(newer), pp::ModelConfiguration::atURL("Velnor", store.string()));
    }
    const auto read = [&] {
        std::ifstream in(store, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    const std::string before = read();
    auto runtime = makeRuntime(storeFactory());
    runToCompletion(runtime->start());
    ASSERT_TRUE(runtime->persistenceStartupFailure());
    EXPECT_FALSE(runtime->persistenceStartupFailure()->errorDescription.empty());
    EXPECT_FALSE(runtime->persistenceStartupFailure()->backup);
    EXPECT_FALSE(runtime->store());
    EXPECT_EQ(storesMade, 0);
    EXPECT_EQ(read(), before);
}

TEST_F(RuntimeStartTest, AReplicatedLibraryIsNotOpenedHalf) {
    const auto profile = VelnorStorageProfile::makeStandard(applicationSupport);
    const VelnorStorageModeCoordinator coordinator(profile);
    VelnorStorageBinding binding;
    binding.accountID = "acct";
    binding.libraryID = "lib";
    binding.deviceID = "dev";
    binding.storageGeneration = 1;
    binding.writerGeneration = 1;
    coordinator.withStorageModeLock([&] { coordinator.beginAwaitingMigration(binding); });
    coordinator.withStorageModeLock([&] { coordinator.beginPreparingReplica(binding); });
    auto runtime = makeRuntime(storeFactory());
    runToCompletion(runtime->start());
    // Whichever check refuses it first, nothing is published.
    ASSERT_TRUE(runtime->persistenceStartupFailure());
    EXPECT_FALSE(runtime->store());
    EXPECT_FALSE(runtime->cloudSync());
}

TEST_F(RuntimeStartTest, AnOperationReplacedDuringTheOpenPublishesNothing) {
    std::unique_ptr<VelnorRuntime> runtime;
    auto factory = storeFactory();
    runtime = makeRuntime([&](auto container, auto cloud) {
        runtime->replaceOperation();  // an account closure began meanwhile
        return factory(container, cloud);
    });
    runToCompletion(runtime->start());
    EXPECT_FALSE(runtime->store());
    ASSERT_TRUE(runtime->persistenceStartupFailure());
}

TEST_F(RuntimeStartTest, TheLibraryChoiceActionsNeedAChoiceAndSayWhatIsMissing) {
    auto runtime = makeRuntime(storeFactory());
    runToCompletion(runtime->startNewLocalLibrary());
    runToCompletion(runtime->recoverCloudLibrary(true));
    EXPECT_FALSE(runtime->recoveryMessage()) << "nothing happens without a pending choice";
    runtime->buildRecoveryServices();
    auto first = runtime->cloudSync();
    runtime->buildRecoveryServices();
    ASSERT_TRUE(first);
    EXPECT_NE(first, runtime->cloudSync());
    EXPECT_NE(dynamic_cast<LocalCloudSyncController&>(*first).accountGeneration(),
              dynamic_cast<LocalCloudSyncController&>(*runtime->cloudSync()).accountGeneration());
}

}  // namespace
}  // namespace velnor

namespace velnor {
namespace {

class OwnerIdentities final : public AccountClosureIdentities {
public:
    std::optional<std::string> owner;
    std::optional<std::string> localLibraryOwnerAccountID() const override { return owner; }
    std::optional<std::string> signedInAccountID() const override { return owner; }
};

TEST_F(RuntimeStartTest, ClosureStepsRefuseWhileTheStoreIsBusyThenRemoveTheLibraryUnderTheMaintenanceLock) {
    auto runtime = makeRuntime(storeFactory());
    runToCompletion(runtime->start());
    ASSERT_TRUE(runtime->isLibraryReady());
    auto store = runtime->store();
    auto controller = runtime->cloudSync();

    store->setHasActiveLocalSpeechProcessing(true);
    VelnorRuntime::AccountClosureHandBack handBack;
    const auto operation = runtime->operation();
    try {
        runToCompletion(runtime->beginAccountClosure(store, handBack, controller));
        ADD_FAILURE() << "a busy store must refuse";
    } catch (const AccountClosureError& e) {
        EXPECT_EQ(e.kind(), AccountClosureError::Kind::busy);
    }
    EXPECT_FALSE(runtime->accountClosed());
    EXPECT_FALSE(store->accountClosureBlocksPersistence());
    EXPECT_EQ(runtime->operation(), operation);

    store->setHasActiveLocalSpeechProcessing(false);
    runToCompletion(runtime->beginAccountClosure(store, handBack, controller));
    EXPECT_TRUE(runtime->accountClosed());
    EXPECT_TRUE(store->accountClosureBlocksPersistence());
    EXPECT_NE(runtime->operation(), operation);

    // Another process holds the maintenance lock: the library is unpublished, its files stay.
    const auto profile = *runtime->profile();
    {
        const auto folder = platform::foundation::openDirectory(root().string());
        auto held = platform::foundation::LockFile::tryAcquire(folder.get(), ".clinical-file-maintenance.lock");
        try {
            runToCompletion(runtime->finishAccountClosure(handBack, store, profile));
            ADD_FAILURE() << "a held lock must fail";
        } catch (const VelnorStorageError& e) {
            EXPECT_EQ(e.kind(), VelnorStorageError::Kind::metadataBusy);
        }
        EXPECT_FALSE(runtime->store());
        EXPECT_TRUE(runtime->cloudSync()) << "the controller stays";
        EXPECT_TRUE(fs::exists(root() / "Velnor.store"));
    }
    store.reset();
    VelnorRuntime::removeLibraryFiles(profile);
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(root())) left.push_back(entry.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{".clinical-file-maintenance.lock"});
}

TEST_F(RuntimeStartTest, TheClosureAccountCheckNeedsTheSameGenerationAndTheOwner) {
    auto identities = std::make_shared<OwnerIdentities>();
    identities->owner = "acct-1";
    VelnorRuntime::Environment environment;
    environment.identities = identities;
    VelnorRuntime runtime(true, std::nullopt, environment);
    const auto generation = platform::foundation::UUID::random();
    EXPECT_NO_THROW(runtime.checkAccountClosureAccount(generation, generation, "acct-1"));
    EXPECT_THROW(runtime.checkAccountClosureAccount(generation, platform::foundation::UUID::random(), "acct-1"),
                 AccountClosureError);
    EXPECT_THROW(runtime.checkAccountClosureAccount(generation, generation, "acct-2"), AccountClosureError);
    identities->owner.reset();
    EXPECT_THROW(runtime.checkAccountClosureAccount(generation, generation, "acct-1"), AccountClosureError);
}

}  // namespace
}  // namespace velnor
