#pragma once

// What the store uses of the audio devices and files area: the toolbar
// meters, the device observer and the local file layout.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "store/services/recording_driver.h"

namespace velnor {

// Meters of the audio toolbar over an audio level monitor of their own.
class ForegroundAudioMeters {
public:
    virtual ~ForegroundAudioMeters() = default;
    virtual RecordingLiveAudioMeters recordingMeters() const = 0;
    virtual std::shared_ptr<LiveAudioMeterProbe> dictationProbe() const = 0;
    virtual void handleRecordingSystemAudioEvent(const SystemAudioCaptureEvent& event) = 0;
};

struct CoreAudioOutputRouteMonitoringState {
    enum class Kind { healthy, unavailable };
    Kind kind = Kind::healthy;
    std::string failureStage;  // set when unavailable
    bool operator==(const CoreAudioOutputRouteMonitoringState&) const = default;
};

// Watches audio devices and routes; registers no listener until started.
class CoreAudioDeviceObserver {
public:
    virtual ~CoreAudioDeviceObserver() = default;
};

// The layout of recordings and derived files under the library folder.
class LocalFileStore {
public:
    virtual ~LocalFileStore() = default;
};

}  // namespace velnor
