#pragma once

// Finds a repository's models in a models folder and checks them before
// they are loaded. Nothing here touches the network: the package's network
// paths are not part of this build, and the model-worker programs turn
// offline mode on before any load.
//
// Cache layout: <models root>/<Repo folder name>/<file>, each compiled model
// a "<name>.mlmodelc" folder holding "model.pt" (the model layer's compiled
// form, see platform/coreml/model.h) as the mark of a whole model.

#include <atomic>
#include <exception>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/coreml/model.h"
#include "speechkit/shared/download_error.h"
#include "speechkit/shared/model_names.h"
#include "speechkit/shared/repo.h"

namespace sondrel {

class ModelHub {
public:
    using LoadedModels = std::map<std::string, std::shared_ptr<platform::coreml::MLModel>>;

    // The file inside a compiled model folder that shows the model is whole.
    static constexpr const char* kCompiledModelMarker = "model.pt";

    // Loads each named compiled model of a repository from
    // <directory>/<folder name>, after checking the repository's required
    // files for the variant. One retry after deleting a damaged cache,
    // except offline, on cancellation and on transient network errors.
    static LoadedModels loadModels(Repo repo, const std::vector<std::string>& modelNames,
                                   const std::filesystem::path& directory, platform::coreml::MLComputeUnits computeUnits,
                                   const std::optional<std::string>& variant = std::nullopt,
                                   const DownloadProgressHandler& progressHandler = {});
    // Exactly one attempt.
    static LoadedModels loadModelsOnce(Repo repo, const std::vector<std::string>& modelNames,
                                       const std::filesystem::path& directory,
                                       platform::coreml::MLComputeUnits computeUnits,
                                       const std::optional<std::string>& variant = std::nullopt,
                                       const DownloadProgressHandler& progressHandler = {});

    // The task-cancellation error, or a platform error whose chain holds a
    // cancelled URL load (url -999) or a user cancellation (cocoa 3072).
    static bool isCancellation(std::exception_ptr error);
    // Errors a later attempt may not see again: URL time-outs and lost or
    // missing connections, rate limits, invalid artifacts and HTTP 5xx.
    static bool isTransientNetworkError(std::exception_ptr error);

    // Process-wide; set once at start-up, before any load.
    static bool offlineMode() noexcept { return offlineMode_.load(std::memory_order_relaxed); }
    static void setOfflineMode(bool on) noexcept { offlineMode_.store(on, std::memory_order_relaxed); }

    // The names with nothing at folder/name, sorted. A name that would leave
    // the folder (absolute, empty or ".." components) counts as missing.
    static std::vector<std::string> missingFiles(const std::filesystem::path& folder, const NameSet& names);

    // Throws a cocoa-domain PlatformError: 4 when the folder is missing,
    // 259 when it is not a folder or lacks the compiled-model marker.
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
    // Downloads are not part of this build: always networkDisabled.
    [[noreturn]] static void downloadRepo(Repo repo);

    static inline std::atomic<bool> offlineMode_{false};
};

// Errors of URL loading carry this domain.
inline constexpr const char* kURLErrorDomain = "url";

namespace MLModelConfigurationUtils {
// Application Support + "Sondrel/Models" (+ the repository's folder name).
// Creates nothing.
std::filesystem::path defaultModelsDirectory(std::optional<Repo> repo = std::nullopt);
// The models shipped in the install tree: <resources>/models, or none when
// the program does not run from an install tree.
std::optional<std::filesystem::path> bundledModelsDirectory();
}  // namespace MLModelConfigurationUtils

}  // namespace sondrel
