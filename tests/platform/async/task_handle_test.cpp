#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>

#include "platform/async/continuation.h"
#include "platform/async/sleep.h"
#include "platform/async/task_handle.h"
#include "platform/async/testing.h"

using namespace platform::async;
using namespace std::chrono_literals;
using platform::foundation::ManualClock;

TEST(TaskHandle, ResultIsTheValueOrTheError) {
    Promise<int> gate;
    auto handle = TaskHandle<int>::start([gate](CancellationToken) -> QCoro::Task<int> {
        int v = co_await gate;
        if (v < 0) throw std::invalid_argument("negative");
        co_return v * 2;
    });
    EXPECT_FALSE(handle.isFinished());
    gate.continuation().resume(21);
    EXPECT_EQ(test::runToCompletion(handle.result()), 42);
    EXPECT_TRUE(handle.isFinished());
    EXPECT_EQ(test::runToCompletion(handle.result()), 42) << "awaitable again";

    auto failing = TaskHandle<void>::start([](CancellationToken) -> QCoro::Task<void> {
        throw std::invalid_argument("bad input");
        co_return;
    });
    EXPECT_THROW(test::runToCompletion(failing.result()), std::invalid_argument);
}

TEST(TaskHandle, CancelReachesTheTaskThroughItsToken) {
    auto clock = std::make_shared<ManualClock>();
    bool sawCancelled = false;
    auto handle = TaskHandle<void>::start([clock, &sawCancelled](CancellationToken token) -> QCoro::Task<void> {
        try {
            co_await sleepFor(1h, token, clock);
        } catch (const CancellationError&) {
            sawCancelled = token.isCancelled();
            throw;
        }
    });
    test::drainEvents();
    EXPECT_FALSE(handle.isCancelled());
    handle.cancel();
    EXPECT_TRUE(handle.isCancelled());
    EXPECT_THROW(test::runToCompletion(handle.result()), CancellationError);
    EXPECT_TRUE(sawCancelled);
}

TEST(TaskHandle, DestroyingTheHandleCancels) {
    auto clock = std::make_shared<ManualClock>();
    CancellationToken seen;
    std::optional<TaskHandle<void>> handle = TaskHandle<void>::start(
        [clock, &seen](CancellationToken token) -> QCoro::Task<void> {
            seen = token;
            co_await sleepFor(1h, token, clock);
        });
    EXPECT_FALSE(seen.isCancelled());
    handle.reset();
    EXPECT_TRUE(seen.isCancelled());
    test::drainEvents();

    // Assigning a new task over a handle cancels the old one too.
    CancellationToken first;
    auto h = TaskHandle<void>::start([&first, clock](CancellationToken t) -> QCoro::Task<void> {
        first = t;
        co_await sleepFor(1h, t, clock);
    });
    h = TaskHandle<void>::start([](CancellationToken) -> QCoro::Task<void> { co_return; });
    EXPECT_TRUE(first.isCancelled());
    EXPECT_FALSE(h.isCancelled());
    test::drainEvents();
}

TEST(TaskHandle, CapturesOfTheFactoryLiveUntilTheTaskEnds) {
    Promise<void> gate;
    auto marker = std::make_shared<int>(5);
    std::weak_ptr<int> watch = marker;
    int seen = 0;
    auto handle = TaskHandle<void>::start(
        [gate, marker = std::move(marker), &seen](CancellationToken) -> QCoro::Task<void> {
            co_await gate;
            seen = *marker;  // a capture used after the first suspension
        });
    EXPECT_FALSE(watch.expired());
    gate.continuation().resume();
    test::runToCompletion(handle.result());
    EXPECT_EQ(seen, 5);
    test::drainEvents();
    EXPECT_TRUE(watch.expired()) << "released once the task is over";
}
