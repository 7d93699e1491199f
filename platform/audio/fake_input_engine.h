#pragma once

// A scripted input device behind the input engine, for tests: the test sets
// its format, the statuses and failures of the next operations, and
// delivers buffers to the running engine's tap from its own thread with
// host times it chooses (virtual time). Nothing here starts a thread.

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/audio/audio_input_engine.h"
#include "platform/foundation/error.h"

namespace platform::audio {

class FakeAudioInputDevice : public AudioInputEngineFactory, public std::enable_shared_from_this<FakeAudioInputDevice> {
public:
    std::unique_ptr<AudioInputEngine> makeEngine() override;

    // The format every engine reads now; none: no input device.
    void setInputFormat(std::optional<AudioFormat> format);
    // The next input-format reads answer these in order, then the set one.
    void queueInputFormats(std::vector<std::optional<AudioFormat>> formats);
    void setSelectDeviceStatus(OSStatus status);
    // The next starts throw these in order.
    void queueStartFailure(foundation::PlatformError error);

    // Hands a buffer of frames (every sample = value) in the running tap's
    // format to its block; false when no tap runs.
    bool deliver(uint32_t frames, uint64_t hostTime, float value = 0.1f, bool hostTimeValid = true);
    // The same in another format, as after the input device changed under a
    // running tap.
    bool deliverInFormat(const AudioFormat& format, uint32_t frames, uint64_t hostTime, float value = 0.1f);
    std::optional<AudioFormat> runningTapFormat() const;
    bool isRunning() const;

    int enginesMade() const;
    int startsAttempted() const;
    std::vector<AudioObjectID> selectedDevices() const;
    std::optional<uint32_t> lastTapBufferSize() const;

private:
    friend class FakeAudioInputEngine;
    bool deliverIn(std::optional<AudioFormat> format, uint32_t frames, uint64_t hostTime, float value,
                   bool hostTimeValid);
    mutable std::mutex mutex_;
    std::optional<AudioFormat> format_;
    std::deque<std::optional<AudioFormat>> queuedFormats_;
    OSStatus selectStatus_ = 0;
    std::deque<foundation::PlatformError> startFailures_;
    int enginesMade_ = 0;
    int startsAttempted_ = 0;
    std::vector<AudioObjectID> selected_;
    std::optional<uint32_t> tapSize_;
    // The running engine's tap.
    uint64_t runningToken_ = 0;
    std::optional<AudioFormat> runningFormat_;
    AudioInputEngine::TapBlock runningBlock_;
    uint64_t nextToken_ = 1;
    std::mutex deliverMutex_;  // one delivery at a time; stop waits for it
};

}  // namespace platform::audio
