// Wake counting without a bus: the boot-time clock running ahead of the
// monotonic one counts as a sleep, noticed when the count is read.

#include <gtest/gtest.h>

#include "platform/system/wake_counter.h"

namespace platform::system {
namespace {

using namespace std::chrono_literals;

TEST(WakeCounterTest, ClockGapCountsWakes) {
    auto clock = std::make_shared<foundation::ManualClock>();
    WakeCounter counter(clock, false);
    EXPECT_FALSE(counter.listensOnBus());
    EXPECT_EQ(counter.generation(), 0u);
    clock->advance(600s);  // awake time moves both clocks
    EXPECT_EQ(counter.generation(), 0u);
    clock->sleepMachine(600s);
    EXPECT_EQ(counter.generation(), 1u);
    EXPECT_EQ(counter.generation(), 1u);
    clock->sleepMachine(1s);  // below the threshold
    EXPECT_EQ(counter.generation(), 1u);
    counter.noteWake();
    EXPECT_EQ(counter.generation(), 2u);
}

}  // namespace
}  // namespace platform::system
