#include "speechkit/diarizer/nemotron3_diarizer.h"

#include <algorithm>

#include "speechkit/audio/audio_mel_spectrogram.h"

namespace sondrel {

namespace {

// The streaming mel parameter set: 512-point FFT, 10 ms hop, 25 ms
// symmetric Hann window, additive log floor of 2^-24; pre-emphasis is
// applied by the front end, so the mel object's own coefficient is 0.
constexpr int kSampleRate = 16000;
constexpr int kFFTSize = 512;
constexpr int kHalfFFT = kFFTSize / 2;
constexpr int kHop = 160;
constexpr int kWindow = 400;
constexpr float kLogFloor = 5.960464477539063e-08f;

}  // namespace

Nemotron3StreamingFrontend::Nemotron3StreamingFrontend(const Nemotron3Config& config)
    : config_(config),
      mel_(std::make_unique<AudioMelSpectrogram>(kSampleRate, int(config.melFeatures), kFFTSize, kHop, kWindow, 0.0f, 1,
                                                 kLogFloor, AudioMelSpectrogram::LogFloorMode::additive, false)) {}

Nemotron3StreamingFrontend::~Nemotron3StreamingFrontend() = default;
Nemotron3StreamingFrontend::Nemotron3StreamingFrontend(Nemotron3StreamingFrontend&&) noexcept = default;
Nemotron3StreamingFrontend& Nemotron3StreamingFrontend::operator=(Nemotron3StreamingFrontend&&) noexcept = default;

void Nemotron3StreamingFrontend::reset() {
    audio_.clear();
    melCache_.clear();
    audioStart_ = samplesReceived_ = melCacheStart_ = melFramesComputed_ = nextCoreMel_ = 0;
}

void Nemotron3StreamingFrontend::append(const std::vector<float>& samples) {
    audio_.insert(audio_.end(), samples.begin(), samples.end());
    samplesReceived_ += int64_t(samples.size());
}

void Nemotron3StreamingFrontend::computeMel(bool final) {
    const int64_t N = samplesReceived_, done = melFramesComputed_;
    int64_t target = 0;
    if (final) {
        target = N >= 1 ? (N + 2 * kHalfFFT - kWindow) / kHop + 1 : 0;
    } else {
        target = N >= kHalfFFT ? (N - kHalfFFT) / kHop + 1 : 0;
    }
    if (done >= target) return;
    const int64_t g = int64_t(kHop) * done - kHalfFFT;
    const int64_t e = int64_t(kHop) * (target - 1) + kHalfFFT;
    std::vector<float> buffer(std::size_t(e - g), 0.0f);
    for (int64_t index = std::max<int64_t>(g, 0); index < std::min(e, N); ++index) {
        const float x = audio_[std::size_t(index - audioStart_)];
        buffer[std::size_t(index - g)] =
            index == 0 ? x : x - preemph_ * audio_[std::size_t(index - 1 - audioStart_)];
    }
    const int64_t frames = target - done;
    const auto result = mel_->computeFlatTransposed(buffer.data(), buffer.size(), 0.0f,
                                                    AudioMelSpectrogram::PaddingMode::prePadded, int(frames));
    const std::size_t values = std::size_t(frames * config_.melFeatures);
    melCache_.insert(melCache_.end(), result.mel.begin(), result.mel.begin() + std::min(values, result.mel.size()));
    if (result.mel.size() < values) melCache_.resize(melCache_.size() + values - result.mel.size(), 0.0f);
    melFramesComputed_ = target;
    // Keep one sample before the next frame's span, for the pre-emphasis.
    const int64_t keepFrom = std::min(N, std::max<int64_t>(int64_t(kHop) * target - kHalfFFT - 1, 0));
    if (keepFrom > audioStart_) {
        audio_.erase(audio_.begin(), audio_.begin() + (keepFrom - audioStart_));
        audioStart_ = keepFrom;
    }
}

std::optional<Nemotron3StreamingFrontend::Chunk> Nemotron3StreamingFrontend::nextChunk(bool final) {
    computeMel(final);
    const int64_t sub = config_.subsamplingFactor;
    const int64_t lcMel = config_.chunkLeftContext * sub, coreMel = config_.chunkLen * sub,
                  rcMel = config_.chunkRightContext * sub;
    const int64_t M = melFramesComputed_, n = nextCoreMel_;
    if (final ? n >= M : M < n + coreMel + rcMel) return std::nullopt;
    const int64_t coreEnd = std::min(M, n + coreMel);
    const int64_t right = std::min(M - coreEnd, rcMel);
    const int64_t left = std::min(n, lcMel);
    const int64_t start = n - left, end = coreEnd + right;
    const int64_t B = config_.melFeatures;
    Chunk chunk;
    chunk.features.assign(std::size_t(config_.chunkMelFrames() * B), 0.0f);
    std::copy(melCache_.begin() + (start - melCacheStart_) * B, melCache_.begin() + (end - melCacheStart_) * B,
              chunk.features.begin());
    chunk.length = end - start;
    chunk.left = left;
    chunk.right = right;
    nextCoreMel_ = coreEnd;
    const int64_t dropTo = coreEnd - lcMel;
    if (dropTo > melCacheStart_) {
        melCache_.erase(melCache_.begin(), melCache_.begin() + (dropTo - melCacheStart_) * B);
        melCacheStart_ = dropTo;
    }
    return chunk;
}

Nemotron3Diarizer::Nemotron3Diarizer(Nemotron3Config config, Nemotron3Models models)
    : config_(config),
      models_(std::move(models)),
      updater_(config_, models_.silenceEmbedding()),
      state_(config_),
      logger_("Nemotron3Diarizer"),
      frontend_(config_) {}

Nemotron3Diarizer::~Nemotron3Diarizer() = default;

void Nemotron3Diarizer::reset() {
    state_ = Nemotron3StreamingState(config_);
    frontend_.reset();
    streamFinished_ = false;
    streamedFrameCount_ = 0;
}

void Nemotron3Diarizer::appendAudio(const std::vector<float>& samples) {
    if (streamFinished_)
        throw Nemotron3Error(Nemotron3Error::Kind::invalidState, "audio appended after the stream finished");
    frontend_.append(samples);
}

std::vector<Nemotron3ChunkResult> Nemotron3Diarizer::processBufferedAudio() { return processChunks(false); }

std::vector<Nemotron3ChunkResult> Nemotron3Diarizer::finishStream() {
    if (streamFinished_) return {};
    streamFinished_ = true;
    return processChunks(true);
}

Nemotron3ChunkResult Nemotron3Diarizer::step(const std::vector<float>& chunkFeatures, int64_t chunkMelLength,
                                             int64_t leftOffsetMel, int64_t rightOffsetMel) {
    const Nemotron3StreamingState snapshot = state_;
    Nemotron3Models::Output output = config_.splitGraph ? models_.runSplit(chunkFeatures, chunkMelLength, snapshot, config_)
                                                        : models_.run(chunkFeatures, chunkMelLength, snapshot, config_);
    const int64_t sub = config_.subsamplingFactor;
    const int64_t lc = (leftOffsetMel + sub / 2) / sub;
    const int64_t rc = (rightOffsetMel + sub - 1) / sub;
    return updater_.update(state_, output.chunkEmbeddings, output.chunkLength, output.predictions,
                           output.highResPredictions, lc, rc);
}

std::vector<Nemotron3ChunkResult> Nemotron3Diarizer::processChunks(bool final) {
    std::vector<Nemotron3ChunkResult> results;
    while (auto chunk = frontend_.nextChunk(final)) {
        Nemotron3ChunkResult result = step(chunk->features, chunk->length, chunk->left, chunk->right);
        if (final) {
            const int64_t available = std::max<int64_t>(frontend_.melFramesComputed() - streamedFrameCount_, 0);
            if (result.frameCount > available) {
                result.probabilities.resize(std::size_t(available * config_.numSpeakers));
                result.frameCount = available;
                result.numSpeakers = config_.numSpeakers;
            }
        }
        streamedFrameCount_ += result.frameCount;
        results.push_back(std::move(result));
    }
    return results;
}

}  // namespace sondrel
