#pragma once

#include <string>

#include "platform/foundation/error.h"

namespace platform::persistence {

inline constexpr const char* kPersistenceErrorDomain = "persistence";

// The one error of the store. A failure inside SQLite keeps its extended
// result code, so callers can tell a full disk (SQLITE_FULL) from a busy or
// corrupt store.
class PersistenceError : public foundation::PlatformError {
public:
    enum class Kind {
        storeFailure,         // an SQLite call failed; sqliteExtendedCode() says why
        fileSystem,           // preparing the store's folder or files failed (underlying: POSIX error)
        incompatibleVersion,  // the store's schema version is unknown to the plan or newer than it
        incompatibleStore,    // not a store of ours, or its tables do not match its recorded version
        migrationFailed,      // no path of stages, or a stage that is not lightweight
        decodingFailed,       // a stored value does not fit the record (e.g. an unknown raw value)
        invalidModel,         // a record type or schema description the container cannot serve
        invalidOperation,     // a context used the wrong way (for example saving from a save hook)
    };

    PersistenceError(Kind kind, std::string description, int sqliteExtendedCode = 0,
                     std::map<std::string, std::string> userInfo = {},
                     std::shared_ptr<const foundation::PlatformError> underlying = nullptr);

    Kind kind() const noexcept { return kind_; }
    // 0 when the failure did not come from SQLite.
    int sqliteExtendedCode() const noexcept { return sqliteCode_; }
    // The primary SQLite result code (extended code & 0xff), 0 when none.
    int sqlitePrimaryCode() const noexcept { return sqliteCode_ & 0xff; }
    bool isDiskFull() const noexcept;

private:
    Kind kind_;
    int sqliteCode_;
};

const char* kindName(PersistenceError::Kind kind) noexcept;

}  // namespace platform::persistence
