#pragma once

// Recording control state the store holds from construction on: the capture
// transition gate and the published records of a recording in progress.

#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <QCoroTask>

#include "platform/async/cancellation.h"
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

// The error of transition work that finds its token no longer
// authoritative. Catch sites take it as a cancellation by a newer decision
// and end quietly.
class SessionCaptureTransitionError : public std::runtime_error {
public:
    enum class Kind { noLongerAuthoritative };
    SessionCaptureTransitionError() : std::runtime_error("The capture transition is no longer authoritative.") {}
    Kind kind() const noexcept { return Kind::noLongerAuthoritative; }
};

// One capture transition of any session at a time (main thread only). The
// store's begin writes activeTransition; only finish with the matching token
// clears it, and it resumes every waiter, in the order they came, each of
// which then checks again (being resumed grants nothing). The termination
// request is a one-way flag.
class SessionCaptureTransitionGate {
public:
    SessionCaptureTransitionGate();
    ~SessionCaptureTransitionGate();
    SessionCaptureTransitionGate(const SessionCaptureTransitionGate&) = delete;
    SessionCaptureTransitionGate& operator=(const SessionCaptureTransitionGate&) = delete;

    std::optional<ActiveSessionCaptureTransition> activeTransition;
    bool isApplicationTerminationRequested = false;

    // Ends the active transition when the token is its token; false (and no
    // change, no waiter resumed) otherwise.
    bool finish(const UUID& token);
    // Returns once no transition is active; no time limit of its own. A
    // cancelled token ends the wait with CancellationError.
    QCoro::Task<void> waitUntilIdle(platform::async::CancellationToken token = {});
    bool isCurrent(const UUID& token, const UUID& sessionID) const;
    size_t waiterCount() const noexcept { return waiters_.size(); }

private:
    std::vector<std::function<void()>> waiters_;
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
