#pragma once

// The calls that writing the state file makes, behind one table so that tests
// can make any of them fail and check that no temporary file is left.
// Production code never changes the table.

#include "platform/foundation/file_syscalls.h"

namespace velnor::detail {

const platform::foundation::detail::FileSyscalls& storageFileSyscalls();

// Replaces the table for the lifetime of the object (missing entries are the
// real calls); not thread-safe, tests only.
class ScopedStorageFileSyscalls {
public:
    explicit ScopedStorageFileSyscalls(platform::foundation::detail::FileSyscalls calls);
    ~ScopedStorageFileSyscalls();
    ScopedStorageFileSyscalls(const ScopedStorageFileSyscalls&) = delete;
    ScopedStorageFileSyscalls& operator=(const ScopedStorageFileSyscalls&) = delete;

private:
    const platform::foundation::detail::FileSyscalls* previous_;
    platform::foundation::detail::FileSyscalls calls_;
};

}  // namespace velnor::detail
