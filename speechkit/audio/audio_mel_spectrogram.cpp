#include "speechkit/audio/audio_mel_spectrogram.h"

#include <algorithm>
#include <cmath>

#include "platform/accelerate/blas.h"
#include "platform/accelerate/dft.h"

namespace sondrel {

using platform::accelerate::DFTDirection;
using platform::accelerate::DFTSetup;

AudioMelSpectrogram::AudioMelSpectrogram(int sampleRate, int nMels, int nFFT, int hopLength, int winLength,
                                         float preemph, int padTo, float logFloor, LogFloorMode logFloorMode,
                                         bool windowPeriodic)
    : sampleRate_(sampleRate),
      nFFT_(nFFT),
      hopLength_(hopLength),
      winLength_(winLength),
      fMin_(0),
      fMax_(static_cast<float>(sampleRate) * 0.5f),
      preemph_(preemph),
      logFloor_(logFloor),
      logFloorMode_(logFloorMode),
      nMels_(nMels),
      padTo_(padTo < 2 ? 1 : padTo),
      windowPeriodic_(windowPeriodic),
      hannWindow_(makeHannWindow(winLength, windowPeriodic)),
      melFilterbank_(makeMelFilterbank(nFFT, nMels, sampleRate, 0, static_cast<float>(sampleRate) / 2)),
      fftSetup_(DFTSetup::create(static_cast<size_t>(nFFT), DFTDirection::forward)),
      realIn_(static_cast<size_t>(nFFT)),
      imagIn_(static_cast<size_t>(nFFT)),
      realOut_(static_cast<size_t>(nFFT)),
      imagOut_(static_cast<size_t>(nFFT)),
      powerSpec_(static_cast<size_t>(nFFT / 2 + 1)),
      imagSq_(static_cast<size_t>(nFFT / 2 + 1)),
      frame_(static_cast<size_t>(nFFT)) {
    for (const auto& row : melFilterbank_) melFilterbankFlat_.insert(melFilterbankFlat_.end(), row.begin(), row.end());
}

AudioMelSpectrogram::~AudioMelSpectrogram() = default;

std::vector<float> AudioMelSpectrogram::makeHannWindow(int length, bool periodic) {
    std::vector<float> w(static_cast<size_t>(std::max(length, 0)));
    const float n = static_cast<float>(periodic ? length : length - 1);
    for (int i = 0; i < length; ++i)
        w[static_cast<size_t>(i)] = 0.5f * (1.0f - std::cos(6.283185f * static_cast<float>(i) / n));
    return w;
}

float AudioMelSpectrogram::hzToMel(float f) {
    return f >= 1000.0f ? std::log(f / 1000.0f) / 0.068751775f + 15.000001f : f / 66.666664f;
}

float AudioMelSpectrogram::melToHz(float mel) {
    return mel >= 15.000001f ? 1000.0f * std::exp((mel - 15.000001f) * 0.068751775f) : mel * 66.666664f;
}

std::vector<std::vector<float>> AudioMelSpectrogram::makeMelFilterbank(int fftSize, int melCount, int sampleRate,
                                                                       float minFrequency, float maxFrequency) {
    const float melMin = hzToMel(minFrequency), melMax = hzToMel(maxFrequency);
    std::vector<float> points(static_cast<size_t>(melCount + 2));
    for (int i = 0; i < melCount + 2; ++i)
        points[static_cast<size_t>(i)] =
            melToHz(melMin + (melMax - melMin) * static_cast<float>(i) / static_cast<float>(melCount + 1));
    const int bins = fftSize / 2 + 1;
    std::vector<std::vector<float>> bank(static_cast<size_t>(melCount), std::vector<float>(static_cast<size_t>(bins)));
    for (int i = 0; i < melCount; ++i) {
        const float h = points[static_cast<size_t>(i)], g = points[static_cast<size_t>(i + 1)],
                    r = points[static_cast<size_t>(i + 2)];
        const float height = 2.0f / (r - h);
        for (int j = 0; j < bins; ++j) {
            const float f = static_cast<float>(sampleRate) * static_cast<float>(j) / static_cast<float>(fftSize);
            float weight = 0;
            if (h <= f && f < g) weight = height * (f - h) / (g - h);
            else if (g <= f && f <= r) weight = height * (r - f) / (r - g);
            bank[static_cast<size_t>(i)][static_cast<size_t>(j)] = weight;
        }
    }
    return bank;
}

void AudioMelSpectrogram::computeFramePowerSpectrum() {
    if (!fftSetup_) return;
    std::copy(frame_.begin(), frame_.end(), realIn_.begin());
    std::fill(imagIn_.begin(), imagIn_.end(), 0.0f);
    fftSetup_->execute(realIn_.data(), imagIn_.data(), realOut_.data(), imagOut_.data());
    for (size_t k = 0; k < powerSpec_.size(); ++k) {
        imagSq_[k] = imagOut_[k] * imagOut_[k];
        powerSpec_[k] = realOut_[k] * realOut_[k] + imagSq_[k];
    }
}

float AudioMelSpectrogram::logOf(float e) const {
    return logFloorMode_ == LogFloorMode::additive ? std::log(e + logFloor_) : std::log(std::max(e, logFloor_));
}

AudioMelSpectrogram::FlatResult AudioMelSpectrogram::computeFrames(const float* audio, size_t count,
                                                                   float lastAudioSample, PaddingMode mode,
                                                                   std::optional<int> expectedFrameCount,
                                                                   bool bandMajor) {
    const auto n = static_cast<int64_t>(count);
    int64_t frames = mode == PaddingMode::prePadded ? std::max<int64_t>(0, (n - nFFT_) / hopLength_ + 1)
                                                    : (n + 2 * (nFFT_ / 2) - winLength_) / hopLength_ + 1;
    if (expectedFrameCount) frames = *expectedFrameCount;
    if (frames <= 0 || count == 0) return {std::vector<float>(static_cast<size_t>(nMels_), 0.0f), 0, 1};
    const int64_t layout = (frames + padTo_ - 1) / padTo_ * padTo_;

    const int64_t pad = mode == PaddingMode::prePadded ? 0 : nFFT_ / 2;
    std::vector<float> padded(static_cast<size_t>(n + 2 * pad), 0.0f);
    for (int64_t k = 0; k < n; ++k) {
        const float previous = k == 0 ? lastAudioSample : audio[k - 1];
        padded[static_cast<size_t>(pad + k)] = preemph_ != 0 ? audio[k] - preemph_ * previous : audio[k];
    }

    std::vector<float> out(static_cast<size_t>(layout * nMels_), 0.0f);
    std::vector<float> energies(static_cast<size_t>(nMels_));
    const int64_t offset = (nFFT_ - winLength_) / 2;
    const int bins = nFFT_ / 2 + 1;
    for (int64_t i = 0; i < frames; ++i) {
        std::fill(frame_.begin(), frame_.end(), 0.0f);
        const int64_t s = i * hopLength_ + offset;
        const int64_t c = std::min<int64_t>(static_cast<int64_t>(padded.size()) - s, winLength_);
        for (int64_t k = 0; k < c; ++k)
            frame_[static_cast<size_t>(offset + k)] = padded[static_cast<size_t>(s + k)] * hannWindow_[static_cast<size_t>(k)];
        computeFramePowerSpectrum();
        platform::accelerate::sgemv(platform::accelerate::Transpose::no, nMels_, bins, 1.0f, melFilterbankFlat_.data(), bins,
                                    powerSpec_.data(), 1, 0.0f, energies.data(), 1);
        for (int j = 0; j < nMels_; ++j) {
            const size_t at = bandMajor ? static_cast<size_t>(i + layout * j) : static_cast<size_t>(i * nMels_ + j);
            out[at] = logOf(energies[static_cast<size_t>(j)]);
        }
    }
    return {std::move(out), static_cast<int>(frames), static_cast<int>(layout)};
}

AudioMelSpectrogram::FlatResult AudioMelSpectrogram::computeFlatTransposed(const float* audio, size_t count,
                                                                           float lastAudioSample, PaddingMode mode,
                                                                           std::optional<int> expectedFrameCount) {
    return computeFrames(audio, count, lastAudioSample, mode, expectedFrameCount, false);
}

AudioMelSpectrogram::FlatResult AudioMelSpectrogram::computeFlat(const float* audio, size_t count,
                                                                 float lastAudioSample) {
    return computeFrames(audio, count, lastAudioSample, PaddingMode::center, std::nullopt, true);
}

AudioMelSpectrogram::Result AudioMelSpectrogram::compute(const std::vector<float>& audio) {
    const auto n = static_cast<int64_t>(audio.size());
    const int64_t frames = (n - winLength_) / hopLength_ + 1;
    if (frames < 1) return {{}, 0};
    std::vector<std::vector<float>> matrix(static_cast<size_t>(nMels_), std::vector<float>(static_cast<size_t>(frames)));
    for (int64_t i = 0; i < frames; ++i) {
        std::fill(frame_.begin(), frame_.end(), 0.0f);
        for (int64_t k = 0; k < winLength_ && i * hopLength_ + k < n; ++k)
            frame_[static_cast<size_t>(k)] = audio[static_cast<size_t>(i * hopLength_ + k)] * hannWindow_[static_cast<size_t>(k)];
        computeFramePowerSpectrum();
        for (int j = 0; j < nMels_; ++j) {
            float e = 0;
            const auto& row = melFilterbank_[static_cast<size_t>(j)];
            for (size_t b = 0; b < row.size(); ++b) e += row[b] * powerSpec_[b];
            matrix[static_cast<size_t>(j)][static_cast<size_t>(i)] = logOf(e);
        }
    }
    return {{std::move(matrix)}, static_cast<int>(frames)};
}

}  // namespace sondrel
