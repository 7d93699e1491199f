#pragma once

// Reads, writes and changes the storage-mode state file "CloudStorageMode.json"
// in the library root, always through the profile's file boundary, and
// selects the store to open. Every change runs under the advisory lock
// ".cloud-storage-mode.lock", which is exclusive across processes, threads and
// tasks, never waited for and not re-entrant.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>

#include "app/storage/replica_identities.h"
#include "app/storage/storage_mode_state.h"
#include "app/storage/storage_profile.h"
#include "platform/foundation/files.h"

namespace velnor {

struct VelnorStorageSelection {
    VelnorStorageModeState state;
    std::filesystem::path storeURL;  // the adopted store or the profile's working store
};

// Where an adopted or recovered store is recorded; none when the library has
// not adopted one. Its errors reach the caller of withStorageSelection as
// they are.
class ReplicaAdoptedStoreLocator {
public:
    virtual ~ReplicaAdoptedStoreLocator() = default;
    virtual std::optional<std::filesystem::path> resolveStoreLocations(const VelnorStorageProfile& profile) const = 0;
};

class VelnorStorageModeCoordinator {
public:
    static constexpr std::string_view kStateFileName = "CloudStorageMode.json";
    static constexpr std::string_view kLockFileName = ".cloud-storage-mode.lock";
    static constexpr std::string_view kTempFilePrefix = ".CloudStorageMode-";
    static constexpr std::string_view kTempFileSuffix = ".tmp";
    static constexpr size_t kMaxStateBytes = 16384;

    explicit VelnorStorageModeCoordinator(VelnorStorageProfile profile) : profile_(std::move(profile)) {}

    const VelnorStorageProfile& profile() const noexcept { return profile_; }

    // Runs body while this process holds the lock; contention throws
    // metadataBusy at once. The body's errors pass through after release.
    template <class Body>
    auto withStorageModeLock(Body&& body) const -> std::invoke_result_t<Body&> {
        platform::foundation::LockFile lock = acquireStorageModeLock();
        return std::invoke(body);
    }

    // None when there is no state file. Takes no lock.
    std::optional<VelnorStorageModeState> readState() const;
    // Validates and atomically replaces the state file. Takes no lock.
    void writeState(const VelnorStorageModeState& state) const;

    // Operations that take the lock themselves.

    // Reads (or creates) the state under the lock, then selects the store and
    // runs body with it outside the lock. bodyReached is set just before the
    // body runs, so the caller can tell a refused selection from a failed body.
    template <class Body>
    auto withStorageSelection(const ReplicaAdoptedStoreLocator& adoption, bool& bodyReached, Body&& body) const
        -> std::invoke_result_t<Body&, const VelnorStorageSelection&> {
        const VelnorStorageSelection selection = selectStore(adoption);
        bodyReached = true;
        return std::invoke(body, selection);
    }
    void requireBinding(const ReplicaPreviewMigrationIdentity& identity) const;
    void adoptRecoveredStore(const ReplicaRecoveryIdentity& identity) const;
    VelnorBackupGenerationRequest requestBackupGeneration(int64_t namespaceGeneration, int64_t retentionDays) const;

    // Operations to call inside a withStorageModeLock body.

    VelnorStorageModeState currentState() const;
    VelnorStorageModeState loadOrCreateState() const;
    // Applies mutation, validates, raises the revision and writes, even when
    // nothing changed. A failing mutation writes nothing.
    void updateState(const std::function<void(VelnorStorageModeState&)>& mutation) const;
    VelnorStorageModeState beginAwaitingMigration(const VelnorStorageBinding& binding) const;
    VelnorStorageModeState beginPreparingReplica(const VelnorStorageBinding& binding) const;
    VelnorStorageModeState activateReplica(const VelnorStorageBinding& binding) const;
    void markAdoptedReplica(const VelnorStorageBinding& binding) const;
    // The store file and its "-wal" and "-shm" companions must be regular
    // files under the root, or missing.
    void checkStoreFiles(const std::filesystem::path& storeURL) const;

private:
    platform::foundation::LockFile acquireStorageModeLock() const;
    VelnorStorageSelection selectStore(const ReplicaAdoptedStoreLocator& adoption) const;
    // Raises the revision and writes; returns the written state.
    VelnorStorageModeState writeNextRevision(VelnorStorageModeState state) const;

    VelnorStorageProfile profile_;
};

}  // namespace velnor
