#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/async/continuation.h"
#include "platform/async/sleep.h"
#include "platform/async/task_registry.h"
#include "platform/async/testing.h"

using namespace platform::async;
using namespace std::chrono_literals;
using platform::foundation::ManualClock;
using platform::foundation::UUID;

namespace {
using Registry = KeyedTaskRegistry<std::string>;

// A stored activity that finishes when gate opens, whether cancelled or not,
// like a completion that arrives after its run was replaced.
TaskHandle<void> activity(Registry& reg, std::string key, UUID token, Promise<void> gate, std::string label,
                          std::vector<std::string>& published) {
    return TaskHandle<void>::start([&reg, key, token, gate, label, &published](CancellationToken) -> QCoro::Task<void> {
        co_await gate;
        if (!reg.isCurrent(key, token)) co_return;  // stale run: drop the result
        published.push_back(label);
        reg.clear(key, token);
    });
}

TaskHandle<void> sleeper(std::shared_ptr<ManualClock> clock, CancellationToken* seen) {
    return TaskHandle<void>::start([clock, seen](CancellationToken token) -> QCoro::Task<void> {
        *seen = token;
        co_await sleepFor(1h, token, clock);
    });
}
}  // namespace

TEST(KeyedTaskRegistry, StaleCompletionIsDropped) {
    Registry reg;
    std::vector<std::string> published;
    Promise<void> firstGate, secondGate;
    auto first = UUID::random();
    reg.store("s1", first, activity(reg, "s1", first, firstGate, "first", published));
    auto second = UUID::random();
    reg.store("s1", second, activity(reg, "s1", second, secondGate, "second", published));

    firstGate.continuation().resume();
    test::drainEvents();
    EXPECT_TRUE(published.empty());
    EXPECT_TRUE(reg.isCurrent("s1", second));

    secondGate.continuation().resume();
    test::drainEvents();
    EXPECT_EQ(published, std::vector<std::string>{"second"});
    EXPECT_FALSE(reg.contains("s1"));
}

TEST(KeyedTaskRegistry, OnlyTheStoredRunMayClearItsSlot) {
    auto clock = std::make_shared<ManualClock>();
    Registry reg;
    CancellationToken t1, t2;
    auto old = reg.store("s1", sleeper(clock, &t1));
    auto current = reg.store("s1", sleeper(clock, &t2));
    EXPECT_NE(old, current);
    EXPECT_FALSE(reg.isCurrent("s1", old));
    EXPECT_FALSE(reg.clear("s1", old));
    EXPECT_TRUE(reg.isCurrent("s1", current));
    EXPECT_FALSE(reg.clear("other", current));

    EXPECT_TRUE(reg.clear("s1", current));
    EXPECT_FALSE(reg.contains("s1"));
    EXPECT_FALSE(t2.isCancelled()) << "clearing lets a finishing task go without cancelling it";
    clock->advance(1h);
    test::drainEvents();
}

TEST(KeyedTaskRegistry, CancellingReachesTheTaskToken) {
    struct Case {
        const char* name;
        void (*act)(Registry&);
    };
    const Case cases[] = {
        {"cancel(key)", [](Registry& r) { EXPECT_TRUE(r.cancel("s1")); }},
        {"cancelAll", [](Registry& r) { r.cancelAll(); }},
        {"replaced by a new run",
         [](Registry& r) { r.store("s1", TaskHandle<void>::start([](CancellationToken) -> QCoro::Task<void> { co_return; })); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto clock = std::make_shared<ManualClock>();
        Registry reg;
        CancellationToken s1, s2;
        auto token = reg.store("s1", sleeper(clock, &s1));
        reg.store("s2", sleeper(clock, &s2));
        c.act(reg);
        EXPECT_TRUE(s1.isCancelled());
        EXPECT_FALSE(reg.isCurrent("s1", token));
        EXPECT_EQ(s2.isCancelled(), std::string(c.name) == "cancelAll");
        reg.cancelAll();
        test::drainEvents();
    }
    Registry empty;
    EXPECT_FALSE(empty.cancel("none"));
}
