#pragma once

// The hand-over of live levels from a capture writer to the toolbar meters.
// A writer calls beginCapture at its start and keeps the identity, asks
// shouldSample for each buffer (measuring a level only on true), publishes
// it, and calls reset at its stop. The meters configure the probe and read
// the last sample. Every call takes the probe's one lock briefly; nothing
// inside allocates, logs or waits, except beginCapture's identity, made on
// the start path.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/foundation/uuid.h"

namespace velnor::capture {

class LiveAudioMeterProbe {
public:
    struct Sample {
        double level = 0;       // within 0...1
        uint64_t hostTime = 0;  // of the audio the level was measured on
        bool operator==(const Sample&) const = default;
    };

    static constexpr double kMinimumIntervalSeconds = 0.125;

    LiveAudioMeterProbe();

    // Interval at least 0.125 s; disabling clears the sample and the last
    // sample time, and keeps the capture identity.
    void configure(bool enabled, double intervalSeconds);
    void reset();
    platform::foundation::UUID beginCapture();
    bool shouldSample(const platform::foundation::UUID& captureID, uint64_t hostTime);
    void publish(double level, uint64_t hostTime, const platform::foundation::UUID& captureID);
    std::optional<Sample> sample() const;

    // For tests and diagnostics.
    bool isEnabled() const;
    uint64_t intervalHostTicks() const;
    std::optional<platform::foundation::UUID> captureID() const;

private:
    mutable std::mutex lock_;
    bool enabled_ = false;
    uint64_t interval_;
    std::optional<platform::foundation::UUID> captureID_;
    uint64_t lastSampleHostTime_ = 0;  // 0: none yet
    std::optional<Sample> sample_;
};

// The two probes of a session recording.
class RecordingLiveAudioMeters {
public:
    RecordingLiveAudioMeters();
    RecordingLiveAudioMeters(std::shared_ptr<LiveAudioMeterProbe> microphone, std::shared_ptr<LiveAudioMeterProbe> system);
    const std::shared_ptr<LiveAudioMeterProbe> microphone;
    const std::shared_ptr<LiveAudioMeterProbe> system;
};

}  // namespace velnor::capture
