// CTC log-probability inference: one window of at most 15 s through the mel
// front end and the encoder, and longer audio in overlapping chunks.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

#include "platform/accelerate/half.h"
#include "platform/coreml/feature.h"
#include "platform/coreml/multi_array.h"
#include "speechkit/asr/asr_result.h"
#include "speechkit/vocabulary/ctc_keyword_spotter.h"

namespace sondrel {

using platform::coreml::MLDictionaryFeatureProvider;
using platform::coreml::MLFeatureValue;
using platform::coreml::MLMultiArray;
using platform::coreml::MLMultiArrayDataType;

namespace {

constexpr float kLn2 = 0.6931472f;

std::string formatted(const char* format, double value) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, format, value);
    return buffer;
}

std::string shapeText(const std::vector<int64_t>& shape) {
    std::string out = "[";
    for (std::size_t i = 0; i < shape.size(); ++i) out += (i ? ", " : "") + std::to_string(shape[i]);
    return out + "]";
}

std::shared_ptr<MLMultiArray> multiArrayFeature(const MLDictionaryFeatureProvider& provider, const std::string& name) {
    const auto value = provider.featureValue(name);
    if (!value || !value->multiArrayValue()) return nullptr;
    return value->multiArrayValue();
}

std::shared_ptr<MLMultiArray> int32Scalar(int64_t value) {
    auto a = MLMultiArray::make({1}, MLMultiArrayDataType::int32);
    a->setValue(int64_t{0}, static_cast<double>(value));
    return a;
}

}  // namespace

CtcKeywordSpotter::CtcKeywordSpotter(CtcModels models, int64_t blankId, float temperature, float blankBias,
                                     bool debugMode)
    : logger_("CtcKeywordSpotter"),
      models_(std::move(models)),
      blankId_(blankId),
      temperature_(temperature),
      blankBias_(blankBias),
      debugMode_(debugMode) {}

std::vector<float> CtcKeywordSpotter::logSoftmaxRow(std::vector<float> row) const {
    if (row.empty()) return row;
    if (temperature_ != 1.0f)
        for (auto& v : row) v /= temperature_;
    const float m = *std::max_element(row.begin(), row.end());
    float sum = 0;
    for (float y : row) sum += std::exp(y - m);
    const float logSum = std::log(sum);
    for (auto& v : row) v = v - m - logSum;
    return row;
}

LogProbMatrix CtcKeywordSpotter::applyLogSoftmax(const LogProbMatrix& rawLogits, int64_t blankId, float temperature,
                                                 float blankBias) {
    LogProbMatrix out;
    out.reserve(rawLogits.size());
    for (const auto& raw : rawLogits) {
        std::vector<float> row = raw;
        if (!row.empty()) {
            if (temperature != 1.0f)
                for (auto& v : row) v /= temperature;
            const float m = *std::max_element(row.begin(), row.end());
            float sum = 0;
            for (float y : row) sum += std::exp(y - m);
            const float logSum = std::log(sum);
            for (auto& v : row) v = v - m - logSum;
            if (blankBias != 0.0f && blankId >= 0 && blankId < static_cast<int64_t>(row.size()))
                row[static_cast<std::size_t>(blankId)] -= blankBias;
        }
        out.push_back(std::move(row));
    }
    return out;
}

std::vector<float> CtcKeywordSpotter::averageLogProbRows(const std::vector<float>& a, const std::vector<float>& b) {
    const std::size_t n = std::min(a.size(), b.size());
    std::vector<float> out(n);
    for (std::size_t c = 0; c < n; ++c) {
        const float m = std::max(a[c], b[c]);
        if (m == -std::numeric_limits<float>::infinity()) {
            out[c] = m;
        } else {
            out[c] = m + std::log(std::exp(a[c] - m) + std::exp(b[c] - m)) - kLn2;
        }
    }
    return out;
}

LogProbMatrix CtcKeywordSpotter::convertCtcOutput(const MLMultiArray& output) const {
    const auto& shape = output.shape();
    const auto& strides = output.strides();
    int64_t T = 0, V = 0, frameStride = 0, classStride = 0;
    if (shape.size() == 3) {
        T = shape[1];
        V = shape[2];
        frameStride = strides[1];
        classStride = strides[2];
    } else if (shape.size() == 4) {
        T = shape[3];
        V = shape[1];
        frameStride = strides[3];
        classStride = strides[1];
    } else {
        throw ASRError::processingFailed("Unexpected CTC output rank: " + shapeText(shape));
    }
    const bool isFloat32 = output.dataType() == MLMultiArrayDataType::float32;
    const bool isFloat16 = output.dataType() == MLMultiArrayDataType::float16;
    if (!isFloat32 && !isFloat16) throw ASRError::processingFailed("Unsupported CTC output type");
    LogProbMatrix rows;
    if (T < 1 || V < 1) return rows;
    rows.reserve(static_cast<std::size_t>(T));
    const auto* f32 = static_cast<const float*>(output.dataPointer());
    const auto* f16 = static_cast<const platform::accelerate::Half*>(output.dataPointer());
    for (int64_t t = 0; t < T; ++t) {
        std::vector<float> row(static_cast<std::size_t>(V));
        for (int64_t c = 0; c < V; ++c) {
            const int64_t at = t * frameStride + c * classStride;
            row[static_cast<std::size_t>(c)] = isFloat32 ? f32[at] : platform::accelerate::halfToFloat(f16[at]);
        }
        row = logSoftmaxRow(std::move(row));
        if (blankBias_ != 0.0f && blankId_ >= 0 && blankId_ < V) row[static_cast<std::size_t>(blankId_)] -= blankBias_;
        rows.push_back(std::move(row));
    }
    return rows;
}

CtcKeywordSpotter::CtcLogProbResult CtcKeywordSpotter::computeLogProbs(const std::vector<float>& audioSamples) const {
    if (audioSamples.empty()) return {};
    if (static_cast<int64_t>(audioSamples.size()) <= maxModelSamples) return computeWindowLogProbs(audioSamples);
    return computeChunkedLogProbs(audioSamples);
}

CtcKeywordSpotter::CtcLogProbResult CtcKeywordSpotter::computeWindowLogProbs(
    const std::vector<float>& audioSamples) const {
    // Audio input, shaped and typed as the front end declares it.
    const auto& melModel = *models_.melSpectrogram();
    const auto& inputs = melModel.modelDescription().inputDescriptionsByName;
    const auto declared = inputs.find("audio");
    const bool twoDimensional =
        declared != inputs.end() && declared->second.multiArrayConstraint.shape.size() == 2;
    const bool half =
        declared != inputs.end() && declared->second.multiArrayConstraint.dataType == MLMultiArrayDataType::float16;
    const std::vector<int64_t> audioShape =
        twoDimensional ? std::vector<int64_t>{1, maxModelSamples} : std::vector<int64_t>{maxModelSamples};
    auto audio = MLMultiArray::make(audioShape, half ? MLMultiArrayDataType::float16 : MLMultiArrayDataType::float32);
    if (audio->strides().back() != 1) throw ASRError::processingFailed("CTC audio input must be contiguous");
    const int64_t validCount = std::min<int64_t>(static_cast<int64_t>(audioSamples.size()), maxModelSamples);
    if (half) {
        platform::accelerate::convertFloatToHalf(audioSamples.data(),
                                                 static_cast<platform::accelerate::Half*>(audio->dataPointer()),
                                                 static_cast<std::size_t>(validCount));
    } else {
        std::copy_n(audioSamples.data(), validCount, static_cast<float*>(audio->dataPointer()));
    }
    if (debugMode_) {
        double absMax = 0, sum = 0;
        for (int64_t i = 0; i < validCount; ++i) {
            absMax = std::max(absMax, static_cast<double>(std::fabs(audioSamples[i])));
            sum += audioSamples[i];
        }
        const double mean = validCount > 0 ? sum / static_cast<double>(validCount) : 0;
        char line[160];
        std::snprintf(line, sizeof line, "  Audio input: count=%lld/%lld, abs_max=%.4f, mean=%.6f",
                      static_cast<long long>(validCount), static_cast<long long>(maxModelSamples), absMax, mean);
        logger_.debug(line);
        std::string mid = "  mid_5=[";
        for (int64_t i = validCount / 2, k = 0; i < validCount && k < 5; ++i, ++k)
            mid += (k ? ", " : "") + formatted("%.4f", audioSamples[i]);
        logger_.debug(mid + "]");
    }

    // Front end.
    const MLDictionaryFeatureProvider melInput({{"audio", MLFeatureValue(audio)},
                                                {"audio_length", MLFeatureValue(int32Scalar(validCount))}});
    const auto melOutput = melModel.prediction(melInput);
    const auto features = multiArrayFeature(melOutput, "melspectrogram_features");
    if (!features) throw ASRError::processingFailed("Missing melspectrogram_features from CTC MelSpectrogram model");
    std::optional<int64_t> melLength;
    if (const auto length = multiArrayFeature(melOutput, "mel_length"); length && length->count() > 0)
        melLength = static_cast<int64_t>(length->value(int64_t{0}));
    else if (!features->shape().empty())
        melLength = features->shape().back();
    if (features->shape().size() == 4) melLength = features->shape()[2];
    if (debugMode_)
        logger_.debug("Mel features shape: " + shapeText(features->shape()) +
                      ", mel_length: " + (melLength ? std::to_string(*melLength) : "nil"));

    // Encoder.
    const int64_t length = melLength ? *melLength : (features->shape().empty() ? 0 : features->shape().back());
    if (length < 1) throw ASRError::processingFailed("Invalid mel_length for CTC encoder input");
    std::map<std::string, MLFeatureValue> encoderFeatures{{"melspectrogram_features", MLFeatureValue(features)},
                                                          {"mel_length", MLFeatureValue(int32Scalar(length))}};
    auto one = MLMultiArray::make({1, 1, 1, 1}, MLMultiArrayDataType::float16);
    one->setValue(int64_t{0}, 1.0);
    encoderFeatures.emplace("input_1", MLFeatureValue(one));
    const auto encoderOutput = models_.encoder()->prediction(MLDictionaryFeatureProvider(std::move(encoderFeatures)));
    const auto raw = multiArrayFeature(encoderOutput, "ctc_head_raw_output");
    const auto post = multiArrayFeature(encoderOutput, "ctc_head_output");
    if (debugMode_)
        logger_.debug(std::string("CTC outputs available: ctc_head_raw_output=") + (raw ? "true" : "false") +
                      ", ctc_head_output=" + (post ? "true" : "false"));
    const auto& ctcOutput = raw ? raw : post;
    if (!ctcOutput)
        throw ASRError::processingFailed(
            "Missing CTC head output from encoder model (expected ctc_head_raw_output or ctc_head_output)");
    if (debugMode_) {
        logger_.debug("CTC raw output shape: " + shapeText(ctcOutput->shape()));
        logger_.debug(std::string("Using output: ") +
                      (raw ? "ctc_head_raw_output (raw logits)" : "ctc_head_output (post-softmax)"));
    }
    LogProbMatrix rows = convertCtcOutput(*ctcOutput);
    const int64_t T = static_cast<int64_t>(rows.size());

    // Frames that stand only for the zero padding are cut.
    if (!rows.empty() && validCount < maxModelSamples) {
        const double samplesPerFrame = static_cast<double>(maxModelSamples) / static_cast<double>(T);
        const int64_t validFrames =
            static_cast<int64_t>(std::ceil(static_cast<double>(validCount) / samplesPerFrame));
        const int64_t kept = std::clamp<int64_t>(validFrames, 1, T);
        if (debugMode_) {
            logger_.debug("[DEBUG] Trimming CTC frames:");
            logger_.debug("[DEBUG]   totalFrames=" + std::to_string(T) + ", sampleCount=" + std::to_string(validCount) +
                          ", maxModelSamples=" + std::to_string(maxModelSamples));
            logger_.debug("[DEBUG]   samplesPerFrame=" + formatted("%.2f", samplesPerFrame) +
                          ", validFrames=" + std::to_string(validFrames) + ", clampedFrames=" + std::to_string(kept));
        }
        rows.resize(static_cast<std::size_t>(kept));
    }
    CtcLogProbResult result;
    result.totalFrames = static_cast<int64_t>(rows.size());
    result.frameDuration = rows.empty() ? 0.0
                                        : static_cast<double>(validCount) / static_cast<double>(rows.size()) /
                                              static_cast<double>(sampleRate);
    result.audioSamplesUsed = validCount;
    if (debugMode_)
        logger_.debug("Log-probs: " + std::to_string(rows.size()) + " frames (total: " + std::to_string(T) +
                      "), vocab size: " + std::to_string(rows.empty() ? 0 : rows.front().size()));
    result.logProbs = std::move(rows);
    return result;
}

CtcKeywordSpotter::CtcLogProbResult CtcKeywordSpotter::computeChunkedLogProbs(
    const std::vector<float>& audioSamples) const {
    const int64_t N = static_cast<int64_t>(audioSamples.size());
    const int64_t stride = maxModelSamples - chunkOverlapSamples;
    std::vector<std::pair<int64_t, int64_t>> chunks;
    for (int64_t start = 0;; start += stride) {
        const int64_t end = std::min(N, start + maxModelSamples);
        chunks.emplace_back(start, end);
        if (end >= N) break;
    }
    if (debugMode_) {
        logger_.debug("=== Chunked CTC Processing ===");
        logger_.debug("Total samples: " + std::to_string(N) + " (" + formatted("%.2f", N / 16000.0) + "s)");
        logger_.debug("Chunk size: " + std::to_string(maxModelSamples) + ", overlap: " +
                      std::to_string(chunkOverlapSamples) + ", stride: " + std::to_string(stride));
        logger_.debug("Number of chunks: " + std::to_string(chunks.size()));
    }
    std::vector<CtcLogProbResult> results;
    for (std::size_t k = 0; k < chunks.size(); ++k) {
        const auto [start, end] = chunks[k];
        if (debugMode_)
            logger_.debug("  Chunk " + std::to_string(k + 1) + "/" + std::to_string(chunks.size()) + ": samples [" +
                          std::to_string(start) + "-" + std::to_string(end) + "] = [" +
                          formatted("%.2f", start / 16000.0) + "-" + formatted("%.2f", end / 16000.0) + "s]");
        const std::vector<float> chunk(audioSamples.begin() + start, audioSamples.begin() + end);
        results.push_back(computeWindowLogProbs(chunk));
        if (debugMode_)
            logger_.debug("    -> " + std::to_string(results.back().logProbs.size()) + " frames, frameDuration=" +
                          formatted("%.4f", results.back().frameDuration) + "s");
    }
    if (results.empty() || !(results.front().frameDuration > 0)) return {};
    const double d = results.front().frameDuration;
    const auto overlapFrames = static_cast<std::size_t>(static_cast<double>(chunkOverlapSamples) / 16000.0 / d);
    LogProbMatrix joined = std::move(results.front().logProbs);
    for (std::size_t k = 1; k < results.size(); ++k) {
        auto& rows = results[k].logProbs;
        if (rows.empty()) continue;
        const std::size_t m = joined.size();
        const std::size_t n = std::min(rows.size(), std::min(m, overlapFrames));
        for (std::size_t j = 0; j < n; ++j) joined[m - n + j] = averageLogProbRows(joined[m - n + j], rows[j]);
        for (std::size_t j = n; j < rows.size(); ++j) joined.push_back(std::move(rows[j]));
    }
    if (debugMode_) {
        logger_.debug("Concatenated: " + std::to_string(joined.size()) + " total frames");
        logger_.debug("Overlap frames averaged: " + std::to_string(overlapFrames) + " per boundary");
        logger_.debug("==============================");
    }
    CtcLogProbResult result;
    result.totalFrames = static_cast<int64_t>(joined.size());
    result.logProbs = std::move(joined);
    result.frameDuration = d;
    result.audioSamplesUsed = N;
    return result;
}

}  // namespace sondrel
