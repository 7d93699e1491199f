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

DiarizationWorkerLoaderError::DiarizationWorkerLoaderError(Kind kind)
    : std::runtime_error(kind == Kind::modelUnavailable ? "modelUnavailable" : "incompatibleModelConfiguration"),
      kind_(kind) {}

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

[[noreturn]] void refuse() { throw DiarizationWorkerLoaderError(LoaderKind::incompatibleModelConfiguration); }

struct stat linkStatus(const fs::path& path) {
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0)
        throw fs::filesystem_error("lstat", path, std::error_code(errno, std::generic_category()));
    return status;
}

std::string fileDigest(const fs::path& path) {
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

}  // namespace

void validateShippedFiles(const fs::path& folder, const std::map<std::string, std::string>& expected) {
    const struct stat top = linkStatus(folder);
    if (!S_ISDIR(top.st_mode)) refuse();
    std::set<std::string> found;
    for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator(); ++it) {
        const struct stat entry = linkStatus(it->path());
        if (S_ISLNK(entry.st_mode)) refuse();
        if (S_ISREG(entry.st_mode)) {
            found.insert(fs::relative(it->path(), folder).generic_string());
        } else if (!S_ISDIR(entry.st_mode)) {
            refuse();
        }
    }
    std::set<std::string> wanted;
    for (const auto& [path, digest] : expected) wanted.insert(path);
    if (found != wanted) refuse();
    for (const auto& [path, digest] : expected) {
        if (fileDigest(folder / path) != digest) refuse();
    }
}

}  // namespace nemotron_model_validation

fs::path diarizationShippedModelFolder(const fs::path& resourceDirectory) {
    return resourceDirectory / "NemotronDiarizationModels" / "nemotron3";
}

fs::path locateCompiledDiarizationModel(const std::optional<fs::path>& resourceDirectory) {
    if (!resourceDirectory) throw DiarizationWorkerLoaderError(LoaderKind::modelUnavailable);
    const fs::path compiled = diarizationShippedModelFolder(*resourceDirectory) /
                              DiarizationWorkerModelIdentity::pinned().artifactRelativePath;
    if (!hasCompleteCompiledModel(compiled)) throw DiarizationWorkerLoaderError(LoaderKind::modelUnavailable);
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
