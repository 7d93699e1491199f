#pragma once

// The input side of an audio engine, after the engine and input tap the
// microphone capture was written for: pick the input device by id, read
// the input node's formats, install a tap that receives buffers of about
// the asked size in the device's own format with a host timestamp each,
// start and stop.
//
// A start with a tap format whose rate or channel count is not the
// device's current one fails with the format-not-supported error below
// (the device changed under the caller between reading and starting), so
// that callers can re-read the format and retry.
//
// Tap blocks run on a thread of the engine, one at a time, never while an
// engine method holds a lock the caller might want.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "platform/audio/audio_format.h"
#include "platform/audio/audio_hardware.h"

namespace platform::audio {

inline constexpr const char* kAVAudioEngineErrorDomain = "com.apple.coreaudio.avfaudio";
inline constexpr int32_t kAudioEngineFormatNotSupportedError = -10868;
// The selected device is no input device of the server.
inline constexpr OSStatus kAudioEngineInvalidDeviceStatus = -10851;

struct AudioTimeStamp {
    uint64_t hostTime = 0;
    bool isHostTimeValid = false;
};

class AudioInputEngine {
public:
    using TapBlock = std::function<void(const PCMBuffer& buffer, const AudioTimeStamp& time)>;

    virtual ~AudioInputEngine() = default;

    // The current device of the input unit; 0 or a failure status.
    virtual OSStatus setCurrentDevice(AudioObjectID device) = 0;
    // Bus 0: what the device delivers now, and what the node hands on (the
    // same rate and channels as 32-bit float, non-interleaved). None when no
    // input device answers.
    virtual std::optional<AudioFormat> inputFormat() = 0;
    virtual std::optional<AudioFormat> outputFormat() = 0;

    virtual void installTap(uint32_t bufferSize, const AudioFormat& format, TapBlock block) = 0;
    virtual void removeTap() = 0;
    virtual void prepare() = 0;
    // Throws foundation::PlatformError.
    virtual void start() = 0;
    // Returns after the last tap block has ended; no block runs afterwards.
    virtual void stop() = 0;
};

class AudioInputEngineFactory {
public:
    virtual ~AudioInputEngineFactory() = default;
    virtual std::unique_ptr<AudioInputEngine> makeEngine() = 0;
};

// The sound server's input engine: a record stream of the chosen source
// (the default source when none is chosen) in its own sample format,
// delivered as float32 non-interleaved buffers of the tap's size.
std::shared_ptr<AudioInputEngineFactory> pulseAudioInputEngineFactory();

}  // namespace platform::audio
