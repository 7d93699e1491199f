// Quitting with a library open: the answer comes later, after the store's
// shutdown or at the deadline, once; on virtual time.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "app/shell/application_termination.h"
#include "platform/async/continuation.h"
#include "platform/async/testing.h"
#include "platform/foundation/clock.h"

namespace velnor::test {
namespace {

using namespace std::chrono_literals;
using Reply = ApplicationTermination::Reply;

class QuitRequests : public ::testing::Test {
protected:
    std::shared_ptr<platform::foundation::ManualClock> clock = std::make_shared<platform::foundation::ManualClock>();
    std::vector<std::string> log;
    // The shutdown waits for this until the test resolves it.
    std::shared_ptr<platform::async::Promise<>> shutdownHeld = std::make_shared<platform::async::Promise<>>();
    platform::async::Continuation<> endShutdown = shutdownHeld->continuation();
    bool libraryOpen = true;

    ApplicationTermination make() {
        return ApplicationTermination(
            [this]() -> std::optional<ApplicationTermination::Steps> {
                if (!libraryOpen) return std::nullopt;
                ApplicationTermination::Steps steps;
                steps.prepare = [this] { log.push_back("prepare"); };
                steps.shutDown = [this, held = shutdownHeld]() -> QCoro::Task<void> {
                    log.push_back("shutdown");
                    co_await *held;
                    log.push_back("shutdown:end");
                };
                return steps;
            },
            [this] { log.push_back("reply"); }, clock, 30s);
    }
};

TEST_F(QuitRequests, TheAnswerComesOnceAfterTheShutdownAndRepeatedRequestsRepeatNothing) {
    auto termination = make();
    EXPECT_EQ(termination.applicationShouldTerminate(), Reply::later);
    EXPECT_EQ(log, (std::vector<std::string>{"prepare", "shutdown"}));
    EXPECT_TRUE(termination.isAnswering());
    EXPECT_EQ(termination.applicationShouldTerminate(), Reply::later);
    EXPECT_EQ(log.size(), 2u) << "a second request repeats nothing";

    endShutdown.resume();
    platform::async::test::drainEvents();
    EXPECT_EQ(log, (std::vector<std::string>{"prepare", "shutdown", "shutdown:end", "reply"}));
    EXPECT_FALSE(termination.isAnswering());
    clock->advance(30s);
    platform::async::test::drainEvents();
    EXPECT_EQ(std::count(log.begin(), log.end(), "reply"), 1) << "the deadline no longer replies";
    EXPECT_EQ(termination.applicationShouldTerminate(), Reply::now);
}

TEST_F(QuitRequests, AShutdownThatDoesNotEndIsCutOffAtTheDeadline) {
    auto termination = make();
    EXPECT_EQ(termination.applicationShouldTerminate(), Reply::later);
    clock->advance(29s);
    platform::async::test::drainEvents();
    EXPECT_EQ(std::count(log.begin(), log.end(), "reply"), 0);
    clock->advance(1s);
    platform::async::test::drainEvents();
    EXPECT_EQ(std::count(log.begin(), log.end(), "reply"), 1);
    endShutdown.resume();  // its late end replies no second time
    platform::async::test::drainEvents();
    EXPECT_EQ(std::count(log.begin(), log.end(), "reply"), 1);
}

TEST_F(QuitRequests, WithoutALibraryTheApplicationMayGoAtOnce) {
    libraryOpen = false;
    auto termination = make();
    EXPECT_EQ(termination.applicationShouldTerminate(), Reply::now);
    EXPECT_TRUE(log.empty());
}

}  // namespace
}  // namespace velnor::test
