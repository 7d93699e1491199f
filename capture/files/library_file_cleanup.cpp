#include "capture/files/library_file_cleanup.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "model/records.h"
#include "platform/foundation/files.h"
#include "platform/persistence/context.h"

namespace velnor::capture {

namespace pp = platform::persistence;
using platform::foundation::UniqueFd;
using MaintenanceKind = ClinicalFileMaintenanceError::Kind;

namespace {

template <class R, class M, class V>
size_t countWhere(pp::ModelContext& context, M R::*member, const V& value) {
    pp::FetchDescriptor<R> descriptor;
    descriptor.predicate = pp::Predicate<R>::equal(member, value);
    return context.fetchCount(descriptor);
}

std::vector<std::string> nonEmptyComponents(const std::string& text) {
    std::vector<std::string> parts;
    size_t start = 0;
    while (start <= text.size()) {
        const size_t slash = text.find('/', start);
        const size_t end = slash == std::string::npos ? text.size() : slash;
        if (end > start) parts.push_back(text.substr(start, end - start));
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    return parts;
}

std::optional<UUID> uuidText(const std::string& text) {
    return text.size() == 36 ? UUID::fromString(text) : std::nullopt;
}

const char* maintenanceText(MaintenanceKind kind) {
    switch (kind) {
    case MaintenanceKind::invalidPath: return "invalidPath";
    case MaintenanceKind::ioFailure: return "ioFailure";
    case MaintenanceKind::metadataBusy: return "metadataBusy";
    }
    return "";
}

}  // namespace

SessionStoreFileStore::SessionStoreFileStore(capture::LocalFileStore store) : store_(std::move(store)) {}

bool SessionStoreFileStore::removeRecordings(const UUID& sessionID) { return store_.removeRecordings(sessionID); }

void SessionStoreFileStore::removeSessionDictationAudio(const UUID& sessionID) {
    store_.removeSessionDictationAudio(sessionID);
}

int SessionStoreFileStore::removeExpiredDictationAudio(Date now) { return store_.pruneExpiredDictationAudio(now); }

int SessionStoreFileStore::removeLiveTranscriptionScratch() { return store_.removeLiveTranscriptionScratch(); }

bool SessionStoreFileStore::isRetainedAudioExpired(const std::vector<std::optional<std::string>>& paths,
                                                   Date now) const {
    return store_.isRetainedAudioExpired(paths, now);
}

DeletedLibraryFileCleanup::DeletedLibraryFileCleanup(
    std::shared_ptr<pp::ModelContainer> modelContainer, std::shared_ptr<velnor::LocalFileStore> fileStore,
    std::shared_ptr<velnor::ClientAdditionalContextFileStore> additionalContextFileStore)
    : modelContainer_(std::move(modelContainer)),
      fileStore_(std::move(fileStore)),
      additionalContextFileStore_(std::move(additionalContextFileStore)) {}

int DeletedLibraryFileCleanup::run() const {
    pp::ModelContext context(modelContainer_);
    const auto tombstones = context.fetch(pp::FetchDescriptor<SyncTombstoneRecord>{});  // throws: nothing removed
    int deferred = 0;
    for (const auto& tombstone : tombstones) {
        try {
            if (tombstone->recordTypeRaw == "clientContextFile") {
                const auto parts = nonEmptyComponents(tombstone->recordID);
                std::optional<UUID> client, file;
                if (parts.size() == 3) {
                    client = uuidText(parts[0]);
                    file = uuidText(parts[1]);
                }
                const bool kindOK = parts.size() == 3 && (parts[2] == "pdf" || parts[2] == "docx" || parts[2] == "xlsx");
                if (!client || !file || !kindOK) {
                    ++deferred;  // malformed, on every run while it exists
                    continue;
                }
                if (countWhere(context, &ClientAdditionalContextFileRecord::id, *file) != 0) continue;
                if (!additionalContextFileStore_) throw std::runtime_error("no client file store");
                additionalContextFileStore_->deleteFile(*file, parts[2], *client);  // "<file>.<kind>"
                continue;
            }
            const auto id = uuidText(tombstone->recordID);
            if (!id) continue;
            if (tombstone->recordTypeRaw == "client") {
                if (countWhere(context, &ClientRecord::id, *id) != 0) continue;
                if (!additionalContextFileStore_) throw std::runtime_error("no client file store");
                additionalContextFileStore_->removeClientFolder(*id);
            } else if (tombstone->recordTypeRaw == "session") {
                if (countWhere(context, &SessionRecord::id, *id) != 0) continue;
                if (!fileStore_) throw std::runtime_error("no file store");
                fileStore_->removeRecordings(*id);
                fileStore_->removeSessionDictationAudio(*id);
            }
        } catch (const std::exception&) {
            ++deferred;
        }
    }
    return deferred;
}

ClinicalFileMaintenanceError::ClinicalFileMaintenanceError(Kind kind, const std::string& detail)
    : velnor::Error(std::string(maintenanceText(kind)) + (detail.empty() ? "" : ": " + detail)), kind_(kind) {}

std::vector<std::string> listDirectoryEntries(int folderFd) {
    const int copy = ::fcntl(folderFd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) throw ClinicalFileMaintenanceError(MaintenanceKind::ioFailure, "dup");
    DIR* dir = ::fdopendir(copy);
    if (!dir) {
        ::close(copy);
        throw ClinicalFileMaintenanceError(MaintenanceKind::ioFailure, "fdopendir");
    }
    ::rewinddir(dir);
    std::vector<std::string> names;
    errno = 0;
    while (dirent* e = ::readdir(dir)) {
        const std::string name = e->d_name;
        if (name != "." && name != "..") names.push_back(name);
        errno = 0;
    }
    const int err = errno;
    ::closedir(dir);
    if (err != 0) throw ClinicalFileMaintenanceError(MaintenanceKind::ioFailure, "readdir");
    std::sort(names.begin(), names.end());
    return names;
}

void checkOrRemoveEntry(const std::string& name, int folderFd, bool removing) {
    if (name.empty() || name.find('/') != std::string::npos)
        throw ClinicalFileMaintenanceError(MaintenanceKind::invalidPath, "entry name");
    struct stat st {};
    if (::fstatat(folderFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        throw ClinicalFileMaintenanceError(MaintenanceKind::invalidPath, "fstatat");
    const bool isDirectory = S_ISDIR(st.st_mode);
    if (st.st_uid != ::geteuid() || (!isDirectory && !S_ISREG(st.st_mode)) || (!isDirectory && st.st_nlink != 1))
        throw ClinicalFileMaintenanceError(MaintenanceKind::invalidPath, "unsafe entry");
    if (isDirectory) {
        UniqueFd sub(::openat(folderFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!sub) throw ClinicalFileMaintenanceError(MaintenanceKind::ioFailure, "openat");
        for (const auto& child : listDirectoryEntries(sub.get())) checkOrRemoveEntry(child, sub.get(), removing);
        if (removing && ::fsync(sub.get()) != 0) throw ClinicalFileMaintenanceError(MaintenanceKind::ioFailure, "fsync");
    }
    if (!removing) return;
    if (::unlinkat(folderFd, name.c_str(), isDirectory ? AT_REMOVEDIR : 0) != 0)
        throw ClinicalFileMaintenanceError(MaintenanceKind::ioFailure, "unlinkat");
}

void removeDirectoryEntriesAndSync(const std::vector<std::string>& names, int folderFd) {
    for (const auto& name : names) checkOrRemoveEntry(name, folderFd, false);
    for (const auto& name : names) checkOrRemoveEntry(name, folderFd, true);
    if (::fsync(folderFd) != 0) throw ClinicalFileMaintenanceError(MaintenanceKind::ioFailure, "fsync");
}

void runClinicalFileMaintenance(const std::string& root, const std::function<void()>& validate,
                                const std::function<void(int rootFd)>& removeLibraryFiles) {
    validate();
    UniqueFd folder(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder) throw ClinicalFileMaintenanceError(MaintenanceKind::ioFailure, "open");
    UniqueFd lock(::openat(folder.get(), kClinicalFileMaintenanceLockName,
                           O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
    if (!lock) throw ClinicalFileMaintenanceError(MaintenanceKind::invalidPath, "lock file");
    struct stat st {};
    if (::fstat(lock.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || st.st_nlink != 1 ||
        st.st_size != 0 || (st.st_mode & 077) != 0)
        throw ClinicalFileMaintenanceError(MaintenanceKind::invalidPath, "lock file");
    if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK) throw ClinicalFileMaintenanceError(MaintenanceKind::metadataBusy);
        throw ClinicalFileMaintenanceError(MaintenanceKind::ioFailure, "flock");
    }
    std::exception_ptr failure;
    try {
        removeLibraryFiles(folder.get());
    } catch (...) {
        failure = std::current_exception();
    }
    ::flock(lock.get(), LOCK_UN);
    lock.reset();
    folder.reset();
    if (failure) std::rethrow_exception(failure);
}

}  // namespace velnor::capture
