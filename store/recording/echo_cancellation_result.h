#pragma once

// What a stopped segment tells product analytics about its live echo
// cancellation: the "recording_echo_cancellation_result" properties of a
// remote legacy stop, and the reason a failed echo cancellation latches the
// session onto the raw microphone track. Pure, except the reporting step.

#include <map>
#include <optional>
#include <string>

#include "capture/driver/capture_metadata.h"
#include "platform/foundation/uuid.h"
#include "store/recording/output_route.h"

namespace velnor {

class SessionStore;

inline constexpr const char* kEchoCancellationResultEvent = "recording_echo_cancellation_result";

enum class RecordingSegmentEndReason {
    finalStitch,
    pause,
    routeSwitch,
    captureFailure,
    audioIntegrityFailure,
    startupRollback
};
// "final_stitch", "pause", "route_switch", "capture_failure",
// "audio_integrity_failure", "startup_rollback".
std::string rawValue(RecordingSegmentEndReason reason);
std::optional<RecordingSegmentEndReason> recordingSegmentEndReason(const std::string& raw);

// "0", "lt_0_1pct", "0_1_1pct", "1_5pct", "5_25pct", "25_75pct",
// "75_100pct", "gt_100pct"; negative or not finite: "unknown".
std::string analyticsRatioBucket(double ratio);

// None unless the mode is "remote", the pipeline legacy and the stop shows
// any echo-cancellation evidence.
std::optional<std::map<std::string, std::string>> echoCancellationAnalyticsProperties(
    const capture::RecordingStopMetadata& stop, const std::string& sessionMode, RecordingSegmentEndReason reason);

// Defined only for a failed echo cancellation that was asked for; a
// failed final validation counts only when the raw microphone file holds
// readable audio.
std::optional<output_route::FallbackReason> echoCancellationLatchReason(const capture::RecordingStopMetadata& stop);

// The result event of a stopped segment, then the session's one fallback
// report when the stop latches.
void reportStoppedSegmentEchoCancellation(SessionStore& store, const platform::foundation::UUID& sessionID,
                                          const capture::RecordingStopMetadata& stop, RecordingSegmentEndReason reason);

}  // namespace velnor
