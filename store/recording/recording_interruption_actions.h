#pragma once

// The three actions of an interrupted recording's notice (the recording
// chip and the application menu): resume, pause the pending automatic
// restarts, finish. Each does nothing when its preconditions do not hold;
// the flows they start report their own failures. Main thread only.

#include <QCoroTask>

#include "platform/foundation/uuid.h"

namespace velnor {

class SessionStore;

QCoro::Task<void> resumeInterruptedRecording(SessionStore& store, platform::foundation::UUID sessionID);
QCoro::Task<void> pauseInterruptedRecording(SessionStore& store, platform::foundation::UUID sessionID);
void finishInterruptedRecording(SessionStore& store, const platform::foundation::UUID& sessionID);

}  // namespace velnor
