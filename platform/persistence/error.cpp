#include "platform/persistence/error.h"

#include <sqlite3.h>

namespace platform::persistence {

namespace {
long long codeFor(PersistenceError::Kind kind, int sqliteCode) {
    // The SQLite code is the most useful number to log; our own kinds sit
    // above SQLite's range so the two never collide.
    return sqliteCode != 0 ? sqliteCode : 100000 + static_cast<long long>(kind);
}
}  // namespace

PersistenceError::PersistenceError(Kind kind, std::string description, int sqliteExtendedCode,
                                   std::map<std::string, std::string> userInfo,
                                   std::shared_ptr<const foundation::PlatformError> underlying)
    : PlatformError(kPersistenceErrorDomain, codeFor(kind, sqliteExtendedCode), std::move(description),
                    [&] {
                        userInfo.emplace("kind", kindName(kind));
                        return std::move(userInfo);
                    }(),
                    std::move(underlying)),
      kind_(kind),
      sqliteCode_(sqliteExtendedCode) {}

bool PersistenceError::isDiskFull() const noexcept { return sqlitePrimaryCode() == SQLITE_FULL; }

const char* kindName(PersistenceError::Kind kind) noexcept {
    switch (kind) {
        case PersistenceError::Kind::storeFailure: return "storeFailure";
        case PersistenceError::Kind::fileSystem: return "fileSystem";
        case PersistenceError::Kind::incompatibleVersion: return "incompatibleVersion";
        case PersistenceError::Kind::incompatibleStore: return "incompatibleStore";
        case PersistenceError::Kind::migrationFailed: return "migrationFailed";
        case PersistenceError::Kind::decodingFailed: return "decodingFailed";
        case PersistenceError::Kind::invalidModel: return "invalidModel";
        case PersistenceError::Kind::invalidOperation: return "invalidOperation";
    }
    return "unknown";
}

}  // namespace platform::persistence
