#pragma once

// The three actions of an interrupted recording's notice (the recording
// chip and the application menu): resume, pause the pending automatic
// restarts, finish. Each does nothing when its preconditions do not hold;
// the flows they start report their own failures. Main thread only.

#include <optional>

#include <QCoroTask>

#include "platform/foundation/uuid.h"

namespace velnor {

class SessionStore;

// Closes the alert the current notice names, when it is still the one
// shown; the notice stays.
void dismissRecordingInterruptionAlert(SessionStore& store);
// With no session, or the notice's own: closes its alert and clears it.
void refreshRecordingInterruptionNotice(SessionStore& store,
                                        const std::optional<platform::foundation::UUID>& sessionID);

QCoro::Task<void> resumeInterruptedRecording(SessionStore& store, platform::foundation::UUID sessionID);
QCoro::Task<void> pauseInterruptedRecording(SessionStore& store, platform::foundation::UUID sessionID);
void finishInterruptedRecording(SessionStore& store, const platform::foundation::UUID& sessionID);

}  // namespace velnor
