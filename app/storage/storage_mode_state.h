#pragma once

// The storage-mode state: where the library lives, the cloud library it is
// bound to, and the user's cloud backup choice. Stored as one small JSON
// document with sorted keys; every state is validated before it is used or
// written.

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <tuple>

#include "platform/foundation/fields.h"

namespace velnor {

enum class VelnorCloudStorageMode { snapshot, awaitingMigration, preparingReplica, replica };

std::string rawValue(VelnorCloudStorageMode mode);
std::optional<VelnorCloudStorageMode> cloudStorageModeFromRaw(const std::string& raw);

struct VelnorStorageBinding {
    std::string accountID;
    std::string libraryID;
    std::string deviceID;
    int64_t storageGeneration = 0;
    int64_t writerGeneration = 0;

    bool operator==(const VelnorStorageBinding&) const = default;
    // Same account, library and device; generations may differ.
    bool hasSameIdentity(const VelnorStorageBinding& other) const {
        return accountID == other.accountID && libraryID == other.libraryID && deviceID == other.deviceID;
    }
    // The scope rules for account, library and generations (their error as
    // it is), then a non-empty deviceID of at most 512 bytes without control
    // characters (invalidMetadata).
    const VelnorStorageBinding& validated() const;

    static constexpr auto fields() {
        using R = VelnorStorageBinding;
        using platform::foundation::field;
        return std::make_tuple(field("accountID", &R::accountID), field("libraryID", &R::libraryID),
                               field("deviceID", &R::deviceID), field("storageGeneration", &R::storageGeneration),
                               field("writerGeneration", &R::writerGeneration));
    }
};

struct VelnorBackupGenerationRequest {
    std::string operationID;  // a UUID, written in lower case
    VelnorStorageBinding previous;
    int64_t namespaceGeneration = 0;
    int64_t retentionDays = 0;
    std::optional<VelnorStorageBinding> receipt;

    bool operator==(const VelnorBackupGenerationRequest&) const = default;

    static constexpr auto fields() {
        using R = VelnorBackupGenerationRequest;
        using platform::foundation::field;
        return std::make_tuple(field("operationID", &R::operationID), field("previous", &R::previous),
                               field("namespaceGeneration", &R::namespaceGeneration),
                               field("retentionDays", &R::retentionDays), field("receipt", &R::receipt));
    }
};

struct VelnorBackupPreference {
    std::string accountID;
    std::string deviceID;
    bool enabled = false;
    bool disableRequired = false;
    std::optional<bool> legacyEnableRequired;
    std::optional<VelnorBackupGenerationRequest> generation;

    bool operator==(const VelnorBackupPreference&) const = default;
    // Checks the preference against the state's binding (none when unbound).
    void validated(const std::optional<VelnorStorageBinding>& binding) const;

    static constexpr auto fields() {
        using R = VelnorBackupPreference;
        using platform::foundation::field;
        return std::make_tuple(field("accountID", &R::accountID), field("deviceID", &R::deviceID),
                               field("enabled", &R::enabled), field("disableRequired", &R::disableRequired),
                               field("legacyEnableRequired", &R::legacyEnableRequired),
                               field("generation", &R::generation));
    }
};

struct VelnorStorageModeState {
    static constexpr int64_t kVersion = 1;
    static constexpr int64_t kSchemaFloor = 14;
    static constexpr int64_t kMaxRevision = std::numeric_limits<int64_t>::max() - 1;

    int64_t version = kVersion;
    int64_t schemaFloor = kSchemaFloor;
    int64_t revision = 1;
    VelnorCloudStorageMode mode = VelnorCloudStorageMode::snapshot;
    std::optional<VelnorStorageBinding> binding;
    bool requiresAdoptedStore = false;
    std::optional<VelnorBackupPreference> backupPreference;
    std::optional<VelnorStorageBinding> retiredBackupScope;

    bool operator==(const VelnorStorageModeState&) const = default;

    // The state that stands for a missing file.
    static VelnorStorageModeState initial() { return {}; }

    bool isReplicaMode() const {
        return mode == VelnorCloudStorageMode::preparingReplica || mode == VelnorCloudStorageMode::replica;
    }
    const VelnorStorageModeState& validated() const;

    // Changes in place; the caller validates and writes the result.
    void setBackupPreference(const std::string& accountID, const std::string& deviceID, bool enabled);
    void completeBackupDisable();
    void completeLegacyBackupEnable();
    VelnorBackupGenerationRequest ensureBackupGenerationRequest(int64_t namespaceGeneration, int64_t retentionDays);
    void recordBackupGenerationReceipt(const std::string& operationID, const VelnorStorageBinding& receipt);
    void completeBackupGeneration(const VelnorStorageBinding& receipt);
    void clearRetiredBackupScope(const VelnorStorageBinding& scope);

    static constexpr auto fields() {
        using R = VelnorStorageModeState;
        using platform::foundation::field;
        return std::make_tuple(field("version", &R::version), field("schemaFloor", &R::schemaFloor),
                               field("revision", &R::revision), field("mode", &R::mode),
                               field("binding", &R::binding),
                               field("requiresAdoptedStore", &R::requiresAdoptedStore),
                               field("backupPreference", &R::backupPreference),
                               field("retiredBackupScope", &R::retiredBackupScope));
    }
};

}  // namespace velnor

template <>
struct platform::foundation::RawEnum<velnor::VelnorCloudStorageMode> {
    using Raw = std::string;
    static Raw toRaw(velnor::VelnorCloudStorageMode mode) { return velnor::rawValue(mode); }
    static std::optional<velnor::VelnorCloudStorageMode> fromRaw(const Raw& raw) {
        return velnor::cloudStorageModeFromRaw(raw);
    }
};
