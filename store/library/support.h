#pragma once

// Small helpers shared by the library operations of the store.

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <QCoroTask>
#include <QPointer>
#include <QTimer>

#include "model/documents/text.h"
#include "platform/async/continuation.h"

namespace velnor::library {

// White space and line breaks as the platform counts them (Unicode), off
// both ends.
inline std::string trimmed(std::string_view text) { return std::string(text::trimmed(text)); }

inline bool isBlank(const std::optional<std::string>& text) { return !text || trimmed(*text).empty(); }

// Lets main-thread work already queued run before the caller goes on.
inline QCoro::Task<void> yieldToEventLoop() {
    platform::async::Promise<> promise;
    auto resume = promise.continuation();
    QTimer::singleShot(0, [resume]() mutable { resume.resume(); });
    co_await promise;
}

// Starts work on the object's thread from the event loop, after the caller
// has returned; it is neither kept nor cancelled, and does nothing when the
// object is gone by then.
template <class Object, class Work>
void startLater(Object* object, Work work) {
    QPointer<Object> weak(object);
    QTimer::singleShot(0, object, [weak, work = std::move(work)]() mutable {
        if (weak) work(*weak);
    });
}

}  // namespace velnor::library
