#pragma once

// Recording control state the store holds from construction on: the capture
// transition gate and the published records of a recording in progress.

#include <cstdint>
#include <optional>
#include <string>

#include "platform/foundation/date.h"
#include "platform/foundation/uuid.h"

namespace velnor {

using platform::foundation::Date;
using platform::foundation::UUID;

enum class SessionCaptureTransitionKind {
    captureStartup,
    captureRecovery,
    microphoneRouteSwitch,
    outputRouteSwitch,
    echoCancellationFailover,
    pause,
    stop,
    recordingFailure,
};

struct ActiveSessionCaptureTransition {
    UUID token;
    UUID sessionID;
    SessionCaptureTransitionKind kind = SessionCaptureTransitionKind::captureStartup;
    std::optional<bool> allowsBackgroundProcessing;
    bool operator==(const ActiveSessionCaptureTransition&) const = default;
};

// One capture transition of any session at a time; its rules arrive with
// recording control. A new gate is empty.
struct SessionCaptureTransitionGate {
    std::optional<ActiveSessionCaptureTransition> activeTransition;
    bool isApplicationTerminationRequested = false;
    size_t waiterCount = 0;
};

struct RecordingInterruptionNotice {
    UUID sessionID;
    std::optional<UUID> alertID;
    bool operator==(const RecordingInterruptionNotice&) const = default;
};

struct ActiveRecordingDurationAnchor {
    UUID sessionID;
    Date activeStartedAt;
    double accumulatedSeconds = 0;
    bool operator==(const ActiveRecordingDurationAnchor&) const = default;
};

struct AudioInputDeviceReference {
    uint32_t id = 0;
    std::string uid;
    std::string name;
    bool operator==(const AudioInputDeviceReference&) const = default;
};

struct ActiveRecordingMicrophoneRoute {
    UUID sessionID;
    std::optional<AudioInputDeviceReference> preferredDevice;
    std::optional<AudioInputDeviceReference> currentDevice;
    bool isUsingFallback = false;
    bool preferredRecoveryRequiresReconnect = false;
    bool operator==(const ActiveRecordingMicrophoneRoute&) const = default;
};

struct CaptureRouteMicrophoneSelection {
    std::optional<uint32_t> deviceID;
    std::optional<AudioInputDeviceReference> reference;
    bool operator==(const CaptureRouteMicrophoneSelection&) const = default;
};

}  // namespace velnor
