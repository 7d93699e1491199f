#pragma once

// The automatic move of a running recording to another microphone: one
// delayed evaluation task for the whole store, superseded by every newer
// evaluation, retried with back-off while the microphone list cannot be
// read, and handing the output-route evaluation a fresh chance when it ends.
// Main thread only.

#include <cstdint>
#include <optional>

#include <QCoroTask>

#include "capture/devices/microphone_route_policy.h"
#include "platform/async/cancellation.h"
#include "platform/foundation/uuid.h"

namespace velnor {

class SessionStore;

namespace microphone_switch {

using platform::foundation::UUID;
using Reason = capture::AutomaticMicrophoneRouteSwitchReason;

// Device changes arrive in bursts; an evaluation waits for them to settle.
inline constexpr uint64_t kDebounceNanoseconds = 750'000'000;
inline constexpr int kMaximumRetries = 3;
// 1 s, 2 s, 4 s by the retries made so far.
uint64_t retryDelayNanoseconds(int retriesSoFar);
// 1 a pending format recovery, 2 a microphone interruption, else a device change.
Reason reasonFromReviewCode(int code);

// Schedules an evaluation that replaces any waiting one. Without a delay it
// waits the debounce, or nothing for a stalled microphone. An expected token
// that is no longer the current one means the caller was superseded.
void evaluateAutomaticMicrophoneRouteSwitch(SessionStore& store, const UUID& sessionID, Reason reason,
                                            std::optional<uint64_t> delayNanoseconds,
                                            std::optional<UUID> expectedToken);
bool isAutomaticMicrophoneRouteSwitchCurrent(SessionStore& store, const UUID& token, const UUID& generation);
void retryAutomaticMicrophoneRouteSwitch(SessionStore& store, const UUID& sessionID, Reason reason, const UUID& token,
                                         const UUID& generation);
QCoro::Task<void> runAutomaticMicrophoneRouteSwitch(SessionStore& store, uint64_t delayNanoseconds, UUID token,
                                                    UUID generation, UUID sessionID, Reason reason,
                                                    platform::async::CancellationToken cancel);
// Drops the session's microphone stall and format-change bookkeeping that
// belongs to a capture other than the running one. A stall or format change
// of the running capture goes straight to recording-failure handling, so
// nothing else waits here to be acted on.
void handleMicrophoneCaptureInterruption(SessionStore& store, const UUID& sessionID);
// A capture transition of the session ended: look at the microphones again
// while it still records.
void resumeDeferredMicrophoneRecovery(SessionStore& store, const UUID& sessionID);

}  // namespace microphone_switch
}  // namespace velnor
