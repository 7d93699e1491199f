#include <chrono>
#include <cstdio>
#include <set>
#include <system_error>

#include "platform/dispatch/cancellation.h"
#include "platform/foundation/error.h"
#include "speechkit/shared/app_logger.h"
#include "speechkit/shared/coreml_helpers.h"
#include "speechkit/shared/initial_values.h"
#include "speechkit/shared/model_hub.h"
#include "speechkit/shared/system_info.h"

namespace sondrel {

namespace fs = std::filesystem;
using platform::foundation::PlatformError;

namespace {

const AppLogger& hubLogger() {
    static const AppLogger* logger = new AppLogger(std::string(LoggerCategory::ModelHub));
    return *logger;
}

// The error's localized description.
std::string describe(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const PlatformError& e) {
        return e.description().empty() ? e.what() : e.description();
    } catch (const Error& e) {
        return e.message();
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown error";
    }
}

void report(const DownloadProgressHandler& handler, double fraction, DownloadPhase phase) {
    if (handler) handler(DownloadProgress{fraction, std::move(phase)});
}

std::string quotedList(const std::vector<std::string>& names) {
    std::string s = "[";
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i) s += ", ";
        s += "\"" + names[i] + "\"";
    }
    return s + "]";
}

bool isURLCancellation(const PlatformError& e) {
    std::set<const PlatformError*> seen;
    for (const PlatformError* p = &e; p && seen.insert(p).second; p = p->underlying()) {
        if (p->domain() == kURLErrorDomain && p->code() == -999) return true;
        if (p->domain() == platform::foundation::kCocoaErrorDomain && p->code() == 3072) return true;
    }
    return false;
}

}  // namespace

bool ModelHub::isCancellation(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const platform::dispatch::CancelledError&) {
        return true;
    } catch (const PlatformError& e) {
        return isURLCancellation(e);
    } catch (...) {
        return false;
    }
}

bool ModelHub::isTransientNetworkError(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const DownloadError& e) {
        switch (e.kind()) {
            case DownloadError::Kind::rateLimited:
            case DownloadError::Kind::invalidArtifact: return true;
            case DownloadError::Kind::downloadFailed:
                return e.underlying() && e.underlying()->domain() == "HTTP" && e.underlying()->code() >= 500 &&
                       e.underlying()->code() <= 599;
            default: return false;
        }
    } catch (const PlatformError& e) {
        if (e.domain() != kURLErrorDomain) return false;
        switch (e.code()) {
            case -1001:  // timed out
            case -1004:  // cannot connect to host
            case -1003:  // cannot find host
            case -1005:  // network connection lost
            case -1009:  // not connected to the internet
            case -1006:  // DNS lookup failed
            case -1200:  // secure connection failed
            case -1008:  // resource unavailable
                return true;
            default: return false;
        }
    } catch (...) {
        return false;
    }
}

namespace {
// Downloads are not part of this build; see downloadRepo.
constexpr bool kDownloadsAvailable = false;
}  // namespace

void ModelHub::downloadRepo(Repo repo) {
    throw DownloadError::networkDisabled("download(" + repo::folderName(repo) + ")");
}

ModelHub::LoadedModels ModelHub::loadModelsOnce(Repo repo, const std::vector<std::string>& modelNames,
                                                const fs::path& directory, platform::coreml::MLComputeUnits computeUnits,
                                                const std::optional<std::string>& variant,
                                                const DownloadProgressHandler& progressHandler) {
    const AppLogger& log = hubLogger();
    SystemInfo::logOnce(log);

    std::error_code ec;
    fs::create_directories(directory, ec);
    if (ec) throw PlatformError::posix(ec.value(), "mkdir");

    const fs::path repoFolder = directory / repo::folderName(repo);
    NameSet required = ModelNames::requiredModels(repo, variant);
    required.insert(modelNames.begin(), modelNames.end());
    const std::vector<std::string> missing = missingFiles(repoFolder, required);

    if (!missing.empty() && !offlineMode()) {
        log.info("Models not found in cache at " + repoFolder.string());
        downloadRepo(repo);
    }
    if (!missing.empty()) {
        log.error("Offline mode: required models missing at " + repoFolder.string() + ": " + quotedList(missing));
        throw DownloadError::modelMissing(repo::folderName(repo), missing);
    }
    log.info("Found " + repo::folderName(repo) + " locally, no download needed");
    report(progressHandler, 0.5, DownloadPhase{DownloadPhase::Downloading{0, 0}});

    const auto configuration = MLModelConfigurationUtils::defaultConfiguration(computeUnits);
    LoadedModels loaded;
    const std::size_t n = modelNames.size();
    for (std::size_t k = 0; k < n; ++k) {
        const std::string& name = modelNames[k];
        const fs::path url = repoFolder / name;
        validateCompiledModel(url, name);
        report(progressHandler, 0.5 + 0.5 * static_cast<double>(k) / static_cast<double>(n),
               DownloadPhase{DownloadPhase::Compiling{name}});
        const auto start = std::chrono::steady_clock::now();
        auto model = platform::coreml::MLModel::load(url, configuration);
        const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        loaded[name] = std::move(model);
        char elapsed[32];
        std::snprintf(elapsed, sizeof elapsed, "%.2f", ms);
        log.info("Compiled model " + name + " in " + elapsed + " ms :: " + SystemInfo::summary());
    }
    report(progressHandler, 1.0, DownloadPhase{DownloadPhase::Compiling{""}});
    return loaded;
}

ModelHub::LoadedModels ModelHub::loadModels(Repo repo, const std::vector<std::string>& modelNames,
                                            const fs::path& directory, platform::coreml::MLComputeUnits computeUnits,
                                            const std::optional<std::string>& variant,
                                            const DownloadProgressHandler& progressHandler) {
    const AppLogger& log = hubLogger();
    SystemInfo::logOnce(log);
    try {
        return loadModelsOnce(repo, modelNames, directory, computeUnits, variant, progressHandler);
    } catch (...) {
        const std::exception_ptr error = std::current_exception();
        const std::string why = describe(error);
        if (offlineMode()) {
            log.warning("Offline mode: load failed and re-download blocked. " + why);
            throw;
        }
        if (isCancellation(error)) {
            log.info("Load cancelled; preserving model cache. " + why);
            throw;
        }
        if (isTransientNetworkError(error)) {
            log.warning("Load failed with transient network error; preserving model cache for resume. " + why);
            throw;
        }
        log.warning("First load failed: " + why);
        if (!kDownloadsAvailable) {
            // This build cannot download: deleting the folder could never be undone.
            log.info("No downloader in this build; preserving model cache. " + why);
            throw;
        }
        log.info("Deleting cache and re-downloading\u2026");
        deleteCorruptedCache(directory / repo::folderName(repo));
    }
    return loadModelsOnce(repo, modelNames, directory, computeUnits, variant, progressHandler);
}

}  // namespace sondrel
