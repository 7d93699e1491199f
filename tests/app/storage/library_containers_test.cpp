#include "app/storage/library_containers.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <memory>

#include "model/records.h"
#include "model/schema.h"
#include "platform/persistence/context.h"
#include "tests/app/storage/storage_fixture.h"

namespace velnor {
namespace {

namespace pp = platform::persistence;
using test::permissionsOf;
using test::storageErrorOf;
using test::StorageKind;

class LibraryContainersTest : public test::StorageRootTest {};

TEST_F(LibraryContainersTest, StoreLocationsOutsideTheRootAreRefused) {
    const std::filesystem::path elsewhere = test::makeTempDir("elsewhere");
    const std::vector<std::filesystem::path> refused = {
        elsewhere / "Velnor.store",
        "Velnor.store",                           // relative
        root,                                     // the root itself
        root.string() + "/",                      // nothing after the root
        root / ".." / root.filename() / "Velnor.store",  // leaves and re-enters
        root / "." / "Velnor.store",
        root.string() + "//Velnor.store",
        root.string() + "-sibling/Velnor.store",  // shares the prefix only
    };
    for (const auto& url : refused) {
        SCOPED_TRACE(url.string());
        EXPECT_EQ(storageErrorOf([&] { makeLibraryModelContainer(url, "Velnor", *profile); }), StorageKind::invalidPath);
    }
    EXPECT_FALSE(std::filesystem::exists(elsewhere / "Velnor.store"));
    EXPECT_FALSE(std::filesystem::exists(root / "Velnor.store"));
}

TEST_F(LibraryContainersTest, StoreOneFolderDeeperCreatesTheFolderOwnerOnly) {
    const auto url = root / "Recovered" / "Velnor.store";
    auto container = makeLibraryModelContainer(url, "Velnor", *profile);
    EXPECT_EQ(permissionsOf(root / "Recovered"), 0700u);
    EXPECT_EQ(permissionsOf(url), 0600u);
    EXPECT_EQ(container->configuration().name, "Velnor");
    EXPECT_EQ(container->schema().version(), (pp::SchemaVersion{15, 0, 0}));
    EXPECT_EQ(container->entityNames().size(), 30u);
}

TEST_F(LibraryContainersTest, ExistingWideStoreFilesAndRootAreNarrowed) {
    const auto url = root / "Velnor.store";
    makeLibraryModelContainer(url, "Velnor", *profile).reset();
    ASSERT_EQ(::chmod(url.c_str(), 0644), 0);
    ASSERT_EQ(::chmod(root.c_str(), 0755), 0);
    auto container = makeLibraryModelContainer(url, "Velnor", *profile);
    EXPECT_EQ(permissionsOf(url), 0600u);
    EXPECT_EQ(permissionsOf(root), 0700u);
    for (const char* suffix : {"-wal", "-shm"}) {
        const std::filesystem::path companion = url.string() + suffix;
        if (!std::filesystem::exists(companion)) continue;
        EXPECT_EQ(permissionsOf(companion), 0600u) << suffix;
    }
}

TEST_F(LibraryContainersTest, OlderStoreIsMigratedThroughThePlan) {
    const auto url = root / "Velnor.store";
    {
        auto old = std::make_shared<pp::ModelContainer>(pp::Schema(velnorVersionedSchema(13)),
                                                        pp::ModelConfiguration::atURL("Velnor", url.string()));
        pp::ModelContext context(old);
        ClientRecord client;
        client.id = UUID::random();
        client.name = "kept";
        context.insert(client);
        context.save();
    }
    auto container = makeLibraryModelContainer(url, std::nullopt, *profile);
    ASSERT_EQ(container->appliedStages().size(), 2u);
    pp::ModelContext context(container);
    auto clients = context.fetch<ClientRecord>();
    ASSERT_EQ(clients.size(), 1u);
    EXPECT_EQ(clients.front()->name, "kept");
    EXPECT_EQ(context.fetchCount<ClientNoteTemplatePreferenceRecord>(), 0u);
}

TEST_F(LibraryContainersTest, DiscoveryContainerIsInMemoryWithoutStagesAndSharesNothing) {
    auto first = makeReplicaDiscoveryContainer(*profile);
    auto second = makeReplicaDiscoveryContainer(*profile);
    for (const auto& c : {first, second}) {
        EXPECT_TRUE(c->configuration().isStoredInMemoryOnly);
        EXPECT_EQ(c->configuration().name, kReplicaDiscoveryContainerName);
        EXPECT_TRUE(c->appliedStages().empty());
        EXPECT_EQ(c->entityNames().size(), 30u);
    }
    {
        pp::ModelContext context(first);
        ReplicaJournalRecord journal;
        journal.id = "store-affinity";
        context.insert(journal);
        context.save();
    }
    pp::ModelContext other(second);
    EXPECT_EQ(other.fetchCount<ReplicaJournalRecord>(), 0u);
    EXPECT_FALSE(std::filesystem::exists(root / "Velnor.store"));
}

TEST_F(LibraryContainersTest, BothContainersRequireAnAcceptableRoot) {
    std::filesystem::remove_all(root);
    EXPECT_TRUE(storageErrorOf([&] { makeReplicaDiscoveryContainer(*profile); }).has_value());
    EXPECT_TRUE(storageErrorOf([&] { makeLibraryModelContainer(root / "Velnor.store", "Velnor", *profile); }).has_value());
    EXPECT_FALSE(std::filesystem::exists(root));
}

}  // namespace
}  // namespace velnor
