#include "speechkit/asr/asr_models.h"

#include <nlohmann/json.hpp>

#include <charconv>
#include <cstdlib>
#include <algorithm>
#include <fstream>
#include <limits>
#include <sstream>

#include "speechkit/shared/app_logger.h"
#include "speechkit/shared/model_hub.h"

namespace sondrel {

using platform::coreml::MLComputeUnits;
using platform::coreml::MLModel;
using platform::coreml::MLModelConfiguration;
namespace fs = std::filesystem;

namespace asr_model_version {

int decoderLayers(AsrModelVersion v) { return v == AsrModelVersion::tdtCtc110m ? 1 : 2; }

int blankId(AsrModelVersion v) {
    switch (v) {
        case AsrModelVersion::v2: return 1024;
        case AsrModelVersion::v3: return 8192;
        case AsrModelVersion::tdtCtc110m: return 1024;
        case AsrModelVersion::tdtJa: return 3072;
    }
    return 8192;
}

int encoderHiddenSize(AsrModelVersion v) { return v == AsrModelVersion::tdtCtc110m ? 512 : 1024; }

bool hasFusedEncoder(AsrModelVersion v) { return v == AsrModelVersion::tdtCtc110m; }

Repo repo(AsrModelVersion v) {
    switch (v) {
        case AsrModelVersion::v2: return Repo::parakeetV2;
        case AsrModelVersion::v3: return Repo::parakeetV3;
        case AsrModelVersion::tdtCtc110m: return Repo::parakeetTdtCtc110m;
        case AsrModelVersion::tdtJa: return Repo::parakeetJa;
    }
    return Repo::parakeetV3;
}

std::string_view name(AsrModelVersion v) {
    switch (v) {
        case AsrModelVersion::v2: return "v2";
        case AsrModelVersion::v3: return "v3";
        case AsrModelVersion::tdtCtc110m: return "tdtCtc110m";
        case AsrModelVersion::tdtJa: return "tdtJa";
    }
    return "v3";
}

std::string preprocessorFile(AsrModelVersion) { return std::string(ModelNames::ASR::preprocessorFile); }

std::optional<std::string> encoderFile(AsrModelVersion v, ParakeetEncoderPrecision precision) {
    if (v == AsrModelVersion::tdtCtc110m) return std::nullopt;
    if (v == AsrModelVersion::v3) return std::string(sondrel::encoderFileName(precision));
    return std::string(ModelNames::ASR::encoderFile);
}

std::string decoderFile(AsrModelVersion v) {
    return std::string(v == AsrModelVersion::tdtJa ? ModelNames::TDTJa::decoderFile : ModelNames::ASR::decoderFile);
}

std::string jointFile(AsrModelVersion v) {
    switch (v) {
        case AsrModelVersion::v3: return std::string(ModelNames::ASR::jointV3File);
        case AsrModelVersion::tdtJa: return std::string(ModelNames::TDTJa::jointFile);
        default: return std::string(ModelNames::ASR::jointFile);
    }
}

std::string vocabularyFile(AsrModelVersion v) {
    return std::string(v == AsrModelVersion::tdtJa ? ModelNames::TDTJa::vocabularyFile
                                                   : ModelNames::ASR::vocabularyFile);
}

}  // namespace asr_model_version

AsrModelsError AsrModelsError::modelNotFound(std::string name, const fs::path& location) {
    const std::string description = "ASR model '" + name + "' not found at: " + location.string();
    return AsrModelsError(Kind::modelNotFound, std::move(name), location, description);
}

AsrModelsError AsrModelsError::downloadFailed(std::string message) {
    const std::string description = "Failed to download ASR models: " + message;
    return AsrModelsError(Kind::downloadFailed, std::move(message), {}, description);
}

AsrModelsError AsrModelsError::loadingFailed(std::string message) {
    const std::string description = "Failed to load ASR models: " + message;
    return AsrModelsError(Kind::loadingFailed, std::move(message), {}, description);
}

AsrModelsError AsrModelsError::modelCompilationFailed(std::string message) {
    const std::string description =
        "Failed to compile ASR models: " + message + ". Try deleting the models and re-downloading.";
    return AsrModelsError(Kind::modelCompilationFailed, std::move(message), {}, description);
}

std::string computeUnitsName(MLComputeUnits units) {
    switch (units) {
        case MLComputeUnits::cpuOnly: return "cpuOnly";
        case MLComputeUnits::cpuAndGPU: return "cpuAndGPU";
        case MLComputeUnits::all: return "all";
        case MLComputeUnits::cpuAndNeuralEngine: return "cpuAndNeuralEngine";
    }
    return "unknown(" + std::to_string(static_cast<int>(units)) + ")";
}

const NameSet& AsrModels::requiredModelNames() { return ModelNames::ASR::requiredModels(); }

MLModelConfiguration AsrModels::defaultConfiguration() {
    MLModelConfiguration configuration;
    configuration.allowLowPrecisionAccumulationOnGPU = true;
    configuration.computeUnits = MLComputeUnits::cpuAndNeuralEngine;
    return configuration;
}

MLModelConfiguration AsrModels::optimizedConfiguration(bool enableFP16) {
    MLModelConfiguration configuration;
    configuration.computeUnits = std::getenv("CI") ? MLComputeUnits::cpuOnly : MLComputeUnits::cpuAndNeuralEngine;
    configuration.allowLowPrecisionAccumulationOnGPU = enableFP16;
    return configuration;
}

platform::coreml::MLPredictionOptions AsrModels::optimizedPredictionOptions() {
    platform::coreml::MLPredictionOptions options;
    options.outputBackings = {};
    return options;
}

fs::path AsrModels::defaultCacheDirectory(AsrModelVersion version) {
    return MLModelConfigurationUtils::defaultModelsDirectory(asr_model_version::repo(version));
}

namespace {

const AppLogger& logger() {
    static const AppLogger instance("AsrModels");
    return instance;
}

// A decimal key with an optional sign, digits only, within 64 bits.
std::optional<int64_t> parseKey(const std::string& key) {
    std::string_view text(key);
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) return std::nullopt;
    for (char ch : text)
        if (ch < '0' || ch > '9') return std::nullopt;
    const std::string signedText = (negative ? "-" : "") + std::string(text);
    int64_t value = 0;
    const auto [end, ec] = std::from_chars(signedText.data(), signedText.data() + signedText.size(), value);
    if (ec != std::errc{} || end != signedText.data() + signedText.size()) return std::nullopt;
    return value;
}

struct FrontEndModel {
    std::string fileName;
    MLComputeUnits computeUnits;
};

}  // namespace

Vocabulary AsrModels::loadVocabulary(const fs::path& repositoryFolder, AsrModelVersion version) {
    const std::string fileName = asr_model_version::vocabularyFile(version);
    const fs::path path = repositoryFolder / fileName;
    std::error_code ec;
    if (!fs::exists(path, ec)) {
        logger().warning("Vocabulary file not found at " + path.string() +
                         ". Please ensure the vocab file is downloaded with the models.");
        throw AsrModelsError::modelNotFound(fileName, path);
    }
    try {
        std::ifstream in(path, std::ios::binary);
        if (!in) throw std::runtime_error("cannot open " + path.string());
        std::ostringstream bytes;
        bytes << in.rdbuf();
        if (in.bad()) throw std::runtime_error("cannot read " + path.string());
        const auto json = nlohmann::json::parse(bytes.str());
        // Only an array or an object is a JSON document here; a bare value is unreadable.
        if (!json.is_array() && !json.is_object()) throw std::runtime_error("top-level value is not a container");

        Vocabulary vocabulary;
        bool wellFormed = false;
        if (json.is_array() && std::all_of(json.begin(), json.end(), [](const auto& e) { return e.is_string(); })) {
            for (size_t i = 0; i < json.size(); ++i) vocabulary[static_cast<int64_t>(i)] = json[i].template get<std::string>();
            wellFormed = true;
        } else if (json.is_object() &&
                   std::all_of(json.begin(), json.end(), [](const auto& e) { return e.is_string(); })) {
            for (const auto& [key, value] : json.items()) {
                const auto id = parseKey(key);
                if (!id) continue;
                vocabulary[*id] = value.template get<std::string>();
            }
            wellFormed = true;
        }
        if (!wellFormed) throw AsrModelsError::loadingFailed("Vocabulary file has unexpected format");
        logger().info("Loaded vocabulary with " + std::to_string(vocabulary.size()) + " tokens from " + path.string());
        return vocabulary;
    } catch (const AsrModelsError&) {
        throw;
    } catch (const std::exception& e) {
        logger().error("Failed to load or parse vocabulary file at " + path.string() + ": " + e.what());
        throw AsrModelsError::loadingFailed("Vocabulary parsing failed");
    }
}

AsrModels AsrModels::load(const fs::path& folder, std::optional<MLModelConfiguration> configuration,
                          AsrModelVersion version, ParakeetEncoderPrecision encoderPrecision,
                          std::optional<MLComputeUnits> encoderComputeUnits, ProgressHandler progressHandler) {
    logger().info("Loading ASR models from: " + folder.string());
    const MLModelConfiguration config = configuration.value_or(defaultConfiguration());
    const fs::path root = folder.parent_path();
    const Repo repository = asr_model_version::repo(version);
    const std::optional<std::string> variant =
        version == AsrModelVersion::v3 ? std::optional<std::string>(std::string(rawValue(encoderPrecision)))
                                       : std::nullopt;

    auto hubLoad = [&](Repo repo, const std::string& fileName, MLComputeUnits units,
                       const std::optional<std::string>& variantName) -> ModelPtr {
        auto models = ModelHub::loadModels(repo, {fileName}, root, units, variantName, progressHandler);
        const auto it = models.find(fileName);
        return it == models.end() ? nullptr : it->second;
    };

    std::vector<FrontEndModel> frontEnd;
    const auto encoderName = asr_model_version::encoderFile(version, encoderPrecision);
    if (version == AsrModelVersion::tdtCtc110m) {
        frontEnd.push_back({asr_model_version::preprocessorFile(version), config.computeUnits});
    } else {
        frontEnd.push_back({asr_model_version::preprocessorFile(version), MLComputeUnits::cpuOnly});
        frontEnd.push_back({*encoderName, encoderComputeUnits.value_or(config.computeUnits)});
    }
    AsrModels set;
    for (const FrontEndModel& entry : frontEnd) {
        ModelPtr model = hubLoad(repository, entry.fileName, entry.computeUnits, variant);
        if (!model) continue;
        (entry.fileName == frontEnd.front().fileName ? set.preprocessor : set.encoder) = model;
        logger().info("Loaded " + entry.fileName + " with compute units: " + computeUnitsName(entry.computeUnits));
    }
    if (!set.preprocessor) throw AsrModelsError::loadingFailed("Failed to load preprocessor model");
    if (!set.encoder && version != AsrModelVersion::tdtCtc110m)
        throw AsrModelsError::loadingFailed("Failed to load encoder model (required for split frontend)");

    set.decoder = hubLoad(repository, asr_model_version::decoderFile(version), config.computeUnits, variant);
    if (!set.decoder) throw AsrModelsError::loadingFailed("Failed to load decoder model");

    const std::string jointName = asr_model_version::jointFile(version);
    set.joint = hubLoad(repository, jointName, config.computeUnits, variant);
    if (!set.joint) {
        std::string message = "Failed to load joint model " + jointName;
        if (version == AsrModelVersion::v3)
            message += " (required for v3; delete the models directory to force a fresh download)";
        throw AsrModelsError::loadingFailed(message);
    }
    logger().info("Loaded " + jointName);

    if (version == AsrModelVersion::tdtCtc110m) {
        const fs::path local = root / "parakeet-tdt-ctc-110m" / std::string(ModelNames::ASR::ctcHeadFile);
        std::error_code ec;
        if (fs::exists(local, ec)) {
            try {
                MLModelConfiguration headConfig;
                headConfig.computeUnits = config.computeUnits;
                set.ctcHead = MLModel::load(local, headConfig);
                logger().info("[Beta] Loaded CTC head model from local directory");
            } catch (const std::exception&) {
                logger().warning("CTC head model found but failed to load: " + local.string());
            }
        }
        if (!set.ctcHead) {
            try {
                set.ctcHead = hubLoad(Repo::parakeetCtc110m, std::string(ModelNames::ASR::ctcHeadFile),
                                      config.computeUnits, std::nullopt);
                if (set.ctcHead) logger().info("[Beta] Loaded CTC head model from HF repo");
            } catch (const std::exception& e) {
                logger().warning(std::string("CTC head model not available: ") + e.what());
            }
        }
    }

    set.vocabulary = loadVocabulary(root / repo::folderName(repository), version);
    logger().info("Successfully loaded all ASR models with optimized compute units");
    set.configuration = config;
    set.version = version;
    return set;
}

AsrModels AsrModels::loadFromCache(std::optional<MLModelConfiguration> configuration, AsrModelVersion version,
                                   std::optional<MLComputeUnits> encoderComputeUnits, ProgressHandler progressHandler) {
    return load(defaultCacheDirectory(version), std::move(configuration), version, ParakeetEncoderPrecision::int8,
                encoderComputeUnits, std::move(progressHandler));
}

AsrModels AsrModels::loadWithAutoRecovery(const std::optional<fs::path>& folder,
                                          std::optional<MLModelConfiguration> configuration,
                                          std::optional<MLComputeUnits> encoderComputeUnits,
                                          ProgressHandler progressHandler) {
    const fs::path target = folder.value_or(MLModelConfigurationUtils::defaultModelsDirectory(Repo::parakeetV3));
    return load(target, std::move(configuration), AsrModelVersion::v3, ParakeetEncoderPrecision::int8,
                encoderComputeUnits, std::move(progressHandler));
}

}  // namespace sondrel
