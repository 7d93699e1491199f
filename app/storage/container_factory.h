#pragma once

// Opens the library store for the runtime and refuses a store whose
// replication records contradict the storage mode; makes in-memory recovery
// containers; prunes old recovery copies.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "app/storage/replica_identities.h"
#include "app/storage/storage_mode_coordinator.h"
#include "app/storage/storage_profile.h"
#include "platform/foundation/clock.h"
#include "platform/foundation/date.h"
#include "platform/persistence/container.h"
#include "platform/persistence/context.h"

namespace velnor {

struct VelnorOpenedStorage {
    std::shared_ptr<platform::persistence::ModelContainer> container;
    VelnorStorageSelection selection;
};

// What pruning needs of the file system; tests substitute failures.
class RecoveryCopyFileManager {
public:
    struct ResourceValues {
        std::optional<bool> isDirectory;
        std::optional<platform::foundation::Date> contentModificationDate;
    };

    virtual ~RecoveryCopyFileManager() = default;
    virtual bool fileExists(const std::filesystem::path& path) const = 0;
    // Direct entries, hidden ones skipped; throws when the folder cannot be listed.
    virtual std::vector<std::filesystem::path> contentsOfDirectory(const std::filesystem::path& folder) const = 0;
    // Throws when the values cannot be read.
    virtual ResourceValues resourceValues(const std::filesystem::path& item) const = 0;
    // Removes the item and everything in it; throws on failure.
    virtual void removeItem(const std::filesystem::path& item) const = 0;

    // The real file system. A symbolic link is never followed: it reads as
    // "not a directory" and is kept.
    static const RecoveryCopyFileManager& standard();
};

class PersistenceContainerFactory {
public:
    static constexpr std::string_view kRecoveryFolderName = "PersistenceRecovery";
    static constexpr double kRecoveryRetentionSeconds = 2592000;  // 30 days
    static constexpr std::string_view kLibraryConfigurationName = "Velnor";
    static constexpr std::string_view kRecoveryContainerPrefix = "VelnorRecovery-";
    static constexpr int64_t kJournalStateSchema = 2;

    // The two keys of the journal's state document read at open; every other
    // key is ignored.
    struct JournalScopeHeader {
        int64_t schema = 0;
        ReplicaScope scope;
        // Throws platform::coding::DecodingError.
        static JournalScopeHeader decode(const std::vector<uint8_t>& stateData);
    };

    PersistenceContainerFactory() = delete;

    // Prunes old recovery copies (errors dropped), opens the library container
    // at the selection's store and verifies its replication records. Errors of
    // the container and of the check pass through unchanged.
    static VelnorOpenedStorage openStorage(
        const VelnorStorageSelection& selection, const VelnorStorageProfile& profile,
        const platform::foundation::Clock& clock = *platform::foundation::SystemClock::shared(),
        const RecoveryCopyFileManager& files = RecoveryCopyFileManager::standard());

    // An in-memory container over the latest schema with the migration plan,
    // under a fresh "VelnorRecovery-<UUID>" name.
    static std::shared_ptr<platform::persistence::ModelContainer> makeRecoveryContainer();

    // Removes directories in folder last modified before now - retention;
    // plain files, undated directories and failed removals are left.
    static void pruneRecoveryCopies(const std::filesystem::path& folder, platform::foundation::Date now,
                                    const RecoveryCopyFileManager& files, double retentionSeconds);

    // VelnorStorageError invalidMetadata / replicaRecoveryRequired /
    // identityMismatch when the replication records do not fit the mode.
    static void verifyReplicaRecords(const std::shared_ptr<platform::persistence::ModelContainer>& container,
                                     const VelnorStorageSelection& selection);
};

// Whether the context's schema has client note template preferences; every
// reader and writer of that record type asks first.
bool supportsClientNoteTemplatePreferences(const platform::persistence::ModelContext& context);

}  // namespace velnor
