#include "app/storage/recovery_publication_lock.h"

#include "app/storage/replica_identities.h"
#include "app/storage/storage_error.h"
#include "platform/foundation/error.h"

namespace velnor {

namespace pf = platform::foundation;

RecoveryPublicationLock RecoveryPublicationLock::acquire(const ReplicaFileBoundary& boundary) {
    // The settings folder may not exist on a first run; the boundary creates
    // it owner-only and refuses links and other users' items on the way.
    const auto recordPath = boundary.resolveRelativePath(kAdoptedStoreRecordPath, true);
    const auto folderPath = boundary.resolveRelativePath(kSettingsFolder, false);
    if (recordPath.parent_path() != folderPath)
        throw ReplicaPreviewMigrationError(ReplicaPreviewMigrationError::Kind::invalidState);
    pf::UniqueFd folder;
    try {
        folder = pf::openDirectory(folderPath.string());
    } catch (const pf::PlatformError&) {
        throw ReplicaPreviewMigrationError(ReplicaPreviewMigrationError::Kind::invalidState);
    }
    pf::LockFile lock = pf::LockFile::tryAcquire(folder.get(), kLockFileName);
    return RecoveryPublicationLock(std::move(folder), std::move(lock));
}

void runRecoveryFileCleanup(const VelnorStorageProfile& profile, const ReplicaAdoptedStoreLocator& adoption,
                            const std::string& accountID, const std::string& storeIdentifier,
                            const RecoveryFileMaintenance& maintenance) {
    // Copies: the task that runs this may outlive the caller's values.
    const VelnorStorageProfile ownProfile = profile;
    const std::string account = accountID;
    const std::string identifier = storeIdentifier;
    withRecoveryPublicationLock(ownProfile, adoption, [&](const VelnorStorageSelection& selection) {
        const VelnorStorageModeState& state = selection.state;
        if (state.mode != VelnorCloudStorageMode::replica || !state.binding || state.binding->accountID != account)
            return;
        maintenance.withClinicalFileMaintenanceLock(ownProfile.boundary(), [&] {
            maintenance.removeObsoleteReplicaFiles(ownProfile, selection.storeURL, identifier);
        });
    });
}

namespace detail {

void rethrowAsStorageError(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const VelnorStorageError&) {
        throw;
    } catch (...) {
        throw VelnorStorageError(VelnorStorageError::Kind::invalidMetadata);
    }
}

}  // namespace detail

}  // namespace velnor
