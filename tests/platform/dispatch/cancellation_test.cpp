#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/dispatch/cancellation.h"

using namespace platform::dispatch;

TEST(DispatchCancellation, HandlersRunOnceAndLateRegistrationsRunAtOnce) {
    CancellationSource source;
    auto token = source.token();
    int first = 0, removed = 0, late = 0;
    auto r1 = token.onCancel([&] { ++first; });
    auto r2 = token.onCancel([&] { ++removed; });
    r2.reset();

    EXPECT_FALSE(token.isCancelled());
    EXPECT_NO_THROW(token.throwIfCancelled());
    source.cancel();
    source.cancel();
    EXPECT_TRUE(token.isCancelled());
    EXPECT_TRUE(source.token().isCancelled());
    EXPECT_THROW(token.throwIfCancelled(), CancelledError);
    EXPECT_EQ(first, 1);
    EXPECT_EQ(removed, 0);

    auto r3 = token.onCancel([&] { ++late; });
    EXPECT_EQ(late, 1);
}

TEST(DispatchCancellation, DefaultTokenIsNeverCancelled) {
    CancellationToken token;
    bool ran = false;
    auto r = token.onCancel([&] { ran = true; });
    EXPECT_FALSE(token.isCancelled());
    EXPECT_NO_THROW(token.throwIfCancelled());
    EXPECT_FALSE(ran);
}

TEST(DispatchCancellation, RacingRegistrationsAndCancelEachRunExactlyOnce) {
    for (int round = 0; round < 50; ++round) {
        CancellationSource source;
        auto token = source.token();
        constexpr int kRegistrars = 4, kEach = 50;
        std::atomic<int> runs{0};
        std::vector<std::vector<CancellationRegistration>> regs(kRegistrars);
        std::vector<std::thread> threads;
        for (int t = 0; t < kRegistrars; ++t)
            threads.emplace_back([&, t] {
                for (int i = 0; i < kEach; ++i) regs[t].push_back(token.onCancel([&] { runs.fetch_add(1); }));
            });
        threads.emplace_back([&] { source.cancel(); });
        for (auto& th : threads) th.join();
        EXPECT_EQ(runs.load(), kRegistrars * kEach);
    }
}
