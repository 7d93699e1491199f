#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <limits>
#include <stdexcept>

#include "app/storage/replica_identities.h"
#include "platform/foundation/uuid.h"
#include "storage_fixture.h"

namespace velnor::test {
namespace {

namespace fs = std::filesystem;
using Mode = VelnorCloudStorageMode;
using Coordinator = VelnorStorageModeCoordinator;

VelnorStorageModeState stateOf(Mode mode, std::optional<VelnorStorageBinding> binding, int64_t revision = 4,
                               bool adopted = false) {
    VelnorStorageModeState s;
    s.mode = mode;
    s.binding = std::move(binding);
    s.revision = revision;
    s.requiresAdoptedStore = adopted;
    return s;
}

class TransitionTest : public StorageRootTest {
protected:
    // Identity of the file on disk: a replace gives a new inode.
    std::optional<ino_t> fileIdentity() const {
        struct stat st {};
        if (::lstat(statePath().c_str(), &st) != 0) return std::nullopt;
        return st.st_ino;
    }
};

struct TransitionCase {
    const char* name;
    std::optional<VelnorStorageModeState> start;  // none: no state file
    std::function<void(const Coordinator&)> run;
    std::optional<StorageKind> error;
    std::optional<VelnorStorageModeState> after;  // none: nothing may be written
};

TEST_F(TransitionTest, ModeTransitionsFollowTheirRules) {
    const auto b1 = makeBinding(1, 1);
    const auto b1w2 = makeBinding(1, 2);
    const auto b1w3 = makeBinding(1, 3);
    const auto b2 = makeBinding(2, 1);
    const auto other = makeBinding(1, 1, "library-0002");
    auto awaiting = [](const VelnorStorageBinding& b) { return [b](const Coordinator& c) { c.beginAwaitingMigration(b); }; };
    auto preparing = [](const VelnorStorageBinding& b) { return [b](const Coordinator& c) { c.beginPreparingReplica(b); }; };
    auto activate = [](const VelnorStorageBinding& b) { return [b](const Coordinator& c) { c.activateReplica(b); }; };
    auto adopt = [](const VelnorStorageBinding& b) { return [b](const Coordinator& c) { c.markAdoptedReplica(b); }; };

    const TransitionCase cases[] = {
        {"await from no file", std::nullopt, awaiting(b1), std::nullopt, stateOf(Mode::awaitingMigration, b1, 2)},
        {"await from snapshot", stateOf(Mode::snapshot, std::nullopt), awaiting(b1), std::nullopt,
         stateOf(Mode::awaitingMigration, b1, 5)},
        {"await again", stateOf(Mode::awaitingMigration, b1), awaiting(b1), std::nullopt, std::nullopt},
        {"await same library other writer", stateOf(Mode::awaitingMigration, b1), awaiting(b1w2), std::nullopt, std::nullopt},
        {"await another library", stateOf(Mode::awaitingMigration, b1), awaiting(other), StorageKind::identityMismatch, std::nullopt},
        {"await while replica of another library", stateOf(Mode::replica, b1), awaiting(other), StorageKind::identityMismatch, std::nullopt},

        {"prepare from no file", std::nullopt, preparing(b1), std::nullopt, stateOf(Mode::preparingReplica, b1, 2)},
        {"prepare from awaiting, new writer", stateOf(Mode::awaitingMigration, b1), preparing(b1w2), std::nullopt,
         stateOf(Mode::preparingReplica, b1w2, 5)},
        {"prepare again", stateOf(Mode::preparingReplica, b1w2), preparing(b1w2), std::nullopt, std::nullopt},
        {"prepare again with another writer", stateOf(Mode::preparingReplica, b1w2), preparing(b1w3),
         StorageKind::identityMismatch, std::nullopt},
        {"prepare while replica, equal binding", stateOf(Mode::replica, b1), preparing(b1), std::nullopt, std::nullopt},
        {"prepare from awaiting, another library", stateOf(Mode::awaitingMigration, b1), preparing(other),
         StorageKind::identityMismatch, std::nullopt},

        {"activate with no file", std::nullopt, activate(b1), StorageKind::identityMismatch, std::nullopt},
        {"activate from awaiting", stateOf(Mode::awaitingMigration, b1), activate(b1), StorageKind::identityMismatch, std::nullopt},
        {"activate with other writer", stateOf(Mode::preparingReplica, b1), activate(b1w2), StorageKind::identityMismatch, std::nullopt},
        {"activate", stateOf(Mode::preparingReplica, b1), activate(b1), std::nullopt, stateOf(Mode::replica, b1, 5)},
        {"activate again", stateOf(Mode::replica, b1), activate(b1), std::nullopt, std::nullopt},

        {"adopt from no file", std::nullopt, adopt(b1), std::nullopt, stateOf(Mode::replica, b1, 2, true)},
        {"adopt from awaiting", stateOf(Mode::awaitingMigration, b1), adopt(b1), std::nullopt, stateOf(Mode::replica, b1, 5, true)},
        {"adopt next storage generation", stateOf(Mode::replica, b1), adopt(b2), StorageKind::identityMismatch, std::nullopt},
        {"adopt lower writer", stateOf(Mode::replica, b1w2), adopt(b1), StorageKind::identityMismatch, std::nullopt},
        {"adopt another library", stateOf(Mode::replica, b1), adopt(other), StorageKind::identityMismatch, std::nullopt},
        {"adopt higher writer", stateOf(Mode::replica, b1), adopt(b1w2), std::nullopt, stateOf(Mode::replica, b1w2, 5, true)},
        {"adopt again", stateOf(Mode::replica, b1, 4, true), adopt(b1), std::nullopt, std::nullopt},
        {"adopt the same binding once more unadopted", stateOf(Mode::replica, b1), adopt(b1), std::nullopt,
         stateOf(Mode::replica, b1, 5, true)},
    };

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(statePath());
        if (c.start) coordinator->writeState(*c.start);
        const auto before = fileIdentity();
        const std::string beforeBytes = c.start ? readText(statePath()) : std::string();

        EXPECT_EQ(storageErrorOf([&] { coordinator->withStorageModeLock([&] { c.run(*coordinator); }); }), c.error);
        if (c.after) {
            EXPECT_NE(fileIdentity(), before);
            EXPECT_EQ(coordinator->readState(), c.after);
        } else {
            EXPECT_EQ(fileIdentity(), before);
            if (c.start) {
                EXPECT_EQ(readText(statePath()), beforeBytes);
            }
        }
    }
}

TEST_F(TransitionTest, TransitionsReturnTheResultingState) {
    const auto b1 = makeBinding(1, 1);
    coordinator->withStorageModeLock([&] {
        EXPECT_EQ(coordinator->beginAwaitingMigration(b1), stateOf(Mode::awaitingMigration, b1, 2));
        EXPECT_EQ(coordinator->beginAwaitingMigration(b1), stateOf(Mode::awaitingMigration, b1, 2));
        EXPECT_EQ(coordinator->beginPreparingReplica(b1), stateOf(Mode::preparingReplica, b1, 3));
        EXPECT_EQ(coordinator->activateReplica(b1), stateOf(Mode::replica, b1, 4));
        EXPECT_EQ(coordinator->activateReplica(b1), stateOf(Mode::replica, b1, 4));
    });
}

TEST_F(TransitionTest, LoadOrCreateWritesOnceAndCurrentStateNever) {
    EXPECT_EQ(coordinator->currentState(), VelnorStorageModeState::initial());
    EXPECT_FALSE(fs::exists(statePath()));
    EXPECT_EQ(coordinator->loadOrCreateState(), VelnorStorageModeState::initial());
    const auto first = fileIdentity();
    ASSERT_TRUE(first);
    EXPECT_EQ(coordinator->loadOrCreateState(), VelnorStorageModeState::initial());
    EXPECT_EQ(fileIdentity(), first);
}

TEST_F(TransitionTest, UpdateStateAlwaysWritesAValidatedNextRevision) {
    // No file: the initial state is the starting point.
    coordinator->updateState([](VelnorStorageModeState&) {});
    EXPECT_EQ(coordinator->readState()->revision, 2);
    const auto written = fileIdentity();
    coordinator->updateState([](VelnorStorageModeState&) {});
    EXPECT_EQ(coordinator->readState()->revision, 3);
    EXPECT_NE(fileIdentity(), written);

    struct Refusal {
        const char* name;
        std::function<void(VelnorStorageModeState&)> mutation;
        std::optional<StorageKind> expected;
    } refusals[] = {
        {"mutation fails", [](VelnorStorageModeState&) { throw VelnorStorageError(StorageKind::identityMismatch); },
         StorageKind::identityMismatch},
        {"result breaks a rule", [](VelnorStorageModeState& s) { s.mode = Mode::replica; }, StorageKind::invalidMetadata},
        {"revision cannot rise", [](VelnorStorageModeState& s) { s.revision = VelnorStorageModeState::kMaxRevision; },
         StorageKind::unsupportedSchema},
    };
    for (const auto& r : refusals) {
        SCOPED_TRACE(r.name);
        const auto before = fileIdentity();
        EXPECT_EQ(storageErrorOf([&] { coordinator->updateState(r.mutation); }), r.expected);
        EXPECT_EQ(fileIdentity(), before);
        EXPECT_EQ(coordinator->readState()->revision, 3);
    }
}

VelnorBackupPreference preference(bool enabled, bool disableRequired, std::optional<bool> legacy = std::nullopt) {
    const auto b = makeBinding();
    return {b.accountID, b.deviceID, enabled, disableRequired, legacy, std::nullopt};
}

struct MutationCase {
    const char* name;
    VelnorStorageModeState start;
    std::function<void(VelnorStorageModeState&)> mutation;
    std::optional<StorageKind> error;
    std::function<void(VelnorStorageModeState&)> expectedChange;  // applied to start
};

TEST(StorageModeMutationTest, BackupPreferenceChanges) {
    const auto b = makeBinding(5, 3);
    auto with = [](VelnorStorageModeState s, VelnorBackupPreference p) {
        s.backupPreference = std::move(p);
        return s;
    };
    const auto snapshot = stateOf(Mode::snapshot, std::nullopt);
    const auto replica = stateOf(Mode::replica, b);
    const auto awaiting = stateOf(Mode::awaitingMigration, b);
    auto set = [b](bool enabled, std::string account = {}) {
        return [b, enabled, account](VelnorStorageModeState& s) {
            s.setBackupPreference(account.empty() ? b.accountID : account, b.deviceID, enabled);
        };
    };
    auto expectPreference = [](VelnorBackupPreference p) {
        return [p](VelnorStorageModeState& s) { s.backupPreference = p; };
    };

    const MutationCase cases[] = {
        {"enable new in replica", replica, set(true), std::nullopt, expectPreference(preference(true, false, false))},
        {"enable new in snapshot", snapshot, set(true), std::nullopt, expectPreference(preference(true, false, true))},
        {"enable new in awaiting", awaiting, set(true), std::nullopt, expectPreference(preference(true, false, true))},
        {"disable new", replica, set(false), std::nullopt, expectPreference(preference(false, true, false))},
        {"disable existing", with(snapshot, preference(true, false, true)), set(false), std::nullopt,
         expectPreference(preference(false, true, false))},
        {"enable in replica keeps pending disable", with(replica, preference(false, true, false)), set(true),
         std::nullopt, expectPreference(preference(true, true, false))},
        {"enable in snapshot asks for legacy enable", with(snapshot, preference(false, false)), set(true),
         std::nullopt, expectPreference(preference(true, false, true))},
        {"another account", with(snapshot, preference(true, false)),
         set(true, "google-signin#sha256:" + std::string(64, 'b')), StorageKind::identityMismatch, nullptr},

        {"complete disable", with(replica, preference(false, true, false)),
         [](VelnorStorageModeState& s) { s.completeBackupDisable(); }, std::nullopt,
         expectPreference(preference(false, false, false))},
        {"complete disable without preference", replica, [](VelnorStorageModeState& s) { s.completeBackupDisable(); },
         std::nullopt, [](VelnorStorageModeState&) {}},

        {"complete legacy enable", with(snapshot, preference(true, false, true)),
         [](VelnorStorageModeState& s) { s.completeLegacyBackupEnable(); }, std::nullopt,
         expectPreference(preference(true, false, false))},
        {"complete legacy enable without preference", snapshot,
         [](VelnorStorageModeState& s) { s.completeLegacyBackupEnable(); }, StorageKind::invalidMetadata, nullptr},
        {"complete legacy enable while disabled", with(snapshot, preference(false, false, true)),
         [](VelnorStorageModeState& s) { s.completeLegacyBackupEnable(); }, StorageKind::invalidMetadata, nullptr},
        {"complete legacy enable with disable pending", with(snapshot, preference(true, true, true)),
         [](VelnorStorageModeState& s) { s.completeLegacyBackupEnable(); }, StorageKind::invalidMetadata, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        VelnorStorageModeState s = c.start;
        EXPECT_EQ(storageErrorOf([&] { c.mutation(s); }), c.error);
        if (c.error) continue;
        VelnorStorageModeState expected = c.start;
        c.expectedChange(expected);
        EXPECT_EQ(s, expected);
        EXPECT_NO_THROW(s.validated());
    }
}

TEST(StorageModeMutationTest, BackupGenerationLifecycle) {
    const auto previous = makeBinding(5, 3);
    const auto receipt = makeBinding(6, 4);
    VelnorStorageModeState s = stateOf(Mode::awaitingMigration, previous);

    // Preconditions of a request.
    EXPECT_EQ(storageErrorOf([&] { VelnorStorageModeState(s).ensureBackupGenerationRequest(5, 30); }),
              StorageKind::invalidMetadata);  // no preference
    VelnorStorageModeState unbound = stateOf(Mode::snapshot, std::nullopt);
    unbound.backupPreference = preference(true, false);
    EXPECT_EQ(storageErrorOf([&] { unbound.ensureBackupGenerationRequest(0, 30); }), StorageKind::invalidMetadata);
    s.backupPreference = preference(false, true);
    EXPECT_EQ(storageErrorOf([&] { VelnorStorageModeState(s).ensureBackupGenerationRequest(5, 30); }),
              StorageKind::invalidMetadata);
    s.backupPreference = preference(true, false, true);

    const VelnorBackupGenerationRequest request = s.ensureBackupGenerationRequest(5, 30);
    EXPECT_EQ(request.previous, previous);
    EXPECT_EQ(request.namespaceGeneration, 5);
    EXPECT_EQ(request.retentionDays, 30);
    EXPECT_EQ(request.operationID, platform::foundation::UUID::fromString(request.operationID)->lowercaseString());
    // A pending request is returned as it is, whatever is asked for.
    EXPECT_EQ(s.ensureBackupGenerationRequest(0, 365), request);
    EXPECT_NO_THROW(s.validated());

    std::string upper = request.operationID;
    for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    EXPECT_EQ(storageErrorOf([&] { s.recordBackupGenerationReceipt(upper, receipt); }), StorageKind::identityMismatch);
    EXPECT_EQ(storageErrorOf([&] { s.completeBackupGeneration(receipt); }), StorageKind::identityMismatch);
    s.recordBackupGenerationReceipt(request.operationID, receipt);
    s.recordBackupGenerationReceipt(request.operationID, receipt);
    EXPECT_EQ(storageErrorOf([&] { s.recordBackupGenerationReceipt(request.operationID, makeBinding(6, 5)); }),
              StorageKind::identityMismatch);
    EXPECT_EQ(s.backupPreference->generation->receipt, receipt);
    EXPECT_NO_THROW(s.validated());

    EXPECT_EQ(storageErrorOf([&] { VelnorStorageModeState(s).completeBackupGeneration(makeBinding(6, 5)); }),
              StorageKind::identityMismatch);
    s.completeBackupGeneration(receipt);
    EXPECT_EQ(s.mode, Mode::replica);
    EXPECT_EQ(s.binding, receipt);
    EXPECT_EQ(s.retiredBackupScope, previous);
    EXPECT_FALSE(s.backupPreference->generation.has_value());
    EXPECT_EQ(s.backupPreference->legacyEnableRequired, false);
    EXPECT_NO_THROW(s.validated());
    // Replaying the completion finds no pending request.
    EXPECT_EQ(storageErrorOf([&] { s.completeBackupGeneration(receipt); }), StorageKind::identityMismatch);

    EXPECT_EQ(storageErrorOf([&] { s.clearRetiredBackupScope(makeBinding(4, 3)); }), StorageKind::identityMismatch);
    s.clearRetiredBackupScope(previous);
    EXPECT_FALSE(s.retiredBackupScope.has_value());
    EXPECT_EQ(storageErrorOf([&] { s.clearRetiredBackupScope(previous); }), StorageKind::identityMismatch);
}

TEST_F(TransitionTest, RequestBackupGenerationTakesTheLockAndKeepsThePendingRequest) {
    const auto b = makeBinding(5, 3);
    VelnorStorageModeState start = stateOf(Mode::replica, b);
    start.backupPreference = preference(true, false, false);
    coordinator->writeState(start);

    EXPECT_EQ(storageErrorOf([&] { coordinator->requestBackupGeneration(5, 60); }), StorageKind::invalidMetadata);
    EXPECT_EQ(storageErrorOf([&] { coordinator->requestBackupGeneration(4, 30); }), StorageKind::invalidMetadata);
    EXPECT_EQ(coordinator->readState(), start);

    const auto request = coordinator->requestBackupGeneration(5, 30);
    EXPECT_EQ(coordinator->readState()->revision, 5);
    EXPECT_EQ(coordinator->requestBackupGeneration(0, 14), request);
    EXPECT_EQ(coordinator->readState()->revision, 6);
    EXPECT_EQ(coordinator->readState()->backupPreference->generation, request);

    EXPECT_EQ(storageErrorOf([&] {
                  coordinator->withStorageModeLock([&] { coordinator->requestBackupGeneration(5, 30); });
              }),
              StorageKind::metadataBusy);
}

ReplicaPreviewMigrationIdentity identityOf(const VelnorStorageBinding& b) { return {b.accountID, b.libraryID, b.deviceID}; }

TEST_F(TransitionTest, RequireBindingChecksIdentityAndWritesNothing) {
    const auto b = makeBinding(5, 3);
    EXPECT_EQ(storageErrorOf([&] { coordinator->requireBinding(identityOf(b)); }), StorageKind::identityMismatch);
    EXPECT_FALSE(fs::exists(statePath()));

    coordinator->writeState(stateOf(Mode::awaitingMigration, b));
    const auto before = fileIdentity();
    EXPECT_EQ(storageErrorOf([&] { coordinator->requireBinding(identityOf(makeBinding(9, 9))); }), std::nullopt);
    auto otherDevice = identityOf(b);
    otherDevice.deviceID = "device-0002";
    EXPECT_EQ(storageErrorOf([&] { coordinator->requireBinding(otherDevice); }), StorageKind::identityMismatch);
    EXPECT_EQ(fileIdentity(), before);

    for (const auto& bad : {ReplicaPreviewMigrationIdentity{"apple-signin#sha256:" + std::string(64, 'A'), b.libraryID, b.deviceID},
                            ReplicaPreviewMigrationIdentity{"github-signin#sha256:" + std::string(64, 'a'), b.libraryID, b.deviceID},
                            ReplicaPreviewMigrationIdentity{b.accountID, "short", b.deviceID},
                            ReplicaPreviewMigrationIdentity{b.accountID, b.libraryID, "device 0001"},
                            ReplicaPreviewMigrationIdentity{b.accountID, b.libraryID, std::string(181, 'd')}})
        EXPECT_THROW(coordinator->requireBinding(bad), ReplicaPreviewMigrationError);
}

TEST_F(TransitionTest, AdoptRecoveredStoreChecksBeforeItLocks) {
    const auto b = makeBinding(5, 3);
    const ReplicaScope scope{b.accountID, b.libraryID, 5, 3};

    EXPECT_THROW(coordinator->adoptRecoveredStore({{b.accountID, b.libraryID, 5, 0}, b.deviceID}), ReplicaMilestoneError);
    EXPECT_THROW(coordinator->adoptRecoveredStore({{b.accountID, "bad library", 5, 3}, b.deviceID}),
                 ReplicaPreviewMigrationError);
    EXPECT_THROW(coordinator->adoptRecoveredStore({scope, "dev"}), ReplicaPreviewMigrationError);
    EXPECT_FALSE(fs::exists(statePath()));

    EXPECT_EQ(storageErrorOf([&] {
                  coordinator->withStorageModeLock([&] { coordinator->adoptRecoveredStore({scope, b.deviceID}); });
              }),
              StorageKind::metadataBusy);
    coordinator->adoptRecoveredStore({scope, b.deviceID});
    EXPECT_EQ(coordinator->readState(), stateOf(Mode::replica, b, 2, true));
}

class FixedLocator final : public ReplicaAdoptedStoreLocator {
public:
    std::optional<fs::path> location;
    bool fails = false;
    mutable int calls = 0;
    std::optional<fs::path> resolveStoreLocations(const VelnorStorageProfile&) const override {
        ++calls;
        if (fails) throw std::runtime_error("adoption record unreadable");
        return location;
    }
};

TEST_F(TransitionTest, StoreSelectionRefusals) {
    const auto b = makeBinding(5, 3);
    const fs::path store = root / "Velnor.store";
    const fs::path adopted = root / "app/verified-recovery/Working.store";

    struct Case {
        const char* name;
        std::optional<VelnorStorageModeState> state;
        std::function<void()> files;
        std::optional<fs::path> adoptedLocation;
        std::optional<StorageKind> expected;
        std::optional<fs::path> selected;
    } cases[] = {
        {"new library", std::nullopt, [] {}, std::nullopt, std::nullopt, store},
        {"snapshot with store", stateOf(Mode::snapshot, std::nullopt), [&] { writeText(store, ""); }, std::nullopt,
         std::nullopt, store},
        {"awaiting without store", stateOf(Mode::awaitingMigration, b), [] {}, std::nullopt,
         StorageKind::missingWorkingStore, std::nullopt},
        {"replica with store and companions", stateOf(Mode::replica, b),
         [&] { writeText(store, ""); writeText(root / "Velnor.store-wal", ""); writeText(root / "Velnor.store-shm", ""); },
         std::nullopt, std::nullopt, store},
        {"wal companion is a folder", stateOf(Mode::snapshot, std::nullopt),
         [&] { fs::create_directory(root / "Velnor.store-wal"); }, std::nullopt, StorageKind::invalidPath, std::nullopt},
        {"shm companion is a link", stateOf(Mode::snapshot, std::nullopt),
         [&] { writeText(root / "elsewhere", ""); fs::create_symlink(root / "elsewhere", root / "Velnor.store-shm"); },
         std::nullopt, StorageKind::invalidPath, std::nullopt},
        {"store is a folder", stateOf(Mode::replica, b), [&] { fs::create_directory(store); }, std::nullopt,
         StorageKind::invalidPath, std::nullopt},
        {"store of another user", stateOf(Mode::replica, b),
         [&] { writeText(store, ""); ASSERT_EQ(::chown(store.c_str(), 54321, 54321), 0); }, std::nullopt,
         StorageKind::invalidPath, std::nullopt},
        {"adoption required but none recorded", stateOf(Mode::replica, b, 4, true), [&] { writeText(store, ""); },
         std::nullopt, StorageKind::publicationIncomplete, std::nullopt},
        {"adopted store in snapshot", stateOf(Mode::snapshot, std::nullopt), [] {}, adopted,
         StorageKind::invalidMetadata, std::nullopt},
        {"adopted store in awaiting", stateOf(Mode::awaitingMigration, b), [] {}, adopted,
         StorageKind::invalidMetadata, std::nullopt},
        {"adopted store while preparing", stateOf(Mode::preparingReplica, b), [] {}, adopted, std::nullopt, adopted},
        {"adopted store in replica", stateOf(Mode::replica, b, 4, true), [] {}, adopted, std::nullopt, adopted},
        {"unreadable state", std::nullopt, [&] { writeText(statePath(), "{}"); }, std::nullopt,
         StorageKind::invalidMetadata, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& entry : fs::directory_iterator(root)) fs::remove_all(entry.path());
        if (c.state) coordinator->writeState(*c.state);
        c.files();
        FixedLocator locator;
        locator.location = c.adoptedLocation;

        bool reached = false;
        std::optional<VelnorStorageSelection> seen;
        EXPECT_EQ(storageErrorOf([&] {
                      coordinator->withStorageSelection(locator, reached, [&](const VelnorStorageSelection& s) {
                          // The body runs outside the storage-mode lock.
                          coordinator->withStorageModeLock([] {});
                          seen = s;
                      });
                  }),
                  c.expected);
        EXPECT_EQ(reached, !c.expected.has_value());
        if (c.selected) {
            ASSERT_TRUE(seen);
            EXPECT_EQ(seen->storeURL, *c.selected);
            EXPECT_EQ(seen->state, c.state.value_or(VelnorStorageModeState::initial()));
        }
    }
    // The state is created on first selection.
    EXPECT_TRUE(fs::exists(statePath()));
}

TEST_F(TransitionTest, StoreSelectionPassesLookupAndBodyErrorsThrough) {
    FixedLocator locator;
    locator.fails = true;
    bool reached = false;
    EXPECT_THROW(coordinator->withStorageSelection(locator, reached, [](const VelnorStorageSelection&) {}),
                 std::runtime_error);
    EXPECT_FALSE(reached);
    EXPECT_EQ(coordinator->readState(), VelnorStorageModeState::initial());

    locator.fails = false;
    struct BodyError {};
    EXPECT_THROW(coordinator->withStorageSelection(locator, reached, [](const VelnorStorageSelection&) -> int {
        throw BodyError{};
    }),
                 BodyError);
    EXPECT_TRUE(reached);

    reached = false;
    EXPECT_EQ(coordinator->withStorageSelection(locator, reached, [](const VelnorStorageSelection& s) {
        return s.state.revision;
    }),
              1);

    // Selection takes the lock itself, so it cannot run inside it.
    reached = false;
    EXPECT_EQ(storageErrorOf([&] {
                  coordinator->withStorageModeLock([&] {
                      coordinator->withStorageSelection(locator, reached, [](const VelnorStorageSelection&) {});
                  });
              }),
              StorageKind::metadataBusy);
    EXPECT_FALSE(reached);
}

TEST_F(TransitionTest, StoreFilesOutsideTheRootAreRefused) {
    for (const fs::path& store : {root.parent_path() / "Velnor.store", fs::path(root.string() + "x/Velnor.store"),
                                  fs::path("Velnor.store")})
        EXPECT_EQ(storageErrorOf([&] { coordinator->checkStoreFiles(store); }), StorageKind::invalidPath) << store;
    EXPECT_EQ(storageErrorOf([&] { coordinator->checkStoreFiles(root / "nested/Velnor.store"); }), std::nullopt);
}

}  // namespace
}  // namespace velnor::test
