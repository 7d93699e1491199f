#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/async/cancellation.h"

using namespace platform::async;

TEST(Cancellation, HandlersRunOnceOnCancel) {
    CancellationSource source;
    auto token = source.token();
    int runs = 0, removedRuns = 0;
    auto kept = token.onCancel([&] { ++runs; });
    auto removed = token.onCancel([&] { ++removedRuns; });
    removed.remove();
    EXPECT_FALSE(token.isCancelled());
    EXPECT_NO_THROW(token.throwIfCancelled());

    source.cancel();
    source.cancel();
    EXPECT_TRUE(token.isCancelled());
    EXPECT_TRUE(CancellationToken(token).isCancelled());  // copies share the state
    EXPECT_THROW(token.throwIfCancelled(), CancellationError);
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(removedRuns, 0);
}

TEST(Cancellation, HandlerRunsAtOnceWhenAlreadyCancelled) {
    CancellationSource source;
    source.cancel();
    bool ran = false;
    auto reg = source.token().onCancel([&] { ran = true; });
    EXPECT_TRUE(ran);
}

TEST(Cancellation, DefaultTokenIsNeverCancelled) {
    CancellationToken token;
    bool ran = false;
    auto reg = token.onCancel([&] { ran = true; });
    EXPECT_FALSE(token.isCancelled());
    EXPECT_FALSE(reg.isRegistered());
    EXPECT_FALSE(ran);
}

TEST(Cancellation, DroppingTheRegistrationUnregisters) {
    CancellationSource source;
    bool ran = false;
    { auto reg = source.token().onCancel([&] { ran = true; }); }
    source.cancel();
    EXPECT_FALSE(ran);
}

TEST(Cancellation, CancelFromAnotherThreadRunsHandlerThere) {
    CancellationSource source;
    std::atomic<std::thread::id> ranOn{};
    auto reg = source.token().onCancel([&] { ranOn = std::this_thread::get_id(); });
    std::thread other([&] { source.cancel(); });
    auto otherId = other.get_id();
    other.join();
    EXPECT_EQ(ranOn.load(), otherId);
    EXPECT_TRUE(source.token().isCancelled());
}

TEST(Cancellation, LinkedTokenFollowsAnyOfItsSources) {
    for (int which = 0; which < 2; ++which) {
        CancellationSource first, second;
        LinkedCancellation linked{first.token(), second.token(), CancellationToken()};
        EXPECT_FALSE(linked.token().isCancelled());
        (which == 0 ? first : second).cancel();
        EXPECT_TRUE(linked.token().isCancelled()) << which;
    }
    CancellationSource already;
    already.cancel();
    LinkedCancellation linked{CancellationToken(), already.token()};
    EXPECT_TRUE(linked.token().isCancelled());
}
