// The attempt budget of one capture restart incident: three attempts for a
// restart in place, one for a replacement, none from the deadline on, and
// none once the quick starts are spent.

#include <gtest/gtest.h>

#include "capture/recording/capture_records.h"

namespace velnor::capture {
namespace {

TEST(RecoveryBudget, AttemptsEndAtTheLimitAtTheDeadlineAndAtTheQuickStartCeiling) {
    const auto t0 = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
    std::vector<RecordingSegmentMetadata> segments(1);
    struct Case {
        const char* name;
        bool inPlace;
        int attempts;
    };
    for (const auto& c : {Case{"in place", true, 3}, Case{"replacement", false, 1}}) {
        SCOPED_TRACE(c.name);
        auto budget = RecordingCaptureRecoveryBudget::begin(t0, c.inPlace, segments);
        RecordingCaptureRecoveryCadence cadence;
        int spent = 0;
        while (budget.canAttempt(t0, nullptr) && spent < 10) {
            budget.spendAttempt(cadence, segments);
            ++spent;
        }
        EXPECT_EQ(spent, c.attempts);
    }

    const auto budget = RecordingCaptureRecoveryBudget::begin(t0, true, segments);
    EXPECT_EQ(budget.deadline, t0 + std::chrono::seconds(15));
    EXPECT_TRUE(budget.canAttempt(budget.deadline - std::chrono::nanoseconds(1), nullptr));
    EXPECT_FALSE(budget.canAttempt(budget.deadline, nullptr)) << "no attempt starts at its deadline";
    EXPECT_FALSE(budget.canAttempt(budget.deadline + std::chrono::seconds(1), nullptr));

    for (int quick = 0; quick <= 3; ++quick) {
        RecordingCaptureRecoveryCadence cadence;
        cadence.quickStarts = quick;
        EXPECT_EQ(budget.canAttempt(t0, &cadence), quick <= 2) << quick << " quick starts";
    }
    EXPECT_EQ(RecordingCaptureRecoveryBudget::pauseAfterAttempt(1), std::chrono::seconds(1));
    EXPECT_EQ(RecordingCaptureRecoveryBudget::pauseAfterAttempt(2), std::chrono::seconds(2));
}

}  // namespace
}  // namespace velnor::capture
