#pragma once

// The Nemotron 3 model set: the loaded network, the silence embedding, the
// split graph's pre-encode projection, and input arrays and output backings
// allocated once and reused for every chunk.

#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "platform/coreml/model.h"
#include "speechkit/diarizer/nemotron3_config.h"
#include "speechkit/diarizer/nemotron3_state.h"

namespace sondrel {

class Nemotron3Models {
public:
    struct Output {
        std::vector<float> predictions;         // packed rows x numSpeakers (encoder rate)
        std::vector<float> highResPredictions;  // packed rows x upsampleFactor x numSpeakers
        std::vector<float> chunkEmbeddings;     // chunk encoder frames x preEncoderDims
        int64_t chunkLength = 0;                // valid chunk length in encoder frames
        double inputPrepSeconds = 0;
        double predictSeconds = 0;
        double readbackSeconds = 0;
    };

    // The compiled model at directory/config.modelFileName, weights in directory.
    static Nemotron3Models load(const Nemotron3Config& config, const std::filesystem::path& directory,
                                platform::coreml::MLComputeUnits computeUnits);
    // The compiled model at modelURL, weights in weightsDirectory.
    static Nemotron3Models load(const Nemotron3Config& config, const std::filesystem::path& weightsDirectory,
                                platform::coreml::MLComputeUnits computeUnits, const std::filesystem::path& modelURL);

    // The model host's cache under cacheDirectory (default: Application
    // Support + "Sondrel/Models"): a cache of another release is deleted;
    // missing files would be downloaded, which the package's hub refuses
    // when offline (as both children set it) and this build cannot do.
    static Nemotron3Models loadFromHuggingFace(const Nemotron3Config& config,
                                               const std::optional<std::filesystem::path>& cacheDirectory,
                                               platform::coreml::MLComputeUnits computeUnits);
    // Deletes the repository folder unless its release marker names the
    // release this package expects.
    static void invalidateStaleCache(const std::filesystem::path& repositoryFolder);

    Nemotron3Models(const Nemotron3Config& config, std::shared_ptr<platform::coreml::MLModel> model,
                    std::vector<float> silenceEmbedding, std::optional<std::vector<float>> preEncodeProjection,
                    double compilationDuration);

    Output run(const std::vector<float>& chunk, int64_t chunkLength, const Nemotron3StreamingState& state,
               const Nemotron3Config& config);
    Output runSplit(const std::vector<float>& chunk, int64_t chunkLength, const Nemotron3StreamingState& state,
                    const Nemotron3Config& config);

    const platform::coreml::MLModel& model() const { return *model_; }
    const std::vector<float>& silenceEmbedding() const noexcept { return silenceEmbedding_; }
    const std::optional<std::vector<float>>& preEncodeProjection() const noexcept { return preEncodeProjection_; }
    double compilationDuration() const noexcept { return compilationDuration_; }

    // An output as a row-major float list (float16 and strided arrays included).
    static std::vector<float> floatArray(const platform::coreml::MLMultiArray& array);

private:
    platform::coreml::MLDictionaryFeatureProvider predict(const platform::coreml::MLFeatureProvider& input);
    std::vector<float> readOutput(const platform::coreml::MLDictionaryFeatureProvider& result, const char* name,
                                  const std::shared_ptr<platform::coreml::MLMultiArray>& backing);

    std::shared_ptr<platform::coreml::MLModel> model_;
    std::vector<float> silenceEmbedding_;
    std::optional<std::vector<float>> preEncodeProjection_;
    double compilationDuration_ = 0;
    std::shared_ptr<platform::coreml::MLMultiArray> chunkArray_, chunkLengthArray_, spkcacheArray_,
        spkcacheLengthArray_, fifoArray_, fifoLengthArray_, packedArray_, attnBiasArray_, outputMaskArray_;
    std::shared_ptr<platform::coreml::MLMultiArray> predsBacking_, hiresBacking_, embsBacking_;
    platform::coreml::MLPredictionOptions predictionOptions_;
};

}  // namespace sondrel
