#include "store/clients/context_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cctype>

#include <unicode/unistr.h>

#include "model/documents/text.h"
#include "platform/bundle/directories.h"
#include "platform/crypto/sha256.h"
#include "platform/foundation/clock.h"
#include "platform/foundation/error.h"
#include "platform/foundation/files.h"
#include "store/errors.h"

namespace velnor {

namespace fsx = platform::foundation;
using platform::foundation::PlatformError;
using FileError = ClientAdditionalContextFileError;

namespace {

constexpr const char* kStagingFolderName = "Staging";
constexpr const char* kClientsFolderName = "Clients";

std::optional<ClientAdditionalContextFileKind> kindOfExtension(std::string extension) {
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (extension == "pdf") return ClientAdditionalContextFileKind::pdf;
    if (extension == "docx") return ClientAdditionalContextFileKind::docx;
    if (extension == "xlsx") return ClientAdditionalContextFileKind::xlsx;
    return std::nullopt;
}

// Removes dirFd/name and, for a folder, everything in it; symbolic links are
// removed as links, never followed. A missing item is not an error.
void removeTreeAt(int dirFd, const std::string& name) {
    struct stat st {};
    if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return;
        throw PlatformError::posix(errno, "fstatat");
    }
    if (!S_ISDIR(st.st_mode)) {
        if (::unlinkat(dirFd, name.c_str(), 0) != 0 && errno != ENOENT) throw PlatformError::posix(errno, "unlinkat");
        return;
    }
    int fd = ::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) throw PlatformError::posix(errno, "openat");
    DIR* dir = ::fdopendir(fd);
    if (!dir) {
        const int err = errno;
        ::close(fd);
        throw PlatformError::posix(err, "fdopendir");
    }
    std::vector<std::string> names;
    while (auto* entry = ::readdir(dir)) {
        std::string entryName = entry->d_name;
        if (entryName != "." && entryName != "..") names.push_back(std::move(entryName));
    }
    try {
        for (const auto& entryName : names) removeTreeAt(::dirfd(dir), entryName);
    } catch (...) {
        ::closedir(dir);
        throw;
    }
    ::closedir(dir);
    if (::unlinkat(dirFd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT)
        throw PlatformError::posix(errno, "unlinkat");
}

// The root folder when it exists; nothing when it does not.
std::optional<fsx::UniqueFd> openExistingFolder(const std::filesystem::path& path) {
    try {
        return fsx::openDirectory(path.string());
    } catch (const PlatformError& error) {
        if (error.code() == ENOENT) return std::nullopt;
        throw;
    }
}

std::optional<fsx::UniqueFd> openExistingFolderAt(int dirFd, const std::string& name) {
    try {
        return fsx::openDirectoryAt(dirFd, name);
    } catch (const PlatformError& error) {
        if (error.code() == ENOENT) return std::nullopt;
        throw;
    }
}

int stagedTextUtf16Units(std::string_view text) {
    return icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size()))).length();
}

// Reads at most limit + 1 bytes of an open regular file.
std::string readCapped(int fd, int64_t limit) {
    std::string data;
    char buffer[64 * 1024];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw FileError(FileError::Kind::unreadable);
        }
        if (n == 0) break;
        data.append(buffer, static_cast<size_t>(n));
        if (static_cast<int64_t>(data.size()) > limit)
            throw FileError(FileError::Kind::fileTooLarge, LocalClientAdditionalContextFileStore::kMaximumFileMegabytes);
    }
    return data;
}

}  // namespace

LocalClientAdditionalContextFileStore::LocalClientAdditionalContextFileStore(
    std::filesystem::path root, std::shared_ptr<AdditionalContextTextExtractor> extractor,
    std::shared_ptr<platform::foundation::Clock> clock)
    : root_(std::move(root)),
      extractor_(extractor ? std::move(extractor) : std::make_shared<AdditionalContextTextExtractor>()),
      clock_(clock ? std::move(clock) : platform::foundation::SystemClock::shared()) {}

std::filesystem::path LocalClientAdditionalContextFileStore::defaultRoot() {
    return platform::bundle::applicationSupportDirectory() / "AdditionalContextFiles";
}

std::string LocalClientAdditionalContextFileStore::extensionOf(ClientAdditionalContextFileKind kind) {
    switch (kind) {
    case ClientAdditionalContextFileKind::pdf: return "pdf";
    case ClientAdditionalContextFileKind::docx: return "docx";
    case ClientAdditionalContextFileKind::xlsx: return "xlsx";
    }
    return "pdf";
}

std::filesystem::path LocalClientAdditionalContextFileStore::stagingFolder() const { return root_ / kStagingFolderName; }

std::filesystem::path LocalClientAdditionalContextFileStore::clientFolder(const UUID& clientID) const {
    return root_ / kClientsFolderName / clientID.uuidString();
}

std::optional<std::string> LocalClientAdditionalContextFileStore::stagedName(
    const ClientAdditionalContextFileDraft& draft) const {
    if (!draft.stagingFilePath) return std::nullopt;
    const std::filesystem::path path(*draft.stagingFilePath);
    if (path.parent_path().lexically_normal() != stagingFolder().lexically_normal()) return std::nullopt;
    const auto name = path.filename().string();
    if (!fsx::isSafePathComponent(name)) return std::nullopt;
    return name;
}

void LocalClientAdditionalContextFileStore::purgeStaging() {
    auto rootFd = openExistingFolder(root_);
    if (rootFd) removeTreeAt(rootFd->get(), kStagingFolderName);
}

void LocalClientAdditionalContextFileStore::removeClientFolder(const UUID& clientID) {
    auto rootFd = openExistingFolder(root_);
    if (!rootFd) return;
    auto clientsFd = openExistingFolderAt(rootFd->get(), kClientsFolderName);
    if (clientsFd) removeTreeAt(clientsFd->get(), clientID.uuidString());
}

void LocalClientAdditionalContextFileStore::deleteFile(const UUID& fileID, const std::string& kindExtension,
                                                       const UUID& clientID) {
    // Only names this store writes are ever removed.
    if (!kindOfExtension(kindExtension) || kindExtension != extensionOf(*kindOfExtension(kindExtension)))
        throw PlatformError::posix(EINVAL, "deleteFile");
    auto rootFd = openExistingFolder(root_);
    if (!rootFd) return;
    auto clientsFd = openExistingFolderAt(rootFd->get(), kClientsFolderName);
    if (!clientsFd) return;
    const auto folderName = clientID.uuidString();
    auto folderFd = openExistingFolderAt(clientsFd->get(), folderName);
    if (!folderFd) return;
    const auto name = fileID.lowercaseString() + "." + kindExtension;
    if (::unlinkat(folderFd->get(), name.c_str(), 0) != 0 && errno != ENOENT)
        throw PlatformError::posix(errno, "unlinkat");
    // The folder goes once it holds nothing more.
    if (::unlinkat(clientsFd->get(), folderName.c_str(), AT_REMOVEDIR) != 0 && errno != ENOTEMPTY &&
        errno != EEXIST && errno != ENOENT)
        throw PlatformError::posix(errno, "unlinkat");
}

void LocalClientAdditionalContextFileStore::storeFile(const ClientAdditionalContextFileDraft& draft,
                                                      const UUID& clientID) {
    const auto name = stagedName(draft);
    if (!name) throw FileError(FileError::Kind::unreadable);
    std::string data;
    try {
        auto stagingFd = fsx::openDirectory(stagingFolder().string());
        auto fd = fsx::openAt(stagingFd.get(), *name, O_RDONLY);
        struct stat st {};
        if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) throw FileError(FileError::Kind::unreadable);
        data = readCapped(fd.get(), kMaximumFileBytes);
    } catch (const PlatformError&) {
        throw FileError(FileError::Kind::unreadable);
    }
    fsx::ensurePrivateDirectory(root_.string());
    auto folderFd = fsx::ensurePrivateDirectory(clientFolder(clientID).string());
    const auto storedName = draft.id.lowercaseString() + "." + extensionOf(draft.kind);
    struct stat existing {};
    if (::fstatat(folderFd.get(), storedName.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0)
        throw PlatformError::posix(EEXIST, "storeFile");
    fsx::atomicReplaceFileAt(folderFd.get(), storedName, std::string_view(data));
}

void LocalClientAdditionalContextFileStore::discardStagedFile(const ClientAdditionalContextFileDraft& draft) {
    if (!draft.stagingFilePath) return;
    // A path outside the staging folder is never removed.
    const auto name = stagedName(draft);
    if (!name) throw PlatformError::posix(EINVAL, "discardStagedFile");
    auto stagingFd = openExistingFolder(stagingFolder());
    if (!stagingFd) return;
    if (::unlinkat(stagingFd->get(), name->c_str(), 0) != 0 && errno != ENOENT)
        throw PlatformError::posix(errno, "unlinkat");
}

ClientAdditionalContextFileDraft LocalClientAdditionalContextFileStore::stageFile(
    const std::string& path, const platform::async::CancellationToken& token) {
    const std::filesystem::path chosen(path);
    std::string extension = chosen.extension().string();
    if (!extension.empty()) extension.erase(0, 1);
    const auto kind = kindOfExtension(extension);
    if (!kind) throw FileError(FileError::Kind::unsupportedType);
    token.throwIfCancelled();

    // The chosen item itself must be a regular file, never a link to one.
    // O_NONBLOCK keeps a FIFO from blocking the open.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        if (errno == ELOOP) throw FileError(FileError::Kind::notARegularFile);
        throw FileError(FileError::Kind::unreadable);
    }
    fsx::UniqueFd source(fd);
    struct stat st {};
    if (::fstat(source.get(), &st) != 0) throw FileError(FileError::Kind::unreadable);
    if (!S_ISREG(st.st_mode)) throw FileError(FileError::Kind::notARegularFile);
    if (st.st_size > kMaximumFileBytes) throw FileError(FileError::Kind::fileTooLarge, kMaximumFileMegabytes);
    const int flags = ::fcntl(source.get(), F_GETFL);
    if (flags >= 0) ::fcntl(source.get(), F_SETFL, flags & ~O_NONBLOCK);
    std::string data = readCapped(source.get(), kMaximumFileBytes);
    token.throwIfCancelled();

    std::string text = extractor_->extractText(*kind, data, token);
    token.throwIfCancelled();
    if (text::trimmed(text).empty()) throw FileError(FileError::Kind::noExtractableText);
    if (stagedTextUtf16Units(text) > kMaximumExtractedTextLength) throw FileError(FileError::Kind::extractedTextTooLarge);

    ClientAdditionalContextFileDraft draft;
    draft.id = UUID::random();
    draft.originalFilename = chosen.filename().string();
    draft.kind = *kind;
    draft.extractedText = std::move(text);
    draft.fileSizeBytes = static_cast<int64_t>(data.size());
    draft.createdAt = clock_->now();
    const auto stagedFileName = draft.id.lowercaseString() + "." + extensionOf(*kind);
    const auto stagedPath = stagingFolder() / stagedFileName;
    draft.stagingFilePath = stagedPath.string();

    fsx::ensurePrivateDirectory(root_.string());
    auto stagingFd = fsx::ensurePrivateDirectory(stagingFolder().string());
    try {
        // Written whole or not at all: a failure leaves no partial copy.
        fsx::atomicReplaceFileAt(stagingFd.get(), stagedFileName, std::string_view(data));
    } catch (const PlatformError&) {
        throw FileError(FileError::Kind::unreadable);
    }
    try {
        draft.contentHash = platform::crypto::sha256Hex(std::string_view(data));
        token.throwIfCancelled();
    } catch (const platform::async::CancellationError&) {
        ::unlinkat(stagingFd.get(), stagedFileName.c_str(), 0);
        throw;
    } catch (...) {
        ::unlinkat(stagingFd.get(), stagedFileName.c_str(), 0);
        throw FileError(FileError::Kind::unreadable);
    }
    return draft;
}

}  // namespace velnor
