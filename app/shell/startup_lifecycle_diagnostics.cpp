#include "app/shell/startup_lifecycle_diagnostics.h"

#include <sys/statvfs.h>

#include "app/storage/storage_profile.h"
#include "platform/bundle/directories.h"

namespace velnor {

std::optional<int64_t> StartupLifecycleDiagnostics::availableStorageCapacity() {
    std::filesystem::path applicationSupport;
    try {
        applicationSupport = platform::bundle::applicationSupportDirectory();
    } catch (...) {
        return std::nullopt;
    }
    if (applicationSupport.empty()) return std::nullopt;
    return availableStorageCapacity(applicationSupport);
}

std::optional<int64_t> StartupLifecycleDiagnostics::availableStorageCapacity(
    const std::filesystem::path& applicationSupport) {
    const std::filesystem::path library = applicationSupport / VelnorStorageProfile::kRootFolderName;
    std::error_code error;
    const std::filesystem::path& measured = std::filesystem::exists(library, error) ? library : applicationSupport;
    struct statvfs volume {};
    if (::statvfs(measured.c_str(), &volume) != 0) return std::nullopt;
    // Blocks free to unprivileged writers: what the system keeps back for
    // the superuser is not the user's to fill.
    return static_cast<int64_t>(volume.f_bavail) * static_cast<int64_t>(volume.f_frsize);
}

}  // namespace velnor
