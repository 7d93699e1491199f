#pragma once

// What moves a recording to another microphone, and the small mappings the
// switch uses: its log text, the route warning it leaves in the recording
// and whether the target becomes the preferred microphone.

#include <optional>
#include <string>

#include "capture/devices/microphone_route_policy.h"
#include "model/documents/recording_segment.h"

namespace velnor {

struct MicrophoneRouteSwitchTrigger {
    enum class Kind { automatic, manual, outputRouteChanged };
    Kind kind = Kind::manual;
    // Set for automatic switches only.
    capture::AutomaticMicrophoneRouteSwitchReason reason = capture::AutomaticMicrophoneRouteSwitchReason::deviceChange;
    capture::AutomaticMicrophoneRouteDecisionKind decision = capture::AutomaticMicrophoneRouteDecisionKind::restart;

    static MicrophoneRouteSwitchTrigger automatic(capture::AutomaticMicrophoneRouteSwitchReason reason,
                                                  capture::AutomaticMicrophoneRouteDecisionKind decision) {
        return {Kind::automatic, reason, decision};
    }
    static MicrophoneRouteSwitchTrigger manual() { return {Kind::manual}; }
    static MicrophoneRouteSwitchTrigger outputRouteChanged() { return {Kind::outputRouteChanged}; }
    bool operator==(const MicrophoneRouteSwitchTrigger&) const = default;
};

// The switch's own name for it.
using CaptureRouteSwitchTrigger = MicrophoneRouteSwitchTrigger;

// The text after " trigger=" in the switch's start line.
std::string captureRouteSwitchDescription(const MicrophoneRouteSwitchTrigger& trigger);
// None for an output-route restart: the microphone stays the same.
std::optional<RecordingMicrophoneRouteWarningKind> microphoneRouteWarningKind(const MicrophoneRouteSwitchTrigger& trigger);
bool routeSwitchSetsPreferredDevice(const MicrophoneRouteSwitchTrigger& trigger);

}  // namespace velnor
