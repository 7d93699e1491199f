#pragma once

#include <memory>

#include <QCoroTask>

#include "platform/async/cancellation.h"
#include "platform/foundation/clock.h"

namespace platform::async {

// Suspends for duration on clock (null means the system clock). A real clock
// waits on a timer of the calling thread's event loop; a virtual clock wakes
// the sleeper once an advance brings its monotonic reading to the deadline.
// Ends early with CancellationError when token is cancelled, also if it
// already was.
QCoro::Task<void> sleepFor(foundation::Clock::Duration duration, CancellationToken token = {},
                           std::shared_ptr<foundation::Clock> clock = nullptr);

// The same up to a deadline on clock's monotonic reading.
QCoro::Task<void> sleepUntil(foundation::Clock::Duration deadline, CancellationToken token = {},
                             std::shared_ptr<foundation::Clock> clock = nullptr);

}  // namespace platform::async
