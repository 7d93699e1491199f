// Stores written at older schema versions open with the current code.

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
#include "model/schema.h"
#include "platform/persistence/container.h"
#include "platform/persistence/context.h"
#include "tests/model/record_samples.h"
#include "tests/support/test_env.h"

namespace velnor {
namespace {

namespace pp = platform::persistence;
constexpr int kRowsPerTable = 3;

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

std::vector<uint8_t> fileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(Migration, StoresOfEveryEarlierVersionOpenAtTheLatestWithEveryRowKept) {
    for (int n = 1; n <= 14; ++n) {
        SCOPED_TRACE("store written at version " + std::to_string(n));
        const std::string path = test::makeTempDir("v" + std::to_string(n)) + "/Velnor.store";
        writeStoreAtVersion(path, n);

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
            ASSERT_EQ(rows.size(), static_cast<size_t>(kRowsPerTable));
            std::set<std::vector<pp::Value>> expected, found;
            for (int seed = 1; seed <= kRowsPerTable; ++seed) expected.insert(test::storedValues(test::sampleRecord<R>(seed)));
            for (const auto& row : rows) found.insert(test::storedValues(*row));
            EXPECT_EQ(found, expected);
        });

        // The file itself now says version 15: a second open runs nothing.
        container.reset();
        EXPECT_TRUE(openLibrary(path)->appliedStages().empty());
    }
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
        const std::string path = test::makeTempDir("stages") + "/Velnor.store";
        writeStoreAtVersion(path, c.version);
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
