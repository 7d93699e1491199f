#pragma once

// Input procedures whose cycles the test delivers, on the test's thread.
// Linked only by tests (platform_audio_fakes).

#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/audio/audio_device_io.h"

namespace platform::audio {

class FakeAudioDeviceIO final : public AudioDeviceIO {
public:
    // Script: the next creation fails with status (handing out a procedure
    // id with the failure when withProcedure), or succeeds without an id;
    // starts fail with status.
    void failNextCreate(OSStatus status, bool withProcedure = false);
    void createWithoutProcedure();
    void failStarts(std::optional<OSStatus> status);

    // Runs the block of a started procedure of the device with one cycle of
    // buffers; false when none runs.
    bool deliver(AudioObjectID device, std::span<const AudioBufferView> input, const AudioTimeStamp& time);

    // Observation.
    bool isRunning(AudioObjectID device) const;
    size_t procedureCount() const;
    int startCount() const;
    int destroyCount() const;

    OSStatus createIOProcIDWithBlock(AudioDeviceIOProcID& procID, AudioObjectID device,
                                     AudioDeviceIOBlock block) override;
    OSStatus start(AudioObjectID device, AudioDeviceIOProcID procID) override;
    OSStatus stop(AudioObjectID device, AudioDeviceIOProcID procID) override;
    OSStatus destroyIOProcID(AudioObjectID device, AudioDeviceIOProcID procID) override;

private:
    struct Procedure {
        AudioObjectID device = 0;
        AudioDeviceIOBlock block;
        bool running = false;
    };
    mutable std::mutex mutex_;
    std::map<AudioDeviceIOProcID, Procedure> procedures_;
    AudioDeviceIOProcID nextID_ = 1;
    std::optional<std::pair<OSStatus, bool>> createFailure_;
    bool createWithoutProcedure_ = false;
    std::optional<OSStatus> startFailure_;
    int starts_ = 0;
    int destroys_ = 0;
};

}  // namespace platform::audio
