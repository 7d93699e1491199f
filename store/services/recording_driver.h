#pragma once

// What the store uses of the recording driver and its meters.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "capture/devices/live_audio_meter_probe.h"
#include "capture/driver/recording_driving.h"
#include "model/documents/recording_segment.h"

namespace velnor {

// A live level probe shared between a recorder and the meters that show it,
// and the two probes of a session recording.
using LiveAudioMeterProbe = capture::LiveAudioMeterProbe;
using RecordingLiveAudioMeters = capture::RecordingLiveAudioMeters;

// The store holds one recording driver, the capture seam (its handlers,
// start, stop and queries); see capture/driver/recording_driving.h.
using SessionRecordingDriving = capture::SessionRecordingDriving;

// Keeps the machine awake while a live session records.
class SessionSleepPreventer {
public:
    virtual ~SessionSleepPreventer() = default;
    virtual const std::string& activityReason() const = 0;
    virtual void beginActivity() = 0;
    virtual void endActivity() = 0;
    virtual bool isActive() const = 0;
};

}  // namespace velnor
