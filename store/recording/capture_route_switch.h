#pragma once

// The capture route switch of a running recording: the capture moves to
// another microphone, or restarts with echo cancellation switched on or off
// after the output route changed. It runs inside the caller's capture
// transition (microphoneRouteSwitch or outputRouteSwitch) and the capture
// start-up priority, and ends that transition exactly once on every path.
//
// Order: the pre-checks (a switch that would change nothing ends without
// touching the capture), the old capture stopped, its segment closed as a
// paused baseline and saved, a replacement segment started, committed and
// saved, live transcription resumed. Once the baseline is saved no failure
// loses audio: the replacement's audio is kept, or the previous microphone
// is restored, or the session stays paused at its baseline. Main thread only;
// never throws.

#include <map>
#include <memory>
#include <optional>
#include <string>

#include <QCoroTask>

#include "capture/driver/capture_metadata.h"
#include "store/recording/route_switch.h"
#include "store/services/recording_control.h"

namespace velnor {

class SessionStore;
struct SessionRecord;
struct SessionAudioAssetRecord;

// The analytics context of an output-route restart; absent for microphone
// switches. Lifecycle events are sent only when it is present.
struct OutputRouteTransitionContext {
    capture::AudioOutputRouteObservation observation;
    bool turningOn = false;  // disabled to active; else active to disabled
    std::string reason;      // "route_eligible", "route_ineligible", ...
};

enum class CaptureRouteRestoreOutcome { restored = 0, keptProvisionalAudio = 1, failed = 2 };

namespace capture_route_switch {

// The output-route properties of a lifecycle event.
std::map<std::string, std::string> outputRouteProperties(const OutputRouteTransitionContext& context);

QCoro::Task<void> performCaptureRouteSwitch(SessionStore& store, UUID sessionID,
                                            CaptureRouteMicrophoneSelection selection,
                                            CaptureRouteSwitchTrigger trigger, UUID token,
                                            std::optional<OutputRouteTransitionContext> context);

// Starts capture again on the previous route after a failed switch.
QCoro::Task<CaptureRouteRestoreOutcome> restorePreviousCaptureRoute(
    SessionStore& store, UUID sessionID, std::shared_ptr<SessionRecord> session,
    std::shared_ptr<SessionAudioAssetRecord> asset, CaptureRouteMicrophoneSelection previous, bool microphoneSwitch,
    std::optional<UUID> oldGeneration, std::optional<RecordingMicrophoneRouteWarning> rollbackWarning, UUID token);

// The closing step of every switch: the cancelled route transition for an
// output-route switch that reported nothing, the end of the transition, and
// a fresh look at the microphones.
void finishCaptureRouteSwitch(SessionStore& store, const std::optional<OutputRouteTransitionContext>& context,
                              bool lifecycleReported, const UUID& token, const UUID& sessionID);

}  // namespace capture_route_switch
}  // namespace velnor
