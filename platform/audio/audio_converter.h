#pragma once

// Converts PCM blocks between layouts and sample types at one sample rate
// and channel count; no resampling. Float to integer rounds to nearest and
// clamps to full scale; integers read as value / 2^(bits-1).

#include <memory>

#include "platform/audio/audio_format.h"

namespace platform::audio {

class AudioConverter {
public:
    // None unless both formats have the same sample rate and channel count.
    static std::unique_ptr<AudioConverter> make(const AudioFormat& from, const AudioFormat& to);

    const AudioFormat& inputFormat() const noexcept { return from_; }
    const AudioFormat& outputFormat() const noexcept { return to_; }

    // Converts all of input's frames into output (frame length set to the
    // count converted, at most output's capacity). Throws PlatformError
    // (domain cocoa, EINVAL-like code) when a buffer's format does not match.
    uint32_t convert(const PCMBuffer& input, PCMBuffer& output) const;

private:
    AudioConverter(const AudioFormat& from, const AudioFormat& to) : from_(from), to_(to) {}
    AudioFormat from_;
    AudioFormat to_;
};

}  // namespace platform::audio
