#pragma once

// The replication identities the storage-mode code checks: the scope of a
// replicated library, the identity of a legacy-cloud migration and the
// identity of a verified recovery copy, with their validity rules.

#include <cstdint>
#include <stdexcept>
#include <string>

#include "model/error.h"
#include "model/replica_milestone_error.h"

namespace velnor {

struct ReplicaScope {
    std::string accountID;
    std::string libraryID;
    int64_t storageGeneration = 0;
    int64_t writerGeneration = 0;

    bool operator==(const ReplicaScope&) const = default;

    // Returns the scope unchanged when both identifiers are non-empty, at most
    // 512 UTF-8 bytes and free of line feeds, and both generations are at
    // least 1; otherwise throws ReplicaMilestoneError invalidScope.
    static const ReplicaScope& validate(const ReplicaScope& scope);
};

// The legacy-cloud migration's error; only the case the storage code meets.
class ReplicaPreviewMigrationError : public Error {
public:
    enum class Kind { invalidState };

    explicit ReplicaPreviewMigrationError(Kind kind);
    Kind kind() const noexcept { return kind_; }

private:
    Kind kind_;
};

struct ReplicaPreviewMigrationIdentity {
    std::string accountID;
    std::string libraryID;
    std::string deviceID;

    bool operator==(const ReplicaPreviewMigrationIdentity&) const = default;

    // accountID: "(apple|google|microsoft)-signin#sha256:" + 64 lower-case hex
    // digits; libraryID and deviceID: 8 to 180 of [A-Za-z0-9._:-]. Anything
    // else throws ReplicaPreviewMigrationError invalidState.
    static const ReplicaPreviewMigrationIdentity& validate(const ReplicaPreviewMigrationIdentity& identity);
};

// The identity of a verified recovery copy.
struct ReplicaRecoveryIdentity {
    ReplicaScope scope;
    std::string deviceID;

    bool operator==(const ReplicaRecoveryIdentity&) const = default;
};

}  // namespace velnor
