#include "app/shell/app_lock.h"

#include <chrono>

#include "platform/async/cancellation.h"
#include "platform/async/pool.h"
#include "platform/async/sleep.h"
#include "platform/auth/password_check.h"
#include "platform/defaults/user_defaults.h"

namespace velnor {

using platform::async::CancellationError;
using platform::async::CancellationToken;
using platform::foundation::UUID;

AppLockAuthenticationError::AppLockAuthenticationError(Kind kind) : Error(text(kind)), kind_(kind) {}

std::string AppLockAuthenticationError::text(Kind kind) {
    switch (kind) {
        case Kind::unavailable:
            return "Authentication is unavailable. Check the login password and Touch ID settings for this Mac.";
        case Kind::failed: return "Authentication was not successful. Try again.";
    }
    return {};
}

SystemAppLockAuthenticator::SystemAppLockAuthenticator(PasswordPrompt prompt)
    : SystemAppLockAuthenticator(std::move(prompt), Options{kService, std::nullopt}) {}

SystemAppLockAuthenticator::SystemAppLockAuthenticator(PasswordPrompt prompt, Options options)
    : prompt_(std::move(prompt)), options_(std::move(options)) {}

QCoro::Task<void> SystemAppLockAuthenticator::authenticate(std::string reason) {
    if (!prompt_) throw AppLockAuthenticationError(AppLockAuthenticationError::Kind::unavailable);
    auto asked = prompt_(reason);
    const std::optional<std::string> password = co_await asked;
    if (!password) throw CancellationError();
    platform::auth::PasswordCheckOptions options;
    options.service = options_.service;
    options.configurationFolder = options_.configurationFolder;
    std::string secret = *password;
    // PAM may wait on helpers or delay a refusal: off the main thread.
    auto checking = platform::async::runOnPool([secret, options]() mutable {
        auto result = platform::auth::checkPassword(secret, options);
        std::fill(secret.begin(), secret.end(), '\0');
        return result;
    });
    const platform::auth::PasswordCheckResult result = co_await checking;
    std::fill(secret.begin(), secret.end(), '\0');
    using Outcome = platform::auth::PasswordCheckResult::Outcome;
    switch (result.outcome) {
        case Outcome::authenticated: co_return;
        case Outcome::refused:
            // A plain wrong password reads as the fixed sentence; other
            // refusals (an expired account, too many tries) keep PAM's words.
            if (result.message.empty() || result.code == 7 /* PAM_AUTH_ERR */)
                throw AppLockAuthenticationError(AppLockAuthenticationError::Kind::failed);
            throw AppLockSystemError(result.message);
        case Outcome::unavailable:
            if (result.message.empty()) throw AppLockAuthenticationError(AppLockAuthenticationError::Kind::unavailable);
            throw AppLockSystemError(result.message);
    }
}

std::shared_ptr<AppLockController> AppLockController::make(bool protectionEnabled,
                                                            std::shared_ptr<AppLockAuthenticating> authenticator,
                                                            std::shared_ptr<platform::foundation::Clock> clock) {
    std::shared_ptr<AppLockController> controller(
        new AppLockController(protectionEnabled, std::move(authenticator), std::move(clock)));
    controller->startIdleMonitor();
    return controller;
}

AppLockController::AppLockController(bool protectionEnabled, std::shared_ptr<AppLockAuthenticating> authenticator,
                                     std::shared_ptr<platform::foundation::Clock> clock)
    : state_(protectionEnabled ? AppLockState::locked : AppLockState::unlocked),
      isProtectionEnabled_(protectionEnabled),
      authenticator_(std::move(authenticator)),
      clock_(clock ? std::move(clock) : platform::foundation::SystemClock::shared()),
      lastInteractionAt_(0),
      automaticPromptPending_(protectionEnabled) {
    lastInteractionAt_ = uptime();
}

AppLockController::~AppLockController() = default;

bool AppLockController::shouldProtect(const std::string& practitionerTitle, bool demoTourCompleted, bool lockEnabled) {
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
    bool hasTitle = false;
    for (char c : practitionerTitle) {
        if (!blank(c)) {
            hasTitle = true;
            break;
        }
    }
    return lockEnabled && demoTourCompleted && hasTitle;
}

bool AppLockController::storedProtectionEnabled(const platform::defaults::UserDefaults& defaults) {
    const std::string title = defaults.string(kPractitionerTitleKey).value_or("");
    const bool tour = defaults.boolValue(kDemoTourCompletedKey);
    const bool lockEnabled = defaults.object(kAppLockEnabledKey).has_value() && defaults.boolValue(kAppLockEnabledKey);
    return shouldProtect(title, tour, lockEnabled);
}

double AppLockController::uptime() const {
    return std::chrono::duration<double>(clock_->monotonic()).count();
}

bool AppLockController::isContentAccessible() const noexcept {
    return !isProtectionEnabled_ || state_ == AppLockState::unlocked;
}

bool AppLockController::isLockScreenRequired() const noexcept {
    return isProtectionEnabled_ && state_ != AppLockState::unlocked;
}

void AppLockController::setProtectionEnabled(bool enabled) {
    if (enabled == isProtectionEnabled_) return;
    authenticationAttemptID_.reset();
    isProtectionEnabled_ = enabled;
    inactiveSince_.reset();
    lastInteractionAt_ = uptime();
    errorMessage_.reset();
    if (enabled) {
        lock(true);
        return;
    }
    automaticPromptPending_ = false;
    state_ = AppLockState::unlocked;
    changed();
}

void AppLockController::lock(bool automaticPrompt) {
    authenticationAttemptID_.reset();
    inactiveSince_.reset();
    errorMessage_.reset();
    automaticPromptPending_ = automaticPrompt;
    state_ = AppLockState::locked;
    changed();
}

QCoro::Task<void> AppLockController::authenticate() {
    if (!isProtectionEnabled_ || state_ == AppLockState::unlocking) co_return;
    // The prompt may outlive every window; the controller stays until the
    // attempt has answered.
    auto self = shared_from_this();
    const UUID attempt = UUID::random();
    authenticationAttemptID_ = attempt;
    errorMessage_.reset();
    state_ = AppLockState::unlocking;
    changed();
    std::exception_ptr failure;
    try {
        auto authenticator = authenticator_;
        if (!authenticator) throw AppLockAuthenticationError(AppLockAuthenticationError::Kind::unavailable);
        auto running = authenticator->authenticate(kReason);
        co_await running;
    } catch (...) {
        failure = std::current_exception();
    }
    const bool current = isProtectionEnabled_ && authenticationAttemptID_ == attempt;
    if (current) {
        if (!failure) {
            inactiveSince_.reset();
            lastInteractionAt_ = uptime();
            automaticPromptPending_ = false;
            state_ = AppLockState::unlocked;
        } else {
            state_ = AppLockState::locked;
            try {
                std::rethrow_exception(failure);
            } catch (const CancellationError&) {
                errorMessage_.reset();
            } catch (const std::exception& error) {
                errorMessage_ = std::string(error.what());
            } catch (...) {
                errorMessage_ = AppLockAuthenticationError::text(AppLockAuthenticationError::Kind::failed);
            }
        }
    }
    if (authenticationAttemptID_ == attempt) authenticationAttemptID_.reset();
    if (current) changed();
}

QCoro::Task<void> AppLockController::runAutomaticPrompt() {
    if (!automaticPromptPending_) co_return;
    automaticPromptPending_ = false;
    auto self = shared_from_this();
    auto running = authenticate();
    co_await running;
}

void AppLockController::handleApplicationDidResignActive() {
    if (!isProtectionEnabled_ || state_ != AppLockState::unlocked) return;
    if (!inactiveSince_) inactiveSince_ = uptime();
}

void AppLockController::handleApplicationDidBecomeActive() {
    if (!isProtectionEnabled_ || !inactiveSince_) return;
    const double since = *inactiveSince_;
    inactiveSince_.reset();
    if (uptime() - since >= kGracePeriodSeconds) {
        lock(true);
    } else if (state_ == AppLockState::unlocked) {
        lastInteractionAt_ = uptime();
    }
}

void AppLockController::recordInteraction() {
    if (!isProtectionEnabled_ || state_ != AppLockState::unlocked || inactiveSince_) return;
    lastInteractionAt_ = uptime();
}

void AppLockController::idleCheck() {
    if (!isProtectionEnabled_ || state_ != AppLockState::unlocked || inactiveSince_) return;
    if (uptime() - lastInteractionAt_ < kGracePeriodSeconds) return;
    // An idle lock never opens the prompt by itself: the user presses Unlock.
    authenticationAttemptID_.reset();
    inactiveSince_.reset();
    errorMessage_.reset();
    automaticPromptPending_ = false;
    state_ = AppLockState::locked;
    changed();
}

void AppLockController::startIdleMonitor() {
    if (idleMonitorTask_.isValid()) return;
    std::weak_ptr<AppLockController> weak = weak_from_this();
    auto clock = clock_;
    idleMonitorTask_ = platform::async::TaskHandle<>::start([weak, clock](CancellationToken token) -> QCoro::Task<void> {
        while (!token.isCancelled()) {
            try {
                auto sleeping = platform::async::sleepFor(
                    std::chrono::seconds(static_cast<int>(kIdleCheckIntervalSeconds)), token, clock);
                co_await sleeping;
            } catch (const CancellationError&) {
                co_return;
            }
            if (token.isCancelled()) co_return;
            auto controller = weak.lock();
            if (!controller) co_return;
            controller->idleCheck();
        }
    });
}

void AppLockController::cancelIdleMonitor() { idleMonitorTask_ = {}; }

int AppLockController::addObserver(std::function<void()> observer) {
    observers_.emplace(nextObserver_, std::move(observer));
    return nextObserver_++;
}

void AppLockController::removeObserver(int token) { observers_.erase(token); }

void AppLockController::changed() {
    const auto observers = observers_;
    for (const auto& [token, observer] : observers) observer();
}

}  // namespace velnor
