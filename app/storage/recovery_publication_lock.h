#pragma once

// The recovery-publication lock: opening the library and publishing a
// recovered or adopted store never run at the same time. An exclusive flock
// on "app/settings/.recovery-publication.lock" under the library root, taken
// without waiting on a descriptor opened per call; a held lock fails at once
// and the lock is not re-entrant.

#include <exception>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "app/storage/file_boundary.h"
#include "app/storage/storage_mode_coordinator.h"
#include "app/storage/storage_profile.h"
#include "platform/foundation/files.h"

namespace velnor {

class RecoveryPublicationLock {
public:
    static constexpr std::string_view kSettingsFolder = "app/settings";
    // Resolved first so the boundary checks the settings path.
    static constexpr std::string_view kAdoptedStoreRecordPath = "app/settings/ReplicaAdoptedStore.json";
    static constexpr std::string_view kLockFileName = ".recovery-publication.lock";

    // Opens the settings folder (created owner-only when missing) and takes
    // the lock. Throws the boundary's error, ReplicaPreviewMigrationError
    // invalidState for a folder that cannot be opened, or the platform error
    // of a lock file that is busy or fails its checks.
    static RecoveryPublicationLock acquire(const ReplicaFileBoundary& boundary);

    RecoveryPublicationLock(RecoveryPublicationLock&&) noexcept = default;
    RecoveryPublicationLock& operator=(RecoveryPublicationLock&&) noexcept = default;

private:
    RecoveryPublicationLock(platform::foundation::UniqueFd folder, platform::foundation::LockFile lock)
        : folder_(std::move(folder)), lock_(std::move(lock)) {}

    // Destroyed in reverse order: unlock and close the lock file, then the folder.
    platform::foundation::UniqueFd folder_;
    platform::foundation::LockFile lock_;
};

namespace detail {
// A VelnorStorageError keeps its case; anything else becomes invalidMetadata.
[[noreturn]] void rethrowAsStorageError(std::exception_ptr error);
}  // namespace detail

// Validates the root (its error unchanged), takes the lock, selects the store
// under the storage-mode lock and runs body with the selection. The body's own
// errors pass through unchanged; every earlier failure is a
// VelnorStorageError. The lock is released before the call returns or throws.
template <class Body>
auto withRecoveryPublicationLock(const VelnorStorageProfile& profile, const ReplicaAdoptedStoreLocator& adoption,
                                 Body&& body) -> std::invoke_result_t<Body&, const VelnorStorageSelection&> {
    profile.boundary().validateRoot();
    bool bodyReached = false;
    try {
        const RecoveryPublicationLock lock = RecoveryPublicationLock::acquire(profile.boundary());
        const VelnorStorageModeCoordinator coordinator(profile);
        return coordinator.withStorageSelection(adoption, bodyReached, body);
    } catch (...) {
        if (bodyReached) throw;
        detail::rethrowAsStorageError(std::current_exception());
    }
}

// The clinical file maintenance the recovery-file clean-up runs: the lock
// ".clinical-file-maintenance.lock" in the boundary's root and the removal of
// obsolete replication files. Both belong to the replication side; the
// runtime passes the real ones.
class RecoveryFileMaintenance {
public:
    virtual ~RecoveryFileMaintenance() = default;
    // Runs job under the maintenance lock; a held lock fails at once.
    virtual void withClinicalFileMaintenanceLock(const ReplicaFileBoundary& boundary,
                                                 const std::function<void()>& job) const = 0;
    virtual void removeObsoleteReplicaFiles(const VelnorStorageProfile& profile, const std::filesystem::path& storeURL,
                                            const std::string& storeIdentifier) const = 0;
};

// The recovery-file clean-up step, under the recovery-publication lock: only a
// replica library bound to exactly accountID has its obsolete replication
// files removed, and only while the maintenance lock is held. Errors are those
// of withRecoveryPublicationLock; the maintenance's own errors pass unchanged.
void runRecoveryFileCleanup(const VelnorStorageProfile& profile, const ReplicaAdoptedStoreLocator& adoption,
                            const std::string& accountID, const std::string& storeIdentifier,
                            const RecoveryFileMaintenance& maintenance);

}  // namespace velnor
