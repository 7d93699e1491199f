#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "platform/dispatch/dispatch_queue.h"
#include "platform/dispatch/dispatch_timer.h"
#include "platform/foundation/clock.h"

using namespace platform::dispatch;
using platform::foundation::ManualClock;
using namespace std::chrono_literals;

namespace {

struct VirtualQueue {
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    DispatchQueue queue{"tarnwick.Velnor.test-timers", clock};

    // Advances and waits until the firings it caused have run.
    void advance(std::chrono::nanoseconds d) {
        clock->advance(d);
        queue.sync([] {});
    }
};

}  // namespace

TEST(DispatchTimer, OneShotFiresOnceAtItsDeadline) {
    VirtualQueue v;
    int fired = 0;
    DispatchTimer timer(v.queue, [&] { ++fired; });
    timer.schedule(5s);
    v.advance(4999ms);
    EXPECT_EQ(fired, 0);
    v.advance(1ms);
    EXPECT_EQ(fired, 1);
    v.advance(1h);
    EXPECT_EQ(fired, 1);
}

TEST(DispatchTimer, RepeatingFiresOncePerPeriodAndMergesMissedPeriods) {
    VirtualQueue v;
    int fired = 0;
    DispatchTimer timer(v.queue, [&] { ++fired; });
    timer.schedule(1s, 1s);
    for (int i = 1; i <= 10; ++i) {
        v.advance(1s);
        EXPECT_EQ(fired, i);
    }
    v.advance(500ms);
    EXPECT_EQ(fired, 10);
    v.advance(4500ms);  // five periods behind: one firing
    EXPECT_EQ(fired, 11);
    v.advance(1s);  // and it stays on its grid
    EXPECT_EQ(fired, 12);
}

TEST(DispatchTimer, ZeroDelayFiresAtOnce) {
    struct Case {
        const char* name;
        std::optional<std::chrono::nanoseconds> interval;
        int afterTwoSeconds;
    };
    for (const auto& c : {Case{"one-shot", std::nullopt, 1}, Case{"repeating", 1s, 3}}) {
        VirtualQueue v;
        int fired = 0;
        DispatchTimer timer(v.queue, [&] { ++fired; });
        timer.schedule(0s, c.interval);
        v.advance(0s);
        EXPECT_EQ(fired, 1) << c.name;
        v.advance(1s);
        v.advance(1s);
        EXPECT_EQ(fired, c.afterTwoSeconds) << c.name;
    }
}

TEST(DispatchTimer, CancelledTimerNeverStartsItsHandler) {
    struct Case {
        const char* name;
        bool cancelAfterDue;  // the firing already waits on the busy queue
    };
    for (const auto& c : {Case{"before the deadline", false}, Case{"due but not started", true}}) {
        VirtualQueue v;
        std::atomic<int> fired{0};
        DispatchTimer timer(v.queue, [&] { ++fired; });
        timer.schedule(1s, 1s);
        std::promise<void> release;
        auto gate = release.get_future().share();
        v.queue.async([gate] { gate.wait(); });
        if (c.cancelAfterDue) v.clock->advance(1s);
        timer.cancel();
        EXPECT_TRUE(timer.isCancelled());
        release.set_value();
        v.advance(10s);
        EXPECT_EQ(fired, 0) << c.name;
    }
}

TEST(DispatchTimer, CancelFromItsOwnHandlerStopsRepeating) {
    VirtualQueue v;
    int fired = 0;
    std::optional<DispatchTimer> timer;
    timer.emplace(v.queue, [&] {
        if (++fired == 3) timer->cancel();
    });
    timer->schedule(1s, 1s);
    for (int i = 0; i < 10; ++i) v.advance(1s);
    EXPECT_EQ(fired, 3);
}

TEST(DispatchTimer, RescheduleReplacesAPendingDeadline) {
    VirtualQueue v;
    int fired = 0;
    DispatchTimer timer(v.queue, [&] { ++fired; });
    timer.schedule(5s);
    v.advance(3s);
    timer.schedule(5s);  // now due at 8s
    v.advance(2s);
    EXPECT_EQ(fired, 0);
    v.advance(3s);
    EXPECT_EQ(fired, 1);
}

TEST(DispatchTimer, TimersAndDelayedWorkOnOneQueueFireInDeadlineOrder) {
    VirtualQueue v;
    std::vector<std::string> order;  // touched only on the queue
    DispatchTimer late(v.queue, [&] { order.push_back("timer-3s"); });
    DispatchTimer early(v.queue, [&] { order.push_back("timer-1s"); });
    late.schedule(3s);
    v.queue.asyncAfter(v.queue.now() + 2s, [&] { order.push_back("after-2s"); });
    early.schedule(1s);
    v.advance(10s);
    EXPECT_EQ(order, (std::vector<std::string>{"timer-1s", "after-2s", "timer-3s"}));
}

TEST(DispatchTimer, BootTimeTimersCountMachineSleepMonotonicOnesDoNot) {
    struct Case {
        DispatchTimer::Clock clock;
        int firedAfterSleep;
    };
    for (const auto& c : {Case{DispatchTimer::Clock::monotonic, 0}, Case{DispatchTimer::Clock::boottime, 1}}) {
        VirtualQueue v;
        int fired = 0;
        DispatchTimer timer(v.queue, [&] { ++fired; }, c.clock);
        timer.schedule(5s);
        v.clock->sleepMachine(10s);
        v.queue.sync([] {});
        EXPECT_EQ(fired, c.firedAfterSleep) << static_cast<int>(c.clock);
    }
}

TEST(DispatchTimer, FiringAfterItsQueueIsGoneRunsNothing) {
    auto clock = std::make_shared<ManualClock>();
    std::atomic<int> fired{0};
    auto queue = std::make_unique<DispatchQueue>("tarnwick.Velnor.test-gone", clock);
    DispatchTimer timer(*queue, [&] { ++fired; });
    timer.schedule(1s, 1s);
    queue.reset();
    clock->advance(5s);
    EXPECT_EQ(fired, 0);
}

TEST(DispatchTimer, RealTimerFdOneShotFiresOnceOnItsQueue) {
    for (auto kind : {DispatchTimer::Clock::monotonic, DispatchTimer::Clock::boottime}) {
        DispatchQueue q("tarnwick.Velnor.test-timerfd");
        std::atomic<int> fired{0};
        std::promise<bool> onQueue;
        DispatchTimer timer(q, [&] {
            if (++fired == 1) onQueue.set_value(q.isCurrent());
        }, kind);
        auto start = q.now();
        timer.schedule(5ms);
        auto f = onQueue.get_future();
        ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
        EXPECT_TRUE(f.get());
        EXPECT_GE(q.now().uptime - start.uptime, 5ms);
        q.sync([] {});
        EXPECT_EQ(fired, 1);
    }
}
