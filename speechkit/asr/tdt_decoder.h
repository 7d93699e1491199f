#pragma once

// Greedy Token-and-Duration Transducer decoding of one encoder window: at
// each frame the decoder model projects the last token, the joint model picks
// a token and a duration bin, and the duration says how many frames to skip.

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/coreml/feature.h"
#include "platform/coreml/model.h"
#include "platform/dispatch/cancellation.h"
#include "speechkit/asr/asr_config.h"
#include "speechkit/asr/encoder_frame_view.h"
#include "speechkit/asr/tdt_decoder_state.h"
#include "speechkit/asr/token_language_filter.h"
#include "speechkit/shared/app_logger.h"
#include "speechkit/shared/language.h"

namespace sondrel {

struct TdtHypothesis {
    float score = 0;  // sum of the recorded confidences
    std::vector<int> ySequence;
    std::optional<TdtDecoderState> decState;  // as the call began, with the latest recurrent arrays
    std::vector<int> timestamps;              // global encoder frame per token
    std::vector<int> tokenDurations;          // frame advance per token
    std::vector<float> tokenConfidences;
    std::optional<int> lastToken;  // last token emitted in the call, recorded or not
};

struct JointDecision {
    int tokenId = 0;
    float probability = 0;
    int durationBin = 0;
    std::optional<std::vector<int>> topKIds;
    std::optional<std::vector<float>> topKLogits;
};

// Serves every joint prediction of one decode call from the same two arrays,
// which are refilled in place.
class ReusableJointInputProvider final : public platform::coreml::MLFeatureProvider {
public:
    ReusableJointInputProvider(std::shared_ptr<platform::coreml::MLMultiArray> encoderStep,
                               std::shared_ptr<platform::coreml::MLMultiArray> decoderStep);
    std::set<std::string> featureNames() const override;
    std::optional<platform::coreml::MLFeatureValue> featureValue(const std::string& name) const override;

private:
    std::shared_ptr<platform::coreml::MLMultiArray> encoderStep_;
    std::shared_ptr<platform::coreml::MLMultiArray> decoderStep_;
};

// What one window hands the decoder.
struct TdtWindowInput {
    std::shared_ptr<platform::coreml::MLMultiArray> encoderOutput;  // float32, [1, H, T] or [1, T, H]
    int encoderSequenceLength = 0;                                  // valid frames the encoder reports
    int actualAudioFrames = 0;                                      // frames holding real audio
    const platform::coreml::MLModel* decoderModel = nullptr;
    const platform::coreml::MLModel* jointModel = nullptr;
    int contextFrameAdjustment = 0;
    bool isLastChunk = false;
    int globalFrameOffset = 0;
    std::optional<Language> language;
    const Vocabulary* vocabulary = nullptr;
    std::optional<int> minimumEmitFrame;
    std::optional<int> startFrameOverride;
    platform::dispatch::CancellationToken cancellation;
};

class TdtDecoderV3 {
public:
    explicit TdtDecoderV3(ASRConfig config);

    // Decodes one window and carries the decoder state on. Throws
    // ASRError.processingFailed for malformed model outputs, the model's own
    // error for a failed prediction, an allocation error, or CancelledError.
    TdtHypothesis decodeWithTimings(const TdtWindowInput& input, TdtDecoderState& state);

    const ASRConfig& config() const noexcept { return config_; }

    // Model-facing steps, public for their own tests.

    // The "decoder" projection of a decoder prediction.
    static std::shared_ptr<platform::coreml::MLMultiArray> decoderOutput(
        const platform::coreml::MLFeatureProvider& prediction);
    // Checks a projection ([1, 640, 1] or [1, 1, 640], float32) and copies it
    // into destination ([1, 640, 1] float32), made when none is given.
    static std::shared_ptr<platform::coreml::MLMultiArray> prepareDecoderStep(
        const platform::coreml::MLMultiArray& projection,
        std::shared_ptr<platform::coreml::MLMultiArray> destination = nullptr);
    static std::optional<std::vector<int>> int32Array(const std::string& name,
                                                      const platform::coreml::MLFeatureProvider& provider);
    static std::optional<std::vector<float>> float32Array(const std::string& name,
                                                          const platform::coreml::MLFeatureProvider& provider);
    static int duration(int bin, const std::vector<int>& bins);

private:
    struct CallArrays;

    std::shared_ptr<platform::coreml::MLMultiArray> runDecoderStep(int token, TdtDecoderState& state,
                                                                   const platform::coreml::MLModel& decoder,
                                                                   CallArrays& arrays);
    JointDecision runJointDecision(int64_t frame, const EncoderFrameView& view, const platform::coreml::MLModel& joint,
                                   CallArrays& arrays, bool wantTopK);

    AppLogger logger_{"TDT"};
    ASRConfig config_;
    platform::coreml::MLPredictionOptions predictionOptions_;
};

namespace TdtDecoderV2 {
// The configuration the version-2 and fused models decode with: blank id 1024.
ASRConfig configuration(const ASRConfig& config);
}  // namespace TdtDecoderV2

}  // namespace sondrel
