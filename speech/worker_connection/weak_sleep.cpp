#include "speech/worker_connection/weak_sleep.h"

#include <utility>

namespace velnor {

QCoro::Task<bool> sleepFully(WorkerSleep sleep, double seconds, platform::async::CancellationToken token) {
    if (!sleep) co_return false;
    try {
        co_await sleep(seconds, std::move(token));
    } catch (...) {
        co_return false;
    }
    co_return true;
}

}  // namespace velnor
