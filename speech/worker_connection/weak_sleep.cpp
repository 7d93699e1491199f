#include "speech/worker_connection/weak_sleep.h"

#include <utility>

namespace velnor {

QCoro::Task<bool> sleepFully(WorkerSleep sleep, double seconds, platform::async::CancellationToken token) {
    if (!sleep) co_return false;
    try {
        auto slept = sleep(seconds, std::move(token));
        co_await slept;
    } catch (...) {
        co_return false;
    }
    co_return true;
}

}  // namespace velnor
