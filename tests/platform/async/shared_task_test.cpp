#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "platform/async/continuation.h"
#include "platform/async/shared_task.h"
#include "platform/async/testing.h"

using namespace platform::async;

namespace {
QCoro::Task<std::string> gatedWork(Promise<std::string> gate, int* starts) {
    ++*starts;
    co_return co_await gate;
}
}  // namespace

TEST(SharedTask, AllAwaitersGetTheSameOutcome) {
    struct Case {
        const char* name;
        bool fails;
    };
    for (auto c : {Case{"value", false}, Case{"error", true}}) {
        SCOPED_TRACE(c.name);
        Promise<std::string> gate;
        int starts = 0;
        SharedTask<std::string> shared(gatedWork(gate, &starts));

        std::vector<QCoro::Task<std::string>> awaiters;
        for (int i = 0; i < 3; ++i) awaiters.push_back(shared.value());
        test::drainEvents();
        for (auto& a : awaiters) EXPECT_FALSE(a.isReady());
        EXPECT_FALSE(shared.isFinished());

        if (c.fails)
            gate.continuation().resumeThrowing(std::runtime_error("model missing"));
        else
            gate.continuation().resume("transcript");
        test::drainEvents();
        EXPECT_TRUE(shared.isFinished());
        awaiters.push_back(shared.value());  // one more joining after the end

        for (auto& a : awaiters) {
            if (c.fails) {
                try {
                    test::waitFor(a);
                    ADD_FAILURE() << "expected an error";
                } catch (const std::runtime_error& e) {
                    EXPECT_STREQ(e.what(), "model missing");
                }
            } else {
                EXPECT_EQ(test::waitFor(a), "transcript");
            }
        }
        EXPECT_TRUE(shared.isFinished());
        EXPECT_EQ(starts, 1) << "the work runs once";
    }
}
