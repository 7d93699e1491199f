// The request coordinator on virtual time: one run per key, identifiers kept
// across failures and relaunches for 48 hours, forgotten after success.

#include <gtest/gtest.h>

#include <chrono>

#include "generation/errors.h"
#include "generation/request_coordinator.h"
#include "platform/async/testing.h"
#include "platform/coding/json_writer.h"
#include "platform/defaults/dictionary_user_defaults.h"

namespace velnor {
namespace {

using namespace std::chrono_literals;
using platform::async::test::runToCompletion;

class CoordinatorTest : public ::testing::Test {
protected:
    std::shared_ptr<platform::foundation::ManualClock> clock = std::make_shared<platform::foundation::ManualClock>();
    platform::defaults::InMemoryUserDefaults defaults;
    std::unique_ptr<ProxyRequestCoordinator> coordinator = fresh();

    std::unique_ptr<ProxyRequestCoordinator> fresh() {
        return std::make_unique<ProxyRequestCoordinator>(defaults, clock);
    }

    // Runs one request under key that succeeds or fails with error; returns the identifier it was given.
    std::string run(const std::string& key, std::exception_ptr error = nullptr,
                    std::optional<std::string> preset = std::nullopt) {
        std::string seen;
        auto task = coordinator->perform<int>(key, preset, [&](std::string id) -> QCoro::Task<int> {
            seen = id;
            if (error) std::rethrow_exception(error);
            co_return 1;
        });
        try {
            runToCompletion(std::move(task));
        } catch (...) {
        }
        return seen;
    }
};

std::exception_ptr networkError() { return std::make_exception_ptr(std::runtime_error("offline")); }

TEST_F(CoordinatorTest, SecondRunOfAKeyInFlightIsRefused) {
    bool secondRan = false;
    std::optional<std::string> refusal;
    // The first run stays suspended inside its operation while the second begins.
    const std::string first = coordinator->beginRequest("k", std::nullopt, clock->now());
    try {
        auto task = coordinator->perform<int>("k", std::nullopt, [&](std::string) -> QCoro::Task<int> {
            secondRan = true;
            co_return 1;
        });
        runToCompletion(std::move(task));
    } catch (const OpenAINoteServiceError& e) {
        refusal = e.message();
    }
    EXPECT_FALSE(secondRan);
    EXPECT_EQ(refusal, "Velnor is already working on this request. Please wait for it to finish.");
    EXPECT_TRUE(coordinator->isInFlight("k"));
    coordinator->finishRequest("k", first, clock->now());
    EXPECT_FALSE(run("k").empty());
}

TEST_F(CoordinatorTest, IdentifierKeptAfterFailureForFortyEightHours) {
    const std::string first = run("k", networkError());
    EXPECT_EQ(first.size(), 36u);
    EXPECT_EQ(first, platform::foundation::UUID::fromString(first)->uuidString());  // upper case
    clock->advance(10min);
    EXPECT_EQ(run("k", networkError()), first);
    clock->advance(49h);
    const std::string later = run("k");
    EXPECT_NE(later, first);
    // After a success the next run gets a new identifier.
    EXPECT_NE(run("k"), later);
}

TEST_F(CoordinatorTest, ARecordExactlyFortyEightHoursOldIsNotUsed) {
    const std::string first = run("k", networkError());
    clock->advance(48h - 1s);
    EXPECT_EQ(run("k", networkError()), first);
    clock->advance(1s);
    EXPECT_NE(run("k", networkError()), first);
}

TEST_F(CoordinatorTest, RelaunchReusesThePersistedIdentifierNotAfterExpiry) {
    const std::string first = coordinator->beginRequest("k", std::nullopt, clock->now());
    // Quit during the request: a new process starts with no key in flight.
    coordinator = fresh();
    EXPECT_FALSE(coordinator->isInFlight("k"));
    clock->advance(47h);
    EXPECT_EQ(run("k", networkError()), first);
    clock->advance(2h);  // now 49 h after the identifier was issued
    EXPECT_NE(run("k", networkError()), first);
}

TEST_F(CoordinatorTest, JobFailureAndExpiredPrepForgetTheIdentifier) {
    const auto jobFailed = std::make_exception_ptr(OpenAINoteServiceError::generationJobFailed("failed"));
    const std::string a = run("job", jobFailed);
    EXPECT_NE(run("job", jobFailed), a);
    const auto expired = std::make_exception_ptr(SessionPrepRecoveryFailure::expired());
    const std::string b = run("prep", expired);
    EXPECT_NE(run("prep", expired), b);
    const auto invalid = std::make_exception_ptr(OpenAINoteServiceError(OpenAINoteServiceError::Kind::invalidResponse));
    const std::string c = run("other", invalid);
    EXPECT_EQ(run("other", invalid), c);
}

TEST_F(CoordinatorTest, PresetIdentifierReplacesAndFinishKeepsAReplacedRecord) {
    EXPECT_EQ(run("prep", networkError(), std::string("PRESET-1")), "PRESET-1");
    const std::string old = coordinator->beginRequest("x", std::nullopt, clock->now());
    coordinator->abandonRequest("x");
    (void)coordinator->beginRequest("x", std::string("PRESET-2"), clock->now());
    coordinator->finishRequest("x", old, clock->now());
    EXPECT_EQ(coordinator->loadActiveRequests(clock->now()).at("x").requestID, "PRESET-2");
}

TEST_F(CoordinatorTest, PersistedFormAndUnreadableData) {
    (void)coordinator->beginRequest("k", std::nullopt, clock->now());
    const auto data = defaults.data(ProxyRequestCoordinator::kActiveRequestIDsKey);
    ASSERT_TRUE(data);
    const std::string text(data->begin(), data->end());
    EXPECT_NE(text.find("\"createdAt\":" + platform::coding::json::formatDouble(clock->now().timeIntervalSinceReferenceDate())),
              std::string::npos)
        << text;

    for (const std::string& garbage : {std::string("garbage"), std::string(R"({"k":{"requestID":"A"}})")}) {
        defaults.set(platform::defaults::Value(platform::defaults::Data(garbage.begin(), garbage.end())),
                     ProxyRequestCoordinator::kActiveRequestIDsKey);
        EXPECT_TRUE(coordinator->loadActiveRequests(clock->now()).empty());
    }
    // A record dated in the future stays.
    coordinator->storeActiveRequests({{"f", {"F", clock->now().addingTimeInterval(3600)}}});
    EXPECT_EQ(coordinator->loadActiveRequests(clock->now()).size(), 1u);
}

}  // namespace
}  // namespace velnor
