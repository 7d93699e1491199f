#pragma once

// Batch Parakeet TDT transcription. Audio of up to one 15 s window runs
// through the preprocessor, the encoder and greedy TDT decoding; longer
// audio goes through the chunk processor.
//
// Thread-safe: the model set, vocabulary and options are guarded by a mutex
// and read as a snapshot; the predictions and the decoding run outside it,
// so transcriptions on several threads interleave, each with its own
// decoder state.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/coreml/feature.h"
#include "platform/coreml/model.h"
#include "platform/dispatch/cancellation.h"
#include "platform/foundation/clock.h"
#include "speechkit/asr/asr_config.h"
#include "speechkit/asr/asr_models.h"
#include "speechkit/asr/asr_result.h"
#include "speechkit/asr/tdt_decoder.h"
#include "speechkit/shared/app_logger.h"
#include "speechkit/shared/language.h"
#include "speechkit/shared/progress_emitter.h"

namespace sondrel {

class AsrManager;

// What one window hands the pipeline besides its samples.
struct WindowOptions {
    std::optional<int> audioLength;        // sent as "audio_length"; the sample count when absent
    std::optional<int> actualAudioFrames;  // frames holding audio; ceil(length / 1280) when absent
    int contextFrameAdjustment = 0;
    bool isLastChunk = false;
    int globalFrameOffset = 0;
    std::optional<Language> language;
    std::optional<int> minimumEmitFrame;
    std::optional<int> startFrameOverride;
    platform::dispatch::CancellationToken cancellation;
};

struct WindowResult {
    TdtHypothesis hypothesis;
    int encoderSequenceLength = 0;
};

class AsrManager {
public:
    explicit AsrManager(ASRConfig config = {}, std::optional<AsrModels> models = std::nullopt,
                        std::shared_ptr<const platform::foundation::Clock> clock = nullptr);

    // Installs a model set; a later one replaces it. Never fails.
    void loadModels(AsrModels models);
    bool isAvailable() const;
    // The installed version's decoder layers; 2 without models.
    int decoderLayerCount() const;
    std::shared_ptr<ProgressStream> transcriptionProgressStream();

    // 16 kHz mono samples. Up to 240000 samples decode as one window that
    // continues from, and updates, decoderState; longer audio is chunked,
    // each chunk with its own fresh state, and decoderState is not touched.
    ASRResult transcribe(const std::vector<float>& samples, TdtDecoderState& decoderState,
                         std::optional<Language> language = std::nullopt,
                         const platform::dispatch::CancellationToken& cancellation = {});

    // Empties the shared array cache; models stay.
    void reset();
    // Drops the models (not the vocabulary) and empties the array cache.
    void cleanup();

    std::string convertTokensToText(const std::vector<int>& tokenIds) const;

    // The window pipeline. samples is the padded window.
    WindowResult runWindowInference(const std::vector<float>& samples, TdtDecoderState& decoderState,
                                    const WindowOptions& options);
    // "audio_signal" [1, n] float32 from the shared array cache and
    // "audio_length" [1] int32.
    std::shared_ptr<platform::coreml::MLDictionaryFeatureProvider> preparePreprocessorInput(
        const std::vector<float>& samples, std::optional<int> audioLength);
    // The encoder's inputs from the preprocessor's outputs (itself when it has
    // them all), else from its inputs.
    static std::shared_ptr<const platform::coreml::MLFeatureProvider> makeEncoderInput(
        const platform::coreml::MLModel& encoder,
        std::shared_ptr<const platform::coreml::MLFeatureProvider> preprocessorOutput,
        const platform::coreml::MLFeatureProvider& fallback);
    static std::shared_ptr<platform::coreml::MLDictionaryFeatureProvider> makeFeatureProvider(
        const std::vector<std::pair<std::string, std::shared_ptr<platform::coreml::MLMultiArray>>>& features);

    // Timing and confidence of a hypothesis, with this manager's vocabulary.
    std::vector<TokenTiming> makeTokenTimings(const std::vector<int>& tokenIds, const std::vector<int>& timestamps,
                                              const std::vector<float>& confidences,
                                              const std::vector<int>& durations) const;
    float calculateConfidence(size_t tokenCount, bool textIsEmpty, const std::vector<float>& tokenConfidences) const;
    std::pair<std::vector<int>, int> removeBoundaryDuplicates(const std::vector<int>& previous,
                                                              const std::vector<int>& current, int maxOverlap) const;

    const ASRConfig& config() const noexcept { return config_; }
    const std::shared_ptr<const platform::foundation::Clock>& clock() const noexcept { return clock_; }
    std::optional<AsrModels> asrModels() const;
    Vocabulary vocabulary() const;

private:
    struct Snapshot {
        std::optional<AsrModels> models;
        ModelPtr preprocessor, encoder, decoder, joint;
        Vocabulary vocabulary;
    };
    Snapshot snapshot() const;
    bool isAvailableLocked() const;
    ASRResult transcribeWindow(const std::vector<float>& samples, TdtDecoderState& decoderState,
                               std::optional<Language> language, const platform::dispatch::CancellationToken& cancel,
                               platform::foundation::Clock::Duration startTime);

    AppLogger logger_{"ASR"};
    const ASRConfig config_;
    std::shared_ptr<const platform::foundation::Clock> clock_;
    ProgressEmitter progressEmitter_;
    // Shared by every preprocessor and encoder prediction; never changed.
    const platform::coreml::MLPredictionOptions predictionOptions_;

    mutable std::mutex mu_;
    ModelPtr preprocessorModel_;
    ModelPtr encoderModel_;
    ModelPtr decoderModel_;
    ModelPtr jointModel_;
    std::optional<AsrModels> asrModels_;
    Vocabulary vocabulary_;
};

// Rounds a window up to whole encoder frames while it stays within 187
// frames; returns the samples and their length.
std::pair<std::vector<float>, int> padToEncoderFrameMultiple(std::vector<float> samples, bool enabled);

}  // namespace sondrel
