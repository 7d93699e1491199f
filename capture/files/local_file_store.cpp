#include "capture/files/local_file_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <system_error>

#include "capture/files/library_file_cleanup.h"
#include "platform/foundation/error.h"
#include "platform/foundation/files.h"

namespace velnor::capture {

namespace fs = std::filesystem;
using platform::foundation::PlatformError;

namespace {

[[noreturn]] void throwFileError(const std::error_code& ec, const std::string& call) {
    throw PlatformError::posix(ec.value() ? ec.value() : EIO, call);
}

std::string join(const std::string& a, const std::string& b) { return (fs::path(a) / b).string(); }

std::string upper(const UUID& id) { return id.uuidString(); }

std::vector<fs::directory_entry> listFolder(const std::string& path, bool includeHidden, std::error_code& ec) {
    std::vector<fs::directory_entry> entries;
    for (fs::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (!includeHidden && !name.empty() && name[0] == '.') continue;
        entries.push_back(*it);
    }
    if (ec) entries.clear();
    return entries;
}

std::optional<UUID> uuidName(const std::string& name) {
    if (name.size() != 36) return std::nullopt;
    return UUID::fromString(name);
}

// A folder directly under the root, opened without following a link; none
// when it does not exist. A link or a non-folder there is refused.
platform::foundation::UniqueFd openLibraryFolder(const std::string& root, const std::string& folder) {
    platform::foundation::UniqueFd rootFd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!rootFd) throw PlatformError::posix(errno, "open");
    platform::foundation::UniqueFd fd(
        ::openat(rootFd.get(), folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd && errno != ENOENT)
        throw ClinicalFileMaintenanceError(ClinicalFileMaintenanceError::Kind::invalidPath, folder);
    return fd;
}

bool entryExists(int folderFd, const std::string& name) {
    struct stat st {};
    return ::fstatat(folderFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

}  // namespace

LocalFileStore::LocalFileStore(std::function<std::string()> rootProvider, double retainedAudioRetryWindow,
                               std::optional<std::string> rootDirectoryOverride,
                               std::optional<std::string> temporaryDirectoryOverride)
    : rootProvider_(std::move(rootProvider)),
      retainedAudioRetryWindow_(retainedAudioRetryWindow),
      rootDirectoryOverride_(std::move(rootDirectoryOverride)),
      temporaryDirectoryOverride_(std::move(temporaryDirectoryOverride)) {}

void LocalFileStore::setJournalEntrySetAsideHandler(std::function<void(const SetAsideJournalEntry&)> handler) {
    setAsideHandler_ = std::move(handler);
}

std::string LocalFileStore::rootDirectory() const {
    if (rootDirectoryOverride_) {
        std::error_code ec;
        fs::create_directories(*rootDirectoryOverride_, ec);
        if (ec) throwFileError(ec, "mkdir");
        return *rootDirectoryOverride_;
    }
    return rootProvider_();
}

std::string LocalFileStore::sessionDirectory(const UUID& sessionID) const {
    return join(join(rootDirectory(), "Recordings"), upper(sessionID));
}

RecordingFileSet LocalFileStore::recordingFileSet(const RecordingCaptureAttempt& attempt) const {
    attempt.validate();
    const std::string folder = sessionDirectory(attempt.sessionID);
    const std::string base = "v" + std::to_string(attempt.version) + "-s" + std::to_string(attempt.segmentIndex) +
                             "-a" + attempt.attemptID.lowercaseString();
    const auto pipeline = attempt.capturePipeline.value_or(RecordingCapturePipeline::legacy);
    RecordingFileSet set;
    set.capturePipeline = pipeline;
    set.captureAttemptID = attempt.attemptID;
    set.directory = folder;
    set.rawTherapistTrackURL = join(folder, "therapist-raw-" + base + ".caf");
    set.therapistTrackURL = pipeline == RecordingCapturePipeline::legacy ? join(folder, "therapist-" + base + ".caf")
                                                                         : set.rawTherapistTrackURL;
    const char* extension = pipeline == RecordingCapturePipeline::appleManagedPostSession ? "mp4" : "caf";
    set.clientTrackURL = join(folder, "client-" + base + "." + extension);
    return set;
}

std::string LocalFileStore::transcriptionDirectory(const UUID& sessionID) const {
    return join(sessionDirectory(sessionID), "transcription-v2");
}

std::string LocalFileStore::sessionDictationURL(const UUID& sessionID, const UUID& dictationID) const {
    return join(join(rootDirectory(), "SessionDictation"), upper(sessionID) + "-" + upper(dictationID));
}

bool LocalFileStore::itemExists(const std::string& path) noexcept {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;  // a dangling link counts as present
}

void LocalFileStore::removeItemIfExists(const std::string& path) noexcept {
    if (!itemExists(path)) return;
    std::error_code ec;
    fs::remove_all(path, ec);
}

void LocalFileStore::removeDirectoryIfEmpty(const std::string& path) noexcept {
    std::error_code ec;
    auto entries = listFolder(path, true, ec);
    if (ec || !entries.empty()) return;
    fs::remove(path, ec);
}

// Clinical files go through the checked removal: no links, only our own
// files, everything checked before the first removal, folders flushed.
bool LocalFileStore::removeRecordings(const UUID& sessionID) const {
    auto recordings = openLibraryFolder(rootDirectory(), "Recordings");
    if (!recordings || !entryExists(recordings.get(), upper(sessionID))) return true;
    removeDirectoryEntriesAndSync({upper(sessionID)}, recordings.get());
    return !entryExists(recordings.get(), upper(sessionID));
}

void LocalFileStore::removeRecordingFiles(const RecordingFileSet& files) const noexcept {
    std::error_code ec;
    fs::remove(files.therapistTrackURL, ec);
    if (fs::path(files.rawTherapistTrackURL).lexically_normal() != fs::path(files.therapistTrackURL).lexically_normal())
        fs::remove(files.rawTherapistTrackURL, ec);
    fs::remove(files.clientTrackURL, ec);
    removeDirectoryIfEmpty(files.directory);
}

int LocalFileStore::removeOrphanedRecordings(const std::optional<std::set<UUID>>& librarySessionIDs,
                                             const std::set<UUID>& deletedSessionIDs) const noexcept {
    try {
        auto recordings = openLibraryFolder(rootDirectory(), "Recordings");
        if (!recordings) return 0;
        // An unreadable or empty library says nothing about what is gone.
        const bool libraryTrusted = librarySessionIDs && !librarySessionIDs->empty();
        int removed = 0;
        for (const auto& name : listDirectoryEntries(recordings.get())) {
            if (name[0] == '.') continue;
            const auto id = uuidName(name);
            if (!id) continue;
            const bool gone = deletedSessionIDs.count(*id) || (libraryTrusted && !librarySessionIDs->count(*id));
            if (!gone) continue;
            try {
                removeDirectoryEntriesAndSync({name}, recordings.get());
                ++removed;
            } catch (const std::exception&) {
            }
        }
        return removed;
    } catch (...) {
        return 0;
    }
}

void LocalFileStore::removeSessionDictationAudio(const UUID& sessionID) const {
    auto folder = openLibraryFolder(rootDirectory(), "SessionDictation");
    if (!folder) return;
    const std::string prefix = upper(sessionID) + "-";
    for (const auto& name : listDirectoryEntries(folder.get()))
        if (name.rfind(prefix, 0) == 0) removeDirectoryEntriesAndSync({name}, folder.get());
}

int LocalFileStore::removeLiveTranscriptionScratch() const noexcept {
    std::error_code ec;
    const std::string base = temporaryDirectoryOverride_ ? *temporaryDirectoryOverride_ : fs::temp_directory_path(ec).string();
    const std::string scratch = join(base, "velnor-live-transcription");
    if (!itemExists(scratch)) return 0;
    int removed = 0;
    for (const auto& entry : listFolder(scratch, false, ec)) {
        std::error_code rc;
        fs::remove_all(entry.path(), rc);
        if (!rc) ++removed;
    }
    removeDirectoryIfEmpty(scratch);
    return removed;
}

std::optional<Date> LocalFileStore::fileDate(const std::string& path) noexcept {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return Date::fromUnixSeconds(double(st.st_mtim.tv_sec) + double(st.st_mtim.tv_nsec) / 1e9);
}

std::optional<Date> LocalFileStore::newestFileDate(const std::vector<std::optional<std::string>>& paths) noexcept {
    std::optional<Date> newest;
    for (const auto& p : paths) {
        if (!p) continue;
        if (auto d = fileDate(*p); d && (!newest || d->timeIntervalSinceReferenceDate() > newest->timeIntervalSinceReferenceDate()))
            newest = d;
    }
    return newest;
}

bool LocalFileStore::isRetainedAudioExpired(const std::vector<std::optional<std::string>>& paths,
                                            Date now) const noexcept {
    auto newest = newestFileDate(paths);
    if (!newest) return false;
    return newest->timeIntervalSinceReferenceDate() + retainedAudioRetryWindow_ <= now.timeIntervalSinceReferenceDate();
}

int LocalFileStore::pruneExpiredDictationAudio(Date now) const noexcept {
    const double cutoff = now.timeIntervalSinceReferenceDate() - retainedAudioRetryWindow_;
    int removed = 0;
    for (const char* name : {"ContextDictation", "SessionDictation"}) {
        std::string folder;
        try {
            folder = join(rootDirectory(), name);
        } catch (...) {
            continue;
        }
        if (!itemExists(folder)) continue;
        std::error_code ec;
        for (const auto& entry : listFolder(folder, false, ec)) {
            struct stat st {};
            if (::lstat(entry.path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
            auto date = fileDate(entry.path().string());
            if (!date || date->timeIntervalSinceReferenceDate() > cutoff) continue;
            std::error_code rc;
            if (fs::remove(entry.path(), rc) && !rc) ++removed;
        }
    }
    return removed;
}

std::string LocalFileStore::makeSessionDictationAudioURL(const UUID& sessionID, const UUID& dictationID) const {
    const std::string folder = sessionDictationURL(sessionID, dictationID);
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) throwFileError(ec, "mkdir");
    return join(folder, "microphone.caf");
}

void LocalFileStore::removeSessionDictationDirectory(const UUID& sessionID, const UUID& dictationID) const {
    auto folder = openLibraryFolder(rootDirectory(), "SessionDictation");
    const std::string name = upper(sessionID) + "-" + upper(dictationID);
    if (!folder || !entryExists(folder.get(), name)) return;
    removeDirectoryEntriesAndSync({name}, folder.get());
}

}  // namespace velnor::capture
