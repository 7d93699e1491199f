#include "app/storage/recovery_publication_lock.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/storage/container_factory.h"
#include "platform/persistence/error.h"
#include "tests/app/storage/storage_fixture.h"

namespace velnor {
namespace {

namespace fs = std::filesystem;
using test::permissionsOf;
using test::storageErrorOf;
using test::StorageKind;

class NoAdoptedStore final : public ReplicaAdoptedStoreLocator {
public:
    std::optional<fs::path> resolveStoreLocations(const VelnorStorageProfile&) const override {
        if (failure) std::rethrow_exception(failure);
        return std::nullopt;
    }
    std::exception_ptr failure;
};

class RecoveryPublicationLockTest : public test::StorageRootTest {
protected:
    fs::path lockPath() const { return root / "app" / "settings" / ".recovery-publication.lock"; }

    // Runs an empty body; returns the storage error kind, if any, and whether the body ran.
    std::pair<std::optional<StorageKind>, bool> run() {
        bool ran = false;
        auto kind = storageErrorOf([&] {
            withRecoveryPublicationLock(*profile, adoption, [&](const VelnorStorageSelection&) { ran = true; });
        });
        return {kind, ran};
    }

    NoAdoptedStore adoption;
};

TEST_F(RecoveryPublicationLockTest, FirstRunCreatesAPrivateLockFileAndRunsTheBody) {
    const fs::path store = withRecoveryPublicationLock(*profile, adoption, [&](const VelnorStorageSelection& s) {
        EXPECT_EQ(s.state.mode, VelnorCloudStorageMode::snapshot);
        return s.storeURL;
    });
    EXPECT_EQ(store, root / "Velnor.store");
    EXPECT_EQ(permissionsOf(root / "app" / "settings"), 0700u);
    EXPECT_EQ(permissionsOf(lockPath()), 0600u);
    EXPECT_EQ(fs::file_size(lockPath()), 0u);
    // Left in place and accepted again.
    EXPECT_EQ(run(), std::make_pair(std::optional<StorageKind>{}, true));
}

TEST_F(RecoveryPublicationLockTest, UnfitLockFilesAreRefusedAndLeftAsTheyAre) {
    ASSERT_EQ(run().second, true);
    struct Case {
        const char* name;
        std::function<void()> spoil;
        std::function<void()> repair;
    };
    const fs::path link = root / "second-link";
    const std::vector<Case> cases = {
        {"one byte", [&] { test::writeText(lockPath(), "x", 0600); }, [&] { test::writeText(lockPath(), "", 0600); }},
        {"mode 0640", [&] { ::chmod(lockPath().c_str(), 0640); }, [&] { ::chmod(lockPath().c_str(), 0600); }},
        {"mode 0604", [&] { ::chmod(lockPath().c_str(), 0604); }, [&] { ::chmod(lockPath().c_str(), 0600); }},
        {"second hard link", [&] { fs::create_hard_link(lockPath(), link); }, [&] { fs::remove(link); }},
        {"symbolic link", [&] {
             fs::rename(lockPath(), root / "moved.lock");
             fs::create_symlink(root / "moved.lock", lockPath());
         },
         [&] {
             fs::remove(lockPath());
             fs::rename(root / "moved.lock", lockPath());
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.spoil();
        const auto before = fs::symlink_status(lockPath());
        EXPECT_EQ(run(), std::make_pair(std::optional<StorageKind>{StorageKind::invalidMetadata}, false));
        EXPECT_EQ(fs::symlink_status(lockPath()).permissions(), before.permissions());
        c.repair();
        EXPECT_EQ(run().second, true);
    }
}

TEST_F(RecoveryPublicationLockTest, SecondCallerFailsAtOnceWhileTheLockIsHeld) {
    std::optional<StorageKind> inner;
    bool innerRan = false;
    withRecoveryPublicationLock(*profile, adoption, [&](const VelnorStorageSelection&) {
        inner = storageErrorOf([&] {
            withRecoveryPublicationLock(*profile, adoption, [&](const VelnorStorageSelection&) { innerRan = true; });
        });
    });
    EXPECT_EQ(inner, StorageKind::invalidMetadata);
    EXPECT_FALSE(innerRan);
}

TEST_F(RecoveryPublicationLockTest, BodyErrorsPassUnchangedAndTheLockIsReleased) {
    EXPECT_THROW(withRecoveryPublicationLock(*profile, adoption,
                                             [](const VelnorStorageSelection&) { throw std::logic_error("body"); }),
                 std::logic_error);
    EXPECT_EQ(run().second, true);

    // A container error of the open step reaches the caller as it is.
    test::writeText(root / "Velnor.store", "this is not a store but some text long enough");
    auto open = [&](const VelnorStorageSelection& s) { return PersistenceContainerFactory::openStorage(s, *profile); };
    EXPECT_THROW(withRecoveryPublicationLock(*profile, adoption, open), platform::persistence::PersistenceError);
    EXPECT_EQ(run().second, true);
}

TEST_F(RecoveryPublicationLockTest, OpenStepReturnsTheOpenedStorage) {
    auto open = [&](const VelnorStorageSelection& s) { return PersistenceContainerFactory::openStorage(s, *profile); };
    VelnorOpenedStorage opened = withRecoveryPublicationLock(*profile, adoption, open);
    ASSERT_TRUE(opened.container);
    EXPECT_EQ(opened.selection.storeURL, root / "Velnor.store");
}

TEST_F(RecoveryPublicationLockTest, FailuresBeforeTheBodyBecomeStorageErrors) {
    // A selection error of the storage code keeps its case.
    test::writeText(statePath(), "{not json", 0600);
    EXPECT_EQ(run().second, false);
    EXPECT_TRUE(run().first.has_value());
    fs::remove(statePath());

    // Anything else is invalidMetadata.
    adoption.failure = std::make_exception_ptr(std::runtime_error("adoption record unreadable"));
    EXPECT_EQ(run(), std::make_pair(std::optional<StorageKind>{StorageKind::invalidMetadata}, false));
    adoption.failure = nullptr;

    // A settings folder replaced by a link is refused by the boundary.
    fs::remove_all(root / "app");
    const fs::path elsewhere = test::makeTempDir("elsewhere");
    fs::create_directory(root / "app");
    fs::create_directory_symlink(elsewhere, root / "app" / "settings");
    EXPECT_EQ(run(), std::make_pair(std::optional<StorageKind>{StorageKind::invalidPath}, false));
    EXPECT_FALSE(fs::exists(elsewhere / ".recovery-publication.lock"));
}

TEST_F(RecoveryPublicationLockTest, UnacceptableRootFailsWithTheBoundaryError) {
    fs::remove_all(root);
    auto [kind, ran] = run();
    EXPECT_TRUE(kind == StorageKind::invalidPath || kind == StorageKind::invalidProfile);
    EXPECT_FALSE(ran);
    EXPECT_FALSE(fs::exists(root));
}

// Records what the clean-up asks of the maintenance side, and checks that
// the publication lock is held while the files are removed.
class RecordingMaintenance final : public RecoveryFileMaintenance {
public:
    void withClinicalFileMaintenanceLock(const ReplicaFileBoundary& boundary,
                                         const std::function<void()>& job) const override {
        calls.push_back("lock " + boundary.rootURL().string());
        if (lockFailure) std::rethrow_exception(lockFailure);
        job();
        calls.push_back("unlock");
    }
    void removeObsoleteReplicaFiles(const VelnorStorageProfile& profile, const fs::path& storeURL,
                                    const std::string& storeIdentifier) const override {
        calls.push_back("remove " + storeURL.string() + " " + storeIdentifier);
        publicationLockHeld = storageErrorOf([&] {
                                  withRecoveryPublicationLock(profile, *adoption, [](const VelnorStorageSelection&) {});
                              }) == StorageKind::invalidMetadata;
    }
    const ReplicaAdoptedStoreLocator* adoption = nullptr;
    std::exception_ptr lockFailure;
    mutable std::vector<std::string> calls;
    mutable bool publicationLockHeld = false;
};

TEST_F(RecoveryPublicationLockTest, RecoveryFileCleanupRemovesFilesOnlyForTheBoundReplicaAccount) {
    const VelnorStorageBinding binding = test::makeBinding();
    const std::string identifier(64, 'c');
    enum class Mode { unbound, awaitingMigration, replica };
    struct Case {
        const char* name;
        Mode mode;
        std::string account;
        bool removes;
    };
    const std::vector<Case> cases = {
        {"snapshot without binding", Mode::unbound, binding.accountID, false},
        {"bound but awaiting migration", Mode::awaitingMigration, binding.accountID, false},
        {"replica of another account", Mode::replica, binding.accountID + "x", false},
        {"replica of the account in other letter case", Mode::replica, "Apple-signin#sha256:" + std::string(64, 'a'),
         false},
        {"replica of the account", Mode::replica, binding.accountID, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(root);
        fs::create_directory(root);
        ::chmod(root.c_str(), 0700);
        test::writeText(root / "Velnor.store", "");
        coordinator->withStorageModeLock([&] {
            if (c.mode == Mode::unbound) return;
            coordinator->beginAwaitingMigration(binding);
            if (c.mode == Mode::awaitingMigration) return;
            coordinator->beginPreparingReplica(binding);
            coordinator->activateReplica(binding);
        });

        RecordingMaintenance maintenance;
        maintenance.adoption = &adoption;
        runRecoveryFileCleanup(*profile, adoption, c.account, identifier, maintenance);

        EXPECT_TRUE(fs::exists(lockPath()));  // the publication lock was taken either way
        if (c.removes) {
            EXPECT_EQ(maintenance.calls,
                      (std::vector<std::string>{"lock " + root.string(),
                                                "remove " + (root / "Velnor.store").string() + " " + identifier,
                                                "unlock"}));
            EXPECT_TRUE(maintenance.publicationLockHeld);
        } else {
            EXPECT_TRUE(maintenance.calls.empty());
        }
        EXPECT_EQ(run().second, true);  // released afterwards
    }
}

TEST_F(RecoveryPublicationLockTest, RecoveryFileCleanupPassesMaintenanceErrorsUnchanged) {
    const VelnorStorageBinding binding = test::makeBinding();
    test::writeText(root / "Velnor.store", "");
    coordinator->withStorageModeLock([&] {
        coordinator->beginPreparingReplica(binding);
        coordinator->activateReplica(binding);
    });
    RecordingMaintenance maintenance;
    maintenance.adoption = &adoption;
    maintenance.lockFailure = std::make_exception_ptr(std::runtime_error("maintenance lock busy"));
    EXPECT_THROW(runRecoveryFileCleanup(*profile, adoption, binding.accountID, std::string(64, 'c'), maintenance),
                 std::runtime_error);
    EXPECT_EQ(maintenance.calls.size(), 1u);

    // A selection that fails before the step is a storage error.
    adoption.failure = std::make_exception_ptr(std::runtime_error("adoption record unreadable"));
    maintenance.lockFailure = nullptr;
    EXPECT_EQ(storageErrorOf([&] {
                  runRecoveryFileCleanup(*profile, adoption, binding.accountID, std::string(64, 'c'), maintenance);
              }),
              StorageKind::invalidMetadata);
}

}  // namespace
}  // namespace velnor
