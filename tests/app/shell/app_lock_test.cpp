#include <gtest/gtest.h>

#include <sys/stat.h>

#include <deque>
#include <filesystem>
#include <fstream>

#include "app/shell/app_lock.h"
#include "platform/async/cancellation.h"
#include "platform/async/continuation.h"
#include "platform/async/testing.h"
#include "platform/auth/password_check.h"
#include "platform/defaults/dictionary_user_defaults.h"
#include "tests/support/test_env.h"

namespace velnor {
namespace {

namespace fs = std::filesystem;
using platform::async::Continuation;
using platform::async::Promise;
using platform::async::test::drainEvents;
using platform::foundation::ManualClock;

// An authenticator whose prompts the test answers one by one.
class ScriptedAuthenticator final : public AppLockAuthenticating {
public:
    QCoro::Task<void> authenticate(std::string reason) override {
        reasons.push_back(reason);
        Promise<> answer;
        pending.push_back(answer.continuation());
        co_await answer;
    }
    void accept() { take().resume(); }
    void refuse(std::exception_ptr error) { take().resumeThrowing(std::move(error)); }
    std::deque<Continuation<>> pending;
    std::vector<std::string> reasons;

private:
    Continuation<> take() {
        auto c = pending.front();
        pending.pop_front();
        return c;
    }
};

struct LockFixture : ::testing::Test {
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    std::shared_ptr<ScriptedAuthenticator> authenticator = std::make_shared<ScriptedAuthenticator>();

    std::shared_ptr<AppLockController> make(bool protection) {
        return AppLockController::make(protection, authenticator, clock);
    }
    void advance(double seconds) {
        clock->advance(std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(seconds)));
        drainEvents();
    }
    // Starts an attempt that stays in flight until the test answers it.
    void startAttempt(const std::shared_ptr<AppLockController>& lock) {
        lock->authenticate();
        drainEvents();
    }
};

TEST_F(LockFixture, ProtectionFollowsTitleTourAndLockPreference) {
    struct Case {
        const char* title;
        bool tour;
        bool lock;
        bool expected;
    };
    for (const Case& c : {Case{"Dr", true, true, true}, Case{"", true, true, false}, Case{" \t\n", true, true, false},
                          Case{"Dr", false, true, false}, Case{"Dr", true, false, false}}) {
        SCOPED_TRACE(std::string("title '") + c.title + "'");
        EXPECT_EQ(AppLockController::shouldProtect(c.title, c.tour, c.lock), c.expected);
    }
    platform::defaults::InMemoryUserDefaults defaults;
    defaults.set(platform::defaults::Value(std::string("Dr Ames")), AppLockController::kPractitionerTitleKey);
    defaults.set(platform::defaults::Value(true), AppLockController::kDemoTourCompletedKey);
    EXPECT_FALSE(AppLockController::storedProtectionEnabled(defaults)) << "no lock value stored";
    defaults.set(platform::defaults::Value(true), AppLockController::kAppLockEnabledKey);
    EXPECT_TRUE(AppLockController::storedProtectionEnabled(defaults));
}

TEST_F(LockFixture, StartsLockedWithAPromptPendingOnlyWhenProtected) {
    auto on = make(true);
    EXPECT_EQ(on->state(), AppLockState::locked);
    EXPECT_TRUE(on->automaticPromptPending());
    EXPECT_TRUE(on->isLockScreenRequired());
    EXPECT_FALSE(on->isContentAccessible());
    auto off = make(false);
    EXPECT_EQ(off->state(), AppLockState::unlocked);
    EXPECT_FALSE(off->automaticPromptPending());
    EXPECT_TRUE(off->isContentAccessible());
}

TEST_F(LockFixture, AcceptUnlocksRefusalShowsItsMessageCancelIsSilent) {
    auto lock = make(true);
    startAttempt(lock);
    EXPECT_EQ(lock->state(), AppLockState::unlocking);
    ASSERT_EQ(authenticator->reasons.size(), 1u);
    EXPECT_EQ(authenticator->reasons[0], "unlock the app");
    authenticator->refuse(std::make_exception_ptr(AppLockSystemError("Authentication failure")));
    drainEvents();
    EXPECT_EQ(lock->state(), AppLockState::locked);
    EXPECT_EQ(lock->errorMessage(), "Authentication failure");

    startAttempt(lock);
    EXPECT_FALSE(lock->errorMessage()) << "a new attempt clears the message";
    authenticator->refuse(std::make_exception_ptr(platform::async::CancellationError()));
    drainEvents();
    EXPECT_EQ(lock->state(), AppLockState::locked);
    EXPECT_FALSE(lock->errorMessage());

    startAttempt(lock);
    authenticator->accept();
    drainEvents();
    EXPECT_EQ(lock->state(), AppLockState::unlocked);
    EXPECT_TRUE(lock->isContentAccessible());
}

TEST_F(LockFixture, PressingUnlockTwiceOpensOnePrompt) {
    auto lock = make(true);
    startAttempt(lock);
    startAttempt(lock);
    EXPECT_EQ(authenticator->pending.size(), 1u);
    authenticator->accept();
    drainEvents();
    EXPECT_EQ(lock->state(), AppLockState::unlocked);
}

TEST_F(LockFixture, AnAbandonedAttemptChangesNothingWhenItAnswers) {
    // Protection switched off while the prompt is open.
    auto lock = make(true);
    startAttempt(lock);
    lock->setProtectionEnabled(false);
    EXPECT_EQ(lock->state(), AppLockState::unlocked);
    authenticator->refuse(std::make_exception_ptr(AppLockSystemError("late")));
    drainEvents();
    EXPECT_EQ(lock->state(), AppLockState::unlocked);
    EXPECT_FALSE(lock->errorMessage());

    // Locked again while the prompt is open: the late success does not unlock.
    auto relocked = make(true);
    startAttempt(relocked);
    relocked->lock(false);
    authenticator->accept();
    drainEvents();
    EXPECT_EQ(relocked->state(), AppLockState::locked);
}

TEST_F(LockFixture, AbsenceOfTheGracePeriodLocksWithAPromptShorterOnlyRefreshes) {
    auto lock = make(true);
    startAttempt(lock);
    authenticator->accept();
    drainEvents();

    lock->handleApplicationDidResignActive();
    advance(100);
    lock->handleApplicationDidResignActive();  // the first resignation counts
    advance(5300 - 1);
    lock->handleApplicationDidBecomeActive();
    EXPECT_EQ(lock->state(), AppLockState::unlocked);
    EXPECT_DOUBLE_EQ(lock->lastInteractionAt(), std::chrono::duration<double>(clock->monotonic()).count());

    lock->handleApplicationDidResignActive();
    lock->recordInteraction();  // input while away does not count
    const double away = lock->lastInteractionAt();
    advance(5400);
    lock->recordInteraction();
    EXPECT_DOUBLE_EQ(lock->lastInteractionAt(), away);
    lock->handleApplicationDidBecomeActive();
    EXPECT_EQ(lock->state(), AppLockState::locked);
    EXPECT_TRUE(lock->automaticPromptPending());
}

TEST_F(LockFixture, IdleMonitorLocksAfterTheGracePeriodWithoutInputAndWithoutAPrompt) {
    auto lock = make(true);
    startAttempt(lock);
    authenticator->accept();
    drainEvents();
    // Input keeps it open.
    for (int i = 0; i < 10; ++i) {
        advance(1000);
        lock->recordInteraction();
    }
    EXPECT_EQ(lock->state(), AppLockState::unlocked);
    advance(5370);
    EXPECT_EQ(lock->state(), AppLockState::unlocked) << "checked every 30 seconds";
    advance(30);
    EXPECT_EQ(lock->state(), AppLockState::locked);
    EXPECT_FALSE(lock->automaticPromptPending());

    // In the background the monitor leaves the judgement to the return.
    startAttempt(lock);
    authenticator->accept();
    drainEvents();
    lock->handleApplicationDidResignActive();
    advance(6000);
    EXPECT_EQ(lock->state(), AppLockState::unlocked);
}

TEST_F(LockFixture, TheMonitorEndsWithTheControllerAndWhenCancelled) {
    auto lock = make(true);
    std::weak_ptr<AppLockController> weak = lock;
    lock.reset();
    EXPECT_TRUE(weak.expired()) << "the monitor holds the controller weakly";
    advance(60);
    auto other = make(false);
    EXPECT_TRUE(other->hasIdleMonitor());
    other->cancelIdleMonitor();
    EXPECT_FALSE(other->hasIdleMonitor());
}

TEST_F(LockFixture, AutomaticPromptRunsOnceAndSwitchingProtectionKeepsTheInvariants) {
    auto lock = make(true);
    lock->runAutomaticPrompt();
    drainEvents();
    EXPECT_FALSE(lock->automaticPromptPending());
    EXPECT_EQ(authenticator->pending.size(), 1u);
    lock->runAutomaticPrompt();
    drainEvents();
    EXPECT_EQ(authenticator->pending.size(), 1u);
    lock->setProtectionEnabled(false);
    EXPECT_FALSE(lock->automaticPromptPending());
    EXPECT_EQ(lock->state(), AppLockState::unlocked);
    lock->setProtectionEnabled(true);
    EXPECT_EQ(lock->state(), AppLockState::locked);
    EXPECT_TRUE(lock->automaticPromptPending());
    authenticator->accept();  // the abandoned first attempt
    drainEvents();
    EXPECT_EQ(lock->state(), AppLockState::locked);
}

// The system authenticator over a PAM service folder of the test's own.
struct PamLockFixture : LockFixture {
    std::string folder = velnor::test::makeTempDir("pam");
    std::deque<std::optional<std::string>> answers;

    void SetUp() override {
        const fs::path script = fs::path(folder) / "check-password";
        std::ofstream(script) << "#!/bin/sh\npassword=$(tr -d '\\000')\n[ \"$password\" = 'open sesame' ]\n";
        ::chmod(script.c_str(), 0755);
        std::ofstream(fs::path(folder) / "velnor-lock")
            << "auth [success=1 default=ignore] pam_exec.so quiet expose_authtok " << script.string()
            << "\nauth requisite pam_deny.so\nauth required pam_permit.so\naccount required pam_permit.so\n";
    }

    std::shared_ptr<AppLockController> makeSystem() {
        SystemAppLockAuthenticator::Options options;
        options.service = "velnor-lock";
        options.configurationFolder = folder;
        auto prompt = [this](std::string) -> QCoro::Task<std::optional<std::string>> {
            auto answer = answers.front();
            answers.pop_front();
            co_return answer;
        };
        return AppLockController::make(true, std::make_shared<SystemAppLockAuthenticator>(prompt, options), clock);
    }
};

TEST_F(PamLockFixture, TheLoginPasswordUnlocksAWrongOneIsRefusedACancelIsSilent) {
    auto lock = makeSystem();
    answers = {std::string("guess"), std::nullopt, std::string("open sesame")};
    auto first = lock->authenticate();
    platform::async::test::waitFor(first);
    EXPECT_EQ(lock->state(), AppLockState::locked);
    EXPECT_EQ(lock->errorMessage(), "Authentication was not successful. Try again.");
    auto second = lock->authenticate();
    platform::async::test::waitFor(second);
    EXPECT_EQ(lock->state(), AppLockState::locked);
    EXPECT_FALSE(lock->errorMessage());
    auto third = lock->authenticate();
    platform::async::test::waitFor(third);
    EXPECT_EQ(lock->state(), AppLockState::unlocked);
}

TEST_F(PamLockFixture, ABrokenServiceReportsPamsOwnWords) {
    std::ofstream(fs::path(folder) / "velnor-lock") << "auth required pam_velnor_missing.so\n";
    auto lock = makeSystem();
    answers = {std::string("open sesame")};
    auto attempt = lock->authenticate();
    platform::async::test::waitFor(attempt);
    EXPECT_EQ(lock->state(), AppLockState::locked);
    ASSERT_TRUE(lock->errorMessage());
    EXPECT_FALSE(lock->errorMessage()->empty());
}

}  // namespace
}  // namespace velnor
