#include "speech/worker_connection/weak_sleep.h"

#include <utility>

namespace velnor {

QCoro::Task<bool> sleepFully(WorkerSleep sleep, double seconds, platform::async::CancellationToken token,
                             platform::async::CancellationToken also) {
    if (!sleep) co_return false;
    platform::async::LinkedCancellation cancel{token, also};
    try {
        auto slept = sleep(seconds, cancel.token());
        co_await slept;
    } catch (...) {
        co_return false;
    }
    co_return true;
}

}  // namespace velnor
