#pragma once

// Application termination of the session store: the preparation (no new
// capture can begin, recovery and route work are dropped) and the shutdown
// that brings a running recording down as paused and ends every dictation.
// Main thread only.

#include <chrono>
#include <functional>

#include <QCoroTask>

namespace velnor {

class SessionStore;

struct ApplicationTerminationOptions {
    // The longest the shutdown waits for a capture transition to end before
    // it goes on; a transition that never ended would otherwise keep the
    // application from quitting.
    std::chrono::nanoseconds transitionWait = std::chrono::seconds(10);
    // The pause of a running recording; recording control's pause flow when
    // absent.
    std::function<QCoro::Task<void>(SessionStore&)> pauseRecording;
};

// Synchronous; a second call finds everything already set.
void prepareForApplicationTermination(SessionStore& store);
// Runs the preparation first; never fails.
QCoro::Task<void> shutDownForApplicationTermination(SessionStore& store, ApplicationTerminationOptions options = {});

}  // namespace velnor
