#pragma once

// The transcription child's Parakeet engine: the shipped v3 models loaded
// offline from the install tree's resources folder, with the program's fixed
// decoding settings, and the speech package's result turned into the worker
// record. The model folder checks come first.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "model/error.h"
#include "speech/records/parakeet_records.h"

namespace sondrel {
struct ASRResult;
}

namespace velnor {

// What the runtime holds of an engine; its calls may throw.
class ParakeetWorkerInferenceEngine {
public:
    virtual ~ParakeetWorkerInferenceEngine() = default;
    virtual ParakeetWorkerTranscriptionResult transcribe(const std::vector<float>& samples) = 0;
    // Drops the loaded models.
    virtual void release() = 0;
};

using ParakeetEngineFactory = std::function<std::unique_ptr<ParakeetWorkerInferenceEngine>()>;

class ParakeetWorkerModelLoaderError : public Error {
public:
    enum class Kind { modelDirectoryUnavailable, invalidVocabulary };
    // detail: a sentence naming what is missing or wrong and the folder.
    explicit ParakeetWorkerModelLoaderError(Kind kind, std::string detail = {});
    Kind kind() const noexcept { return kind_; }
    const std::string& detail() const noexcept { return detail_; }

private:
    Kind kind_;
    std::string detail_;
};

namespace ParakeetWorkerModelLoader {
inline constexpr int kVocabularySize = 8192;
inline constexpr const char* kVocabularyFile = "parakeet_v3_vocab.json";
// The four compiled models, in load order.
inline constexpr const char* kModelBundles[] = {"Preprocessor.mlmodelc", "Encoder.mlmodelc", "Decoder.mlmodelc",
                                                "JointDecisionv3.mlmodelc"};
// The four model folders exist as folders and the token table exists.
bool isModelDirectoryComplete(const std::filesystem::path& directory);
// The entries of that check that fail (a bundle that is missing or is not a
// folder, a missing token table), in load order.
std::vector<std::string> missingEntries(const std::filesystem::path& directory);
// Exactly the ids 0 to 8191, each once; file and JSON errors pass through.
std::unordered_map<int64_t, std::string> loadVocabulary(const std::filesystem::path& directory);
}  // namespace ParakeetWorkerModelLoader

// <resources>/CoreMLParakeetModels/parakeet-ultra
std::optional<std::filesystem::path> parakeetModelDirectory(const std::optional<std::filesystem::path>& resources);

// The factory over the given resources folder lookup (the install tree's by default).
ParakeetEngineFactory makeParakeetEngineFactory(
    std::function<std::optional<std::filesystem::path>()> resourceDirectory = nullptr);

// The worker record of a package result.
ParakeetWorkerTranscriptionResult makeWorkerTranscriptionResult(const sondrel::ASRResult& result);

}  // namespace velnor
