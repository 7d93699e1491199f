#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "platform/bundle/directories.h"
#include "platform/bundle/install.h"
#include "platform/foundation/error.h"
#include "speechkit/shared/app_logger.h"
#include "speechkit/shared/initial_values.h"
#include "speechkit/shared/model_hub.h"

namespace sondrel {

namespace fs = std::filesystem;
using platform::foundation::kCocoaErrorDomain;
using platform::foundation::PlatformError;

namespace {

constexpr long long kFileNoSuchFile = 4;
constexpr long long kFileReadCorruptFile = 259;

// The file utilities' logger (the hub's loads log through their own one).
const AppLogger& fileLogger() {
    static const AppLogger* logger = new AppLogger(std::string(LoggerCategory::ModelHub));
    return *logger;
}

// A name from a catalogue or a caller, relative to its repository folder.
bool staysInside(const std::string& name) {
    if (name.empty()) return false;
    const fs::path p(name);
    if (p.is_absolute()) return false;
    for (const auto& part : p) {
        if (part.empty() || part == ".." || part == ".") return false;
    }
    return true;
}

PlatformError fileError(const std::error_code& ec, const std::string& call) {
    return PlatformError::posix(ec.value() ? ec.value() : EIO, call);
}

bool existsNoThrow(const fs::path& p) {
    std::error_code ec;
    return fs::exists(p, ec);
}

}  // namespace

std::vector<std::string> ModelHub::missingFiles(const fs::path& folder, const NameSet& names) {
    std::vector<std::string> missing;
    for (const auto& name : names) {
        if (!staysInside(name) || !existsNoThrow(folder / name)) missing.push_back(name);
    }
    // NameSet is ordered already; keep the order explicit for other callers.
    std::sort(missing.begin(), missing.end());
    return missing;
}

void ModelHub::validateCompiledModel(const fs::path& url, const std::string& name) {
    std::error_code ec;
    const auto st = staysInside(name) ? fs::status(url, ec) : fs::file_status(fs::file_type::not_found);
    if (!fs::exists(st)) {
        throw PlatformError(kCocoaErrorDomain, kFileNoSuchFile, "Model file not found: " + name,
                            {{"NSFilePath", url.string()}, {"NSLocalizedDescription", "Model file not found: " + name}});
    }
    if (!fs::is_directory(st)) {
        const std::string text = "Model path is not a directory: " + name;
        throw PlatformError(kCocoaErrorDomain, kFileReadCorruptFile, text,
                            {{"NSFilePath", url.string()}, {"NSLocalizedDescription", text}});
    }
    const fs::path marker = url / kCompiledModelMarker;
    if (existsNoThrow(marker)) return;
    fileLogger().error(std::string("Missing ") + kCompiledModelMarker + " in " + name);
    const std::string text = std::string("Missing ") + kCompiledModelMarker + " in model: " + name;
    throw PlatformError(kCocoaErrorDomain, kFileReadCorruptFile, text,
                        {{"NSFilePath", marker.string()}, {"NSLocalizedDescription", text}});
}

void ModelHub::deleteCorruptedCache(const fs::path& url) {
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(url, ec))) return;
    fs::remove_all(url, ec);
    if (!ec) {
        fileLogger().info("Successfully deleted corrupted cache at " + url.string());
        return;
    }
    if (ec == std::errc::no_such_file_or_directory) return;
    fileLogger().warning("Failed to delete cache: " + ec.message());
    fileLogger().info("Will attempt to overwrite during re-download");
}

void ModelHub::ensureDirectory(const fs::path& target) {
    std::error_code ec;
    if (fs::is_directory(target, ec)) return;
    const fs::path absolute = target.is_absolute() ? target : fs::absolute(target);
    fs::path p = "/";
    for (const auto& part : absolute.relative_path()) {
        if (part.empty()) continue;
        p /= part;
        ec.clear();
        const auto st = fs::status(p, ec);
        if (!fs::exists(st)) {
            fs::create_directories(absolute, ec);
            if (ec) throw fileError(ec, "mkdir");
            return;
        }
        if (!fs::is_directory(st)) {
            fileLogger().warning("Removing file blocking directory creation: " + p.string());
            fs::remove(p, ec);
            if (ec) throw fileError(ec, "remove");
            fs::create_directory(p, ec);
            if (ec) throw fileError(ec, "mkdir");
        }
    }
}

void ModelHub::clearCache(Repo repo, const fs::path& directory) {
    std::error_code ec;
    fs::remove_all(directory / repo::folderName(repo), ec);
}

void ModelHub::clearAllCaches() {
    std::error_code ec;
    fs::remove_all(MLModelConfigurationUtils::defaultModelsDirectory(), ec);
    if (const char* home = std::getenv("HOME"); home && *home == '/') {
        fs::remove_all(fs::path(home) / ".cache/sondrel", ec);
    }
    fileLogger().info("All model caches cleared");
}

namespace MLModelConfigurationUtils {

fs::path defaultModelsDirectory(std::optional<Repo> repo) {
    fs::path root = platform::bundle::applicationSupportDirectory() / "Sondrel" / "Models";
    if (repo) root /= repo::folderName(*repo);
    return root;
}

std::optional<fs::path> bundledModelsDirectory() {
    auto resources = platform::bundle::resourcesDirectory();
    if (!resources) return std::nullopt;
    return *resources / "models";
}

}  // namespace MLModelConfigurationUtils

}  // namespace sondrel
