#pragma once

// What the store uses of the audio devices and files area: the toolbar
// meters, the device observer and the local file layout.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "capture/devices/foreground_audio_meters.h"
#include "model/error.h"
#include "platform/foundation/date.h"
#include "platform/foundation/uuid.h"
#include "store/services/recording_driver.h"

namespace velnor {

// Meters of the audio toolbar over an audio level monitor of their own (see
// capture/devices/foreground_audio_meters.h): the store sets their recording
// probes, hands them the dictation probe's recorder, the recording's
// system-audio events and failed generations, and suspends their preview
// before a capture takes the devices.
using ForegroundAudioMeters = capture::ForegroundAudioMeters;
using ForegroundAudioMeterDemand = capture::ForegroundAudioMeterDemand;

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
    // Begins and ends watching; both idempotent.
    virtual void start() {}
    virtual void stop() {}
    // Read under the observer's own lock. An observer that cannot tell
    // counts as not monitoring, so route checks are never skipped.
    virtual bool isObserving() const { return false; }
    virtual bool isOutputRouteMonitoringHealthy() const { return false; }
};

// The layout of recordings and derived files under the library folder.
// Safe to call from any thread.
class LocalFileStore {
public:
    virtual ~LocalFileStore() = default;
    // Removes the session's recordings folder. True when the folder is gone
    // (also when it never existed), false when it is still there; a failed
    // removal throws the file error.
    virtual bool removeRecordings(const platform::foundation::UUID& sessionID) = 0;
    // Removes the session's dictation audio files; throws on a failed removal.
    virtual void removeSessionDictationAudio(const platform::foundation::UUID& sessionID) = 0;
    // Removes dictation audio last modified at or before now minus the
    // retained-audio window; the number of files removed. Does not fail.
    virtual int removeExpiredDictationAudio(platform::foundation::Date now) = 0;
    // Whether the newest modification of the given recorded files lies at
    // least the retained-audio window (seven days) before now; no file, no.
    // The default cannot look: no.
    virtual bool isRetainedAudioExpired(const std::vector<std::optional<std::string>>&,
                                        platform::foundation::Date) const {
        return false;
    }
    // Empties the live transcription scratch folder; the items removed. The
    // default has no folder to empty: AreaUnavailableError.
    virtual int removeLiveTranscriptionScratch() {
        throw Error("This part of Velnor (live transcription scratch) is not available in this version.");
    }
};

}  // namespace velnor
