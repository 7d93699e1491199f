#pragma once

// The preview meters' levels outside a recording: the microphone tapped
// without recording and system audio captured for levels only, merged into
// one meters value. Main thread only; each source run carries a generation
// that fences its late callbacks.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include <QCoroTask>

#include "capture/devices/audio_level_sources.h"
#include "capture/devices/foreground_audio_types.h"
#include "capture/driver/capture_metadata.h"
#include "platform/async/task_handle.h"
#include "platform/foundation/uuid.h"

namespace velnor::capture {

struct RecordingMeters {
    double micLevel = 0;
    double systemLevel = 0;
    bool operator==(const RecordingMeters&) const = default;
};

class MicrophoneLevelMonitoring {
public:
    virtual ~MicrophoneLevelMonitoring() = default;
    // Levels within 0...1, on the main thread.
    virtual void setLevelHandler(std::function<void(double)> handler) = 0;
    // None: the system default input. Throws when the device cannot be opened.
    virtual void startMonitoring(std::optional<uint32_t> deviceID) = 0;
    virtual void stopMonitoring() = 0;
};

class AudioLevelMonitor : public std::enable_shared_from_this<AudioLevelMonitor> {
public:
    AudioLevelMonitor(std::shared_ptr<MicrophoneLevelMonitoring> microphone,
                      std::shared_ptr<SystemAudioLevelMonitoring> system, std::function<uint64_t()> hostTime = {});

    std::function<void(const RecordingMeters&)> metersDidChange = [](const RecordingMeters&) {};
    std::function<void(ForegroundAudioSourceStatus)> microphoneStatusDidChange = [](ForegroundAudioSourceStatus) {};
    std::function<void(const SystemAudioCaptureEvent&)> systemAudioCaptureEventHandler = [](const SystemAudioCaptureEvent&) {};

    // Stops what runs, then starts the requested sources when isCurrent
    // still holds. Never throws.
    QCoro::Task<void> start(std::optional<uint32_t> microphoneDeviceID, bool microphone, bool systemAudio,
                            std::function<bool()> isCurrent);
    // Returns once the system-audio source has stopped.
    QCoro::Task<void> stop();

    const RecordingMeters& meters() const { return meters_; }
    bool isMonitoring() const { return isMonitoring_; }
    uint64_t microphoneLevelHostTime() const { return microphoneLevelHostTime_; }
    uint64_t systemLevelHostTime() const { return systemLevelHostTime_; }

private:
    void publish();
    void microphoneLevel(double level, const platform::foundation::UUID& generation);
    void systemLevel(double level, const platform::foundation::UUID& generation);
    void systemFailure(const RecordingCaptureInterruption& interruption, const platform::foundation::UUID& generation);

    std::shared_ptr<MicrophoneLevelMonitoring> microphoneMonitor_;
    std::shared_ptr<SystemAudioLevelMonitoring> systemMonitor_;
    std::function<uint64_t()> hostTime_;
    std::optional<platform::async::TaskHandle<>> systemMonitoringTask_;
    std::optional<platform::foundation::UUID> systemCaptureGeneration_;
    std::optional<platform::foundation::UUID> microphoneCaptureGeneration_;
    uint64_t microphoneLevelHostTime_ = 0;
    uint64_t systemLevelHostTime_ = 0;
    bool systemCaptureFailed_ = false;
    RecordingMeters meters_;
    bool isMonitoring_ = false;
};

}  // namespace velnor::capture
