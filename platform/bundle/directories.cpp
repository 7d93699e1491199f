#include "platform/bundle/directories.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/foundation/error.h"
#include "platform/foundation/files.h"

namespace platform::bundle {

namespace fs = std::filesystem;

namespace {

constexpr const char* kFolderName = "Velnor";

fs::path homeDirectory() {
    if (const char* home = std::getenv("HOME"); home && home[0] == '/') return fs::path(home);
    std::vector<char> buffer(16384);
    struct passwd pw {};
    struct passwd* result = nullptr;
    int rc = ::getpwuid_r(::geteuid(), &pw, buffer.data(), buffer.size(), &result);
    if (rc != 0 || !result || !pw.pw_dir || pw.pw_dir[0] != '/') {
        throw foundation::PlatformError::posix(rc != 0 ? rc : ENOENT, "getpwuid_r");
    }
    return fs::path(pw.pw_dir);
}

// XDG: a variable that is unset, empty or relative is treated as unset.
fs::path xdgBase(const char* variable, const char* homeRelativeDefault) {
    if (const char* v = std::getenv(variable); v && v[0] == '/') return fs::path(v).lexically_normal();
    return (homeDirectory() / homeRelativeDefault).lexically_normal();
}

fs::path ensure(const fs::path& folder) {
    foundation::ensurePrivateDirectory(folder.string());
    return folder;
}

}  // namespace

fs::path applicationSupportDirectory() { return xdgBase("XDG_DATA_HOME", ".local/share") / kFolderName; }
fs::path cachesDirectory() { return xdgBase("XDG_CACHE_HOME", ".cache") / kFolderName; }
fs::path preferencesDirectory() { return xdgBase("XDG_CONFIG_HOME", ".config") / kFolderName; }

fs::path ensureApplicationSupportDirectory() { return ensure(applicationSupportDirectory()); }
fs::path ensureCachesDirectory() { return ensure(cachesDirectory()); }
fs::path ensurePreferencesDirectory() { return ensure(preferencesDirectory()); }

}  // namespace platform::bundle
