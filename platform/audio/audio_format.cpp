#include "platform/audio/audio_format.h"

#include <cmath>
#include <limits>
#include <new>

namespace platform::audio {

namespace {

CommonFormat commonOf(const AudioStreamDescription& d) {
    const bool big = d.formatFlags & kFormatFlagIsBigEndian;
    if (big) return CommonFormat::other;
    if (d.formatFlags & kFormatFlagIsFloat) {
        if (d.bitsPerChannel == 32) return CommonFormat::float32;
        if (d.bitsPerChannel == 64) return CommonFormat::float64;
        return CommonFormat::other;
    }
    if (!(d.formatFlags & kFormatFlagIsSignedInteger)) return CommonFormat::other;
    if (d.bitsPerChannel == 16) return CommonFormat::int16;
    if (d.bitsPerChannel == 32) return CommonFormat::int32;
    return CommonFormat::other;
}

}  // namespace

std::optional<AudioFormat> AudioFormat::fromStreamDescription(const AudioStreamDescription& d,
                                                              std::optional<uint32_t> channelLayoutTag) {
    if (d.formatID != kAudioFormatLinearPCM) return std::nullopt;
    if (!std::isfinite(d.sampleRate) || d.sampleRate <= 0) return std::nullopt;
    if (d.channelsPerFrame == 0 || d.framesPerPacket != 1) return std::nullopt;
    if (d.bitsPerChannel == 0 || d.bitsPerChannel % 8 != 0 || d.bitsPerChannel > 64) return std::nullopt;
    if ((d.formatFlags & kFormatFlagIsFloat) && d.bitsPerChannel != 32 && d.bitsPerChannel != 64) return std::nullopt;
    if (!(d.formatFlags & kFormatFlagIsPacked)) return std::nullopt;
    const uint64_t sampleBytes = d.bitsPerChannel / 8;
    const uint64_t frameBytes =
        (d.formatFlags & kFormatFlagIsNonInterleaved) ? sampleBytes : sampleBytes * d.channelsPerFrame;
    if (d.bytesPerFrame != frameBytes || d.bytesPerPacket != frameBytes) return std::nullopt;
    if (channelLayoutTag && (*channelLayoutTag & 0xFFFFu) != d.channelsPerFrame) return std::nullopt;
    AudioFormat f;
    f.description_ = d;
    f.common_ = commonOf(d);
    f.layoutTag_ = channelLayoutTag;
    return f;
}

std::optional<AudioFormat> AudioFormat::standard(CommonFormat format, double sampleRate, uint32_t channels,
                                                 bool interleaved, std::optional<uint32_t> channelLayoutTag) {
    AudioStreamDescription d;
    d.sampleRate = sampleRate;
    d.formatID = kAudioFormatLinearPCM;
    d.framesPerPacket = 1;
    d.channelsPerFrame = channels;
    switch (format) {
    case CommonFormat::float32: d.formatFlags = kFormatFlagIsFloat; d.bitsPerChannel = 32; break;
    case CommonFormat::float64: d.formatFlags = kFormatFlagIsFloat; d.bitsPerChannel = 64; break;
    case CommonFormat::int16: d.formatFlags = kFormatFlagIsSignedInteger; d.bitsPerChannel = 16; break;
    case CommonFormat::int32: d.formatFlags = kFormatFlagIsSignedInteger; d.bitsPerChannel = 32; break;
    case CommonFormat::other: return std::nullopt;
    }
    d.formatFlags |= kFormatFlagIsPacked;
    if (!interleaved) d.formatFlags |= kFormatFlagIsNonInterleaved;
    const uint32_t sampleBytes = d.bitsPerChannel / 8;
    d.bytesPerFrame = interleaved ? sampleBytes * channels : sampleBytes;
    d.bytesPerPacket = d.bytesPerFrame;
    return fromStreamDescription(d, channelLayoutTag);
}

bool AudioFormat::isInterleaved() const noexcept {
    return description_.channelsPerFrame == 1 || !(description_.formatFlags & kFormatFlagIsNonInterleaved);
}
bool AudioFormat::isBigEndian() const noexcept { return description_.formatFlags & kFormatFlagIsBigEndian; }
bool AudioFormat::isFloat() const noexcept { return description_.formatFlags & kFormatFlagIsFloat; }

std::unique_ptr<PCMBuffer> PCMBuffer::make(const AudioFormat& format, uint32_t frameCapacity) {
    const bool nonInterleaved = format.streamDescription().formatFlags & kFormatFlagIsNonInterleaved;
    const size_t count = nonInterleaved ? format.channelCount() : 1;
    const uint64_t frameBytes = format.streamDescription().bytesPerFrame;
    if (frameBytes != 0 && uint64_t(frameCapacity) > std::numeric_limits<size_t>::max() / frameBytes) return nullptr;
    std::unique_ptr<PCMBuffer> buffer(new (std::nothrow) PCMBuffer(format, frameCapacity));
    if (!buffer) return nullptr;
    try {
        buffer->buffers_.resize(count);
        for (auto& b : buffer->buffers_) b.assign(size_t(frameCapacity) * frameBytes, 0);
    } catch (const std::bad_alloc&) {
        return nullptr;
    } catch (const std::length_error&) {
        return nullptr;
    }
    return buffer;
}

void PCMBuffer::setFrameLength(uint32_t frames) noexcept { length_ = frames < capacity_ ? frames : capacity_; }

uint32_t PCMBuffer::channelsInBuffer(size_t) const noexcept {
    return buffers_.size() == 1 ? format_.channelCount() : 1;
}

size_t PCMBuffer::byteSize(size_t) const noexcept {
    return size_t(length_) * format_.streamDescription().bytesPerFrame;
}

float* PCMBuffer::floatChannelData(size_t b) noexcept {
    return format_.commonFormat() == CommonFormat::float32 ? reinterpret_cast<float*>(buffers_[b].data()) : nullptr;
}
const float* PCMBuffer::floatChannelData(size_t b) const noexcept {
    return format_.commonFormat() == CommonFormat::float32 ? reinterpret_cast<const float*>(buffers_[b].data())
                                                           : nullptr;
}
int16_t* PCMBuffer::int16ChannelData(size_t b) noexcept {
    return format_.commonFormat() == CommonFormat::int16 ? reinterpret_cast<int16_t*>(buffers_[b].data()) : nullptr;
}
const int16_t* PCMBuffer::int16ChannelData(size_t b) const noexcept {
    return format_.commonFormat() == CommonFormat::int16 ? reinterpret_cast<const int16_t*>(buffers_[b].data())
                                                         : nullptr;
}
int32_t* PCMBuffer::int32ChannelData(size_t b) noexcept {
    return format_.commonFormat() == CommonFormat::int32 ? reinterpret_cast<int32_t*>(buffers_[b].data()) : nullptr;
}
const int32_t* PCMBuffer::int32ChannelData(size_t b) const noexcept {
    return format_.commonFormat() == CommonFormat::int32 ? reinterpret_cast<const int32_t*>(buffers_[b].data())
                                                         : nullptr;
}

}  // namespace platform::audio
