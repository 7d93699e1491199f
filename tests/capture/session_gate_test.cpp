#include "capture/driver/capture_startup_priority_gate.h"

#include <gtest/gtest.h>

#include <chrono>

#include "platform/async/task_handle.h"
#include "platform/async/testing.h"
#include "platform/foundation/clock.h"

namespace {

using namespace std::chrono_literals;
using platform::async::CancellationToken;
using platform::async::TaskHandle;
using platform::foundation::ManualClock;
using platform::foundation::UUID;
using velnor::capture::CaptureStartupPriorityGate;
namespace test = platform::async::test;

struct GateFixture {
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    CaptureStartupPriorityGate gate{clock};
    std::chrono::nanoseconds elapsed{0};

    TaskHandle<void> startWaiter() {
        return TaskHandle<void>::start([this](CancellationToken token) -> QCoro::Task<void> {
            co_await gate.waitForCaptureStartupPriority(token);
        });
    }
    void advance(std::chrono::nanoseconds step) {
        clock->advance(step);
        elapsed += step;
        test::drainEvents();
    }
    // Advances in 10 ms steps until the waiter finished; the virtual time it took.
    std::chrono::milliseconds runUntilFinished(const TaskHandle<void>& waiter, std::chrono::milliseconds cap = 5s) {
        const auto start = elapsed;
        test::drainEvents();
        while (!waiter.isFinished() && elapsed - start < cap) advance(10ms);
        return std::chrono::duration_cast<std::chrono::milliseconds>(elapsed - start);
    }
};

TEST(CaptureStartupPriorityGate, AnIdleGateReturnsWithoutSleeping) {
    GateFixture f;
    auto waiter = f.startWaiter();
    test::drainEvents();
    EXPECT_TRUE(waiter.isFinished());
}

TEST(CaptureStartupPriorityGate, AWaiterResumesAtItsFirstWakeUpAfterTheLastEnd) {
    GateFixture f;
    const UUID id = UUID::random();
    f.gate.begin(id);
    auto waiter = f.startWaiter();
    test::drainEvents();
    for (int i = 0; i < 25; ++i) f.advance(10ms);  // 250 ms
    EXPECT_FALSE(waiter.isFinished());
    f.gate.end(id);
    const auto more = f.runUntilFinished(waiter);
    EXPECT_TRUE(waiter.isFinished());
    EXPECT_EQ(250ms + more, 300ms);
}

TEST(CaptureStartupPriorityGate, RegistrationsAreASetOfIdentifiers) {
    GateFixture f;
    const UUID a = UUID::random(), b = UUID::random();
    // Two registrants: waiting continues until both ended.
    f.gate.begin(a);
    f.gate.begin(b);
    auto waiter = f.startWaiter();
    f.gate.end(a);
    for (int i = 0; i < 50; ++i) f.advance(10ms);
    EXPECT_FALSE(waiter.isFinished());
    f.gate.end(b);
    f.runUntilFinished(waiter);
    EXPECT_TRUE(waiter.isFinished());

    // One identifier twice collapses into one entry; an unknown end changes nothing.
    f.gate.begin(a);
    f.gate.begin(a);
    f.gate.end(UUID::random());
    EXPECT_EQ(f.gate.activeSessionIDs().size(), 1u);
    f.gate.end(a);
    EXPECT_TRUE(f.gate.activeSessionIDs().empty());
}

TEST(CaptureStartupPriorityGate, ABeginWhileAWaiterSleepsExtendsItsWait) {
    GateFixture f;
    const UUID a = UUID::random(), b = UUID::random();
    f.gate.begin(a);
    auto waiter = f.startWaiter();
    test::drainEvents();
    f.advance(50ms);
    f.gate.begin(b);
    f.gate.end(a);
    for (int i = 0; i < 30; ++i) f.advance(10ms);
    EXPECT_FALSE(waiter.isFinished());
    f.gate.end(b);
    f.runUntilFinished(waiter);
    EXPECT_TRUE(waiter.isFinished());
}

TEST(CaptureStartupPriorityGate, CancellingAWaiterEndsItsWaitAtOnceAndItDoesNotGoOn) {
    GateFixture f;
    f.gate.begin(UUID::random());
    bool wentOn = false;
    auto waiter = TaskHandle<void>::start([&](CancellationToken token) -> QCoro::Task<void> {
        co_await f.gate.waitForCaptureStartupPriority(token);
        token.throwIfCancelled();
        wentOn = true;  // would ask for the inference permit
    });
    test::drainEvents();
    waiter.cancel();
    test::drainEvents();
    EXPECT_TRUE(waiter.isFinished());
    EXPECT_FALSE(wentOn);
}

TEST(CaptureStartupPriorityGate, AStartThatThrowsStillLeavesTheGateIdle) {
    GateFixture f;
    const UUID id = UUID::random();
    auto start = [&]() -> QCoro::Task<void> {
        f.gate.begin(id);
        try {
            throw std::runtime_error("start failed");
        } catch (...) {
            f.gate.end(id);
            throw;
        }
        co_return;
    };
    EXPECT_THROW(test::runToCompletion(start()), std::runtime_error);
    EXPECT_TRUE(f.gate.activeSessionIDs().empty());
    auto waiter = f.startWaiter();
    test::drainEvents();
    EXPECT_TRUE(waiter.isFinished());
}

}  // namespace
