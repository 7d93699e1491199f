#include "workers/child/parakeet_engine.h"

#include <sys/stat.h>

#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>

#include "platform/foundation/files.h"
#include "speechkit/asr/asr_manager.h"
#include "speechkit/shared/model_hub.h"
#include "workers/child/child_process.h"

namespace velnor {

namespace fs = std::filesystem;
using platform::coreml::MLComputeUnits;
using platform::coreml::MLModel;
using platform::coreml::MLModelConfiguration;

namespace {

constexpr size_t kMaximumVocabularyBytes = 16 * 1024 * 1024;

double nonNegative(double value) { return value >= 0 ? value : 0; }  // NaN fails the test too

// A decimal 64-bit integer with an optional sign and nothing else.
std::optional<int64_t> parseKey(const std::string& key) {
    std::string_view text(key);
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) return std::nullopt;
    uint64_t magnitude = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
    if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    if (negative) {
        if (magnitude > static_cast<uint64_t>(INT64_MAX) + 1) return std::nullopt;
        return magnitude == static_cast<uint64_t>(INT64_MAX) + 1 ? INT64_MIN : -static_cast<int64_t>(magnitude);
    }
    if (magnitude > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<int64_t>(magnitude);
}

class SondrelParakeetEngine final : public ParakeetWorkerInferenceEngine {
public:
    explicit SondrelParakeetEngine(std::unique_ptr<sondrel::AsrManager> manager) : manager_(std::move(manager)) {}

    ParakeetWorkerTranscriptionResult transcribe(const std::vector<float>& samples) override {
        // Every range starts from a fresh decoder state.
        sondrel::TdtDecoderState state = sondrel::TdtDecoderState::make(manager_->decoderLayerCount());
        return makeWorkerTranscriptionResult(manager_->transcribe(samples, state));
    }
    void release() override { manager_->cleanup(); }

private:
    std::unique_ptr<sondrel::AsrManager> manager_;
};

sondrel::ASRConfig workerConfig() {
    sondrel::TdtConfig tdt;
    tdt.includeTokenDuration = true;
    tdt.maxSymbolsPerStep = 10;
    tdt.durationBins = {0, 1, 2, 3, 4};
    tdt.blankId = 8192;
    tdt.boundarySearchFrames = 20;
    tdt.maxTokensPerChunk = 150;
    tdt.consecutiveBlankLimit = 5;
    return sondrel::ASRConfig(16000, tdt, 1024, 1, true, 480000, true, false, false, 1.5);
}

}  // namespace

ParakeetWorkerModelLoaderError::ParakeetWorkerModelLoaderError(Kind kind, std::string detail)
    : Error(std::string(kind == Kind::modelDirectoryUnavailable ? "The Parakeet model directory is unavailable."
                                                                : "The Parakeet token table is invalid.") +
            (detail.empty() ? "" : " " + detail)),
      kind_(kind),
      detail_(std::move(detail)) {}

std::vector<std::string> ParakeetWorkerModelLoader::missingEntries(const fs::path& directory) {
    std::vector<std::string> missing;
    for (const char* bundle : kModelBundles) {
        struct stat st{};
        if (::stat((directory / bundle).c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) missing.emplace_back(bundle);
    }
    struct stat st{};
    if (::lstat((directory / kVocabularyFile).c_str(), &st) != 0) missing.emplace_back(kVocabularyFile);
    return missing;
}

bool ParakeetWorkerModelLoader::isModelDirectoryComplete(const fs::path& directory) {
    return missingEntries(directory).empty();
}

std::unordered_map<int64_t, std::string> ParakeetWorkerModelLoader::loadVocabulary(const fs::path& directory) {
    const fs::path path = directory / kVocabularyFile;
    const auto bytes = platform::foundation::readFile(path.string(), kMaximumVocabularyBytes);
    const auto json = nlohmann::json::parse(bytes.begin(), bytes.end());
    const auto object = json.get<std::map<std::string, std::string>>();  // a non-string value throws here
    auto invalid = [&](const std::string& why) {
        return ParakeetWorkerModelLoaderError(ParakeetWorkerModelLoaderError::Kind::invalidVocabulary,
                                              "The token table " + path.string() + " " + why + ".");
    };
    std::unordered_map<int64_t, std::string> table;
    for (const auto& [key, text] : object) {
        const auto id = parseKey(key);
        if (!id || *id < 0 || *id >= kVocabularySize)
            throw invalid("has the key \"" + key + "\", which is not a token id from 0 to " +
                          std::to_string(kVocabularySize - 1));
        if (!table.emplace(*id, text).second) throw invalid("has the token id " + std::to_string(*id) + " twice");
    }
    if (table.size() != static_cast<size_t>(kVocabularySize))
        throw invalid("holds " + std::to_string(table.size()) + " tokens, not " + std::to_string(kVocabularySize));
    return table;
}

std::optional<fs::path> parakeetModelDirectory(const std::optional<fs::path>& resources) {
    if (!resources) return std::nullopt;
    return *resources / "CoreMLParakeetModels" / "parakeet-ultra";
}

ParakeetEngineFactory makeParakeetEngineFactory(std::function<std::optional<fs::path>()> resourceDirectory) {
    if (!resourceDirectory) resourceDirectory = [] { return modelWorkerResourceDirectory(); };
    return [resourceDirectory]() -> std::unique_ptr<ParakeetWorkerInferenceEngine> {
        sondrel::ModelHub::setOfflineMode(true);
        const auto directory = parakeetModelDirectory(resourceDirectory());
        using Kind = ParakeetWorkerModelLoaderError::Kind;
        if (!directory)
            throw ParakeetWorkerModelLoaderError(
                Kind::modelDirectoryUnavailable,
                "The program found no resources folder (share/velnor) to look for the model in.");
        const auto missing = ParakeetWorkerModelLoader::missingEntries(*directory);
        if (!missing.empty()) {
            std::string names;
            for (size_t i = 0; i < missing.size(); ++i)
                names += (i == 0 ? "" : i + 1 == missing.size() ? " and " : ", ") + ("\"" + missing[i] + "\"");
            throw ParakeetWorkerModelLoaderError(Kind::modelDirectoryUnavailable,
                                                 names + (missing.size() == 1 ? " is" : " are") + " missing from " +
                                                     directory->string() + ".");
        }
        auto vocabulary = ParakeetWorkerModelLoader::loadVocabulary(*directory);

        MLModelConfiguration shared;
        shared.computeUnits = MLComputeUnits::cpuAndNeuralEngine;
        shared.allowLowPrecisionAccumulationOnGPU = true;
        MLModelConfiguration preprocessorConfiguration;
        preprocessorConfiguration.computeUnits = MLComputeUnits::cpuOnly;

        sondrel::AsrModels models;
        models.preprocessor = MLModel::load(*directory / "Preprocessor.mlmodelc", preprocessorConfiguration);
        models.encoder = MLModel::load(*directory / "Encoder.mlmodelc", shared);
        models.decoder = MLModel::load(*directory / "Decoder.mlmodelc", shared);
        models.joint = MLModel::load(*directory / "JointDecisionv3.mlmodelc", shared);
        models.configuration = shared;
        models.vocabulary = std::move(vocabulary);
        models.version = sondrel::AsrModelVersion::v3;

        auto manager = std::make_unique<sondrel::AsrManager>(workerConfig());
        manager->loadModels(std::move(models));
        return std::make_unique<SondrelParakeetEngine>(std::move(manager));
    };
}

ParakeetWorkerTranscriptionResult makeWorkerTranscriptionResult(const sondrel::ASRResult& result) {
    ParakeetWorkerTranscriptionResult out;
    out.text = result.text;
    out.confidence = static_cast<double>(result.confidence);
    out.audioDurationSeconds = nonNegative(result.duration);
    out.modelReportedProcessingSeconds = nonNegative(result.processingTime);
    if (result.tokenTimings)
        for (const auto& t : *result.tokenTimings) {
            ParakeetWorkerTokenTiming timing;
            timing.tokenID = t.tokenId;
            timing.text = t.token;
            timing.startTimeSeconds = nonNegative(t.startTime);
            timing.endTimeSeconds = t.startTime <= t.endTime ? t.endTime : t.startTime;
            timing.confidence = static_cast<double>(t.confidence);
            timing.rawDurationFrames = t.rawDurationFrames;
            if (t.endTimeSource)
                timing.endTimeSource =
                    wireEnumFromRaw<ParakeetWorkerTokenEndSource>(sondrel::token_timing_end_source::rawValue(*t.endTimeSource));
            out.tokenTimings.push_back(std::move(timing));
        }
    return out;
}

}  // namespace velnor
