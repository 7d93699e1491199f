#pragma once

// Turns blocks of linear PCM in any layout into one CAF file of 16-bit
// samples. A multi-channel source is stored as one channel: an adaptive,
// energy-keeping mix that falls back to a single channel when the channels
// cancel, followed by a peak limiter. Not locked: one caller at a time.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "model/error.h"
#include "platform/audio/audio_format.h"

namespace platform::audio {
class AudioConverter;
class CAFFileWriter;
}  // namespace platform::audio

namespace velnor::capture {

class PCM16WriterError : public velnor::Error {
public:
    enum class Kind {
        invalidFormat,
        monoMixingSourceBufferAllocationFailed,
        monoMixingSourceFrameCountMismatch,
        monoMixingBufferAllocationFailed,
        outputBufferAllocationFailed,
        convertedFrameCountMismatch,
        committedFrameCountMismatch,
        destinationFormatCreationFailed,
        converterCreationFailed,
        sourceFormatChanged,
        monoMixingFormatCreationFailed,
        monoMixingSourceFormatCreationFailed,
        monoMixingSourceConverterCreationFailed,
        monoMixingBufferAccessFailed,
        monoMixingUnsupportedSourceFormat,
    };
    PCM16WriterError(Kind kind, std::string message) : velnor::Error(std::move(message)), kind_(kind) {}
    Kind kind() const noexcept { return kind_; }

    static PCM16WriterError invalidFormat(double sampleRate, uint32_t channelCount);
    static PCM16WriterError withFrames(Kind kind, uint64_t a, uint64_t b = 0);
    static PCM16WriterError simple(Kind kind);

private:
    Kind kind_;
};

// Counts the bytes of recorded audio (performance diagnostics).
void addRecordingBytes(uint64_t bytes);
uint64_t recordedAudioBytes();

class PCM16AudioFileWriter {
public:
    struct AppendResult {
        uint32_t sourceFrameCount = 0;
        uint32_t convertedFrameCount = 0;
        int64_t fileFrameCount = 0;
        bool operator==(const AppendResult&) const = default;
    };

    // Throws PCM16WriterError or the file's PlatformError.
    PCM16AudioFileWriter(const std::string& path, const platform::audio::AudioFormat& sourceFormat);
    ~PCM16AudioFileWriter();  // finalises the file (data size, fsync)

    // Throws; nothing of a refused block is written.
    AppendResult append(const platform::audio::PCMBuffer& buffer);
    // Finalises the file now, reporting a failure (fsync included).
    void close();

    const platform::audio::AudioFormat& sourceFormat() const noexcept { return sourceFormat_; }
    const platform::audio::AudioFormat& processingFormat() const noexcept { return processingFormat_; }
    int64_t fileFrameCount() const noexcept;

    static void createEmptyFile(const std::string& path, uint32_t sourceChannelCount, double sampleRate);

    // Mix state, for tests.
    bool isUsingCancellationFallback() const noexcept { return isUsingCancellationFallback_; }
    std::optional<int> cancellationFallbackChannelIndex() const noexcept { return cancellationFallbackChannelIndex_; }
    const std::vector<float>& currentMixCoefficients() const noexcept { return currentMixCoefficients_; }
    int remainingMixRampFrames() const noexcept { return remainingMixRampFrames_; }
    float previousLimiterGain() const noexcept { return previousLimiterGain_; }

private:
    void mixToMono(const platform::audio::PCMBuffer& source, uint32_t frames);
    void updateMixTarget(const std::vector<float>& coefficients, double sampleRate);

    platform::audio::AudioFormat sourceFormat_;
    platform::audio::AudioFormat processingFormat_;
    std::unique_ptr<platform::audio::CAFFileWriter> audioFile_;
    std::unique_ptr<platform::audio::AudioConverter> converter_;
    std::optional<platform::audio::AudioFormat> monoMixingFormat_;
    std::optional<platform::audio::AudioFormat> monoMixingSourceFormat_;
    std::unique_ptr<platform::audio::AudioConverter> monoMixingSourceConverter_;
    std::unique_ptr<platform::audio::PCMBuffer> reusableMonoMixingSourceBuffer_;
    std::unique_ptr<platform::audio::PCMBuffer> reusableMonoMixingBuffer_;
    std::unique_ptr<platform::audio::PCMBuffer> reusableOutputBuffer_;
    std::vector<float> currentMixCoefficients_;
    std::vector<float> targetMixCoefficients_;
    std::vector<float> mixCoefficientSteps_;
    int remainingMixRampFrames_ = 0;
    bool hasInitializedMixCoefficients_ = false;
    bool isUsingCancellationFallback_ = false;
    std::optional<int> cancellationFallbackChannelIndex_;
    float previousLimiterGain_ = 1.0f;
    std::vector<const uint8_t*> sourcePointers_;  // reused per block
    std::vector<float> newCoefficients_;          // reused per block
};

}  // namespace velnor::capture
