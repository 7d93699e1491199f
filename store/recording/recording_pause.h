#pragma once

// Pausing the recording session: the capture comes down in order, what was
// recorded is kept and the session waits as "paused" to be resumed; audio
// that turns out unusable ends the session as failed instead. Main thread
// only; never throws (failures are shown to the user where they must be).

#include <QCoroTask>

namespace velnor {

class SessionStore;

// Pauses the session that owns capture; does nothing while a stop runs or
// when nothing records.
QCoro::Task<void> pauseSession(SessionStore& store);

}  // namespace velnor
