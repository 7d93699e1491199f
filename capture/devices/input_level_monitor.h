#pragma once

// The preview meters' microphone: a block input procedure on the chosen
// input device (the system default when none is chosen) that measures
// levels without recording anything. At most one level per 300 ms of input
// is measured, on the device's own thread, and handed to the level handler
// on the main thread.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "capture/devices/audio_level_monitor.h"
#include "platform/audio/audio_device_io.h"
#include "platform/audio/audio_format.h"

namespace platform::foundation {
class Clock;
}

namespace velnor::capture {

class CoreAudioInputLevelMonitor final : public MicrophoneLevelMonitoring {
public:
    static constexpr uint64_t kLevelIntervalNanos = 300'000'000;

    // clock: the host time of input cycles that carry none (the real host
    // clock when null).
    CoreAudioInputLevelMonitor(std::shared_ptr<platform::audio::AudioHardware> hardware,
                               std::shared_ptr<platform::audio::AudioDeviceIO> io,
                               std::shared_ptr<platform::foundation::Clock> clock = nullptr);
    ~CoreAudioInputLevelMonitor() override;

    void setLevelHandler(std::function<void(double)> handler) override;
    // Throws CoreAudioError or RecordingStartError (see the .cpp); a failed
    // start leaves the monitor stopped.
    void startMonitoring(std::optional<uint32_t> deviceID) override;
    void stopMonitoring() override;

    std::optional<uint32_t> deviceID() const { return deviceID_; }
    const platform::audio::AudioStreamDescription& streamFormat() const { return streamFormat_; }

private:

    const std::shared_ptr<platform::audio::AudioHardware> hardware_;
    const std::shared_ptr<platform::audio::AudioDeviceIO> io_;
    const std::shared_ptr<platform::foundation::Clock> clock_;
    std::function<void(double)> levelHandler_ = [](double) {};
    std::optional<uint32_t> deviceID_;                              // absent when stopped
    std::optional<platform::audio::AudioDeviceIOProcID> ioProcID_;  // absent when stopped
    platform::audio::AudioStreamDescription streamFormat_;          // read at start
    // Input time of the last level sent; 0: none yet. Shared with the
    // procedure (never the monitor itself, so the monitor is never released
    // on the device's thread); written by that thread while the procedure
    // runs, by start and stop only once it is stopped and destroyed.
    std::shared_ptr<std::atomic<uint64_t>> lastLevelEmitHostTime_ = std::make_shared<std::atomic<uint64_t>>(0);
};

// The monitor on the sound server's devices.
std::shared_ptr<CoreAudioInputLevelMonitor> makeCoreAudioInputLevelMonitor();

}  // namespace velnor::capture
