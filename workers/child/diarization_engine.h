#pragma once

// The diarization child's engine and its factory: the pinned model profile,
// the proof that the shipped model folder holds exactly the shipped files,
// and the engine interface the runtime feeds, resets and reads.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "speech/records/diarization_records.h"

namespace velnor {

// The engine the runtime drives; calls never overlap.
class DiarizationWorkerInferenceEngine {
public:
    struct Finished {
        std::vector<float> scores;  // frame-major, 8 lanes per frame
        uint64_t frameCount = 0;
    };
    virtual ~DiarizationWorkerInferenceEngine() = default;
    virtual void reset() = 0;
    // The cumulative output frame count after absorbing the new results.
    virtual uint64_t append(const std::vector<float>& samples) = 0;
    virtual Finished finish() = 0;
};

using DiarizationWorkerEngineFactory =
    std::function<std::unique_ptr<DiarizationWorkerInferenceEngine>(const DiarizationWorkerConfiguration&)>;

class DiarizationWorkerLoaderError : public std::runtime_error {
public:
    enum class Kind { modelUnavailable, incompatibleModelConfiguration };
    // detail: full sentences naming what is missing or wrong and where.
    explicit DiarizationWorkerLoaderError(Kind kind, std::string detail = {});
    Kind kind() const noexcept { return kind_; }
    const std::string& detail() const noexcept { return detail_; }

private:
    Kind kind_;
    std::string detail_;
};

namespace nemotron_model_validation {

// Relative path to lowercase SHA-256 of the shipped files (build inputs).
const std::map<std::string, std::string>& expectedSHA256();

// The folder must be a real directory holding exactly the expected regular
// files (empty directories allowed, no links), each with its digest.
// Throws DiarizationWorkerLoaderError(incompatibleModelConfiguration) whose
// detail names every defect; file-system errors pass through.
void validateShippedFiles(const std::filesystem::path& folder,
                          const std::map<std::string, std::string>& expected = expectedSHA256());

// The same proof, as one sentence per defect (none: the folder passes).
std::vector<std::string> shippedFileDefects(const std::filesystem::path& folder,
                                            const std::map<std::string, std::string>& expected = expectedSHA256());

// The lowercase SHA-256 of a file, read in pieces.
std::string fileSHA256(const std::filesystem::path& path);

// The CMake setting that carries the digest of a shipped file.
std::string digestSettingName(const std::string& relativePath);

}  // namespace nemotron_model_validation

// "NemotronDiarizationModels/nemotron3" under the resource directory.
std::filesystem::path diarizationShippedModelFolder(const std::filesystem::path& resourceDirectory);

// The compiled model inside the shipped folder; throws modelUnavailable
// (naming the missing file and the folder) when there is no resource
// directory or one of its files is missing.
std::filesystem::path locateCompiledDiarizationModel(const std::optional<std::filesystem::path>& resourceDirectory);

// What a found, proven model folder is turned into an engine with.
using DiarizationWorkerEngineBuilder =
    std::function<std::unique_ptr<DiarizationWorkerInferenceEngine>(const std::filesystem::path& modelFolder)>;

struct DiarizationWorkerModelLoaderOptions {
    std::function<std::optional<std::filesystem::path>()> resourceDirectory;  // default: the program's
    std::map<std::string, std::string> expectedSHA256 = nemotron_model_validation::expectedSHA256();
    // Builds the engine from the proven folder; default: the Nemotron engine.
    DiarizationWorkerEngineBuilder builder;
};

// The runtime's engine factory: refuses any configuration but the pinned
// one, finds and proves the shipped folder, then builds the engine.
DiarizationWorkerEngineFactory makeDiarizationEngineFactory(DiarizationWorkerModelLoaderOptions options = {});

}  // namespace velnor
