// The sleep preventer holds one activity at a time and ends it when
// released; on a machine without logind an activity is a silent no-op.

#include <gtest/gtest.h>

#include <vector>

#include "platform/system/process_activity.h"

namespace {

using namespace platform::system;

struct CountingToken : ActivityToken {
    bool holdsLock() const override { return true; }
};

struct Calls {
    std::vector<std::pair<uint64_t, std::string>> begun;
    int ended = 0;
    SessionSleepPreventer::Begin begin() {
        return [this](uint64_t options, const std::string& reason) {
            begun.emplace_back(options, reason);
            return std::make_shared<CountingToken>();
        };
    }
    SessionSleepPreventer::End end() {
        return [this](const SessionSleepPreventer::Token& t) {
            EXPECT_NE(t, nullptr);
            ++ended;
        };
    }
};

TEST(SessionSleepPreventer, HoldsOneActivityAndEndsItOnRelease) {
    Calls calls;
    {
        SessionSleepPreventer preventer(SessionSleepPreventer::kRecordingActivityReason, calls.begin(), calls.end());
        preventer.end();  // nothing held: nothing happens
        EXPECT_EQ(calls.ended, 0);
        preventer.begin();
        preventer.begin();
        ASSERT_EQ(calls.begun.size(), 1u);
        EXPECT_EQ(calls.begun[0].first, 0x10000FFFFFFull);
        EXPECT_EQ(calls.begun[0].second, "Recording a live Velnor session");
        EXPECT_TRUE(preventer.isHoldingActivity());
        preventer.end();
        EXPECT_EQ(calls.ended, 1);
        EXPECT_FALSE(preventer.isHoldingActivity());
        preventer.begin();
    }
    EXPECT_EQ(calls.ended, 2);  // released while holding
    EXPECT_EQ(calls.begun.size(), 2u);
}

TEST(SessionSleepPreventer, TheSystemActivityNeverFails) {
    SessionSleepPreventer preventer("Recording a live Velnor session");
    preventer.begin();
    EXPECT_TRUE(preventer.isHoldingActivity());
    preventer.end();
    EXPECT_FALSE(preventer.isHoldingActivity());
}

}  // namespace
