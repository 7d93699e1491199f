#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QThread>

#include <thread>

#include "platform/async/sleep.h"
#include "platform/async/testing.h"

using namespace platform::async;
using namespace std::chrono_literals;
using platform::foundation::Clock;
using platform::foundation::ManualClock;
using platform::foundation::SystemClock;

namespace {
// Records the thread the sleeper continued on.
QCoro::Task<void> sleepAndNote(Clock::Duration d, CancellationToken token, std::shared_ptr<Clock> clock,
                               QThread** resumedOn) {
    co_await sleepFor(d, std::move(token), std::move(clock));
    *resumedOn = QThread::currentThread();
}
}  // namespace

TEST(Sleep, VirtualClockWakesExactlyAtTheDeadline) {
    auto clock = std::make_shared<ManualClock>();
    auto sleep = sleepFor(1s, {}, clock);
    test::drainEvents();
    EXPECT_FALSE(sleep.isReady());

    clock->advance(999ms);
    test::drainEvents();
    EXPECT_FALSE(sleep.isReady());

    clock->advance(1ms);
    EXPECT_FALSE(sleep.isReady()) << "resumption is posted, not run inside advance()";
    test::drainEvents();
    EXPECT_TRUE(sleep.isReady());
    EXPECT_NO_THROW(test::runToCompletion(std::move(sleep)));
}

TEST(Sleep, SleepUntilAPassedDeadlineReturnsAtOnce) {
    auto clock = std::make_shared<ManualClock>();
    auto sleep = sleepUntil(clock->monotonic(), {}, clock);
    EXPECT_TRUE(sleep.isReady());
    auto later = sleepUntil(clock->monotonic() + 5s, {}, clock);
    clock->advance(6s);  // overshooting wakes too
    test::drainEvents();
    EXPECT_TRUE(later.isReady());
}

TEST(Sleep, CancelledBeforeSleepingFailsAtOnce) {
    auto clock = std::make_shared<ManualClock>();
    CancellationSource source;
    source.cancel();
    auto sleep = sleepFor(1s, source.token(), clock);
    EXPECT_TRUE(sleep.isReady());
    EXPECT_THROW(test::runToCompletion(std::move(sleep)), CancellationError);
}

TEST(Sleep, CancelWhileSleepingEndsItEarly) {
    struct Case {
        const char* name;
        bool fromOtherThread;
    };
    for (auto c : {Case{"same thread", false}, Case{"other thread", true}}) {
        SCOPED_TRACE(c.name);
        auto clock = std::make_shared<ManualClock>();
        CancellationSource source;
        QThread* resumedOn = nullptr;
        auto sleep = sleepAndNote(1h, source.token(), clock, &resumedOn);
        test::drainEvents();
        ASSERT_FALSE(sleep.isReady());
        if (c.fromOtherThread)
            std::thread([&] { source.cancel(); }).join();
        else
            source.cancel();
        EXPECT_THROW(test::runToCompletion(std::move(sleep)), CancellationError);
        EXPECT_EQ(resumedOn, nullptr);
        // a later advance must not touch the finished sleep
        clock->advance(2h);
        test::drainEvents();
    }
}

TEST(Sleep, AdvanceOnAnotherThreadResumesTheSleeperOnItsOwnThread) {
    auto clock = std::make_shared<ManualClock>();
    QThread* resumedOn = nullptr;
    auto sleep = sleepAndNote(10s, {}, clock, &resumedOn);
    std::thread([&] { clock->advance(10s); }).join();
    test::runToCompletion(std::move(sleep));
    EXPECT_EQ(resumedOn, QCoreApplication::instance()->thread());
}

TEST(Sleep, RealClockShortSleep) {
    auto clock = SystemClock::shared();
    auto start = clock->monotonic();
    test::runToCompletion(sleepFor(2ms));
    EXPECT_GE(clock->monotonic() - start, 2ms);
}

namespace {
// A real (non-virtual) clock that moves 1.5 ms at every reading, as a
// loaded machine might between two readings of the sleeper.
class SteppingRealClock final : public Clock {
public:
    platform::foundation::Date now() const override { return platform::foundation::Date(0.0); }
    Duration monotonic() const override { return mono_ += 1500us; }
    Duration continuous() const override { return monotonic(); }
    Duration monotonicRaw() const override { return monotonic(); }

private:
    mutable Duration mono_{1s};
};
}  // namespace

TEST(Sleep, RealClockSleepEndsWhenTheDeadlinePassesBeforeItsTimerStarts) {
    // The deadline is still ahead at the check and already behind when the
    // timer starts.
    test::runToCompletion(sleepFor(2ms, {}, std::make_shared<SteppingRealClock>()));
}

TEST(Sleep, RealClockSleepEndsOnCancel) {
    CancellationSource source;
    auto sleep = sleepFor(1h, source.token());
    test::drainEvents();
    ASSERT_FALSE(sleep.isReady());
    source.cancel();
    EXPECT_THROW(test::runToCompletion(std::move(sleep)), CancellationError);
}
