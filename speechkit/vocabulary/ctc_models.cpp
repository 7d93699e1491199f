#include "speechkit/vocabulary/ctc_models.h"

#include <nlohmann/json.hpp>

#include "platform/foundation/files.h"
#include "speechkit/asr/asr_models.h"
#include "speechkit/shared/app_logger.h"
#include "speechkit/shared/model_hub.h"
#include "speechkit/shared/model_names.h"
#include "speechkit/shared/system_info.h"
#include "speechkit/vocabulary/context_biasing_constants.h"

namespace sondrel {

namespace fs = std::filesystem;
using platform::coreml::MLComputeUnits;
using platform::coreml::MLModel;
using platform::coreml::MLModelConfiguration;

namespace {

constexpr size_t kMaximumCtcVocabularyBytes = 64 * 1024 * 1024;

const AppLogger& ctcLogger() {
    static const AppLogger logger("CtcModels");
    return logger;
}

std::optional<int64_t> parseId(const std::string& key) { return ContextBiasingConstants::parseIntegerOverride(key); }

CtcModels::Model loadOne(const fs::path& directory, std::string_view fileName, std::string_view name,
                         const MLModelConfiguration& configuration) {
    const fs::path url = directory / std::string(fileName);
    std::error_code ec;
    if (!fs::exists(url, ec)) throw AsrModelsError::modelNotFound(std::string(name), url);
    // The model layer loads compiled folders only; there is no compile step
    // to fall back to, so a load failure is the operation's failure.
    auto model = MLModel::load(url, configuration);
    ctcLogger().info("Loaded " + std::string(name) + " directly from: " + url.string());
    return model;
}

}  // namespace

namespace ctc_model_variant {

std::string_view rawValue(CtcModelVariant v) { return v == CtcModelVariant::ctc110m ? "ctc110m" : "ctc06b"; }

std::optional<CtcModelVariant> fromRawValue(std::string_view raw) {
    if (raw == "ctc110m") return CtcModelVariant::ctc110m;
    if (raw == "ctc06b") return CtcModelVariant::ctc06b;
    return std::nullopt;
}

std::string_view displayName(CtcModelVariant v) {
    return v == CtcModelVariant::ctc110m ? "Parakeet CTC 110M (hybrid)" : "Parakeet CTC 0.6B (pure)";
}

Repo repo(CtcModelVariant v) { return v == CtcModelVariant::ctc110m ? Repo::parakeetCtc110m : Repo::parakeetCtc06b; }

const std::vector<CtcModelVariant>& allCases() {
    static const std::vector<CtcModelVariant> cases{CtcModelVariant::ctc110m, CtcModelVariant::ctc06b};
    return cases;
}

}  // namespace ctc_model_variant

CtcModels::CtcModels(Model melSpectrogram, Model encoder, MLModelConfiguration configuration,
                     std::map<int64_t, std::string> vocabulary, CtcModelVariant variant)
    : melSpectrogram_(std::move(melSpectrogram)),
      encoder_(std::move(encoder)),
      configuration_(configuration),
      vocabulary_(std::move(vocabulary)),
      variant_(variant) {}

fs::path CtcModels::defaultCacheDirectory(CtcModelVariant variant) {
    return MLModelConfigurationUtils::defaultModelsDirectory(ctc_model_variant::repo(variant));
}

MLModelConfiguration CtcModels::defaultConfiguration() {
    MLModelConfiguration c;
    c.allowLowPrecisionAccumulationOnGPU = true;
    c.computeUnits = MLComputeUnits::cpuAndNeuralEngine;
    return c;
}

bool CtcModels::modelsExist(const fs::path& directory) {
    std::error_code ec;
    for (const auto& name : ModelNames::CTC::requiredModels())
        if (!fs::exists(directory / name, ec)) return false;
    return fs::exists(directory / std::string(ModelNames::CTC::vocabularyPath), ec);
}

std::map<int64_t, std::string> CtcModels::loadVocabulary(const fs::path& directory) {
    const fs::path file = directory / std::string(ModelNames::CTC::vocabularyPath);
    std::error_code ec;
    if (!fs::exists(file, ec)) throw AsrModelsError::modelNotFound("vocab.json", file);
    const auto bytes = platform::foundation::readFile(file.string(), kMaximumCtcVocabularyBytes);
    const nlohmann::json root = nlohmann::json::parse(bytes.begin(), bytes.end());
    std::map<int64_t, std::string> table;
    bool allStrings = root.is_object();
    if (allStrings)
        for (const auto& [k, v] : root.items())
            if (!v.is_string()) { allStrings = false; break; }
    if (allStrings) {
        for (const auto& [k, v] : root.items())
            if (const auto id = parseId(k)) table[*id] = v.get<std::string>();
    }
    ctcLogger().info("Loaded CTC vocabulary with " + std::to_string(table.size()) + " tokens from " + file.string());
    return table;
}

CtcModels CtcModels::loadDirect(const fs::path& directory, CtcModelVariant variant) {
    ctcLogger().info("Loading CTC models directly from: " + directory.string());
    const MLModelConfiguration configuration = defaultConfiguration();
    auto mel = loadOne(directory, ModelNames::CTC::melSpectrogramPath, ModelNames::CTC::melSpectrogram, configuration);
    auto encoder = loadOne(directory, ModelNames::CTC::audioEncoderPath, ModelNames::CTC::audioEncoder, configuration);
    ctcLogger().info("CTC models loaded with computeUnits: " + std::string(computeUnitsName(configuration.computeUnits)));
    auto vocabulary = loadVocabulary(directory);
    ctcLogger().info("Successfully loaded CTC models directly (" + std::to_string(vocabulary.size()) +
                     " vocab tokens)");
    return CtcModels(std::move(mel), std::move(encoder), configuration, std::move(vocabulary), variant);
}

CtcModels CtcModels::load(const fs::path& directory, CtcModelVariant variant) {
    ctcLogger().info("Loading CTC models (" + std::string(ctc_model_variant::displayName(variant)) +
                     ") from: " + directory.string());
    const MLModelConfiguration configuration = defaultConfiguration();
    const std::string mel(ModelNames::CTC::melSpectrogramPath), enc(ModelNames::CTC::audioEncoderPath);
    SystemInfo::logOnce(ctcLogger());
    // One attempt plus the hub's recovery policy (offline, cancelled and
    // transient failures keep the cache; others delete it and retry once).
    auto loaded = ModelHub::loadModels(ctc_model_variant::repo(variant), {mel, enc}, directory.parent_path(),
                                       configuration.computeUnits);
    const auto m = loaded.find(mel);
    const auto e = loaded.find(enc);
    if (m == loaded.end() || e == loaded.end() || !m->second || !e->second)
        throw AsrModelsError::loadingFailed("Failed to load CTC MelSpectrogram or AudioEncoder models");
    auto vocabulary = loadVocabulary(directory);
    ctcLogger().info("Successfully loaded CTC models (" + std::string(ctc_model_variant::displayName(variant)) +
                     ") and vocabulary");
    return CtcModels(m->second, e->second, configuration, std::move(vocabulary), variant);
}

fs::path CtcModels::download(const std::optional<fs::path>& directory, CtcModelVariant variant, bool force) {
    const fs::path target = directory ? *directory : defaultCacheDirectory(variant);
    ctcLogger().info("Preparing CTC models (" + std::string(ctc_model_variant::displayName(variant)) +
                     ") at: " + target.string());
    std::error_code ec;
    if (force && fs::exists(target, ec)) {
        fs::remove_all(target);
    } else if (!force && modelsExist(target)) {
        ctcLogger().info("CTC models already present at: " + target.string());
        return target;
    }
    SystemInfo::logOnce(ctcLogger());
    for (const auto& name : {std::string(ModelNames::CTC::melSpectrogramPath),
                             std::string(ModelNames::CTC::audioEncoderPath)})
        (void)ModelHub::loadModels(ctc_model_variant::repo(variant), {name}, target.parent_path(),
                                   MLComputeUnits::cpuAndNeuralEngine);
    ctcLogger().info("Successfully downloaded CTC models (" + std::string(ctc_model_variant::displayName(variant)) +
                     ")");
    return target;
}

CtcModels CtcModels::downloadAndLoad(const std::optional<fs::path>& directory, CtcModelVariant variant) {
    return load(download(directory, variant, false), variant);
}

}  // namespace sondrel
