#include <gtest/gtest.h>

#include <thread>

#include "platform/foundation/clock.h"

using namespace platform::foundation;
using namespace std::chrono_literals;

TEST(Clock, SystemClocksMoveForward) {
    auto c = SystemClock::shared();
    auto m1 = c->monotonic(), b1 = c->continuous(), r1 = c->monotonicRaw();
    auto m2 = c->monotonic(), b2 = c->continuous(), r2 = c->monotonicRaw();
    EXPECT_LE(m1, m2);
    EXPECT_LE(b1, b2);
    EXPECT_LE(r1, r2);
    EXPECT_GT(c->now().timeIntervalSinceReferenceDate(), 788918400.0);  // after 2026
}

TEST(Clock, ManualClockMovesOnlyWhenTold) {
    ManualClock c(Date(100));
    int notified = 0;
    auto token = c.addAdvanceObserver([&] { ++notified; });
    auto m0 = c.monotonic(), b0 = c.continuous();
    c.advance(1500ms);
    EXPECT_EQ(c.monotonic() - m0, 1500ms);
    EXPECT_EQ(c.continuous() - b0, 1500ms);
    EXPECT_DOUBLE_EQ(c.now().timeIntervalSinceReferenceDate(), 101.5);
    c.sleepMachine(10s);  // suspending clock stands still while asleep
    EXPECT_EQ(c.monotonic() - m0, 1500ms);
    EXPECT_EQ(c.continuous() - b0, 11500ms);
    c.setWallClock(Date(5));  // wall clock may go back; monotonic may not
    EXPECT_EQ(c.now(), Date(5));
    EXPECT_EQ(c.monotonic() - m0, 1500ms);
    EXPECT_EQ(notified, 3);
    c.removeAdvanceObserver(token);
    c.advance(1s);
    EXPECT_EQ(notified, 3);
}
