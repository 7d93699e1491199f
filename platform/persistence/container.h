#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/persistence/schema.h"

namespace SQLite {
class Database;
}

namespace platform::persistence {

struct ModelConfiguration {
    std::string name;
    std::string url;                     // the store file; unused in memory
    bool isStoredInMemoryOnly = false;

    static ModelConfiguration atURL(std::string name, std::string path) {
        return ModelConfiguration{std::move(name), std::move(path), false};
    }
    // Every in-memory container is its own store, whatever its name: two
    // containers never share data, also when they are given the same name.
    static ModelConfiguration inMemory(std::string name) {
        return ModelConfiguration{std::move(name), {}, true};
    }
};

// One store (an SQLite file in WAL mode, or a private in-memory database)
// serving one schema. Opening a file:
//   - a missing or empty file becomes a new store at the schema's version;
//   - a store at an older version of the plan is brought up stage by stage,
//     each stage in its own transaction;
//   - a store at a version the plan does not know, or a newer one, is refused
//     with PersistenceError(incompatibleVersion) before anything is written:
//     it is inspected through an immutable read-only connection, so not even
//     -wal/-shm files appear.
// The store file and its -wal/-shm files are made 0600 and the folder holding
// them 0700 (created if missing), also when they existed with wider modes. A
// folder with the sticky bit (a shared folder such as /tmp) is never narrowed.
//
// In memory, the contexts of one container share one SQLite cache: reading a
// table while another context of it is inside a save fails at once with
// SQLITE_LOCKED instead of waiting.
//
// Create it with std::make_shared; contexts keep it alive.
class ModelContainer {
public:
    // Without a plan the store must be new or already at the schema's version.
    ModelContainer(Schema schema, ModelConfiguration configuration);
    ModelContainer(Schema schema, SchemaMigrationPlan plan, ModelConfiguration configuration);
    ~ModelContainer();
    ModelContainer(const ModelContainer&) = delete;
    ModelContainer& operator=(const ModelContainer&) = delete;

    const Schema& schema() const noexcept { return schema_; }
    std::vector<std::string> entityNames() const { return schema_.entityNames(); }
    const ModelConfiguration& configuration() const noexcept { return configuration_; }
    // The stages run while this container opened its store, in order.
    const std::vector<MigrationStage>& appliedStages() const noexcept { return applied_; }

    // Deletes every stored record of the schema's types in one transaction.
    // Deleted content is overwritten in the file and the write-ahead log is
    // truncated, so erased records do not linger on disk. Objects already
    // loaded by contexts stay as they are; contexts should be rolled back.
    void erase();

    // A new connection to the store, for a context.
    std::unique_ptr<SQLite::Database> openConnection() const;

private:
    void openFile(const SchemaMigrationPlan& plan);
    void openInMemory();

    Schema schema_;
    ModelConfiguration configuration_;
    std::string path_;       // absolute store path (file stores)
    std::string memoryURI_;  // in-memory stores
    std::vector<MigrationStage> applied_;
    mutable std::mutex mutex_;                // guards keepAlive_
    std::unique_ptr<SQLite::Database> keepAlive_;  // keeps an in-memory store alive; serves erase()
};

}  // namespace platform::persistence
