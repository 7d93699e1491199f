#pragma once

// Linear PCM formats and buffers, after the stream descriptions and PCM
// buffers the capture code was written for. Only linear PCM exists here.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace platform::audio {

inline constexpr uint32_t kAudioFormatLinearPCM = 0x6C70636D;  // 'lpcm'

// Format flags of a linear PCM stream description.
inline constexpr uint32_t kFormatFlagIsFloat = 1u << 0;
inline constexpr uint32_t kFormatFlagIsBigEndian = 1u << 1;
inline constexpr uint32_t kFormatFlagIsSignedInteger = 1u << 2;
inline constexpr uint32_t kFormatFlagIsPacked = 1u << 3;
inline constexpr uint32_t kFormatFlagIsNonInterleaved = 1u << 5;

// A stream description; for a non-interleaved format the byte counts are
// those of one channel.
struct AudioStreamDescription {
    double sampleRate = 0;
    uint32_t formatID = 0;
    uint32_t formatFlags = 0;
    uint32_t bytesPerPacket = 0;
    uint32_t framesPerPacket = 0;
    uint32_t bytesPerFrame = 0;
    uint32_t channelsPerFrame = 0;
    uint32_t bitsPerChannel = 0;
    bool operator==(const AudioStreamDescription&) const = default;
};

// The four standard sample types; `other` is every other linear PCM layout
// (24-bit integers, big-endian samples, ...).
enum class CommonFormat { other = 0, float32 = 1, float64 = 2, int16 = 3, int32 = 4 };

// Discrete channels in order, tag (147 << 16) | channel count.
inline constexpr uint32_t kChannelLayoutTagDiscreteInOrder = 147u << 16;

class AudioFormat {
public:
    // None for a description that is not packed linear PCM of 8..64 bits a
    // sample with consistent byte counts and at least one channel.
    static std::optional<AudioFormat> fromStreamDescription(const AudioStreamDescription& description,
                                                            std::optional<uint32_t> channelLayoutTag = {});
    // A standard format (little-endian, packed); none for 0 channels or a
    // sample rate that is not finite and positive.
    static std::optional<AudioFormat> standard(CommonFormat format, double sampleRate, uint32_t channels,
                                               bool interleaved, std::optional<uint32_t> channelLayoutTag = {});

    const AudioStreamDescription& streamDescription() const noexcept { return description_; }
    double sampleRate() const noexcept { return description_.sampleRate; }
    uint32_t channelCount() const noexcept { return description_.channelsPerFrame; }
    CommonFormat commonFormat() const noexcept { return common_; }
    bool isInterleaved() const noexcept;
    bool isBigEndian() const noexcept;
    bool isFloat() const noexcept;
    uint32_t bytesPerSample() const noexcept { return description_.bitsPerChannel / 8; }
    std::optional<uint32_t> channelLayoutTag() const noexcept { return layoutTag_; }

    bool operator==(const AudioFormat& other) const noexcept {
        return description_ == other.description_ && layoutTag_ == other.layoutTag_;
    }

private:
    AudioStreamDescription description_;
    CommonFormat common_ = CommonFormat::other;
    std::optional<uint32_t> layoutTag_;
};

// A block of frames in one format: one buffer for an interleaved format,
// one buffer a channel otherwise. The byte size of a buffer follows the
// frame length, as the buffer lists of the platform do.
class PCMBuffer {
public:
    // None when the capacity in bytes overflows or cannot be allocated.
    static std::unique_ptr<PCMBuffer> make(const AudioFormat& format, uint32_t frameCapacity);

    const AudioFormat& format() const noexcept { return format_; }
    uint32_t frameCapacity() const noexcept { return capacity_; }
    uint32_t frameLength() const noexcept { return length_; }
    // Clamped to the capacity.
    void setFrameLength(uint32_t frames) noexcept;

    size_t bufferCount() const noexcept { return buffers_.size(); }
    uint32_t channelsInBuffer(size_t) const noexcept;
    size_t byteSize(size_t buffer) const noexcept;
    uint8_t* data(size_t buffer) noexcept { return buffers_[buffer].data(); }
    const uint8_t* data(size_t buffer) const noexcept { return buffers_[buffer].data(); }

    // Typed access; null unless the common format matches.
    float* floatChannelData(size_t buffer) noexcept;
    const float* floatChannelData(size_t buffer) const noexcept;
    int16_t* int16ChannelData(size_t buffer) noexcept;
    const int16_t* int16ChannelData(size_t buffer) const noexcept;
    int32_t* int32ChannelData(size_t buffer) noexcept;
    const int32_t* int32ChannelData(size_t buffer) const noexcept;

private:
    PCMBuffer(const AudioFormat& format, uint32_t capacity) : format_(format), capacity_(capacity) {}
    AudioFormat format_;
    uint32_t capacity_ = 0;
    uint32_t length_ = 0;
    std::vector<std::vector<uint8_t>> buffers_;
};

}  // namespace platform::audio
