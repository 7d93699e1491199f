#pragma once

// Brings audio into the package's model format (mono 32-bit float at a
// target rate, 16 kHz by default) and encodes float samples as a 16-bit PCM
// WAV file in memory. Files are read with libsndfile and resampled with
// libsoxr at its highest quality; three or more channels take a plain
// downmix and linear interpolation.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "speechkit/error.h"
#include "speechkit/shared/app_logger.h"

namespace platform::foundation {
class PlatformError;
}

namespace sondrel {

enum class AudioCommonFormat { float32 };

struct AudioFormat {
    double sampleRate = 16000;
    int channelCount = 1;
    AudioCommonFormat commonFormat = AudioCommonFormat::float32;
    bool interleaved = false;
    bool operator==(const AudioFormat&) const = default;
};

// A buffer of non-interleaved float channels, each frameLength long.
struct AudioPCMBuffer {
    AudioFormat format;
    std::vector<std::vector<float>> channels;
    int64_t frameLength() const { return channels.empty() ? 0 : static_cast<int64_t>(channels[0].size()); }
};

class AudioConverterError : public Error {
public:
    enum class Kind {
        conversionFailed,
        sampleBufferCopyFailed,
        failedToCreateConverter,
        failedToCreateBuffer,
        sampleBufferFormatMissing,
        failedToCreateSourceFormat,
    };
    static AudioConverterError conversionFailed(std::optional<std::string> underlyingDescription);
    static AudioConverterError sampleBufferCopyFailed(int32_t status);
    static AudioConverterError failedToCreateConverter();
    static AudioConverterError failedToCreateBuffer();
    static AudioConverterError sampleBufferFormatMissing();
    static AudioConverterError failedToCreateSourceFormat();

    Kind kind() const noexcept { return kind_; }

private:
    AudioConverterError(Kind kind, std::string text) : Error(std::move(text)), kind_(kind) {}
    Kind kind_;
};

class AudioConverter {
public:
    explicit AudioConverter(double sampleRate, bool debug = false);
    explicit AudioConverter(std::optional<AudioFormat> targetFormat = std::nullopt, bool debug = false);

    const AudioFormat& targetFormat() const noexcept { return targetFormat_; }

    // The whole file as mono float samples at the target rate. Opening and
    // reading errors are PlatformErrors (POSIX for the file, "sndfile" for
    // its contents).
    std::vector<float> resampleAudioFile(const std::filesystem::path& file) const;
    std::vector<float> resampleAudioFile(const std::string& path) const {
        return resampleAudioFile(std::filesystem::path(path));
    }
    std::vector<float> resampleBuffer(const AudioPCMBuffer& buffer) const;
    std::vector<float> resample(const std::vector<float>& samples, double sourceSampleRate) const;

    // Channel 0 of the buffer converted to `format`.
    std::vector<float> convertBuffer(const AudioPCMBuffer& buffer, const AudioFormat& format) const;
    std::vector<float> manualResample(const AudioPCMBuffer& buffer, const AudioFormat& format) const;
    // A mono copy at the buffer's own rate.
    static std::vector<float> monoFloatSamples(const AudioPCMBuffer& buffer);
    std::vector<float> resampleSamples(const std::vector<float>& samples, double from, double to) const;
    bool matchesTargetFormat(const AudioFormat& format) const { return format == targetFormat_; }

private:
    AppLogger logger_{"AudioConverter"};
    AudioFormat targetFormat_;
    bool debug_;
};

namespace AudioWAV {
// A 44-byte header and 16-bit little-endian mono PCM.
std::vector<uint8_t> data(const std::vector<float>& samples, double sampleRate, bool normalize);
}  // namespace AudioWAV

// Mono resampling with libsoxr at its highest quality; used by the file and
// streaming paths.
std::vector<float> soxrResample(const float* samples, size_t count, double from, double to);

}  // namespace sondrel
