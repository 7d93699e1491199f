#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/dispatch/dispatch_queue.h"
#include "platform/foundation/clock.h"

using namespace platform::dispatch;
using platform::foundation::ManualClock;
using namespace std::chrono_literals;

TEST(DispatchQueue, RunsWorkFromManyProducersOneAtATimeInSubmissionOrder) {
    DispatchQueue q("tarnwick.Velnor.test-serial");
    constexpr int kProducers = 8, kItems = 2000;
    std::vector<std::pair<int, int>> seen;  // touched only on the queue
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false};

    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p)
        producers.emplace_back([&, p] {
            for (int i = 0; i < kItems; ++i)
                q.async([&, p, i] {
                    if (inside.fetch_add(1) != 0) overlapped = true;
                    seen.emplace_back(p, i);
                    inside.fetch_sub(1);
                });
        });
    for (auto& t : producers) t.join();

    auto seenCopy = q.sync([&] { return seen; });
    EXPECT_FALSE(overlapped);
    ASSERT_EQ(seenCopy.size(), size_t(kProducers * kItems));
    std::vector<int> next(kProducers, 0);
    for (auto [p, i] : seenCopy) {
        ASSERT_EQ(i, next[p]) << "producer " << p << " reordered";
        ++next[p];
    }
}

TEST(DispatchQueue, SyncRunsAfterEarlierWorkAndPassesResultsAndErrorsBack) {
    DispatchQueue q("tarnwick.Velnor.test-sync");
    std::vector<int> order;
    for (int i = 0; i < 100; ++i) q.async([&, i] { order.push_back(i); });
    EXPECT_EQ(q.sync([&] { return order.size(); }), 100u);
    EXPECT_THROW(q.sync([]() -> int { throw std::runtime_error("boom"); }), std::runtime_error);
    // The queue keeps working after a failed sync.
    q.async([&] { order.push_back(100); });
    EXPECT_EQ(q.sync([&] { return order.back(); }), 100);
}

TEST(DispatchQueue, SyncOntoAQueueTheThreadIsAlreadyOnThrowsInsteadOfDeadlocking) {
    DispatchQueue a("tarnwick.Velnor.test-a");
    DispatchQueue b("tarnwick.Velnor.test-b");
    struct Case {
        const char* name;
        std::function<void()> attempt;  // runs on a's thread
    };
    std::vector<Case> cases = {
        {"from its own item", [&] { a.sync([] {}); }},
        {"through another queue's sync", [&] { b.sync([&] { a.sync([] {}); }); }},
        {"nested in its own sync", [&] { b.sync([&] { b.sync([] {}); }); }},
    };
    for (auto& c : cases) {
        std::promise<bool> threw;
        a.async([&] {
            try {
                c.attempt();
                threw.set_value(false);
            } catch (const std::logic_error&) {
                threw.set_value(true);
            }
        });
        EXPECT_TRUE(threw.get_future().get()) << c.name;
    }
    // The same from a plain thread inside a's sync.
    EXPECT_THROW(a.sync([&] { a.sync([] {}); }), std::logic_error);
}

TEST(DispatchQueue, IsCurrentOnlyOnTheQueueAndInsideSyncFromIt) {
    DispatchQueue a("tarnwick.Velnor.test-a");
    DispatchQueue b("tarnwick.Velnor.test-b");
    EXPECT_FALSE(a.isCurrent());
    EXPECT_TRUE(a.sync([&] { return a.isCurrent() && !b.isCurrent(); }));
    std::promise<std::array<bool, 4>> got;
    a.async([&] {
        auto inB = b.sync([&] { return std::pair{a.isCurrent(), b.isCurrent()}; });
        got.set_value({a.isCurrent(), b.isCurrent(), inB.first, inB.second});
    });
    auto r = got.get_future().get();
    EXPECT_TRUE(r[0]);
    EXPECT_FALSE(r[1]);
    EXPECT_TRUE(r[2]);
    EXPECT_TRUE(r[3]);
}

TEST(DispatchQueue, AsyncAfterOnVirtualTimeRunsInDeadlineOrderWhenTheClockPassesIt) {
    auto clock = std::make_shared<ManualClock>();
    DispatchQueue q("tarnwick.Velnor.test-after", clock);
    std::vector<std::string> ran;
    auto t0 = q.now();
    q.asyncAfter(t0 + 3s, [&] { ran.push_back("3s"); });
    q.asyncAfter(t0 + 1s, [&] { ran.push_back("1s"); });
    q.asyncAfter(t0 + 2s, [&] { ran.push_back("2s-first"); });
    q.asyncAfter(t0 + 2s, [&] { ran.push_back("2s-second"); });
    q.asyncAfter(t0, [&] { ran.push_back("now"); });
    auto snapshot = [&] { return q.sync([&] { return ran; }); };

    EXPECT_EQ(snapshot(), (std::vector<std::string>{"now"}));
    clock->advance(999ms);
    EXPECT_EQ(snapshot(), (std::vector<std::string>{"now"}));
    clock->advance(1ms);
    EXPECT_EQ(snapshot(), (std::vector<std::string>{"now", "1s"}));
    clock->advance(10s);
    EXPECT_EQ(snapshot(), (std::vector<std::string>{"now", "1s", "2s-first", "2s-second", "3s"}));
}

TEST(DispatchQueue, AsyncAfterOnTheSystemClockRuns) {
    DispatchQueue q("tarnwick.Velnor.test-after-real");
    std::promise<void> ran;
    q.asyncAfter(q.now() + 2ms, [&] { ran.set_value(); });
    EXPECT_EQ(ran.get_future().wait_for(10s), std::future_status::ready);
}

TEST(DispatchQueue, DestructionDrainsSubmittedWorkAndDropsWorkNotYetDue) {
    auto clock = std::make_shared<ManualClock>();
    std::vector<int> ran;  // read only after the queue is gone
    std::atomic<bool> lateRan{false};
    {
        DispatchQueue q("tarnwick.Velnor.test-drain", clock);
        std::promise<void> release;
        auto gate = release.get_future().share();
        q.async([gate] { gate.wait(); });  // holds everything below in the queue
        for (int i = 0; i < 50; ++i) q.async([&ran, i] { ran.push_back(i); });
        q.async([&] { q.async([&ran] { ran.push_back(-1); }); });  // submitted while draining
        q.asyncAfter(q.now() + 1s, [&] { lateRan = true; });
        release.set_value();
    }
    clock->advance(5s);
    ASSERT_EQ(ran.size(), 51u);
    for (int i = 0; i < 50; ++i) EXPECT_EQ(ran[i], i);
    EXPECT_EQ(ran.back(), -1);
    EXPECT_FALSE(lateRan);
}

TEST(DispatchQueue, DestroyedByItsOwnWorkDropsTheRestWithoutDeadlock) {
    auto q = std::make_unique<DispatchQueue>("tarnwick.Velnor.test-self");
    std::promise<void> destroyed;
    std::atomic<bool> laterRan{false};
    std::promise<void> release;
    auto gate = release.get_future().share();
    q->async([&, gate] {
        gate.wait();
        q.reset();
        destroyed.set_value();
    });
    q->async([&] { laterRan = true; });
    release.set_value();
    EXPECT_EQ(destroyed.get_future().wait_for(10s), std::future_status::ready);
    EXPECT_FALSE(laterRan);
}
