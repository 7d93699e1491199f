#include "platform/foundation/files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/foundation/error.h"
#include "platform/foundation/file_syscalls.h"
#include "platform/foundation/random.h"

namespace platform::foundation {

namespace detail {

FileSyscalls realFileSyscalls() {
    FileSyscalls c;
    c.openat = [](int dirFd, const char* name, int flags, mode_t mode) { return ::openat(dirFd, name, flags, mode); };
    c.fchmod = [](int fd, mode_t mode) { return ::fchmod(fd, mode); };
    c.write = [](int fd, const void* buf, size_t count) { return ::write(fd, buf, count); };
    c.fsync = [](int fd) { return ::fsync(fd); };
    c.renameat = [](int oldDirFd, const char* oldName, int newDirFd, const char* newName) {
        return ::renameat(oldDirFd, oldName, newDirFd, newName);
    };
    return c;
}

namespace {
const FileSyscalls& defaultCalls() {
    static const FileSyscalls calls = realFileSyscalls();
    return calls;
}
const FileSyscalls* gCalls = nullptr;
const FileSyscalls& calls() { return gCalls ? *gCalls : defaultCalls(); }
}  // namespace

ScopedFileSyscalls::ScopedFileSyscalls(FileSyscalls c) : previous_(gCalls), calls_(std::move(c)) {
    // Missing entries fall back to the real call.
    const FileSyscalls& real = defaultCalls();
    if (!calls_.openat) calls_.openat = real.openat;
    if (!calls_.fchmod) calls_.fchmod = real.fchmod;
    if (!calls_.write) calls_.write = real.write;
    if (!calls_.fsync) calls_.fsync = real.fsync;
    if (!calls_.renameat) calls_.renameat = real.renameat;
    gCalls = &calls_;
}

ScopedFileSyscalls::~ScopedFileSyscalls() { gCalls = previous_; }

const FileSyscalls& currentFileSyscalls() { return calls(); }

}  // namespace detail

namespace {

PlatformError refusal(int err, const std::string& call, const std::string& reason) {
    return PlatformError(kPOSIXErrorDomain, err, call + ": " + reason, {{"call", call}, {"reason", reason}});
}

[[noreturn]] void throwErrno(const std::string& call) { throw PlatformError::posix(errno, call); }

void checkComponent(std::string_view name, const char* call) {
    if (name.empty()) throw refusal(EINVAL, call, "empty path component");
    if (name == "." || name == "..") throw refusal(EINVAL, call, "dot path component");
    if (name.size() > kMaxPathComponentBytes) throw refusal(ENAMETOOLONG, call, "path component over 255 bytes");
    if (!isSafePathComponent(name)) throw refusal(EINVAL, call, "path component with a character outside [A-Za-z0-9._-]");
}

struct stat fstatOrThrow(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) throwErrno("fstat");
    return st;
}

void checkOwner(const struct stat& st, const char* call) {
    if (st.st_uid != ::geteuid()) throw refusal(EPERM, call, "owned by another user");
}

void checkNoGroupOrOtherBits(const struct stat& st, const char* call) {
    if ((st.st_mode & 077) != 0) throw refusal(EACCES, call, "group or other permission bits set");
}

std::pair<std::string, std::string> splitPath(const std::string& path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) return {".", path};
    return {slash == 0 ? std::string("/") : path.substr(0, slash), path.substr(slash + 1)};
}

std::string randomHex(size_t bytes) {
    uint8_t buf[16];
    fillRandom(std::span(buf, bytes));
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < bytes; ++i) {
        out += digits[buf[i] >> 4];
        out += digits[buf[i] & 0xf];
    }
    return out;
}

// Opens an inner folder of a walk; classifies a refused entry precisely.
UniqueFd openInnerDirectory(int dirFd, const std::string& name) {
    const int fd = ::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) return UniqueFd(fd);
    const int err = errno;
    // Linux reports a link under O_DIRECTORY as ENOTDIR; name it for what it is.
    if (err == ELOOP || err == ENOTDIR) {
        struct stat st {};
        if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
            throw refusal(ELOOP, "openat", "symbolic link in path");
    }
    throw PlatformError::posix(err, "openat");
}

}  // namespace

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
}

int UniqueFd::release() noexcept {
    const int fd = fd_;
    fd_ = -1;
    return fd;
}

void UniqueFd::reset(int fd) noexcept {
    // close() releases the descriptor even when it reports EINTR; never retry.
    if (fd_ >= 0 && fd_ != fd) ::close(fd_);
    fd_ = fd;
}

bool isSafePathComponent(std::string_view component) noexcept {
    if (component.empty() || component.size() > kMaxPathComponentBytes) return false;
    if (component == "." || component == "..") return false;
    for (const char c : component) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                        c == '_' || c == '-';
        if (!ok) return false;
    }
    return true;
}

UniqueFd openAt(int dirFd, std::string_view name, int flags, mode_t mode) {
    checkComponent(name, "openat");
    const std::string n(name);
    const int fd = ::openat(dirFd, n.c_str(), flags | O_CLOEXEC | O_NOFOLLOW, mode);
    if (fd < 0) throwErrno("openat");
    return UniqueFd(fd);
}

UniqueFd openDirectoryAt(int dirFd, std::string_view name) {
    checkComponent(name, "openat");
    return openInnerDirectory(dirFd, std::string(name));
}

UniqueFd openDirectory(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) return UniqueFd(fd);
    const int err = errno;
    // Linux reports a link under O_DIRECTORY as ENOTDIR; name it for what it is.
    if (err == ELOOP || err == ENOTDIR) {
        struct stat st {};
        if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
            throw refusal(ELOOP, "open", "symbolic link in path");
    }
    throw PlatformError::posix(err, "open");
}

struct stat verifyPrivateRegularFile(int fd) {
    const struct stat st = fstatOrThrow(fd);
    if (!S_ISREG(st.st_mode)) throw refusal(S_ISDIR(st.st_mode) ? EISDIR : EINVAL, "fstat", "not a regular file");
    checkOwner(st, "fstat");
    if (st.st_nlink != 1) throw refusal(EMLINK, "fstat", "not exactly one hard link");
    checkNoGroupOrOtherBits(st, "fstat");
    return st;
}

struct stat verifyPrivateDirectory(int fd) {
    const struct stat st = fstatOrThrow(fd);
    if (!S_ISDIR(st.st_mode)) throw refusal(ENOTDIR, "fstat", "not a folder");
    checkOwner(st, "fstat");
    checkNoGroupOrOtherBits(st, "fstat");
    return st;
}

void tightenPrivateMode(int fd) {
    const struct stat st = fstatOrThrow(fd);
    mode_t mode;
    if (S_ISDIR(st.st_mode)) {
        mode = kPrivateDirectoryMode;
    } else if (S_ISREG(st.st_mode)) {
        mode = kPrivateFileMode;
    } else {
        throw refusal(EINVAL, "fstat", "not a regular file or folder");
    }
    checkOwner(st, "fstat");
    if ((st.st_mode & 07777) != mode && ::fchmod(fd, mode) != 0) throwErrno("fchmod");
}

UniqueFd ensurePrivateDirectory(const std::string& path) {
    if (path.empty()) throw refusal(EINVAL, "mkdir", "empty path");
    std::string target = path;
    while (target.size() > 1 && target.back() == '/') target.pop_back();

    auto makeLevel = [](const std::string& level) {
        if (::mkdir(level.c_str(), kPrivateDirectoryMode) == 0) {
            // The umask may have taken bits away; a level made here is exactly 0700.
            UniqueFd fd = openDirectory(level);
            if (::fchmod(fd.get(), kPrivateDirectoryMode) != 0) throwErrno("fchmod");
        } else if (errno != EEXIST) {
            throwErrno("mkdir");
        }
    };
    for (size_t pos = target.find('/', 1); pos != std::string::npos; pos = target.find('/', pos + 1)) {
        if (target[pos - 1] == '/') continue;
        makeLevel(target.substr(0, pos));
    }
    makeLevel(target);

    UniqueFd fd = openDirectory(target);
    const struct stat st = fstatOrThrow(fd.get());
    checkOwner(st, "fstat");
    if ((st.st_mode & 07777) != kPrivateDirectoryMode && ::fchmod(fd.get(), kPrivateDirectoryMode) != 0)
        throwErrno("fchmod");
    return fd;
}

std::vector<std::string_view> splitPathComponents(std::string_view relativePath) {
    std::vector<std::string_view> components;
    for (size_t start = 0;;) {
        const size_t slash = relativePath.find('/', start);
        components.push_back(relativePath.substr(start, slash == std::string_view::npos ? slash : slash - start));
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    return components;
}

ResolvedPath resolveUnderRoot(int rootFd, std::string_view relativePath, const ResolveOptions& options) {
    if (relativePath.empty()) throw refusal(EINVAL, "resolve", "empty path");
    if (relativePath.size() > kMaxRelativePathBytes) throw refusal(ENAMETOOLONG, "resolve", "path over 4095 bytes");
    if (relativePath.front() == '/') throw refusal(EINVAL, "resolve", "absolute path");

    const std::vector<std::string_view> components = splitPathComponents(relativePath);
    for (const auto c : components) checkComponent(c, "resolve");

    const int dup = ::fcntl(rootFd, F_DUPFD_CLOEXEC, 0);
    if (dup < 0) throwErrno("fcntl");
    UniqueFd current(dup);

    for (size_t i = 0; i + 1 < components.size(); ++i) {
        const std::string name(components[i]);
        bool created = false;
        if (options.createIntermediateDirectories) {
            if (::mkdirat(current.get(), name.c_str(), kPrivateDirectoryMode) == 0) {
                created = true;
            } else if (errno != EEXIST) {
                throwErrno("mkdirat");
            }
        }
        UniqueFd next = openInnerDirectory(current.get(), name);
        const struct stat st = fstatOrThrow(next.get());
        checkOwner(st, "fstat");
        if (created && ::fchmod(next.get(), kPrivateDirectoryMode) != 0) throwErrno("fchmod");
        current = std::move(next);
    }

    std::string leaf(components.back());
    struct stat st {};
    if (::fstatat(current.get(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISLNK(st.st_mode)) throw refusal(ELOOP, "fstatat", "symbolic link in path");
        if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode))
            throw refusal(EINVAL, "fstatat", "not a regular file or folder");
        checkOwner(st, "fstatat");
    } else if (errno != ENOENT) {
        throwErrno("fstatat");
    }
    return ResolvedPath{std::move(current), std::move(leaf)};
}

void atomicReplaceFileAt(int dirFd, std::string_view name, std::span<const uint8_t> bytes) {
    checkComponent(name, "openat");
    const auto& sys = detail::calls();
    const std::string target(name);
    // ".<name>.<random>.tmp", kept within one component's length.
    constexpr size_t kOverhead = 1 + 1 + 16 + 4;
    const std::string base = target.substr(0, kMaxPathComponentBytes - kOverhead);

    std::string temp;
    UniqueFd fd;
    for (int attempt = 0;; ++attempt) {
        temp = "." + base + "." + randomHex(8) + ".tmp";
        const int f = sys.openat(dirFd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                                 kPrivateFileMode);
        if (f >= 0) {
            fd.reset(f);
            break;
        }
        if (errno != EEXIST || attempt == 7) throwErrno("openat");
    }

    try {
        if (sys.fchmod(fd.get(), kPrivateFileMode) != 0) throwErrno("fchmod");
        size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = sys.write(fd.get(), bytes.data() + done, bytes.size() - done);
            if (n < 0) {
                if (errno == EINTR) continue;
                throwErrno("write");
            }
            if (n == 0) throw PlatformError::posix(EIO, "write");
            done += static_cast<size_t>(n);
        }
        if (sys.fsync(fd.get()) != 0) throwErrno("fsync");
        if (::close(fd.release()) != 0 && errno != EINTR) throwErrno("close");
        if (sys.renameat(dirFd, temp.c_str(), dirFd, target.c_str()) != 0) throwErrno("renameat");
    } catch (...) {
        fd.reset();
        ::unlinkat(dirFd, temp.c_str(), 0);
        throw;
    }
    // The new file is in place; a failed sync here still fails the call.
    if (sys.fsync(dirFd) != 0) throwErrno("fsync");
}

void atomicReplaceFileAt(int dirFd, std::string_view name, std::string_view bytes) {
    atomicReplaceFileAt(dirFd, name,
                        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

void atomicReplaceFile(const std::string& path, std::span<const uint8_t> bytes) {
    const auto [dir, name] = splitPath(path);
    checkComponent(name, "openat");
    const UniqueFd dirFd = openDirectory(dir);
    atomicReplaceFileAt(dirFd.get(), name, bytes);
}

void atomicReplaceFile(const std::string& path, std::string_view bytes) {
    atomicReplaceFile(path, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

std::vector<uint8_t> readFileAt(int dirFd, std::string_view name, size_t maxBytes) {
    // O_NONBLOCK so that a FIFO in the file's place cannot stall the open.
    const UniqueFd fd = openAt(dirFd, name, O_RDONLY | O_NONBLOCK);
    const struct stat st = fstatOrThrow(fd.get());
    if (!S_ISREG(st.st_mode)) throw refusal(S_ISDIR(st.st_mode) ? EISDIR : EINVAL, "fstat", "not a regular file");
    if (static_cast<uint64_t>(st.st_size) > maxBytes) throw refusal(EFBIG, "fstat", "file larger than allowed");

    std::vector<uint8_t> out(static_cast<size_t>(st.st_size));
    size_t done = 0;
    for (;;) {
        // The file may grow while we read: read up to one byte past the cap.
        if (done == out.size()) {
            if (out.size() > maxBytes) throw refusal(EFBIG, "read", "file larger than allowed");
            out.resize(std::min(maxBytes + 1, std::max<size_t>(out.size() * 2, 4096)));
        }
        const ssize_t n = ::read(fd.get(), out.data() + done, out.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            throwErrno("read");
        }
        if (n == 0) break;
        done += static_cast<size_t>(n);
    }
    if (done > maxBytes) throw refusal(EFBIG, "read", "file larger than allowed");
    out.resize(done);
    return out;
}

std::vector<uint8_t> readFile(const std::string& path, size_t maxBytes) {
    const auto [dir, name] = splitPath(path);
    checkComponent(name, "openat");
    const UniqueFd dirFd = openDirectory(dir);
    return readFileAt(dirFd.get(), name, maxBytes);
}

LockFile LockFile::tryAcquire(int dirFd, std::string_view name) {
    checkComponent(name, "openat");
    const std::string n(name);
    constexpr int kFlags = O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    UniqueFd fd;
    for (int attempt = 0; !fd; ++attempt) {
        const int created = ::openat(dirFd, n.c_str(), kFlags | O_CREAT | O_EXCL, kPrivateFileMode);
        if (created >= 0) {
            fd.reset(created);
            if (::fchmod(fd.get(), kPrivateFileMode) != 0) throwErrno("fchmod");
            break;
        }
        if (errno != EEXIST) throwErrno("openat");
        const int existing = ::openat(dirFd, n.c_str(), kFlags);
        if (existing >= 0) {
            fd.reset(existing);
        } else if (errno != ENOENT || attempt == 3) {  // removed in between: create it again
            throwErrno("openat");
        }
    }

    const struct stat st = verifyPrivateRegularFile(fd.get());
    if (st.st_size != 0) throw refusal(EINVAL, "fstat", "lock file is not empty");
    for (;;) {
        if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) break;
        if (errno != EINTR) throwErrno("flock");
    }
    return LockFile(std::move(fd));
}

LockFile& LockFile::operator=(LockFile&& other) noexcept {
    if (this != &other) {
        unlock();
        fd_ = std::move(other.fd_);
    }
    return *this;
}

void LockFile::unlock() noexcept {
    if (!fd_) return;
    ::flock(fd_.get(), LOCK_UN);
    fd_.reset();
}

}  // namespace platform::foundation
