#pragma once

// Finds a repository's models in a models folder and checks them before
// they are loaded. Nothing here touches the network: the package's network
// paths are not part of this build, and the model-worker programs turn
// offline mode on before any load.
//
// Cache layout: <models root>/<Repo folder name>/<file>, each compiled model
// a "<name>.mlmodelc" folder holding "coremldata.bin".

#include <atomic>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "speechkit/shared/model_names.h"
#include "speechkit/shared/repo.h"

namespace sondrel {

class ModelHub {
public:
    // Process-wide; set once at start-up, before any load.
    static bool offlineMode() noexcept { return offlineMode_.load(std::memory_order_relaxed); }
    static void setOfflineMode(bool on) noexcept { offlineMode_.store(on, std::memory_order_relaxed); }

    // The names with nothing at folder/name, sorted. A name that would leave
    // the folder (absolute, empty or ".." components) counts as missing.
    static std::vector<std::string> missingFiles(const std::filesystem::path& folder, const NameSet& names);

    // Throws a cocoa-domain PlatformError: 4 when the folder is missing,
    // 259 when it is not a folder or lacks "coremldata.bin".
    static void validateCompiledModel(const std::filesystem::path& url, const std::string& name);

    // Removes a folder; never throws.
    static void deleteCorruptedCache(const std::filesystem::path& url);

    // Creates a folder with its parents, replacing regular files that stand
    // in the way. Throws PlatformError.
    static void ensureDirectory(const std::filesystem::path& target);

    // Removes one repository's cache folder; never fails, logs nothing.
    static void clearCache(Repo repo, const std::filesystem::path& directory);
    // Removes the default models root and ~/.cache/sondrel; never fails.
    static void clearAllCaches();

private:
    static inline std::atomic<bool> offlineMode_{false};
};

namespace MLModelConfigurationUtils {
// Application Support + "Sondrel/Models" (+ the repository's folder name).
// Creates nothing.
std::filesystem::path defaultModelsDirectory(std::optional<Repo> repo = std::nullopt);
// The models shipped in the install tree: <resources>/models, or none when
// the program does not run from an install tree.
std::optional<std::filesystem::path> bundledModelsDirectory();
}  // namespace MLModelConfigurationUtils

}  // namespace sondrel
