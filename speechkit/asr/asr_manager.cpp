#include "speechkit/asr/asr_manager.h"

#include <algorithm>
#include <cstring>

#include "speechkit/asr/chunk_processor.h"
#include "speechkit/asr/token_timings.h"
#include "speechkit/audio/audio_sample_source.h"
#include "speechkit/shared/asr_constants.h"
#include "speechkit/shared/coreml_helpers.h"

namespace sondrel {

using platform::coreml::MLDictionaryFeatureProvider;
using platform::coreml::MLFeatureProvider;
using platform::coreml::MLFeatureValue;
using platform::coreml::MLModel;
using platform::coreml::MLMultiArray;
using platform::coreml::MLMultiArrayDataType;
using ArrayPtr = std::shared_ptr<MLMultiArray>;
using Duration = platform::foundation::Clock::Duration;

namespace {

constexpr int kWindow = ASRConstants::maxModelSamples;
constexpr int kFrame = ASRConstants::samplesPerEncoderFrame;

int framesCovering(int64_t samples) { return static_cast<int>((samples + kFrame - 1) / kFrame); }

std::string joinedSorted(const std::set<std::string>& names) {
    std::string text;
    for (const auto& name : names) {  // std::set is already ascending
        if (!text.empty()) text += ", ";
        text += name;
    }
    return text;
}

}  // namespace

std::pair<std::vector<float>, int> padToEncoderFrameMultiple(std::vector<float> samples, bool enabled) {
    const auto n = static_cast<int64_t>(samples.size());
    const int64_t k = (n + kFrame - 1) / kFrame;
    if (enabled && n < kFrame * k && k < 188) {
        samples.resize(static_cast<size_t>(kFrame * k), 0.0f);
        return {std::move(samples), static_cast<int>(kFrame * k)};
    }
    return {std::move(samples), static_cast<int>(n)};
}

AsrManager::AsrManager(ASRConfig config, std::optional<AsrModels> models,
                       std::shared_ptr<const platform::foundation::Clock> clock)
    : config_(std::move(config)),
      clock_(clock ? std::move(clock) : platform::foundation::SystemClock::shared()),
      predictionOptions_(AsrModels::optimizedPredictionOptions()) {
    if (models) {
        preprocessorModel_ = models->preprocessor;
        encoderModel_ = models->encoder;
        decoderModel_ = models->decoder;
        jointModel_ = models->joint;
        vocabulary_ = models->vocabulary;
        asrModels_ = std::move(models);
    }
    // A full window, its length and a two-layer decoder state are the shapes
    // every transcription asks for.
    MLArrayCache::shared().prewarm({
        {{1, kWindow}, MLMultiArrayDataType::float32},
        {{1}, MLMultiArrayDataType::int32},
        {{2, 1, ASRConstants::decoderHiddenSize}, MLMultiArrayDataType::float32},
    });
    progressEmitter_.startSession();
}

void AsrManager::loadModels(AsrModels models) {
    logger_.info("Loading AsrManager with provided models");
    {
        std::lock_guard lock(mu_);
        preprocessorModel_ = models.preprocessor;
        encoderModel_ = models.encoder;
        decoderModel_ = models.decoder;
        jointModel_ = models.joint;
        vocabulary_ = models.vocabulary;
        asrModels_ = std::move(models);
    }
    logger_.info("AsrManager loaded successfully with provided models");
}

bool AsrManager::isAvailableLocked() const {
    if (!decoderModel_ || !jointModel_ || !preprocessorModel_) return false;
    if (!asrModels_ || asr_model_version::hasFusedEncoder(asrModels_->version)) return true;
    return encoderModel_ != nullptr;
}

bool AsrManager::isAvailable() const {
    std::lock_guard lock(mu_);
    return isAvailableLocked();
}

int AsrManager::decoderLayerCount() const {
    std::lock_guard lock(mu_);
    return asrModels_ ? asr_model_version::decoderLayers(asrModels_->version) : 2;
}

std::shared_ptr<ProgressStream> AsrManager::transcriptionProgressStream() { return progressEmitter_.startSession(); }

std::optional<AsrModels> AsrManager::asrModels() const {
    std::lock_guard lock(mu_);
    return asrModels_;
}

Vocabulary AsrManager::vocabulary() const {
    std::lock_guard lock(mu_);
    return vocabulary_;
}

AsrManager::Snapshot AsrManager::snapshot() const {
    std::lock_guard lock(mu_);
    return Snapshot{asrModels_, preprocessorModel_, encoderModel_, decoderModel_, jointModel_, vocabulary_};
}

void AsrManager::reset() { MLArrayCache::shared().clear(); }

void AsrManager::cleanup() {
    {
        std::lock_guard lock(mu_);
        asrModels_.reset();
        preprocessorModel_.reset();
        encoderModel_.reset();
        decoderModel_.reset();
        jointModel_.reset();
    }
    MLArrayCache::shared().clear();
    logger_.info("AsrManager resources cleaned up");
}

std::string AsrManager::convertTokensToText(const std::vector<int>& tokenIds) const {
    std::lock_guard lock(mu_);
    return sondrel::convertTokensToText(vocabulary_, tokenIds);
}

std::vector<TokenTiming> AsrManager::makeTokenTimings(const std::vector<int>& tokenIds,
                                                      const std::vector<int>& timestamps,
                                                      const std::vector<float>& confidences,
                                                      const std::vector<int>& durations) const {
    std::lock_guard lock(mu_);
    return sondrel::makeTokenTimings(vocabulary_, tokenIds, timestamps, confidences, durations);
}

float AsrManager::calculateConfidence(size_t tokenCount, bool textIsEmpty,
                                      const std::vector<float>& tokenConfidences) const {
    return sondrel::calculateConfidence(logger_, tokenCount, textIsEmpty, tokenConfidences);
}

std::pair<std::vector<int>, int> AsrManager::removeBoundaryDuplicates(const std::vector<int>& previous,
                                                                      const std::vector<int>& current,
                                                                      int maxOverlap) const {
    return sondrel::removeBoundaryDuplicates(logger_, config_, previous, current, maxOverlap);
}

ASRResult AsrManager::transcribe(const std::vector<float>& samples, TdtDecoderState& decoderState,
                                 std::optional<Language> language,
                                 const platform::dispatch::CancellationToken& cancellation) {
    const bool isLong = samples.size() > static_cast<size_t>(kWindow);
    if (isLong) progressEmitter_.startSession();
    try {
        {
            std::lock_guard lock(mu_);
            if (!isAvailableLocked()) throw ASRError::notInitialized();
        }
        if (static_cast<int64_t>(samples.size()) < ASRConstants::minimumRequiredSamples(config_.sampleRate))
            throw ASRError::invalidAudioData();
        const Duration startTime = clock_->monotonic();

        ASRResult result;
        if (isLong) {
            // Chunks run on their own decoder states; the caller's stays untouched.
            ChunkProcessor processor(std::make_shared<ArrayAudioSampleSource>(samples));
            auto progress = [this](double p) { progressEmitter_.report(p); };
            result = processor.process(*this, startTime, progress, language, cancellation);
        } else {
            result = transcribeWindow(samples, decoderState, language, cancellation, startTime);
        }
        if (isLong) progressEmitter_.finish();
        return result;
    } catch (...) {
        if (isLong) progressEmitter_.fail(std::current_exception());
        throw;
    }
}

ASRResult AsrManager::transcribeWindow(const std::vector<float>& samples, TdtDecoderState& decoderState,
                                       std::optional<Language> language,
                                       const platform::dispatch::CancellationToken& cancel, Duration startTime) {
    const auto n = static_cast<int>(samples.size());
    const int rounded = framesCovering(n) * kFrame;
    const int audioLength = rounded <= kWindow ? rounded : n;
    std::vector<float> window(static_cast<size_t>(kWindow), 0.0f);
    std::copy(samples.begin(), samples.end(), window.begin());

    WindowOptions options;
    options.audioLength = audioLength;
    options.isLastChunk = true;
    options.language = language;
    options.cancellation = cancel;
    const WindowResult windowResult = runWindowInference(window, decoderState, options);
    const double processingTime =
        std::chrono::duration<double>(clock_->monotonic() - startTime).count();

    const TdtHypothesis& h = windowResult.hypothesis;
    ASRResult result;
    result.text = convertTokensToText(h.ySequence);
    result.tokenTimings = makeTokenTimings(h.ySequence, h.timestamps, h.tokenConfidences, h.tokenDurations);
    const bool textIsEmpty = result.text.find_first_not_of(" \t\n\r\v\f") == std::string::npos;
    result.confidence = calculateConfidence(h.ySequence.size(), textIsEmpty, h.tokenConfidences);
    result.duration = static_cast<double>(n) / static_cast<double>(config_.sampleRate);
    result.processingTime = processingTime;
    return result;
}

std::shared_ptr<MLDictionaryFeatureProvider> AsrManager::makeFeatureProvider(
    const std::vector<std::pair<std::string, ArrayPtr>>& features) {
    std::map<std::string, MLFeatureValue> dictionary;
    for (const auto& [name, array] : features) dictionary.emplace(name, MLFeatureValue(array));
    return std::make_shared<MLDictionaryFeatureProvider>(std::move(dictionary));
}

std::shared_ptr<MLDictionaryFeatureProvider> AsrManager::preparePreprocessorInput(const std::vector<float>& samples,
                                                                                 std::optional<int> audioLength) {
    const auto n = static_cast<int64_t>(samples.size());
    ArrayPtr signal = MLArrayCache::shared().getArray({1, n}, MLMultiArrayDataType::float32);
    if (signal->isContiguous()) {
        std::memcpy(signal->dataPointer(), samples.data(), samples.size() * sizeof(float));
    } else {
        for (int64_t i = 0; i < n; ++i) signal->setValue(i, samples[static_cast<size_t>(i)]);
    }
    auto length = MLMultiArray::make({1}, MLMultiArrayDataType::int32);
    length->setValue(0, audioLength.value_or(static_cast<int>(n)));
    return makeFeatureProvider({{"audio_signal", signal}, {"audio_length", length}});
}

std::shared_ptr<const MLFeatureProvider> AsrManager::makeEncoderInput(
    const MLModel& encoder, std::shared_ptr<const MLFeatureProvider> preprocessorOutput,
    const MLFeatureProvider& fallback) {
    const auto& inputs = encoder.modelDescription().inputDescriptionsByName;
    const bool complete = std::all_of(inputs.begin(), inputs.end(), [&](const auto& entry) {
        return preprocessorOutput->featureValue(entry.first).has_value();
    });
    if (complete) return preprocessorOutput;

    std::map<std::string, MLFeatureValue> dictionary;
    for (const auto& [name, description] : inputs) {
        auto value = preprocessorOutput->featureValue(name);
        if (!value) value = fallback.featureValue(name);
        if (!value)
            throw ASRError::processingFailed("Missing required encoder input: " + name + ". Available inputs: " +
                                             joinedSorted(preprocessorOutput->featureNames()) + ", " +
                                             "fallback inputs: " + joinedSorted(fallback.featureNames()));
        dictionary.emplace(name, *value);
    }
    return std::make_shared<MLDictionaryFeatureProvider>(std::move(dictionary));
}

WindowResult AsrManager::runWindowInference(const std::vector<float>& samples, TdtDecoderState& decoderState,
                                            const WindowOptions& options) {
    const auto input = preparePreprocessorInput(samples, options.audioLength);
    // The borrowed signal array goes back to the cache on every way out.
    struct ReturnToCache {
        ArrayPtr array;
        ~ReturnToCache() { MLArrayCache::shared().returnArray(std::move(array)); }
    } borrowed{input->featureValue("audio_signal")->multiArrayValue()};

    const Snapshot s = snapshot();
    if (!s.preprocessor) throw ASRError::notInitialized();
    options.cancellation.throwIfCancelled();
    auto preprocessorOutput =
        std::make_shared<const MLDictionaryFeatureProvider>(s.preprocessor->prediction(*input, predictionOptions_));

    std::shared_ptr<const MLFeatureProvider> encoderOutput = preprocessorOutput;
    if (s.encoder) {
        const auto encoderInput = makeEncoderInput(*s.encoder, preprocessorOutput, *input);
        options.cancellation.throwIfCancelled();
        encoderOutput =
            std::make_shared<const MLDictionaryFeatureProvider>(s.encoder->prediction(*encoderInput, predictionOptions_));
    }

    const auto encoded = encoderOutput->featureValue("encoder");
    if (!encoded || !encoded->multiArrayValue()) throw ASRError::processingFailed("Invalid encoder output");
    const auto encodedLength = encoderOutput->featureValue("encoder_length");
    // An empty array has no element 0: the same failure as a missing one.
    if (!encodedLength || !encodedLength->multiArrayValue() || encodedLength->multiArrayValue()->count() < 1)
        throw ASRError::processingFailed("Invalid encoder output length");
    const int sequenceLength = static_cast<int>(encodedLength->multiArrayValue()->value(0));

    const int length = options.audioLength.value_or(static_cast<int>(samples.size()));
    const int audioFrames = options.actualAudioFrames.value_or(framesCovering(length));

    if (!s.models || !s.decoder || !s.joint) throw ASRError::notInitialized();
    const AsrModelVersion version = s.models->version;

    // The version fixes the blank id and the encoder width.
    ASRConfig decoding = config_;
    const int versionBlank = asr_model_version::blankId(version);
    const int versionHidden = asr_model_version::encoderHiddenSize(version);
    if (decoding.tdtConfig.blankId != versionBlank) {
        TdtConfig tdt = decoding.tdtConfig;
        tdt.blankId = versionBlank;
        decoding = ASRConfig(decoding.sampleRate, tdt, decoding.encoderHiddenSize, decoding.parallelChunkConcurrency,
                             decoding.streamingEnabled, decoding.streamingThreshold, decoding.melChunkContext,
                             decoding.dualDecodeArbitration);
    }
    if (decoding.encoderHiddenSize != versionHidden) {
        decoding = ASRConfig(decoding.sampleRate, decoding.tdtConfig, versionHidden,
                             decoding.parallelChunkConcurrency, decoding.streamingEnabled,
                             decoding.streamingThreshold, decoding.melChunkContext, decoding.dualDecodeArbitration);
    }

    TdtWindowInput window;
    window.encoderOutput = encoded->multiArrayValue();
    window.encoderSequenceLength = sequenceLength;
    window.actualAudioFrames = audioFrames;
    window.decoderModel = s.decoder.get();
    window.jointModel = s.joint.get();
    window.contextFrameAdjustment = options.contextFrameAdjustment;
    window.isLastChunk = options.isLastChunk;
    window.globalFrameOffset = options.globalFrameOffset;
    window.cancellation = options.cancellation;

    switch (version) {
        case AsrModelVersion::v3:
            window.language = options.language;
            window.vocabulary = &s.vocabulary;
            window.minimumEmitFrame = options.minimumEmitFrame;
            window.startFrameOverride = options.startFrameOverride;
            break;
        case AsrModelVersion::tdtJa:
            if (options.language)
                logger_.debug(
                    "Ignoring `language` hint for tdtJa: TokenLanguageFilter currently supports Latin/Cyrillic only; "
                    "Japanese output is always kept.");
            break;
        case AsrModelVersion::v2:
        case AsrModelVersion::tdtCtc110m:
            if (options.language)
                logger_.debug("Ignoring `language` hint: script filtering requires the v3 joint decoder; loaded model is " +
                              std::string(asr_model_version::name(version)) + ".");
            decoding = TdtDecoderV2::configuration(decoding);
            break;
    }

    TdtDecoderV3 decoder(decoding);
    WindowResult result;
    result.hypothesis = decoder.decodeWithTimings(window, decoderState);
    result.encoderSequenceLength = sequenceLength;
    return result;
}

}  // namespace sondrel
