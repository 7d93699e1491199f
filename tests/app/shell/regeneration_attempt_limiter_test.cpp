#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "app/shell/regeneration_attempt_limiter.h"
#include "platform/defaults/dictionary_user_defaults.h"

namespace velnor::test {
namespace {

using platform::foundation::Date;
using platform::foundation::ManualClock;
using Limiter = GenerationRegenerationAttemptLimiter;
using namespace std::chrono_literals;

constexpr const char* kItem = "6F9619FF-8B86-D011-B42D-00C04FC964FF";

class LimiterTest : public ::testing::Test {
protected:
    platform::defaults::InMemoryUserDefaults defaults;
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(Date(700000000.0));
    Limiter limiter{defaults, clock};

    // Registers `count` attempts one second apart; returns how many were allowed.
    int attempt(int count, const char* kind = "process_note") {
        int allowed = 0;
        for (int i = 0; i < count; ++i) {
            if (!limiter.registerAttempt(kind, kItem)) ++allowed;
            clock->advance(1s);
        }
        return allowed;
    }

    nlohmann::json stored() const {
        const auto data = defaults.data(Limiter::kDefaultsKey).value();
        return nlohmann::json::parse(data.begin(), data.end());
    }
};

TEST_F(LimiterTest, TwentyAttemptsAnHourThenAPauseWithAFixedEnd) {
    EXPECT_EQ(attempt(20), 20);
    const Date refusedAt = clock->now();
    EXPECT_EQ(limiter.registerAttempt("process_note", kItem), refusedAt.addingTimeInterval(3600));
    clock->advance(60s);
    EXPECT_EQ(limiter.registerAttempt("process_note", kItem), refusedAt.addingTimeInterval(3600));

    // Other kinds of the same item, and other items, are not affected.
    EXPECT_FALSE(limiter.registerAttempt("document", kItem).has_value());
    EXPECT_FALSE(limiter.registerAttempt("process_note", "other").has_value());

    const auto entry = stored()["process_note|" + std::string(kItem)];
    EXPECT_EQ(entry["attempts"], 20);
    EXPECT_EQ(entry["cooldownUntil"].get<double>(), refusedAt.timeIntervalSinceReferenceDate() + 3600);
}

TEST_F(LimiterTest, TheFirstAttemptAfterThePauseStartsANewWindow) {
    attempt(21);
    const Date pauseEnd = clock->now().addingTimeInterval(3600 - 1);
    clock->setWallClock(pauseEnd.addingTimeInterval(-0.5));
    EXPECT_EQ(limiter.registerAttempt("process_note", kItem), pauseEnd);
    clock->setWallClock(pauseEnd);
    EXPECT_FALSE(limiter.registerAttempt("process_note", kItem).has_value());

    const auto entry = stored()["process_note|" + std::string(kItem)];
    EXPECT_EQ(entry["attempts"], 1);
    EXPECT_EQ(entry["windowStartedAt"].get<double>(), pauseEnd.timeIntervalSinceReferenceDate());
    EXPECT_FALSE(entry.contains("cooldownUntil"));
}

TEST_F(LimiterTest, AWindowThatRanOutCountsAfresh) {
    const Date start = clock->now();
    attempt(20);
    clock->setWallClock(start.addingTimeInterval(3600));
    EXPECT_FALSE(limiter.registerAttempt("process_note", kItem).has_value());
    EXPECT_EQ(stored()["process_note|" + std::string(kItem)]["attempts"], 1);
    EXPECT_EQ(attempt(19), 19);
    EXPECT_TRUE(limiter.registerAttempt("process_note", kItem).has_value());
}

TEST_F(LimiterTest, ExpiredEntriesOfAnyItemAreDroppedOnTheNextRegistration) {
    limiter.registerAttempt("notes", "a");
    attempt(21, "report");  // paused for an hour
    clock->advance(3600s);
    limiter.registerAttempt("formulation", "b");
    const auto json = stored();
    EXPECT_EQ(json.size(), 1u);
    EXPECT_TRUE(json.contains("formulation|b"));
    EXPECT_EQ(limiter.loadEntries(clock->now()).size(), 1u);
}

TEST_F(LimiterTest, UnreadableStoredDataStartsFreshAndIsReplaced) {
    const std::string garbage = "{not json";
    defaults.set(platform::defaults::Value(platform::defaults::Data(garbage.begin(), garbage.end())),
                 Limiter::kDefaultsKey);
    EXPECT_TRUE(limiter.loadEntries(clock->now()).empty());
    EXPECT_FALSE(limiter.registerAttempt("notes", kItem).has_value());
    EXPECT_EQ(stored()["notes|" + std::string(kItem)]["attempts"], 1);

    // A string where data belongs reads as nothing stored.
    defaults.set(platform::defaults::Value("text"), Limiter::kDefaultsKey);
    EXPECT_TRUE(limiter.loadEntries(clock->now()).empty());
}

TEST_F(LimiterTest, StateSurvivesANewLimiterOverTheSameStore) {
    attempt(21);
    Limiter relaunched(defaults, clock);
    EXPECT_TRUE(relaunched.registerAttempt("process_note", kItem).has_value());
}

}  // namespace
}  // namespace velnor::test
