#pragma once

// Block input procedures on an audio device, after the device I/O calls a
// level tap was written for: create a procedure on an input device, start
// the device with it, stop it, destroy it. Nothing is recorded.
//
// The block receives each input cycle's buffers in the device's input
// stream format (kAudioDevicePropertyStreamFormat, input scope, of the
// device table) with the cycle's input time stamp. It runs on a thread of
// the implementation, one call at a time, and must not block; once stop or
// destroy returns, no call of it runs or follows.
//
// On the sound server a procedure is a record stream of the source, with a
// connection of its own; FakeAudioDeviceIO (fake_device_io.h) is the test
// double.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>

#include "platform/audio/audio_hardware.h"
#include "platform/audio/audio_input_engine.h"

namespace platform::audio {

using AudioDeviceIOProcID = uint64_t;  // 0: none

// One buffer of an input cycle: interleaved samples of `channels` channels.
struct AudioBufferView {
    const std::byte* data = nullptr;
    uint32_t byteSize = 0;
    uint32_t channels = 0;
};

using AudioDeviceIOBlock =
    std::function<void(std::span<const AudioBufferView> input, const AudioTimeStamp& inputTime)>;

// The device is not an input device the server knows.
inline constexpr OSStatus kAudioHardwareBadDeviceError = OSStatus(fourCharCode("!dev"));

class AudioDeviceIO {
public:
    virtual ~AudioDeviceIO() = default;
    // 0 and the new procedure's id, or a failure status (procID may still
    // name a procedure the caller must destroy).
    virtual OSStatus createIOProcIDWithBlock(AudioDeviceIOProcID& procID, AudioObjectID device,
                                             AudioDeviceIOBlock block) = 0;
    virtual OSStatus start(AudioObjectID device, AudioDeviceIOProcID procID) = 0;
    virtual OSStatus stop(AudioObjectID device, AudioDeviceIOProcID procID) = 0;
    virtual OSStatus destroyIOProcID(AudioObjectID device, AudioDeviceIOProcID procID) = 0;
};

// The sound server's procedures over the devices of pulseAudioHardware().
std::shared_ptr<AudioDeviceIO> pulseAudioDeviceIO();

}  // namespace platform::audio
