#pragma once

// The worker clients' timers hold their client weakly: a pending timer never
// keeps a dropped client alive, and the client's lifetime token ends it.

#include <functional>
#include <memory>

#include <QCoroTask>

#include "platform/async/cancellation.h"

namespace velnor {

using WorkerSleep = std::function<QCoro::Task<void>(double seconds, platform::async::CancellationToken token)>;

// True when the whole time passed; false when the sleep is missing, was
// cancelled (by either token) or failed.
QCoro::Task<bool> sleepFully(WorkerSleep sleep, double seconds, platform::async::CancellationToken token,
                             platform::async::CancellationToken also = {});

// Sleeps through the client's injected sleep, ended by its lifetime (or by
// `also`, e.g. the answer a timer guards), without holding the client
// meanwhile. False when the client was already gone.
template <class State>
QCoro::Task<bool> sleepHoldingWeakly(const std::weak_ptr<State>& weak, double seconds,
                                     platform::async::CancellationToken also = {}) {
    if (auto self = weak.lock()) return sleepFully(self->sleep, seconds, self->lifetime.token(), std::move(also));
    return sleepFully(nullptr, seconds, {});
}

}  // namespace velnor
