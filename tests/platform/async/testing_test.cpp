#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "platform/async/continuation.h"
#include "platform/async/testing.h"
#include "platform/async/thread.h"

using namespace platform::async;
using namespace std::chrono_literals;

TEST(TestHelpers, AStuckTaskFailsInsteadOfHanging) {
    Promise<int> never;
    auto stuck = [](Promise<int> p) -> QCoro::Task<int> { co_return co_await p; }(never);
    EXPECT_THROW(test::runToCompletion(std::move(stuck), 5ms), std::runtime_error);
    // Resolving it later is harmless: the abandoned wait cleans up after itself.
    never.continuation().resume(1);
    test::drainEvents();
}

TEST(Threads, OnlyTheLoopThreadIsMain) {
    EXPECT_TRUE(isMainThread());
    bool onOther = true;
    std::thread([&] { onOther = isMainThread(); }).join();
    EXPECT_FALSE(onOther);
}
