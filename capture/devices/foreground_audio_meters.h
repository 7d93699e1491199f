#pragma once

// The model behind the audio toolbar's two sources, the microphone and the
// computer's system audio. From the demand the main window pushes it
// decides per source whether to show a running capture's live level (read
// from the capture writer's probe), to preview the source with the level
// monitor outside any recording, or only to show a status. It keeps the
// preview off the devices while a capture starts, turns levels into four
// bars on a clock, and follows system-audio capture events to learn whether
// system-audio capture works in this run.
//
// Main thread only. The base class is what the store and the views use; its
// defaults show nothing and run nothing (a store whose meters are not
// built). makeForegroundAudioMeters builds the real ones.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include <QCoroTask>

#include "capture/devices/foreground_audio_types.h"
#include "capture/devices/live_audio_meter_probe.h"

namespace platform::foundation {
class Clock;
}

namespace velnor {
struct SystemAudioCaptureEvent;
}

namespace velnor::capture {

class AudioLevelMonitor;

class ForegroundAudioMeters {
public:
    virtual ~ForegroundAudioMeters() = default;

    // What the toolbar shows; observers hear of every published change.
    virtual ForegroundAudioMetersPresentation presentation() const { return {}; }
    virtual uint64_t observePresentation(std::function<void()>) { return 0; }
    virtual void removePresentationObserver(uint64_t) {}

    // The dictation's live level probe, owned by the meters.
    virtual std::shared_ptr<LiveAudioMeterProbe> dictationProbe() const { return nullptr; }
    // The recording driver's probes, set once by the store.
    virtual std::shared_ptr<RecordingLiveAudioMeters> recordingMeters() const { return nullptr; }
    virtual void setRecordingMeters(std::shared_ptr<RecordingLiveAudioMeters>) {}

    virtual std::optional<ForegroundAudioMeterDemand> demand() const { return std::nullopt; }
    virtual void setDemand(const ForegroundAudioMeterDemand&) {}
    // Returns once the preview holds no device; the suspension lasts until
    // the next demand.
    virtual QCoro::Task<void> reconcileMonitoring();
    virtual void handleRecordingSystemAudioEvent(const SystemAudioCaptureEvent&) {}
    // The capture generation of the last failed recording (set by the store).
    virtual void setFailedRecordingGeneration(std::optional<platform::foundation::UUID>) {}
    virtual std::optional<platform::foundation::UUID> failedRecordingGeneration() const { return std::nullopt; }
    virtual void refreshPresentation() {}

    virtual bool wantsMicrophonePreview() const { return false; }
    virtual bool wantsSystemPreview() const { return false; }
    virtual void retryPreview() {}
};

struct ForegroundAudioMetersOptions {
    // Sleeps of the refresh clock and the host time of levels; the system
    // clock when absent.
    std::shared_ptr<platform::foundation::Clock> clock;
    // Whether the machine saves power or runs hot (the bars then move about
    // three times a second); by default a serious or critical thermal state.
    std::function<bool()> savingPower;
    // Hears every system-audio event of the preview first (the permission
    // manager's handler).
    std::function<void(const SystemAudioCaptureEvent&)> permissionEventHandler;
};

// The meters over the level monitor (which they own and whose handlers they
// install).
std::shared_ptr<ForegroundAudioMeters> makeForegroundAudioMeters(std::shared_ptr<AudioLevelMonitor> monitor,
                                                                 ForegroundAudioMetersOptions options = {});

// The meters of the application: the level monitor over the sound
// server's input level tap and a system-audio recorder for levels only
// (this application's own audio excluded, 16 kHz mono 16-bit, screen output
// discarded).
std::shared_ptr<ForegroundAudioMeters> makeSystemForegroundAudioMeters(ForegroundAudioMetersOptions options = {});

// The bar a level becomes: 0 for NaN, infinities, 0 and below; otherwise
// min(level, 1) in steps of 1/32, halves rounded away from zero.
double foregroundAudioBarValue(double level);

// The refresh interval in seconds: 0.3 when saving power, else 0.125.
double foregroundAudioRefreshInterval(bool savingPower);

}  // namespace velnor::capture
