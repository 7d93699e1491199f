#include "app/storage/storage_mode_state.h"

#include <algorithm>
#include <array>
#include <utility>

#include "app/storage/replica_identities.h"
#include "app/storage/storage_error.h"
#include "platform/foundation/uuid.h"

namespace velnor {

namespace {

using Kind = VelnorStorageError::Kind;
using Mode = VelnorCloudStorageMode;

constexpr std::array<std::pair<Mode, const char*>, 4> kModes{{
    {Mode::snapshot, "snapshot"},
    {Mode::awaitingMigration, "awaitingMigration"},
    {Mode::preparingReplica, "preparingReplica"},
    {Mode::replica, "replica"},
}};

constexpr size_t kMaxDeviceIDBytes = 512;
constexpr std::array<int64_t, 5> kRetentionDays{14, 30, 90, 180, 365};
constexpr const char* kPendingLibraryID = "pending-library";

[[noreturn]] void fail(Kind kind) { throw VelnorStorageError(kind); }

bool hasControlCharacter(const std::string& text) {
    // Bytes of multi-byte UTF-8 sequences are all >= 0x80, so a byte test
    // finds exactly the scalars below U+0020 and U+007F.
    return std::any_of(text.begin(), text.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u < 0x20 || u == 0x7f;
    });
}

bool validDeviceID(const std::string& deviceID) {
    return !deviceID.empty() && deviceID.size() <= kMaxDeviceIDBytes && !hasControlCharacter(deviceID);
}

}  // namespace

std::string rawValue(VelnorCloudStorageMode mode) {
    for (const auto& [m, raw] : kModes)
        if (m == mode) return raw;
    return {};
}

std::optional<VelnorCloudStorageMode> cloudStorageModeFromRaw(const std::string& raw) {
    for (const auto& [m, text] : kModes)
        if (raw == text) return m;
    return std::nullopt;
}

const VelnorStorageBinding& VelnorStorageBinding::validated() const {
    ReplicaScope::validate(ReplicaScope{accountID, libraryID, storageGeneration, writerGeneration});
    if (!validDeviceID(deviceID)) fail(Kind::invalidMetadata);
    return *this;
}

void VelnorBackupPreference::validated(const std::optional<VelnorStorageBinding>& binding) const {
    // The account and device identifiers follow the binding rules.
    VelnorStorageBinding{accountID, binding ? binding->libraryID : kPendingLibraryID, deviceID, 1, 1}.validated();
    if (binding && (accountID != binding->accountID || deviceID != binding->deviceID)) fail(Kind::identityMismatch);
    if (!generation) return;

    const VelnorBackupGenerationRequest& request = *generation;
    request.previous.validated();
    if (request.previous.accountID != accountID || request.previous.deviceID != deviceID) fail(Kind::invalidMetadata);
    if (!platform::foundation::UUID::fromString(request.operationID)) fail(Kind::invalidMetadata);
    if (request.namespaceGeneration != 0 && request.namespaceGeneration != request.previous.storageGeneration)
        fail(Kind::invalidMetadata);
    if (std::find(kRetentionDays.begin(), kRetentionDays.end(), request.retentionDays) == kRetentionDays.end())
        fail(Kind::invalidMetadata);
    if (request.receipt) {
        const VelnorStorageBinding& receipt = request.receipt->validated();
        if (!receipt.hasSameIdentity(request.previous) ||
            request.previous.storageGeneration == std::numeric_limits<int64_t>::max() ||
            receipt.storageGeneration != request.previous.storageGeneration + 1 ||
            receipt.writerGeneration <= request.previous.writerGeneration)
            fail(Kind::identityMismatch);
    }
    // While a change is pending the library is bound to the old generation
    // or already to the granted one.
    if (binding != request.previous && binding != request.receipt) fail(Kind::identityMismatch);
}

const VelnorStorageModeState& VelnorStorageModeState::validated() const {
    if (version != kVersion || schemaFloor != kSchemaFloor || revision < 1 || revision > kMaxRevision)
        fail(Kind::unsupportedSchema);
    if (requiresAdoptedStore && mode != Mode::replica) fail(Kind::invalidMetadata);
    if (mode == Mode::snapshot) {
        if (binding) fail(Kind::invalidMetadata);
    } else {
        if (!binding) fail(Kind::invalidMetadata);
        binding->validated();
    }
    if (retiredBackupScope) {
        retiredBackupScope->validated();
        if (!binding || !binding->hasSameIdentity(*retiredBackupScope) ||
            binding->storageGeneration <= retiredBackupScope->storageGeneration)
            fail(Kind::identityMismatch);
    }
    if (backupPreference) backupPreference->validated(binding);
    return *this;
}

void VelnorStorageModeState::setBackupPreference(const std::string& accountID, const std::string& deviceID,
                                                 bool enabled) {
    const bool legacyMode = mode == Mode::snapshot || mode == Mode::awaitingMigration;
    if (!backupPreference) {
        backupPreference = VelnorBackupPreference{accountID, deviceID, enabled, !enabled, enabled && legacyMode,
                                                  std::nullopt};
        return;
    }
    VelnorBackupPreference& preference = *backupPreference;
    if (preference.accountID != accountID || preference.deviceID != deviceID) fail(Kind::identityMismatch);
    preference.enabled = enabled;
    if (enabled) {
        if (legacyMode) preference.legacyEnableRequired = true;
    } else {
        preference.disableRequired = true;
        preference.legacyEnableRequired = false;
    }
}

void VelnorStorageModeState::completeBackupDisable() {
    if (backupPreference) backupPreference->disableRequired = false;
}

void VelnorStorageModeState::completeLegacyBackupEnable() {
    if (!backupPreference || !backupPreference->enabled || backupPreference->disableRequired)
        fail(Kind::invalidMetadata);
    backupPreference->legacyEnableRequired = false;
}

VelnorBackupGenerationRequest VelnorStorageModeState::ensureBackupGenerationRequest(int64_t namespaceGeneration,
                                                                                    int64_t retentionDays) {
    if (!binding || !backupPreference || !backupPreference->enabled || backupPreference->disableRequired)
        fail(Kind::invalidMetadata);
    if (backupPreference->generation) return *backupPreference->generation;
    // Whether the generation and retention fit is the validation's call.
    backupPreference->generation = VelnorBackupGenerationRequest{
        platform::foundation::UUID::random().lowercaseString(), *binding, namespaceGeneration, retentionDays,
        std::nullopt};
    return *backupPreference->generation;
}

void VelnorStorageModeState::recordBackupGenerationReceipt(const std::string& operationID,
                                                          const VelnorStorageBinding& receipt) {
    if (!backupPreference || !backupPreference->generation || backupPreference->generation->operationID != operationID)
        fail(Kind::identityMismatch);
    auto& stored = backupPreference->generation->receipt;
    if (!stored) {
        stored = receipt;
    } else if (*stored != receipt) {
        fail(Kind::identityMismatch);
    }
}

void VelnorStorageModeState::completeBackupGeneration(const VelnorStorageBinding& receipt) {
    if (!backupPreference || !backupPreference->generation || backupPreference->generation->receipt != receipt)
        fail(Kind::identityMismatch);
    const VelnorStorageBinding previous = backupPreference->generation->previous;
    if (binding != previous && binding != receipt) fail(Kind::identityMismatch);
    retiredBackupScope = previous;
    binding = receipt;
    mode = Mode::replica;
    backupPreference->generation.reset();
    backupPreference->legacyEnableRequired = false;
}

void VelnorStorageModeState::clearRetiredBackupScope(const VelnorStorageBinding& scope) {
    if (retiredBackupScope != scope) fail(Kind::identityMismatch);
    retiredBackupScope.reset();
}

}  // namespace velnor
