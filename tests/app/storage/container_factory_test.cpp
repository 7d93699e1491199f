#include "app/storage/container_factory.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <ctime>
#include <filesystem>
#include <functional>
#include <set>
#include <stdexcept>
#include <string>

#include "app/storage/library_containers.h"
#include "model/records.h"
#include "model/schema.h"
#include "platform/coding/errors.h"
#include "platform/foundation/clock.h"
#include "tests/app/storage/storage_fixture.h"

namespace velnor {
namespace {

namespace pp = platform::persistence;
namespace fs = std::filesystem;
using platform::foundation::Date;
using platform::foundation::ManualClock;
using test::makeBinding;
using test::storageErrorOf;
using test::StorageKind;
using Mode = VelnorCloudStorageMode;

constexpr double kDay = 86400;

Data bytes(const std::string& s) { return Data(s.begin(), s.end()); }

std::string header(int schema, const VelnorStorageBinding& b) {
    return R"({"schema":)" + std::to_string(schema) + R"(,"eligibleSeconds":12.5,"scope":{"accountID":")" +
           b.accountID + R"(","libraryID":")" + b.libraryID + R"(","storageGeneration":)" +
           std::to_string(b.storageGeneration) + R"(,"writerGeneration":)" + std::to_string(b.writerGeneration) +
           R"(},"unknown":[1,2]})";
}

class ContainerFactoryTest : public test::StorageRootTest {
protected:
    fs::path store() const { return root / "Velnor.store"; }

    VelnorStorageSelection selection(Mode mode, std::optional<VelnorStorageBinding> binding = std::nullopt) const {
        VelnorStorageSelection s;
        s.state.mode = mode;
        s.state.binding = std::move(binding);
        s.storeURL = store();
        return s;
    }

    // Writes rows into the library store and closes it again.
    void seed(const std::function<void(pp::ModelContext&)>& fill) {
        auto container = makeLibraryModelContainer(store(), "Velnor", *profile);
        pp::ModelContext context(container);
        fill(context);
        context.save();
    }

    void seedJournal(const std::string& json, const std::string& id = "store-affinity") {
        seed([&](pp::ModelContext& c) { c.insert(ReplicaJournalRecord{id, bytes(json)}); });
    }

    std::optional<StorageKind> openKind(const VelnorStorageSelection& s) {
        return storageErrorOf([&] { PersistenceContainerFactory::openStorage(s, *profile, clock); });
    }

    ManualClock clock{Date::fromUnixSeconds(static_cast<double>(std::time(nullptr)))};
};

TEST_F(ContainerFactoryTest, SnapshotLikeModesRefuseAnyReplicationRecord) {
    using Fill = std::function<void(pp::ModelContext&)>;
    const Date t(700000000);
    const std::vector<std::pair<const char*, Fill>> fills = {
        {"journal", [](pp::ModelContext& c) { c.insert(ReplicaJournalRecord{"store-affinity", bytes("{}")}); }},
        {"outbox", [&](pp::ModelContext& c) { ReplicaOutboxRecord r; r.id = "client-1"; r.kind = "client"; r.originAt = t; c.insert(r); }},
        {"frozen", [](pp::ModelContext& c) { ReplicaFrozenRecord r; r.id = "b:r"; r.batchID = "b"; r.recordID = "r"; c.insert(r); }},
        {"request", [](pp::ModelContext& c) { ReplicaRequestRecord r; r.id = "b:op"; c.insert(r); }},
        {"boot", [](pp::ModelContext& c) { ReplicaBootRecoveryIntentRecord r; r.id = "x"; c.insert(r); }},
        {"restore", [](pp::ModelContext& c) { c.insert(ReplicaRestoreIntentRecord{"restore-takeover", {}}); }},
        {"settings", [](pp::ModelContext& c) { ReplicaSettingsRecord r; r.id = "settings"; c.insert(r); }},
    };
    for (Mode mode : {Mode::snapshot, Mode::awaitingMigration}) {
        for (const auto& [name, fill] : fills) {
            SCOPED_TRACE(name);
            fs::remove(store());
            seed(fill);
            EXPECT_EQ(openKind(selection(mode, makeBinding())), StorageKind::replicaRecoveryRequired);
            EXPECT_TRUE(fs::exists(store()));  // refused, never removed
        }
        fs::remove(store());
        seed([](pp::ModelContext& c) { c.insert(ClientRecord{}); });
        auto opened = PersistenceContainerFactory::openStorage(selection(mode), *profile, clock);
        ASSERT_TRUE(opened.container);
        EXPECT_EQ(opened.container->configuration().name, "Velnor");
        EXPECT_EQ(opened.selection.storeURL, store());
        EXPECT_EQ(opened.selection.state.mode, mode);
    }
}

TEST_F(ContainerFactoryTest, TwoJournalsAreInvalidInEveryMode) {
    seedJournal(header(2, makeBinding()));
    seedJournal(header(2, makeBinding()), "second");
    for (Mode mode : {Mode::snapshot, Mode::awaitingMigration, Mode::preparingReplica, Mode::replica}) {
        EXPECT_EQ(openKind(selection(mode, makeBinding())), StorageKind::invalidMetadata);
        EXPECT_EQ(openKind(selection(mode)), StorageKind::invalidMetadata);
    }
}

TEST_F(ContainerFactoryTest, ReplicaModesNeedABindingAndAReplicaNeedsItsJournal) {
    EXPECT_EQ(openKind(selection(Mode::preparingReplica, makeBinding())), std::nullopt);
    EXPECT_EQ(openKind(selection(Mode::replica, makeBinding())), StorageKind::replicaRecoveryRequired);
    EXPECT_EQ(openKind(selection(Mode::preparingReplica)), StorageKind::invalidMetadata);
    EXPECT_EQ(openKind(selection(Mode::replica)), StorageKind::invalidMetadata);
}

TEST_F(ContainerFactoryTest, JournalIdentityIsComparedWithTheBinding) {
    const VelnorStorageBinding bound = makeBinding(3, 4);
    struct Case {
        const char* name;
        std::string json;
        std::optional<StorageKind> expected;
    };
    auto with = [&](std::function<void(VelnorStorageBinding&)> change, int schema = 2) {
        VelnorStorageBinding b = bound;
        change(b);
        return header(schema, b);
    };
    const std::vector<Case> cases = {
        {"same", header(2, bound), std::nullopt},
        {"newer writer", with([](auto& b) { b.writerGeneration = 5; }), std::nullopt},
        {"older writer", with([](auto& b) { b.writerGeneration = 3; }), StorageKind::identityMismatch},
        {"schema 1", header(1, bound), StorageKind::identityMismatch},
        {"schema 3", header(3, bound), StorageKind::identityMismatch},
        {"other account", with([](auto& b) { b.accountID = "google-signin#sha256:" + std::string(64, 'b'); }),
         StorageKind::identityMismatch},
        {"other library", with([](auto& b) { b.libraryID = "library-0002"; }), StorageKind::identityMismatch},
        {"newer storage", with([](auto& b) { b.storageGeneration = 4; }), StorageKind::identityMismatch},
        {"older storage", with([](auto& b) { b.storageGeneration = 2; }), StorageKind::identityMismatch},
        // The device is not part of the journal's scope.
        {"other device", with([](auto& b) { b.deviceID = "device-9999"; }), std::nullopt},
    };
    for (Mode mode : {Mode::preparingReplica, Mode::replica})
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            fs::remove(store());
            seedJournal(c.json);
            EXPECT_EQ(openKind(selection(mode, bound)), c.expected);
        }
}

TEST_F(ContainerFactoryTest, PendingGenerationReceiptStandsInForTheBinding) {
    const VelnorStorageBinding bound = makeBinding(3, 4);
    const VelnorStorageBinding receipt = makeBinding(5, 1);
    seedJournal(header(2, receipt));

    auto withGeneration = [&](const VelnorStorageBinding& previous, std::optional<VelnorStorageBinding> r) {
        auto s = selection(Mode::replica, bound);
        VelnorBackupPreference preference;
        preference.accountID = bound.accountID;
        preference.deviceID = bound.deviceID;
        preference.enabled = true;
        preference.generation = VelnorBackupGenerationRequest{"0f0e0d0c-0000-4000-8000-000000000001", previous, 7, 30,
                                                              std::move(r)};
        s.state.backupPreference = preference;
        return s;
    };
    EXPECT_EQ(openKind(withGeneration(bound, receipt)), std::nullopt);
    VelnorStorageBinding otherDevice = bound;
    otherDevice.deviceID = "device-0002";
    EXPECT_EQ(openKind(withGeneration(otherDevice, receipt)), StorageKind::identityMismatch);
    EXPECT_EQ(openKind(withGeneration(bound, std::nullopt)), StorageKind::identityMismatch);
    EXPECT_EQ(openKind(selection(Mode::replica, bound)), StorageKind::identityMismatch);
}

TEST_F(ContainerFactoryTest, UnreadableHeadersFailWithTheReadersErrors) {
    const auto s = selection(Mode::replica, makeBinding());
    seedJournal(R"({"schema":2})");
    EXPECT_THROW(PersistenceContainerFactory::openStorage(s, *profile, clock), platform::coding::DecodingError);

    fs::remove(store());
    VelnorStorageBinding empty = makeBinding();
    empty.libraryID = "";
    seedJournal(header(2, empty));
    EXPECT_THROW(PersistenceContainerFactory::openStorage(s, *profile, clock), ReplicaMilestoneError);
}

TEST_F(ContainerFactoryTest, ContainerErrorsPassThrough) {
    auto s = selection(Mode::snapshot);
    s.storeURL = fs::path(test::makeTempDir("outside")) / "Velnor.store";
    EXPECT_EQ(openKind(s), StorageKind::invalidPath);

    test::writeText(store(), "not a store at all, just text that is long enough");
    EXPECT_THROW(PersistenceContainerFactory::openStorage(selection(Mode::snapshot), *profile, clock),
                 pp::PersistenceError);
}

// Sets a folder's modification time to `age` seconds before the clock.
void age(const fs::path& path, const ManualClock& clock, double seconds) {
    const double unix = clock.now().timeIntervalSinceReferenceDate() + Date::kUnixEpochOffset - seconds;
    timespec times[2];
    times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(unix);
    times[0].tv_nsec = times[1].tv_nsec = 0;
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

TEST_F(ContainerFactoryTest, OpeningPrunesRecoveryCopiesOlderThanThirtyDays) {
    const fs::path folder = root / "PersistenceRecovery";
    fs::create_directory(folder);
    for (const char* name : {"old", "recent", "old-file", ".hidden-old"}) {
        const fs::path item = folder / name;
        if (std::string(name) == "old-file") {
            test::writeText(item, "x");
        } else {
            fs::create_directory(item);
            test::writeText(item / "Velnor.store", "copy");
        }
    }
    age(folder / "old", clock, 31 * kDay);
    age(folder / "recent", clock, 29 * kDay);
    age(folder / "old-file", clock, 400 * kDay);
    age(folder / ".hidden-old", clock, 400 * kDay);

    PersistenceContainerFactory::openStorage(selection(Mode::snapshot), *profile, clock);
    EXPECT_FALSE(fs::exists(folder / "old"));
    EXPECT_TRUE(fs::exists(folder / "recent" / "Velnor.store"));
    EXPECT_TRUE(fs::exists(folder / "old-file"));
    EXPECT_TRUE(fs::exists(folder / ".hidden-old"));
}

TEST_F(ContainerFactoryTest, MissingRecoveryFolderIsNotCreated) {
    PersistenceContainerFactory::openStorage(selection(Mode::snapshot), *profile, clock);
    EXPECT_FALSE(fs::exists(root / "PersistenceRecovery"));
}

TEST_F(ContainerFactoryTest, LinkedRecoveryFolderIsNotFollowed) {
    const fs::path elsewhere = test::makeTempDir("elsewhere");
    fs::create_directory(elsewhere / "old");
    age(elsewhere / "old", clock, 90 * kDay);
    fs::create_directory_symlink(elsewhere, root / "PersistenceRecovery");
    PersistenceContainerFactory::openStorage(selection(Mode::snapshot), *profile, clock);
    EXPECT_TRUE(fs::exists(elsewhere / "old"));
}

// A file manager over a scripted folder listing.
class ScriptedFiles final : public RecoveryCopyFileManager {
public:
    struct Item {
        std::string name;
        ResourceValues values;
        bool valuesFail = false;
        bool removalFails = false;
    };
    std::vector<Item> items;
    bool exists = true;
    bool listingFails = false;
    mutable std::vector<std::string> removed;

    bool fileExists(const fs::path&) const override { return exists; }
    std::vector<fs::path> contentsOfDirectory(const fs::path& folder) const override {
        if (listingFails) throw std::runtime_error("listing");
        std::vector<fs::path> out;
        for (const auto& i : items) out.push_back(folder / i.name);
        return out;
    }
    ResourceValues resourceValues(const fs::path& item) const override {
        const auto& i = find(item);
        if (i.valuesFail) throw std::runtime_error("values");
        return i.values;
    }
    void removeItem(const fs::path& item) const override {
        if (find(item).removalFails) throw std::runtime_error("busy");
        removed.push_back(item.filename().string());
    }

private:
    const Item& find(const fs::path& p) const {
        for (const auto& i : items)
            if (i.name == p.filename().string()) return i;
        throw std::logic_error("unknown item");
    }
};

TEST(RecoveryCopyPruning, DecidesPerEntryAndKeepsGoingPastFailedRemovals) {
    const Date now(800000000);
    const Date old = now.addingTimeInterval(-31 * kDay);
    const Date cutoff = now.addingTimeInterval(-30 * kDay);
    ScriptedFiles files;
    files.items = {
        {"stuck", {true, old}, false, true},
        {"undated", {true, std::nullopt}},
        {"unknown-kind", {std::nullopt, old}},
        {"file", {false, old}},
        {"at-cutoff", {true, cutoff}},
        {"old", {true, old}},
    };
    PersistenceContainerFactory::pruneRecoveryCopies("/recovery", now, files, 30 * kDay);
    EXPECT_EQ(files.removed, (std::vector<std::string>{"old"}));

    files.removed.clear();
    PersistenceContainerFactory::pruneRecoveryCopies("/recovery", now, files, -1);
    EXPECT_TRUE(files.removed.empty());

    files.exists = false;
    PersistenceContainerFactory::pruneRecoveryCopies("/recovery", now, files, 30 * kDay);
    EXPECT_TRUE(files.removed.empty());
}

TEST(RecoveryCopyPruning, ListingAndValueFailuresAreThrownButNeverFailAnOpen) {
    const Date now(800000000);
    ScriptedFiles files;
    files.listingFails = true;
    EXPECT_THROW(PersistenceContainerFactory::pruneRecoveryCopies("/r", now, files, 30 * kDay), std::runtime_error);

    files.listingFails = false;
    files.items = {{"first", {true, now.addingTimeInterval(-40 * kDay)}, true}, {"second", {true, Date(0)}}};
    EXPECT_THROW(PersistenceContainerFactory::pruneRecoveryCopies("/r", now, files, 30 * kDay), std::runtime_error);
    EXPECT_TRUE(files.removed.empty());  // the failure ended the pass

    const fs::path root = test::makeTempDir("library");
    VelnorStorageProfile profile(std::make_shared<VelnorApplicationFileBoundary>(root), "Velnor.store");
    VelnorStorageSelection s;
    s.storeURL = root / "Velnor.store";
    ManualClock clock;
    EXPECT_NO_THROW(PersistenceContainerFactory::openStorage(s, profile, clock, files));
}

TEST(RecoveryContainers, AreFreshInMemoryStoresWithDistinctNames) {
    auto first = PersistenceContainerFactory::makeRecoveryContainer();
    auto second = PersistenceContainerFactory::makeRecoveryContainer();
    std::set<std::string> names;
    for (const auto& c : {first, second}) {
        const std::string& name = c->configuration().name;
        names.insert(name);
        EXPECT_TRUE(c->configuration().isStoredInMemoryOnly);
        ASSERT_EQ(name.size(), 15u + 36u);
        EXPECT_EQ(name.substr(0, 15), "VelnorRecovery-");
        EXPECT_TRUE(platform::foundation::UUID::fromString(name.substr(15)).has_value());
        EXPECT_EQ(name.substr(15), platform::foundation::UUID::fromString(name.substr(15))->uuidString());
        EXPECT_EQ(c->schema().version(), (pp::SchemaVersion{15, 0, 0}));
    }
    EXPECT_EQ(names.size(), 2u);
    {
        pp::ModelContext context(first);
        ClientRecord client;
        client.id = UUID::random();
        context.insert(client);
        context.save();
    }
    pp::ModelContext other(second);
    EXPECT_EQ(other.fetchCount<ClientRecord>(), 0u);
}

TEST(SchemaCapability, ClientNoteTemplatePreferencesNeedTheExactEntityName) {
    auto latest = PersistenceContainerFactory::makeRecoveryContainer();
    EXPECT_TRUE(supportsClientNoteTemplatePreferences(pp::ModelContext(latest)));

    auto v14 = std::make_shared<pp::ModelContainer>(pp::Schema(velnorVersionedSchema(14)),
                                                    pp::ModelConfiguration::inMemory("v14"));
    EXPECT_FALSE(supportsClientNoteTemplatePreferences(pp::ModelContext(v14)));

    pp::VersionedSchema lowerCase{{1, 0, 0}, {pp::entityDescription<ClientNoteTemplatePreferenceRecord>()}};
    lowerCase.entities.front().name = "clientNoteTemplatePreferenceRecord";
    auto other = std::make_shared<pp::ModelContainer>(pp::Schema(lowerCase), pp::ModelConfiguration::inMemory("x"));
    EXPECT_FALSE(supportsClientNoteTemplatePreferences(pp::ModelContext(other)));
}

}  // namespace
}  // namespace velnor
