#pragma once

#include <cassert>
#include <coroutine>

class QObject;

namespace platform::async {

// True on the thread that runs the application's event loop (or anywhere when
// no QCoreApplication exists yet, since then there is nothing to confine to).
bool isMainThread();

// Main-thread confinement is by convention; this catches violations in debug
// builds and costs nothing in release builds.
inline void assertMainThread() {
    assert(isMainThread() && "must be called on the main thread");
}

namespace detail {

// An object living on the calling thread, used to post work back to it. That
// thread must run a Qt event loop for posted work to run.
QObject* currentThreadContext();

// Resumes h later from the event loop of context's thread, never inline, so
// a resumer on another thread (or deep inside a signal) never runs the
// awaiting coroutine on its own stack.
void resumeOn(QObject* context, std::coroutine_handle<> h);

}  // namespace detail
}  // namespace platform::async
