#include "speechkit/asr/tdt_decoder.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "platform/accelerate/vdsp.h"
#include "speechkit/asr/asr_result.h"
#include "speechkit/shared/ane_memory.h"
#include "speechkit/shared/asr_constants.h"

namespace sondrel {

using platform::coreml::MLDictionaryFeatureProvider;
using platform::coreml::MLFeatureProvider;
using platform::coreml::MLFeatureValue;
using platform::coreml::MLModel;
using platform::coreml::MLMultiArray;
using platform::coreml::MLMultiArrayDataType;
using ArrayPtr = std::shared_ptr<MLMultiArray>;

namespace {

constexpr int64_t kDecoderHidden = ASRConstants::decoderHiddenSize;

std::string dimsText(const std::vector<int64_t>& shape) {
    std::string text;
    for (size_t i = 0; i < shape.size(); ++i) {
        if (i) text += "x";
        text += std::to_string(shape[i]);
    }
    return text;
}

float clampConfidence(float p) {
    if (!std::isfinite(p)) return 0;
    const float c = std::min(p, 1.0f);
    return c < 0 ? 0 : c;
}

ArrayPtr plainArray(std::vector<int64_t> shape, MLMultiArrayDataType type) {
    return MLMultiArray::make(std::move(shape), type);
}

}  // namespace

ReusableJointInputProvider::ReusableJointInputProvider(ArrayPtr encoderStep, ArrayPtr decoderStep)
    : encoderStep_(std::move(encoderStep)), decoderStep_(std::move(decoderStep)) {}

std::set<std::string> ReusableJointInputProvider::featureNames() const { return {"encoder_step", "decoder_step"}; }

std::optional<MLFeatureValue> ReusableJointInputProvider::featureValue(const std::string& name) const {
    if (name == "encoder_step") return MLFeatureValue(encoderStep_);
    if (name == "decoder_step") return MLFeatureValue(decoderStep_);
    return std::nullopt;
}

// The arrays of one decode call, made once and reused for every frame.
struct TdtDecoderV3::CallArrays {
    ArrayPtr targets;       // int32 [1, 1]
    ArrayPtr targetLength;  // int32 [1], always 1
    ArrayPtr encoderStep;   // float32 [1, H, 1], aligned
    ArrayPtr decoderStep;   // float32 [1, 640, 1], aligned
    ArrayPtr tokenIdOut;    // int32 [1, 1, 1]
    ArrayPtr tokenProbOut;  // float32 [1, 1, 1]
    ArrayPtr durationOut;   // int32 [1, 1, 1]
    std::unique_ptr<ReusableJointInputProvider> provider;

    explicit CallArrays(int64_t encoderHidden) {
        targets = plainArray({1, 1}, MLMultiArrayDataType::int32);
        targetLength = plainArray({1}, MLMultiArrayDataType::int32);
        targetLength->setValue(0, 1);
        encoderStep = ANEMemoryUtils::createAlignedArray({1, encoderHidden, 1}, MLMultiArrayDataType::float32, true);
        decoderStep = ANEMemoryUtils::createAlignedArray({1, kDecoderHidden, 1}, MLMultiArrayDataType::float32, true);
        tokenIdOut = plainArray({1, 1, 1}, MLMultiArrayDataType::int32);
        tokenProbOut = plainArray({1, 1, 1}, MLMultiArrayDataType::float32);
        durationOut = plainArray({1, 1, 1}, MLMultiArrayDataType::int32);
        provider = std::make_unique<ReusableJointInputProvider>(encoderStep, decoderStep);
    }
};

TdtDecoderV3::TdtDecoderV3(ASRConfig config) : config_(std::move(config)) {}

ArrayPtr TdtDecoderV3::decoderOutput(const MLFeatureProvider& prediction) {
    auto value = prediction.featureValue("decoder");
    if (!value || !value->multiArrayValue()) throw ASRError::processingFailed("Invalid decoder output");
    return value->multiArrayValue();
}

ArrayPtr TdtDecoderV3::prepareDecoderStep(const MLMultiArray& projection, ArrayPtr destination) {
    const auto& shape = projection.shape();
    if (shape.size() != 3) throw ASRError::processingFailed("Invalid decoder projection rank: " + shapeText(shape));
    if (shape[0] != 1)
        throw ASRError::processingFailed("Unsupported decoder batch dimension: " + std::to_string(shape[0]));
    if (projection.dataType() != MLMultiArrayDataType::float32)
        throw ASRError::processingFailed("Unsupported decoder projection type: " +
                                         std::string(platform::coreml::dataTypeName(projection.dataType())));
    int hiddenAxis;
    int timeAxis;
    if (shape[2] == kDecoderHidden) {
        hiddenAxis = 2;
        timeAxis = 1;
    } else if (shape[1] == kDecoderHidden) {
        hiddenAxis = 1;
        timeAxis = 2;
    } else {
        throw ASRError::processingFailed("Decoder projection hidden size mismatch: " + shapeText(shape));
    }
    if (shape[timeAxis] != 1)
        throw ASRError::processingFailed("Decoder projection time axis must be 1: " + shapeText(shape));

    if (destination) {
        if (destination->dataType() != MLMultiArrayDataType::float32 ||
            destination->shape() != std::vector<int64_t>{1, kDecoderHidden, 1})
            throw ASRError::processingFailed("Prepared decoder step shape mismatch: " +
                                             dimsText(destination->shape()));
    } else {
        destination =
            ANEMemoryUtils::createAlignedArray({1, kDecoderHidden, 1}, MLMultiArrayDataType::float32, true);
    }
    const int64_t destinationStride = destination->strides()[1];
    const int64_t sourceStride = projection.strides()[hiddenAxis];
    if (!std::in_range<int32_t>(destinationStride)) throw ASRError::processingFailed("Decoder destination stride exceeds supported range");
    if (!std::in_range<int32_t>(sourceStride)) throw ASRError::processingFailed("Decoder projection stride exceeds supported range");
    platform::accelerate::vcopy(static_cast<const float*>(projection.dataPointer()), sourceStride,
                                static_cast<float*>(destination->dataPointer()), destinationStride,
                                static_cast<platform::accelerate::Length>(kDecoderHidden));
    return destination;
}

std::optional<std::vector<int>> TdtDecoderV3::int32Array(const std::string& name, const MLFeatureProvider& provider) {
    auto value = provider.featureValue(name);
    if (!value || !value->multiArrayValue()) return std::nullopt;
    const auto& array = *value->multiArrayValue();
    if (array.dataType() != MLMultiArrayDataType::int32)
        throw ASRError::processingFailed("Expected Int32 for " + name + ", got " +
                                         std::to_string(platform::coreml::rawValue(array.dataType())));
    std::vector<int> out(static_cast<size_t>(array.count()));
    for (int64_t i = 0; i < array.count(); ++i) out[static_cast<size_t>(i)] = static_cast<int>(array.value(i));
    return out;
}

std::optional<std::vector<float>> TdtDecoderV3::float32Array(const std::string& name,
                                                             const MLFeatureProvider& provider) {
    auto value = provider.featureValue(name);
    if (!value || !value->multiArrayValue()) return std::nullopt;
    const auto& array = *value->multiArrayValue();
    if (array.dataType() != MLMultiArrayDataType::float32)
        throw ASRError::processingFailed("Expected Float32 for " + name + ", got " +
                                         std::to_string(platform::coreml::rawValue(array.dataType())));
    std::vector<float> out(static_cast<size_t>(array.count()));
    for (int64_t i = 0; i < array.count(); ++i) out[static_cast<size_t>(i)] = static_cast<float>(array.value(i));
    return out;
}

int TdtDecoderV3::duration(int bin, const std::vector<int>& bins) {
    if (bin < 0 || static_cast<size_t>(bin) >= bins.size())
        throw ASRError::processingFailed("Duration bin index out of range: " + std::to_string(bin));
    return bins[static_cast<size_t>(bin)];
}

ArrayPtr TdtDecoderV3::runDecoderStep(int token, TdtDecoderState& state, const MLModel& decoder, CallArrays& arrays) {
    arrays.targets->setValue(0, token);
    MLDictionaryFeatureProvider input({
        {"targets", MLFeatureValue(arrays.targets)},
        {"target_length", MLFeatureValue(arrays.targetLength)},
        {"h_in", MLFeatureValue(state.hiddenState)},
        {"c_in", MLFeatureValue(state.cellState)},
    });
    // The model writes the new recurrent state straight into the arrays it reads.
    predictionOptions_.outputBackings = {{"h_out", state.hiddenState}, {"c_out", state.cellState}};
    const auto prediction = decoder.prediction(input, predictionOptions_);
    state.updateRecurrentState(prediction);
    return decoderOutput(prediction);
}

JointDecision TdtDecoderV3::runJointDecision(int64_t frame, const EncoderFrameView& view, const MLModel& joint,
                                             CallArrays& arrays, bool wantTopK) {
    view.copyFrame(frame, static_cast<float*>(arrays.encoderStep->dataPointer()), arrays.encoderStep->strides()[1]);
    predictionOptions_.outputBackings = {
        {"token_id", arrays.tokenIdOut}, {"token_prob", arrays.tokenProbOut}, {"duration", arrays.durationOut}};
    const auto prediction = joint.prediction(*arrays.provider, predictionOptions_);

    auto read = [&](const char* name) {
        auto value = prediction.featureValue(name);
        if (!value || !value->multiArrayValue())
            throw ASRError::processingFailed(std::string("Joint decision output missing ") + name);
        return value->multiArrayValue();
    };
    const auto tokenId = read("token_id");
    const auto tokenProb = read("token_prob");
    const auto durationBin = read("duration");
    if (tokenId->count() != 1 || tokenProb->count() != 1 || durationBin->count() != 1)
        throw ASRError::processingFailed("Joint decision returned unexpected tensor shapes");

    JointDecision decision;
    decision.tokenId = static_cast<int>(tokenId->value(0));
    decision.probability = static_cast<float>(tokenProb->value(0));
    decision.durationBin = static_cast<int>(durationBin->value(0));
    if (wantTopK) {
        decision.topKIds = int32Array("top_k_ids", prediction);
        decision.topKLogits = float32Array("top_k_logits", prediction);
        if (decision.topKIds.has_value() != decision.topKLogits.has_value())
            throw ASRError::processingFailed(
                "Joint decision top-K outputs must be present as a pair (top_k_ids + top_k_logits)");
        if (decision.topKIds && decision.topKIds->size() != decision.topKLogits->size())
            throw ASRError::processingFailed("Joint decision top-K length mismatch: " +
                                             std::to_string(decision.topKIds->size()) + " vs " +
                                             std::to_string(decision.topKLogits->size()));
    }
    return decision;
}

TdtHypothesis TdtDecoderV3::decodeWithTimings(const TdtWindowInput& input, TdtDecoderState& state) {
    const TdtConfig& tdt = config_.tdtConfig;
    const int blankId = tdt.blankId;
    const int E = std::min(input.actualAudioFrames, input.encoderSequenceLength);
    const int L = E - 1;

    TdtHypothesis hypothesis;
    hypothesis.decState = state;
    if (input.encoderSequenceLength < 2) return hypothesis;

    const EncoderFrameView view(input.encoderOutput, input.encoderSequenceLength, config_.encoderHiddenSize);

    int t0;
    if (input.startFrameOverride) {
        t0 = *input.startFrameOverride;
    } else if (!state.timeJump) {
        t0 = input.contextFrameAdjustment;
    } else if (input.contextFrameAdjustment == 0 && *state.timeJump == 0) {
        t0 = ASRConstants::standardOverlapFrames;
    } else {
        t0 = std::max(0, input.contextFrameAdjustment + *state.timeJump);
    }
    if (t0 >= E) return hypothesis;

    const MLModel& decoder = *input.decoderModel;
    const MLModel& joint = *input.jointModel;
    CallArrays arrays(config_.encoderHiddenSize);
    const bool wantTopK = input.language.has_value();
    const auto& cancel = input.cancellation;

    if (!state.lastToken && !state.predictorOutput) {
        zeroFill(*state.hiddenState);
        zeroFill(*state.cellState);
        state.predictorOutput = runDecoderStep(blankId, state, decoder, arrays);
    }

    std::optional<int> emittedLast;
    auto emit = [&](int y, int frame, float confidence, int d) {
        const int g = input.globalFrameOffset + frame;
        if (!input.minimumEmitFrame || g >= *input.minimumEmitFrame) {
            hypothesis.ySequence.push_back(y);
            hypothesis.timestamps.push_back(g);
            hypothesis.tokenConfidences.push_back(confidence);
            hypothesis.tokenDurations.push_back(d);
            hypothesis.score += confidence;
        }
        hypothesis.lastToken = y;
        emittedLast = y;
        state.predictorOutput = runDecoderStep(y, state, decoder, arrays);
        hypothesis.decState->hiddenState = state.hiddenState;
        hypothesis.decState->cellState = state.cellState;
    };
    // The cached projection, or (not cached) a fresh step on the label.
    auto projection = [&](int label) {
        return state.predictorOutput ? state.predictorOutput : runDecoderStep(label, state, decoder, arrays);
    };
    auto decide = [&](int64_t frame, bool topK, int& y, float& confidence, int& d, bool filter) {
        const JointDecision decision = runJointDecision(frame, view, joint, arrays, topK);
        y = decision.tokenId;
        confidence = clampConfidence(decision.probability);
        if (filter && input.language)
            TokenLanguageFilter::apply(y, confidence, decision.topKIds, decision.topKLogits, input.language,
                                       input.vocabulary, blankId);
        d = duration(decision.durationBin, tdt.durationBins);
    };

    int t = t0;
    int c = std::min(t, L);
    int emitted = 0;
    int symbols = 0;
    int symbolFrame = -1;
    int label = state.lastToken.value_or(blankId);
    int lastAdvance = t;  // t' of the main loop's last decision

    while (t < E) {
        cancel.throwIfCancelled();
        const auto D = projection(label);
        prepareDecoderStep(*D, arrays.decoderStep);

        int y;
        float confidence;
        int d;
        decide(c, wantTopK, y, confidence, d, true);
        if (y != blankId && d == 0) d = (t == symbolFrame && symbols > 0) ? 1 : 0;
        if (y == blankId) d = std::max(d, 1);
        int next = t + d;
        c = std::min(next, L);
        bool active = next < E;

        while (active && y == blankId) {
            cancel.throwIfCancelled();
            decide(c, wantTopK, y, confidence, d, true);
            if (y == blankId) d = std::max(d, 1);
            t = next;
            next = t + d;
            c = std::min(next, L);
            active = next < E;
        }
        lastAdvance = next;
        if (!active) break;

        if (++emitted > tdt.maxTokensPerChunk) break;
        emit(y, t, confidence, d);
        label = y;

        auto pushOn = [&] {
            symbols = 0;
            symbolFrame = -1;
            next = std::min(L, next + 1);
            c = next;
        };
        if (t == symbolFrame) {
            if (++symbols >= tdt.maxSymbolsPerStep) pushOn();
        } else if (tdt.maxSymbolsPerStep > 1) {
            symbols = 1;
            symbolFrame = t;
        } else {
            pushOn();
        }
        t = next;
    }

    if (input.isLastChunk && tdt.maxSymbolsPerStep >= 1) {
        const int T = static_cast<int>(view.count());
        int ti = lastAdvance;
        int blanks = 0;
        int budget = tdt.maxSymbolsPerStep;
        for (int attempt = 0; blanks < tdt.consecutiveBlankLimit; ++attempt) {
            cancel.throwIfCancelled();
            const int frames[3] = {std::min(T - 1, ti), std::min(T - 1, L), std::min(T - 1, std::max(0, E - 2))};
            const auto D = projection(label);
            prepareDecoderStep(*D, arrays.decoderStep);
            int y;
            float confidence;
            int d;
            decide(frames[attempt % 3], wantTopK, y, confidence, d, false);
            if (y == blankId) {
                ++blanks;
            } else {
                emit(y, std::min(L, ti), confidence, d);
                label = y;
                blanks = 0;
            }
            ti = std::min(E, ti + std::max(d, 1));
            if (--budget == 0) break;
        }
    }

    if (emittedLast) state.lastToken = emittedLast;
    if (input.isLastChunk || (state.lastToken && ASRConstants::isPunctuationToken(*state.lastToken)))
        state.predictorOutput.reset();
    if (input.isLastChunk) state.timeJump.reset();
    else state.timeJump = lastAdvance - E;
    return hypothesis;
}

namespace TdtDecoderV2 {
ASRConfig configuration(const ASRConfig& config) {
    if (config.tdtConfig.blankId == 1024) return config;
    TdtConfig tdt = config.tdtConfig;
    tdt.blankId = 1024;
    return ASRConfig(config.sampleRate, tdt, config.encoderHiddenSize, config.parallelChunkConcurrency,
                     config.streamingEnabled, config.streamingThreshold, config.melChunkContext,
                     config.dualDecodeArbitration);
}
}  // namespace TdtDecoderV2

}  // namespace sondrel
