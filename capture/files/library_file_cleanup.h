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

namespace platform::persistence {
class ModelContainer;
}

namespace velnor::capture {

// The client-context file store, as far as the clean-up uses it.
class AdditionalContextFileRemoval {
public:
    virtual ~AdditionalContextFileRemoval() = default;
    // Removes "Clients/<client>" when present; throws on a failed removal.
    virtual void deleteClientFolder(const UUID& clientID) = 0;
    // Removes "Clients/<client>/<file>.<kind>" when present, then the client
    // folder once empty; throws on a failed file removal.
    virtual void deleteFile(const UUID& fileID, const std::string& kind, const UUID& clientID) = 0;
};

// Reads every tombstone and removes the files of items the library no
// longer holds. Never changes a tombstone; what fails is counted (deferred)
// and retried by the next run.
class DeletedLibraryFileCleanup {
public:
    DeletedLibraryFileCleanup(std::shared_ptr<platform::persistence::ModelContainer> modelContainer,
                              LocalFileStore fileStore, std::shared_ptr<AdditionalContextFileRemoval> additionalContextFileStore);
    // Throws only when the tombstones cannot be read; else the deferred count.
    int run() const;

private:
    std::shared_ptr<platform::persistence::ModelContainer> modelContainer_;
    LocalFileStore fileStore_;
    std::shared_ptr<AdditionalContextFileRemoval> additionalContextFileStore_;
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
