#include "app/storage/replica_identities.h"

#include <array>
#include <string_view>

namespace velnor {

namespace {

constexpr size_t kMaxScopeIdentifierBytes = 512;

bool validScopeIdentifier(const std::string& text) {
    return !text.empty() && text.size() <= kMaxScopeIdentifierBytes && text.find('\n') == std::string::npos;
}

bool isLowerHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

bool validAccountID(std::string_view text) {
    static constexpr std::array<std::string_view, 3> kProviders{"apple", "google", "microsoft"};
    static constexpr std::string_view kMiddle = "-signin#sha256:";
    for (const auto provider : kProviders) {
        if (!text.starts_with(provider)) continue;
        std::string_view rest = text.substr(provider.size());
        if (!rest.starts_with(kMiddle)) return false;
        rest.remove_prefix(kMiddle.size());
        if (rest.size() != 64) return false;
        for (const char c : rest)
            if (!isLowerHex(c)) return false;
        return true;
    }
    return false;
}

bool validMigrationIdentifier(std::string_view text) {
    if (text.size() < 8 || text.size() > 180) return false;
    for (const char c : text) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                        c == '_' || c == ':' || c == '-';
        if (!ok) return false;
    }
    return true;
}

}  // namespace

const ReplicaScope& ReplicaScope::validate(const ReplicaScope& scope) {
    if (!validScopeIdentifier(scope.accountID) || !validScopeIdentifier(scope.libraryID) ||
        scope.storageGeneration < 1 || scope.writerGeneration < 1)
        throw ReplicaMilestoneError(ReplicaMilestoneError::Kind::invalidScope);
    return scope;
}

ReplicaPreviewMigrationError::ReplicaPreviewMigrationError(Kind kind)
    : Error("ReplicaPreviewMigrationError.invalidState"), kind_(kind) {}

const ReplicaPreviewMigrationIdentity& ReplicaPreviewMigrationIdentity::validate(
    const ReplicaPreviewMigrationIdentity& identity) {
    if (!validAccountID(identity.accountID) || !validMigrationIdentifier(identity.libraryID) ||
        !validMigrationIdentifier(identity.deviceID))
        throw ReplicaPreviewMigrationError(ReplicaPreviewMigrationError::Kind::invalidState);
    return identity;
}

}  // namespace velnor
