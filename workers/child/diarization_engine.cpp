#include "workers/child/diarization_engine.h"

#include <sys/stat.h>

#include <array>
#include <fstream>
#include <set>
#include <system_error>

#include "platform/crypto/sha256.h"
#include "workers/child/child_process.h"
#include "workers/child/diarization_nemotron_engine.h"
#include "workers/child/diarization_pcm.h"
#include "speechkit/diarizer/nemotron3_config.h"
#include "speechkit/shared/model_hub.h"

#ifndef VELNOR_NEMOTRON_SHA256_DESCRIPTION
#define VELNOR_NEMOTRON_SHA256_DESCRIPTION ""
#endif
#ifndef VELNOR_NEMOTRON_SHA256_MODEL
#define VELNOR_NEMOTRON_SHA256_MODEL ""
#endif
#ifndef VELNOR_NEMOTRON_SHA256_SILENCE_EMBEDDING
#define VELNOR_NEMOTRON_SHA256_SILENCE_EMBEDDING ""
#endif

namespace velnor {

namespace fs = std::filesystem;
using LoaderKind = DiarizationWorkerLoaderError::Kind;

DiarizationWorkerLoaderError::DiarizationWorkerLoaderError(Kind kind, std::string detail)
    : std::runtime_error(std::string(kind == Kind::modelUnavailable ? "modelUnavailable"
                                                                    : "incompatibleModelConfiguration") +
                         (detail.empty() ? "" : ": " + detail)),
      kind_(kind),
      detail_(std::move(detail)) {}

namespace nemotron_model_validation {

const std::map<std::string, std::string>& expectedSHA256() {
    // A compiled model on this platform is its TorchScript module and its
    // description; the silence embedding ships beside it.
    static const std::map<std::string, std::string> table{
        {"Nemotron3Diarizer_fast128.mlmodelc/description.json", VELNOR_NEMOTRON_SHA256_DESCRIPTION},
        {"Nemotron3Diarizer_fast128.mlmodelc/model.pt", VELNOR_NEMOTRON_SHA256_MODEL},
        {"learnable_sil_emb.bin", VELNOR_NEMOTRON_SHA256_SILENCE_EMBEDDING},
    };
    return table;
}

namespace {

struct stat linkStatus(const fs::path& path) {
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0)
        throw fs::filesystem_error("lstat", path, std::error_code(errno, std::generic_category()));
    return status;
}

std::string quoted(const std::string& text) { return "\"" + text + "\""; }

std::string joined(const std::vector<std::string>& sentences) {
    std::string out;
    for (const auto& s : sentences) out += (out.empty() ? "" : " ") + s;
    return out;
}

}  // namespace

std::string fileSHA256(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) throw fs::filesystem_error("open", path, std::make_error_code(std::errc::io_error));
    platform::crypto::SHA256 hash;
    std::vector<char> buffer(1 << 20);  // a large weights file is never held whole
    while (file) {
        file.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        const auto got = file.gcount();
        if (got > 0) hash.update(std::span(reinterpret_cast<const uint8_t*>(buffer.data()), std::size_t(got)));
    }
    if (file.bad()) throw fs::filesystem_error("read", path, std::make_error_code(std::errc::io_error));
    const auto digest = hash.finalize();
    return platform::crypto::hex(digest);
}

std::string digestSettingName(const std::string& relativePath) {
    if (relativePath.ends_with("description.json")) return "VELNOR_NEMOTRON_SHA256_DESCRIPTION";
    if (relativePath.ends_with("model.pt")) return "VELNOR_NEMOTRON_SHA256_MODEL";
    if (relativePath.ends_with("learnable_sil_emb.bin")) return "VELNOR_NEMOTRON_SHA256_SILENCE_EMBEDDING";
    return "";
}

std::vector<std::string> shippedFileDefects(const fs::path& folder, const std::map<std::string, std::string>& expected) {
    struct stat top {};
    if (::lstat(folder.c_str(), &top) != 0) {
        if (errno != ENOENT && errno != ENOTDIR)
            throw fs::filesystem_error("lstat", folder, std::error_code(errno, std::generic_category()));
        return {"The model folder " + folder.string() + " does not exist."};
    }
    if (!S_ISDIR(top.st_mode)) return {"The model folder " + folder.string() + " is not a directory."};
    std::vector<std::string> defects;
    std::set<std::string> found;
    for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator(); ++it) {
        const struct stat entry = linkStatus(it->path());
        const std::string relative = it->path().lexically_relative(folder).generic_string();  // links stay unresolved
        if (S_ISLNK(entry.st_mode))
            defects.push_back("The model folder " + folder.string() + " holds a symbolic link, " + quoted(relative) + ".");
        else if (S_ISREG(entry.st_mode))
            found.insert(relative);
        else if (!S_ISDIR(entry.st_mode))
            defects.push_back("The model folder " + folder.string() + " holds " + quoted(relative) +
                              ", which is not a regular file.");
    }
    for (const auto& [path, digest] : expected)
        if (!found.count(path)) defects.push_back("The file " + quoted(path) + " is missing from " + folder.string() + ".");
    for (const auto& path : found)
        if (!expected.count(path))
            defects.push_back("The model folder " + folder.string() + " holds a file the model does not ship, " +
                              quoted(path) + ".");
    for (const auto& [path, digest] : expected) {
        if (!found.count(path)) continue;
        const std::string setting = digestSettingName(path);
        const std::string named = setting.empty() ? "" : " (" + setting + ")";
        if (digest.empty()) {
            defects.push_back("This build has no SHA-256 for " + quoted(path) + named +
                              ", so it accepts no file there in " + folder.string() + ".");
            continue;
        }
        const std::string actual = fileSHA256(folder / path);
        if (actual != digest)
            defects.push_back("The file " + quoted(path) + " in " + folder.string() + " has SHA-256 " + actual +
                              ", not the " + digest + " this build expects" + named + ".");
    }
    return defects;
}

void validateShippedFiles(const fs::path& folder, const std::map<std::string, std::string>& expected) {
    const auto defects = shippedFileDefects(folder, expected);
    if (!defects.empty()) throw DiarizationWorkerLoaderError(LoaderKind::incompatibleModelConfiguration, joined(defects));
}

}  // namespace nemotron_model_validation

fs::path diarizationShippedModelFolder(const fs::path& resourceDirectory) {
    return resourceDirectory / "NemotronDiarizationModels" / "nemotron3";
}

fs::path locateCompiledDiarizationModel(const std::optional<fs::path>& resourceDirectory) {
    if (!resourceDirectory)
        throw DiarizationWorkerLoaderError(LoaderKind::modelUnavailable,
                                           "The program found no resources folder (share/velnor) to look in.");
    const fs::path folder = diarizationShippedModelFolder(*resourceDirectory);
    const std::string artifact = DiarizationWorkerModelIdentity::pinned().artifactRelativePath;
    const fs::path compiled = folder / artifact;
    if (!hasCompleteCompiledModel(compiled)) {
        std::string missing = artifact;
        for (const char* name : {"description.json", "model.pt"}) {
            std::error_code error;
            if (!fs::exists(compiled / name, error)) {
                missing = artifact + "/" + name;
                break;
            }
        }
        throw DiarizationWorkerLoaderError(LoaderKind::modelUnavailable,
                                           "The file \"" + missing + "\" is missing from " + folder.string() + ".");
    }
    return compiled;
}

DiarizationWorkerEngineFactory makeDiarizationEngineFactory(DiarizationWorkerModelLoaderOptions options) {
    if (!options.resourceDirectory) options.resourceDirectory = [] { return modelWorkerResourceDirectory(); };
    if (!options.builder) options.builder = makeNemotronWorkerEngine;
    return [options](const DiarizationWorkerConfiguration& configuration)
               -> std::unique_ptr<DiarizationWorkerInferenceEngine> {
        if (!(configuration == DiarizationWorkerConfiguration::pinned()))
            throw DiarizationWorkerLoaderError(LoaderKind::incompatibleModelConfiguration);
        if (!sondrel::Nemotron3Config::preset("fast128"))
            throw DiarizationWorkerLoaderError(LoaderKind::incompatibleModelConfiguration);
        // From here on nothing is loaded from the network.
        sondrel::ModelHub::setOfflineMode(true);
        const fs::path compiled = locateCompiledDiarizationModel(options.resourceDirectory());
        const fs::path folder = compiled.parent_path();
        nemotron_model_validation::validateShippedFiles(folder, options.expectedSHA256);
        return options.builder(folder);
    };
}

}  // namespace velnor
