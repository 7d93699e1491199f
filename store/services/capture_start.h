#pragma once

// What the store uses of capture start and dictation: the dictation driver.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "store/services/recording_driver.h"

namespace velnor {

struct RecordingCaptureFailure;

// Stops a capture when the volume runs low.
struct RecordingStorageSafeguard {
    int64_t minimumFreeBytes = 268'435'456;  // 256 MiB
    std::chrono::nanoseconds interval = std::chrono::seconds(1);
    // Free bytes of the volume holding a path; absent when unknown.
    std::function<std::optional<int64_t>(const std::string& path)> availableBytes;
};

class DictationRecordingDriver {
public:
    virtual ~DictationRecordingDriver() = default;
    virtual void setLiveLevelProbe(std::shared_ptr<LiveAudioMeterProbe> probe) = 0;
    virtual void setLevelHandler(std::function<void(double level)> handler) = 0;
    virtual void setWriteFailureHandler(std::function<void(const RecordingCaptureFailure&)> handler) = 0;
    virtual void setInputFormatChangeHandler(std::function<void()> handler) = 0;
};

}  // namespace velnor
