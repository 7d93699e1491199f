#pragma once

// The free space of the volume that holds the library, for the session
// store's storage checks.

#include <cstdint>
#include <filesystem>
#include <optional>

namespace velnor {

class StartupLifecycleDiagnostics {
public:
    // Bytes an ordinary user may still write on the volume of the library
    // folder ("Velnor.noindex" in Application Support), or of Application
    // Support while the library folder does not exist yet; none when the
    // folder is unknown or the volume cannot be asked.
    static std::optional<int64_t> availableStorageCapacity();
    // The same for a given Application Support folder.
    static std::optional<int64_t> availableStorageCapacity(const std::filesystem::path& applicationSupport);
};

}  // namespace velnor
