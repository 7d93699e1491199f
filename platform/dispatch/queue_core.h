#pragma once

// Internal to platform/dispatch: the state shared by a queue, its thread and
// the timers that target it.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/foundation/clock.h"

namespace platform::dispatch::detail {

// Which reading of the clock a deadline is on.
enum class TimeBase { monotonic, boottime };

struct QueueCore : std::enable_shared_from_this<QueueCore> {
    using Duration = foundation::Clock::Duration;

    QueueCore(std::string label, std::shared_ptr<foundation::Clock> clock);

    // False when the queue has closed and the work was dropped.
    bool enqueue(std::function<void()> work);
    // Registers onDue to be called (outside the lock, in deadline order)
    // when the deadline passes; a positive interval re-arms it. Returns an id
    // for removeTimed, 0 when the queue is closing.
    uint64_t addTimed(TimeBase base, Duration deadline, Duration interval, std::function<void()> onDue);
    void removeTimed(uint64_t id);
    Duration reading(TimeBase base) const;
    // Calls every onDue whose deadline has passed.
    void promoteDue();
    void run();
    bool isCurrentThread() const;

    struct Timed {
        uint64_t id;
        TimeBase base;
        Duration deadline;
        Duration interval;
        std::function<void()> onDue;
    };

    const std::string label;
    const std::shared_ptr<foundation::Clock> clock;
    const bool isVirtual;

    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::function<void()>> fifo;
    std::vector<Timed> timed;
    uint64_t nextTimedId = 1;
    bool closing = false;
    bool closed = false;
    uint64_t observerToken = 0;

private:
    std::vector<std::function<void()>> collectDueLocked();
};

// The queues the calling thread is on: its own queue's thread at the bottom,
// then any queue entered through sync.
struct CurrentQueues {
    static void push(const QueueCore* q);
    static void pop();
    static bool contains(const QueueCore* q);
};

}  // namespace platform::dispatch::detail
