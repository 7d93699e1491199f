#pragma once

// Private files: descriptors that close themselves, no-follow opens relative
// to a folder descriptor, owner/mode/link checks on the open descriptor,
// atomic replacement and advisory lock files.
//
// Every failing system call throws PlatformError::posix(errno, "<call>").
// Refusals by our own checks are POSIX-domain errors too, with the errno
// that best names the reason (ELOOP for a symbolic link, EPERM for a foreign
// owner, EMLINK for extra hard links, EACCES for group/other bits, EINVAL for
// a bad path component, ENAMETOOLONG for an over-long one) and the rule in
// userInfo["reason"].

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform::foundation {

// Owns one file descriptor; closes it on destruction. Move-only.
class UniqueFd {
public:
    UniqueFd() noexcept = default;
    explicit UniqueFd(int fd) noexcept : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept;
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    int get() const noexcept { return fd_; }
    bool valid() const noexcept { return fd_ >= 0; }
    explicit operator bool() const noexcept { return valid(); }
    // Gives up ownership without closing.
    int release() noexcept;
    // Closes the held descriptor (if any) and takes fd.
    void reset(int fd = -1) noexcept;

private:
    int fd_ = -1;
};

inline constexpr mode_t kPrivateDirectoryMode = 0700;
inline constexpr mode_t kPrivateFileMode = 0600;
inline constexpr size_t kMaxPathComponentBytes = 255;
inline constexpr size_t kMaxRelativePathBytes = 4095;

// One path component made only of [A-Za-z0-9._-], 1..255 bytes, not "." or "..".
bool isSafePathComponent(std::string_view component) noexcept;

// The "/"-separated components of a relative path, empty ones included, so
// that callers can refuse them.
std::vector<std::string_view> splitPathComponents(std::string_view relativePath);

// Opens `name` (a safe component) in dirFd without following a symbolic
// link; O_CLOEXEC and O_NOFOLLOW are always added to flags.
UniqueFd openAt(int dirFd, std::string_view name, int flags, mode_t mode = 0);
// Opens a folder in dirFd read-only (O_DIRECTORY | O_NOFOLLOW).
UniqueFd openDirectoryAt(int dirFd, std::string_view name);
// Opens a folder by path; the last component is not followed.
UniqueFd openDirectory(const std::string& path);

// Checks on an open descriptor (fstat): the right type, owned by the
// effective user, no group/other permission bits; a regular file must also
// have exactly one link. Returns the stat on success.
struct stat verifyPrivateRegularFile(int fd);
struct stat verifyPrivateDirectory(int fd);

// Sets 0700 on a folder or 0600 on a regular file that the effective user
// owns, whatever its mode was; anything else is refused.
void tightenPrivateMode(int fd);

// mkdir -p: each level created here gets 0700 whatever the umask; the final
// folder (new or existing, ours, not a symbolic link) is set to 0700.
// Returns a descriptor of the final folder.
UniqueFd ensurePrivateDirectory(const std::string& path);

struct ResolveOptions {
    // Create missing inner folders (0700, whatever the umask). The last
    // component is never created.
    bool createIntermediateDirectories = false;
};

// The folder holding the last component, open, and that component's name.
// The last item may not exist; when it exists it is ours and is a regular
// file or a folder.
struct ResolvedPath {
    UniqueFd parent;
    std::string name;
};

// Walks relativePath ("a/b/c") component by component from rootFd with
// no-follow opens, so the result never leaves the root. Refuses an empty
// path, a path over 4095 bytes, an absolute path, empty, "." and ".."
// components, unsafe characters, components over 255 bytes, symbolic links
// anywhere, inner components that are not folders and items of other users.
ResolvedPath resolveUnderRoot(int rootFd, std::string_view relativePath, const ResolveOptions& options = {});

// Replaces dirFd/name with bytes: exclusive temporary sibling (0600), full
// write, fsync, rename over name, fsync of the folder. On failure before the
// rename the temporary is removed and the target is untouched; when only the
// final folder sync fails the new file is already in place and the error is
// still thrown.
void atomicReplaceFileAt(int dirFd, std::string_view name, std::span<const uint8_t> bytes);
void atomicReplaceFileAt(int dirFd, std::string_view name, std::string_view bytes);
// The same for an absolute or relative path; its folder is opened no-follow.
void atomicReplaceFile(const std::string& path, std::span<const uint8_t> bytes);
void atomicReplaceFile(const std::string& path, std::string_view bytes);

// Reads a regular file opened without following a symbolic link; a file
// larger than maxBytes fails with EFBIG.
std::vector<uint8_t> readFileAt(int dirFd, std::string_view name, size_t maxBytes);
std::vector<uint8_t> readFile(const std::string& path, size_t maxBytes);

// An advisory lock file: an exclusive flock taken without waiting. The file
// is created empty (0600) when missing and must be a regular, empty file of
// ours with one link and no group/other bits. Released on destruction.
class LockFile {
public:
    // Throws at once when the lock is held through another open file
    // description (code EWOULDBLOCK) or the file fails a check.
    static LockFile tryAcquire(int dirFd, std::string_view name);

    LockFile(LockFile&&) noexcept = default;
    LockFile& operator=(LockFile&& other) noexcept;
    LockFile(const LockFile&) = delete;
    LockFile& operator=(const LockFile&) = delete;
    ~LockFile() { unlock(); }

    bool held() const noexcept { return fd_.valid(); }
    // Releases the lock (LOCK_UN) and closes the file; safe to call twice.
    void unlock() noexcept;

private:
    explicit LockFile(UniqueFd fd) noexcept : fd_(std::move(fd)) {}
    UniqueFd fd_;
};

}  // namespace platform::foundation
