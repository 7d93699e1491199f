#include "platform/persistence/container.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <set>

#include "platform/foundation/files.h"
#include "platform/foundation/uuid.h"
#include "platform/persistence/store_sql.h"

namespace platform::persistence {

namespace {

using Kind = PersistenceError::Kind;
constexpr int kBusyTimeoutMs = 5000;

PersistenceError fileError(int err, const std::string& call, const std::string& path) {
    auto posix = std::make_shared<foundation::PlatformError>(foundation::PlatformError::posix(err, call));
    return PersistenceError(Kind::fileSystem, call + " failed for " + path, 0, {{"path", path}}, posix);
}

// SQLite URIs need the path percent-encoded ('?', '#', '%' are special).
std::string uriPath(const std::string& path) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : path) {
        bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '/' ||
                     c == '-' || c == '_' || c == '.' || c == '~';
        if (plain) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

// Narrows an existing item of ours to mode; refuses symbolic links and
// items that are not ours.
void tightenExisting(const std::string& path, bool directory, mode_t mode) {
    int flags = O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | (directory ? O_DIRECTORY : 0);
    const foundation::UniqueFd fd(::open(path.c_str(), flags));
    if (!fd) {
        if (errno == ENOENT && !directory) return;
        throw fileError(errno, "open", path);
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) throw fileError(errno, "fstat", path);
    bool kindOK = directory ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode);
    if (!kindOK || st.st_uid != ::geteuid()) throw fileError(EPERM, "check", path);
    // A shared folder such as /tmp keeps its mode.
    bool shared = directory && (st.st_mode & S_ISVTX);
    if (!shared && (st.st_mode & 07777) != mode && ::fchmod(fd.get(), mode) != 0) throw fileError(errno, "fchmod", path);
}

// Creates missing folders owner-only and narrows the store's folder to 0700.
void preparePrivateFolder(const std::filesystem::path& folder) {
    std::filesystem::path prefix;
    for (const auto& part : folder) {
        prefix /= part;
        if (part == "/") continue;
        if (::mkdir(prefix.c_str(), 0700) == 0) {
            if (::chmod(prefix.c_str(), 0700) != 0) throw fileError(errno, "chmod", prefix);
        } else if (errno != EEXIST) {
            throw fileError(errno, "mkdir", prefix);
        }
    }
    tightenExisting(folder, true, 0700);
}

void createPrivateFileIfMissing(const std::string& path) {
    const foundation::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) {
        if (errno == EEXIST) return;
        throw fileError(errno, "open", path);
    }
    if (::fchmod(fd.get(), 0600) != 0) throw fileError(errno, "fchmod", path);  // whatever the umask
}

struct StoredState {
    bool empty = true;  // no tables at all: a new store
    std::string versionText;
    std::optional<SchemaVersion> version;
    std::vector<std::string> entities;
};

StoredState readState(SQLite::Database& db) {
    StoredState state;
    SQLite::Statement tables(db, "SELECT count(*) FROM sqlite_schema WHERE type = 'table'");
    tables.executeStep();
    if (tables.getColumn(0).getInt64() == 0) return state;
    state.empty = false;
    SQLite::Statement meta(db, "SELECT count(*) FROM sqlite_schema WHERE type = 'table' AND name = ?");
    meta.bind(1, sql::kMetadataTable);
    meta.executeStep();
    if (meta.getColumn(0).getInt64() == 0)
        throw PersistenceError(Kind::incompatibleStore, "the file holds tables but is not a store of this kind");
    SQLite::Statement read(db, "SELECT key, value FROM " + sql::quoteName(sql::kMetadataTable));
    while (read.executeStep()) {
        std::string key = read.getColumn(0).getString();
        std::string value = read.getColumn(1).getString();
        if (key == "version") {
            state.versionText = value;
            state.version = SchemaVersion::parse(value);
        } else if (key == "entities") {
            size_t start = 0;
            while (start <= value.size() && !value.empty()) {
                size_t end = value.find('\n', start);
                if (end == std::string::npos) end = value.size();
                state.entities.push_back(value.substr(start, end - start));
                start = end + 1;
            }
        }
    }
    return state;
}

void writeState(SQLite::Database& db, const VersionedSchema& schema) {
    std::string names;
    for (const auto& e : schema.entities) {
        if (!names.empty()) names += '\n';
        names += e.name;
    }
    SQLite::Statement put(db, "INSERT INTO " + sql::quoteName(sql::kMetadataTable) +
                                  " (key, value) VALUES (?, ?) ON CONFLICT(key) DO UPDATE SET value = excluded.value");
    for (auto [key, value] : {std::pair<const char*, std::string>{"version", schema.versionIdentifier.string()},
                              std::pair<const char*, std::string>{"entities", names}}) {
        put.bind(1, key);
        put.bind(2, value);
        put.exec();
        put.reset();
    }
}

void createStore(SQLite::Database& db, const VersionedSchema& schema) {
    db.exec("CREATE TABLE " + sql::quoteName(sql::kMetadataTable) + " (key TEXT PRIMARY KEY, value TEXT NOT NULL) STRICT");
    for (const auto& e : schema.entities) db.exec(sql::createTableSQL(e));
    writeState(db, schema);
}

const VersionedSchema* findSchema(const SchemaMigrationPlan& plan, const SchemaVersion& v) {
    for (const auto& s : plan.schemas)
        if (s.versionIdentifier == v) return &s;
    return nullptr;
}

const MigrationStage* findStage(const SchemaMigrationPlan& plan, const SchemaVersion& from) {
    for (const auto& s : plan.stages)
        if (s.fromVersion == from) return &s;
    return nullptr;
}

// Checks what the file holds against the plan: known version, not newer than
// the target, a path of stages up to it, tables as the version describes.
const VersionedSchema& checkStoredState(SQLite::Database& db, const StoredState& state,
                                        const SchemaMigrationPlan& plan, const SchemaVersion& target) {
    if (!state.version)
        throw PersistenceError(Kind::incompatibleStore, "the store records no readable schema version",
                               0, {{"storeVersion", state.versionText}});
    const SchemaVersion& v = *state.version;
    if (v > target)
        throw PersistenceError(Kind::incompatibleVersion,
                               "the store was written by a newer schema version " + v.string(), 0,
                               {{"storeVersion", v.string()}, {"latestVersion", target.string()}});
    const VersionedSchema* stored = findSchema(plan, v);
    if (!stored)
        throw PersistenceError(Kind::incompatibleVersion, "the store's schema version " + v.string() + " is unknown",
                               0, {{"storeVersion", v.string()}, {"latestVersion", target.string()}});
    std::vector<std::string> expected;
    for (const auto& e : stored->entities) expected.push_back(e.name);
    if (std::set<std::string>(expected.begin(), expected.end()) !=
        std::set<std::string>(state.entities.begin(), state.entities.end()))
        throw PersistenceError(Kind::incompatibleStore,
                               "the store's record types differ from schema version " + v.string());
    for (const auto& e : stored->entities) sql::verifyTable(db, e);
    // There must be a way up to the target.
    SchemaVersion cursor = v;
    size_t guard = 0;
    while (cursor != target) {
        const MigrationStage* stage = findStage(plan, cursor);
        if (!stage || !(stage->toVersion > cursor) || ++guard > plan.stages.size())
            throw PersistenceError(Kind::migrationFailed, "no migration stage from schema version " + cursor.string(),
                                   0, {{"storeVersion", v.string()}});
        cursor = stage->toVersion;
    }
    return *stored;
}

// A lightweight stage: new tables and new optional columns, nothing else.
void applyLightweight(SQLite::Database& db, const VersionedSchema& from, const VersionedSchema& to) {
    auto refuse = [&](const std::string& why) {
        return PersistenceError(Kind::migrationFailed,
                                "stage " + from.versionIdentifier.string() + " -> " + to.versionIdentifier.string() +
                                    " is not lightweight: " + why);
    };
    for (const auto& old : from.entities) {
        bool kept = false;
        for (const auto& e : to.entities) kept = kept || e.name == old.name;
        if (!kept) throw refuse("drops " + old.name);
    }
    for (const auto& e : to.entities) {
        const EntityDescription* old = nullptr;
        for (const auto& o : from.entities)
            if (o.name == e.name) old = &o;
        if (!old) {
            db.exec(sql::createTableSQL(e));
            continue;
        }
        if (e.attributes.size() < old->attributes.size() ||
            !std::equal(old->attributes.begin(), old->attributes.end(), e.attributes.begin()))
            throw refuse("changes existing attributes of " + e.name);
        if (std::set<std::string>(old->uniqueAttributes.begin(), old->uniqueAttributes.end()) !=
            std::set<std::string>(e.uniqueAttributes.begin(), e.uniqueAttributes.end()))
            throw refuse("changes unique attributes of " + e.name);
        for (size_t i = old->attributes.size(); i < e.attributes.size(); ++i) {
            const auto& a = e.attributes[i];
            if (!a.optional && !a.defaultValue)
                throw refuse("adds required attribute " + e.name + "." + a.name + " without a value");
            db.exec("ALTER TABLE " + sql::quoteName(e.name) + " ADD COLUMN " + sql::columnDefinition(a));
        }
    }
    writeState(db, to);
}

void checkPlan(const Schema& schema, const SchemaMigrationPlan& plan) {
    const VersionedSchema* target = findSchema(plan, schema.version());
    if (!target)
        throw PersistenceError(Kind::invalidModel,
                               "the migration plan has no schema " + schema.version().string());
    if (target->entities != schema.entities())
        throw PersistenceError(Kind::invalidModel,
                               "the plan's schema " + schema.version().string() + " differs from the container's");
    for (const auto& s : plan.schemas) static_cast<void>(Schema{s});  // validates each description
    for (const auto& stage : plan.stages)
        if (!findSchema(plan, stage.fromVersion) || !findSchema(plan, stage.toVersion))
            throw PersistenceError(Kind::invalidModel, "a stage names a schema the plan does not list");
}

std::unique_ptr<SQLite::Database> openDatabase(const std::string& name, int flags) {
    auto db = std::make_unique<SQLite::Database>(name, flags, kBusyTimeoutMs);
    db->exec("PRAGMA synchronous = NORMAL");
    return db;
}

}  // namespace

ModelContainer::ModelContainer(Schema schema, ModelConfiguration configuration)
    : ModelContainer(schema, SchemaMigrationPlan{{schema.versionedSchema()}, {}}, std::move(configuration)) {}

ModelContainer::ModelContainer(Schema schema, SchemaMigrationPlan plan, ModelConfiguration configuration)
    : schema_(std::move(schema)), configuration_(std::move(configuration)) {
    checkPlan(schema_, plan);
    if (configuration_.isStoredInMemoryOnly) {
        openInMemory();
    } else {
        if (configuration_.url.empty()) throw PersistenceError(Kind::invalidModel, "a store needs a file location");
        path_ = std::filesystem::absolute(configuration_.url).lexically_normal().string();
        openFile(plan);
    }
}

ModelContainer::~ModelContainer() = default;

void ModelContainer::openInMemory() {
    // A fresh name per container: in-memory stores never share data.
    memoryURI_ = "file:inmemory-" + foundation::UUID::random().uuidString() + "?mode=memory&cache=shared";
    try {
        keepAlive_ = openDatabase(memoryURI_, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE | SQLite::OPEN_URI);
        SQLite::Transaction tx(*keepAlive_);
        createStore(*keepAlive_, schema_.versionedSchema());
        tx.commit();
    } catch (const SQLite::Exception& e) {
        throw sql::toError(e, "creating an in-memory store");
    }
}

void ModelContainer::openFile(const SchemaMigrationPlan& plan) {
    const SchemaVersion& target = schema_.version();
    const std::string wal = path_ + "-wal";
    const std::string shm = path_ + "-shm";

    // 1. Inspect an existing store without writing anything, so a store we
    //    must refuse stays exactly as it was.
    struct stat st {};
    if (::lstat(path_.c_str(), &st) == 0) {
        if (!S_ISREG(st.st_mode))
            throw PersistenceError(Kind::incompatibleStore, "the store is not a regular file", 0, {{"path", path_}});
        if (st.st_size > 0) {
            struct stat walStat {};
            bool liveWAL = ::lstat(wal.c_str(), &walStat) == 0 && walStat.st_size > 0;
            // immutable=1 creates no -wal/-shm; with a live log we must read it.
            std::string uri = "file:" + uriPath(path_) + (liveWAL ? "?mode=ro" : "?immutable=1");
            try {
                SQLite::Database probe(uri, SQLite::OPEN_READONLY | SQLite::OPEN_URI | SQLite::OPEN_NOFOLLOW);
                StoredState state = readState(probe);
                if (!state.empty) checkStoredState(probe, state, plan, target);
            } catch (const SQLite::Exception& e) {
                throw sql::toError(e, "reading the store", Kind::incompatibleStore);
            }
        }
    } else if (errno != ENOENT) {
        throw fileError(errno, "lstat", path_);
    }

    // 2. Private folder and files.
    preparePrivateFolder(std::filesystem::path(path_).parent_path());
    createPrivateFileIfMissing(path_);
    tightenExisting(path_, false, 0600);
    tightenExisting(wal, false, 0600);
    tightenExisting(shm, false, 0600);

    // 3. Create or migrate, each step under the write lock so a second
    //    opener sees either the old or the new version.
    try {
        keepAlive_ = openDatabase(path_, SQLite::OPEN_READWRITE | SQLite::OPEN_NOFOLLOW);
        keepAlive_->exec("PRAGMA journal_mode = WAL");
        for (;;) {
            SQLite::Transaction tx(*keepAlive_, SQLite::TransactionBehavior::IMMEDIATE);
            StoredState state = readState(*keepAlive_);
            if (state.empty) {
                createStore(*keepAlive_, schema_.versionedSchema());
                tx.commit();
                break;
            }
            const VersionedSchema& stored = checkStoredState(*keepAlive_, state, plan, target);
            if (stored.versionIdentifier == target) break;
            const MigrationStage& stage = *findStage(plan, stored.versionIdentifier);
            applyLightweight(*keepAlive_, stored, *findSchema(plan, stage.toVersion));
            tx.commit();
            applied_.push_back(stage);
        }
    } catch (const SQLite::Exception& e) {
        keepAlive_.reset();
        throw sql::toError(e, "opening the store", applied_.empty() ? Kind::storeFailure : Kind::migrationFailed);
    } catch (...) {
        keepAlive_.reset();
        throw;
    }
    tightenExisting(wal, false, 0600);
    tightenExisting(shm, false, 0600);
}

std::unique_ptr<SQLite::Database> ModelContainer::openConnection() const {
    try {
        if (configuration_.isStoredInMemoryOnly)
            return openDatabase(memoryURI_, SQLite::OPEN_READWRITE | SQLite::OPEN_URI);
        // No OPEN_CREATE: a store removed behind our back must not come back empty.
        return openDatabase(path_, SQLite::OPEN_READWRITE | SQLite::OPEN_NOFOLLOW);
    } catch (const SQLite::Exception& e) {
        throw sql::toError(e, "opening a connection to the store");
    }
}

void ModelContainer::erase() {
    std::lock_guard lock(mutex_);
    try {
        keepAlive_->exec("PRAGMA secure_delete = ON");
        {
            SQLite::Transaction tx(*keepAlive_, SQLite::TransactionBehavior::IMMEDIATE);
            for (const auto& e : schema_.entities()) keepAlive_->exec("DELETE FROM " + sql::quoteName(e.name));
            tx.commit();
        }
        keepAlive_->exec("PRAGMA secure_delete = OFF");
        if (!configuration_.isStoredInMemoryOnly) {
            // Best effort: a reader may hold the log; its pages are rewritten later.
            try {
                keepAlive_->exec("PRAGMA wal_checkpoint(TRUNCATE)");
            } catch (const SQLite::Exception&) {
            }
        }
    } catch (const SQLite::Exception& e) {
        throw sql::toError(e, "erasing the store");
    }
}

}  // namespace platform::persistence
