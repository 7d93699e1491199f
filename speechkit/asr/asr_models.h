#pragma once

// The Parakeet TDT model set: preprocessor, encoder, decoder and joint
// network with their configuration, vocabulary and version, and its loading
// from a models folder.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/coreml/model.h"
#include "speechkit/asr/token_language_filter.h"
#include "speechkit/error.h"
#include "speechkit/shared/download_error.h"
#include "speechkit/shared/model_names.h"
#include "speechkit/shared/repo.h"

namespace sondrel {

enum class AsrModelVersion { v2, v3, tdtCtc110m, tdtJa };

namespace asr_model_version {
int decoderLayers(AsrModelVersion v);
int blankId(AsrModelVersion v);
int encoderHiddenSize(AsrModelVersion v);
// The preprocessor also encodes (only tdtCtc110m).
bool hasFusedEncoder(AsrModelVersion v);
Repo repo(AsrModelVersion v);
std::string_view name(AsrModelVersion v);
// File names of the version's models and vocabulary.
std::string preprocessorFile(AsrModelVersion v);
std::optional<std::string> encoderFile(AsrModelVersion v, ParakeetEncoderPrecision precision);
std::string decoderFile(AsrModelVersion v);
std::string jointFile(AsrModelVersion v);
std::string vocabularyFile(AsrModelVersion v);
}  // namespace asr_model_version

class AsrModelsError : public Error {
public:
    enum class Kind { modelNotFound, downloadFailed, loadingFailed, modelCompilationFailed };

    static AsrModelsError modelNotFound(std::string name, const std::filesystem::path& location);
    static AsrModelsError downloadFailed(std::string message);
    static AsrModelsError loadingFailed(std::string message);
    static AsrModelsError modelCompilationFailed(std::string message);

    Kind kind() const noexcept { return kind_; }
    // The model name, or the message of the other cases.
    const std::string& detail() const noexcept { return detail_; }
    const std::filesystem::path& location() const noexcept { return location_; }

private:
    AsrModelsError(Kind kind, std::string detail, std::filesystem::path location, const std::string& description)
        : Error(description), kind_(kind), detail_(std::move(detail)), location_(std::move(location)) {}

    Kind kind_;
    std::string detail_;
    std::filesystem::path location_;
};

using ModelPtr = std::shared_ptr<const platform::coreml::MLModel>;

struct AsrModels {
    ModelPtr encoder;  // null for tdtCtc110m
    ModelPtr preprocessor;
    ModelPtr decoder;
    ModelPtr joint;
    ModelPtr ctcHead;  // only a tdtCtc110m set may have one
    platform::coreml::MLModelConfiguration configuration;
    Vocabulary vocabulary;
    AsrModelVersion version = AsrModelVersion::v3;

    bool usesSplitFrontend() const noexcept { return version != AsrModelVersion::tdtCtc110m; }
    static const NameSet& requiredModelNames();

    using ProgressHandler = DownloadProgressHandler;

    // Loads from <parent of folder>/<the version's repository folder>: only
    // the parent of the given folder counts. Models load one at a time, each
    // on its own compute units.
    static AsrModels load(const std::filesystem::path& folder,
                          std::optional<platform::coreml::MLModelConfiguration> configuration = std::nullopt,
                          AsrModelVersion version = AsrModelVersion::v3,
                          ParakeetEncoderPrecision encoderPrecision = ParakeetEncoderPrecision::int8,
                          std::optional<platform::coreml::MLComputeUnits> encoderComputeUnits = std::nullopt,
                          ProgressHandler progressHandler = {});
    static AsrModels loadFromCache(std::optional<platform::coreml::MLModelConfiguration> configuration,
                                   AsrModelVersion version,
                                   std::optional<platform::coreml::MLComputeUnits> encoderComputeUnits = std::nullopt,
                                   ProgressHandler progressHandler = {});
    static AsrModels loadWithAutoRecovery(
        const std::optional<std::filesystem::path>& folder = std::nullopt,
        std::optional<platform::coreml::MLModelConfiguration> configuration = std::nullopt,
        std::optional<platform::coreml::MLComputeUnits> encoderComputeUnits = std::nullopt,
        ProgressHandler progressHandler = {});

    static std::filesystem::path defaultCacheDirectory(AsrModelVersion version);
    static platform::coreml::MLModelConfiguration defaultConfiguration();
    // cpuOnly when the environment has "CI", else cpuAndNeuralEngine.
    static platform::coreml::MLModelConfiguration optimizedConfiguration(bool enableFP16 = true);
    static platform::coreml::MLPredictionOptions optimizedPredictionOptions();

    // The vocabulary of a version in its repository folder: a JSON array of
    // strings, or an object from decimal ids to strings.
    static Vocabulary loadVocabulary(const std::filesystem::path& repositoryFolder, AsrModelVersion version);
};

// "cpuOnly", "cpuAndGPU", "all", "cpuAndNeuralEngine" or "unknown(n)".
std::string computeUnitsName(platform::coreml::MLComputeUnits units);

}  // namespace sondrel
