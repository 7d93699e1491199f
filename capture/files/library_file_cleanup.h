#pragma once

// Removal of the files of deleted library items, and clinical file
// maintenance: removal of whole sets of clinical files under a lock, checked
// entry by entry through folder descriptors (never through a symbolic link)
// before anything goes, and made durable with fsync.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "capture/files/local_file_store.h"
#include "store/services/capture_devices.h"
#include "store/services/client_context.h"

namespace platform::persistence {
class ModelContainer;
}

namespace velnor::capture {

// Reads every tombstone and removes the files of items the library no
// longer holds. Never changes a tombstone; what fails is counted (deferred)
// and retried by the next run. It takes the session store's file-store
// interfaces, so the store can run it over its own members; the capture file
// store stands behind the first (SessionStoreFileStore). A store that is
// missing counts its tombstones as deferred.
class DeletedLibraryFileCleanup {
public:
    DeletedLibraryFileCleanup(std::shared_ptr<platform::persistence::ModelContainer> modelContainer,
                              std::shared_ptr<velnor::LocalFileStore> fileStore,
                              std::shared_ptr<velnor::ClientAdditionalContextFileStore> additionalContextFileStore);
    // Throws only when the tombstones cannot be read; else the deferred count.
    int run() const;

private:
    std::shared_ptr<platform::persistence::ModelContainer> modelContainer_;
    std::shared_ptr<velnor::LocalFileStore> fileStore_;
    std::shared_ptr<velnor::ClientAdditionalContextFileStore> additionalContextFileStore_;
};

// The capture file store behind the session store's file-store interface.
class SessionStoreFileStore final : public velnor::LocalFileStore {
public:
    explicit SessionStoreFileStore(capture::LocalFileStore store);
    bool removeRecordings(const UUID& sessionID) override;
    void removeSessionDictationAudio(const UUID& sessionID) override;
    int removeExpiredDictationAudio(Date now) override;
    bool isRetainedAudioExpired(const std::vector<std::optional<std::string>>& paths, Date now) const override;
    int removeLiveTranscriptionScratch() override;
    const capture::LocalFileStore& store() const noexcept { return store_; }

private:
    capture::LocalFileStore store_;
};

// The maintenance errors; the runtime maps them onto the storage error of
// the same names.
class ClinicalFileMaintenanceError : public velnor::Error {
public:
    enum class Kind { invalidPath, ioFailure, metadataBusy };
    explicit ClinicalFileMaintenanceError(Kind kind, const std::string& detail = {});
    Kind kind() const noexcept { return kind_; }

private:
    Kind kind_;
};

inline constexpr const char* kClinicalFileMaintenanceLockName = ".clinical-file-maintenance.lock";

// validate() throws when the library may not be used (its error passes
// unchanged); then, holding ".clinical-file-maintenance.lock" in root (never
// waiting), runs removeLibraryFiles with a descriptor of root.
void runClinicalFileMaintenance(const std::string& root, const std::function<void()>& validate,
                                const std::function<void(int rootFd)>& removeLibraryFiles);
// Checks every named entry and all below it, then removes them, then fsyncs
// the folder.
void removeDirectoryEntriesAndSync(const std::vector<std::string>& names, int folderFd);
void checkOrRemoveEntry(const std::string& name, int folderFd, bool removing);
// Sorted names of an open folder, without "." and ".."; fd stays open.
std::vector<std::string> listDirectoryEntries(int folderFd);

}  // namespace velnor::capture
