#pragma once

// The system calls that atomic replacement makes, behind one table so that
// tests can make any of them fail (or write short) and check the clean-up.
// Production code never changes the table.

#include <sys/types.h>

#include <functional>

namespace platform::foundation::detail {

struct FileSyscalls {
    std::function<int(int dirFd, const char* name, int flags, mode_t mode)> openat;
    std::function<int(int fd, mode_t mode)> fchmod;
    std::function<ssize_t(int fd, const void* buf, size_t count)> write;
    std::function<int(int fd)> fsync;
    std::function<int(int oldDirFd, const char* oldName, int newDirFd, const char* newName)> renameat;
};

// The real calls.
FileSyscalls realFileSyscalls();

// The table in force: the real calls unless a test replaced them.
const FileSyscalls& currentFileSyscalls();

// Replaces the table for the lifetime of the object; not thread-safe, tests only.
class ScopedFileSyscalls {
public:
    explicit ScopedFileSyscalls(FileSyscalls calls);
    ~ScopedFileSyscalls();
    ScopedFileSyscalls(const ScopedFileSyscalls&) = delete;
    ScopedFileSyscalls& operator=(const ScopedFileSyscalls&) = delete;

private:
    const FileSyscalls* previous_;
    FileSyscalls calls_;
};

}  // namespace platform::foundation::detail
