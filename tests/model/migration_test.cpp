// Stores written at older schema versions open with the current code.
//
// The stores of versions 1-14 under fixtures/stores were written once, by
// the code of their time, and are never regenerated: a change to a record
// of an existing version (instead of a new version) makes them fail to open
// here, as it would every practitioner's library. The descriptions of every
// version are also pinned by their digests below.

#include <gtest/gtest.h>

#include <SQLiteCpp/Database.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "model/records.h"
#include "platform/crypto/sha256.h"
#include "model/schema.h"
#include "platform/persistence/container.h"
#include "platform/persistence/context.h"
#include "tests/model/record_samples.h"
#include "tests/support/test_env.h"

namespace velnor {
namespace {

namespace pp = platform::persistence;
constexpr int kRowsPerTable = 3;
constexpr int kFrozenRowsPerTable = 2;  // as the frozen stores were written

bool listedIn(const pp::VersionedSchema& schema, const std::string& name) {
    for (const auto& e : schema.entities)
        if (e.name == name) return true;
    return false;
}

std::shared_ptr<pp::ModelContainer> openLibrary(const std::string& path) {
    return std::make_shared<pp::ModelContainer>(makeVelnorSchema(), VelnorSchemaMigrationPlan::plan(),
                                                pp::ModelConfiguration::atURL("Velnor", path));
}

// A store as version n wrote it, with rows in every table that version has.
void writeStoreAtVersion(const std::string& path, int n) {
    auto container = std::make_shared<pp::ModelContainer>(pp::Schema(velnorVersionedSchema(n)),
                                                           pp::ModelConfiguration::atURL("Velnor", path));
    pp::ModelContext context(container);
    test::forEachRecordType([&](auto prototype) {
        using R = decltype(prototype);
        if (!listedIn(velnorVersionedSchema(n), R::entityName)) return;
        for (int seed = 1; seed <= kRowsPerTable; ++seed) context.insert(test::sampleRecord<R>(seed));
    });
    context.save();
}

// A copy of the frozen store of version n, in a folder of its own.
std::string copyOfFrozenStore(int n) {
    const std::string path = test::makeTempDir("frozen-v" + std::to_string(n)) + "/Velnor.store";
    std::filesystem::copy_file(std::string(VELNOR_STORE_FIXTURES) + "/Velnor-v" + std::to_string(n) + ".store", path);
    std::filesystem::permissions(path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    return path;
}

// The version's description as text: every record type in order with its
// attributes (name, type, optional, default) and unique attributes.
std::string describe(const pp::VersionedSchema& schema) {
    std::string text = "version " + schema.versionIdentifier.string() + "\n";
    for (const auto& e : schema.entities) {
        text += "entity " + e.name + "\n";
        for (const auto& a : e.attributes) {
            text += "  " + a.name + " " + pp::attributeTypeName(a.type) + (a.optional ? " optional" : "");
            if (a.defaultValue) {
                text += " default ";
                std::visit([&](const auto& v) {
                    if constexpr (std::is_same_v<std::decay_t<decltype(v)>, std::string>) text += "'" + v + "'";
                    else text += std::to_string(v);
                }, *a.defaultValue);
            }
            text += "\n";
        }
        for (const auto& u : e.uniqueAttributes) text += "  unique " + u + "\n";
    }
    return text;
}

std::vector<uint8_t> fileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(Migration, FrozenStoresOfEveryEarlierVersionOpenAtTheLatestWithEveryRowKept) {
    for (int n = 1; n <= 14; ++n) {
        SCOPED_TRACE("frozen store of version " + std::to_string(n));
        const std::string path = copyOfFrozenStore(n);

        auto container = openLibrary(path);
        ASSERT_EQ(container->appliedStages().size(), static_cast<size_t>(15 - n));
        EXPECT_EQ(container->appliedStages().front().fromVersion, (pp::SchemaVersion{n, 0, 0}));
        EXPECT_EQ(container->appliedStages().back().toVersion, (pp::SchemaVersion{15, 0, 0}));

        pp::ModelContext context(container);
        test::forEachRecordType([&](auto prototype) {
            using R = decltype(prototype);
            SCOPED_TRACE(R::entityName);
            auto rows = context.fetch<R>();
            if (!listedIn(velnorVersionedSchema(n), R::entityName)) {
                EXPECT_TRUE(rows.empty());  // added by a stage, empty
                return;
            }
            ASSERT_EQ(rows.size(), static_cast<size_t>(kFrozenRowsPerTable));
            std::set<std::vector<pp::Value>> expected, found;
            for (int seed = 1; seed <= kFrozenRowsPerTable; ++seed)
                expected.insert(test::storedValues(test::sampleRecord<R>(seed)));
            for (const auto& row : rows) found.insert(test::storedValues(*row));
            EXPECT_EQ(found, expected);
        });

        // The file itself now says version 15: a second open runs nothing.
        container.reset();
        EXPECT_TRUE(openLibrary(path)->appliedStages().empty());
    }
}

// Changing the description of a released version (instead of adding a new
// version) changes its digest here.
TEST(Migration, DescriptionsOfEveryVersionKeepTheirDigests) {
    const std::vector<std::string> digests{
        "0ce70b3d9c259165a6174291bf2b046e8cd5b41b29bc5c6b8d51c302a46c035d",  // version 1
        "290afa32e9bcb1ec377b8e021f52078247da22fc47bf16897a46f58d289ae201",  // version 2
        "803eb5f6e2ba04f9794482dfe9a3007cd33ced3b4a9660960760034859b6a341",  // version 3
        "842a9ec229b426da491e00f1d68b1ef2f97d0e9ec146d4f817d630907aa7185e",  // version 4
        "82e476af4377471a9ddc85dee3f0278c8a8a07cfbd05664b1ff7a3f21ca3f690",  // version 5
        "63358a28e6fa1cdb29168fe2ea2fa23c7f43daead15cb0b34f98eb3bc7356ca2",  // version 6
        "01ba5a0251c474f8feba727c716367d3729f6e8d2c5cbe3f1b0f9b1d1b085277",  // version 7
        "edc07a630de40b308a36061b0574c92538a3d555134b7f9da8c3f96a63083f45",  // version 8
        "3d7bf706bdac95b4ba072bcf035bc38328d1abc494ffd50439cd9d45419cf3d6",  // version 9
        "7deec576568dc590167995ece0af63a013b9406e62021f79c516182b93aa87d3",  // version 10
        "c0c46a57e3f66a94b8aa2516104e71d9d6141745884eb03915a145cd75036205",  // version 11
        "e24f55cc5114016cfd304be59c7fb996da68e0780fe0ecc6ba85f53225c966a2",  // version 12
        "2fb0b5ae7e28e9c358c4a8c412c8eaf611d0c358f8885b9b18a8fe09c3458a88",  // version 13
        "76b883b8640c55815fa10a594d06b7abbc0791764ad2acdb99b78d9ac95fd5a7",  // version 14
        "8025b60c468315f00f8f35ffe2f40ea10c641a7f97ac469d88ca84af2ccce341",  // version 15
    };
    ASSERT_EQ(digests.size(), static_cast<size_t>(kVelnorSchemaVersionCount));
    for (int n = 1; n <= kVelnorSchemaVersionCount; ++n)
        EXPECT_EQ(platform::crypto::sha256Hex(describe(velnorVersionedSchema(n))), digests[static_cast<size_t>(n - 1)])
            << "version " << n << " now reads:\n"
            << describe(velnorVersionedSchema(n));
}

TEST(Migration, StageCountsFollowTheStoredVersion) {
    struct Case {
        int version;
        std::vector<std::pair<int, int>> stages;
    };
    const std::vector<Case> cases = {
        {13, {{13, 14}, {14, 15}}},
        {14, {{14, 15}}},
        {15, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.version);
        std::string path;
        if (c.version < 15) {
            path = copyOfFrozenStore(c.version);
        } else {
            path = test::makeTempDir("stages") + "/Velnor.store";
            writeStoreAtVersion(path, c.version);
        }
        auto container = openLibrary(path);
        std::vector<std::pair<int, int>> applied;
        for (const auto& s : container->appliedStages()) applied.emplace_back(s.fromVersion.major, s.toVersion.major);
        EXPECT_EQ(applied, c.stages);
        EXPECT_EQ(container->schema().version(), (pp::SchemaVersion{15, 0, 0}));
    }
}

TEST(Migration, UnknownFutureVersionIsRefusedAndTheFileLeftUntouched) {
    const std::string folder = test::makeTempDir("future");
    const std::string path = folder + "/Velnor.store";
    writeStoreAtVersion(path, 15);
    {
        SQLite::Database db(path, SQLite::OPEN_READWRITE);
        db.exec("UPDATE store_metadata SET value = '16.0.0' WHERE key = 'version'");
        db.exec("PRAGMA wal_checkpoint(TRUNCATE)");
        db.exec("PRAGMA journal_mode = DELETE");
    }
    ASSERT_FALSE(std::filesystem::exists(path + "-wal"));
    const auto before = fileBytes(path);
    const auto beforeTime = std::filesystem::last_write_time(path);

    try {
        openLibrary(path);
        FAIL() << "a newer store must be refused";
    } catch (const pp::PersistenceError& e) {
        EXPECT_EQ(e.kind(), pp::PersistenceError::Kind::incompatibleVersion);
    }
    EXPECT_EQ(fileBytes(path), before);
    EXPECT_EQ(std::filesystem::last_write_time(path), beforeTime);
    EXPECT_FALSE(std::filesystem::exists(path + "-wal"));
    EXPECT_FALSE(std::filesystem::exists(path + "-shm"));
}

}  // namespace
}  // namespace velnor
