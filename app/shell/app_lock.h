#pragma once

// The app lock: every window's content hides behind the lock screen until
// the user proves with their login password that they may see it. It locks
// when protection is switched on, after 90 minutes away from the foreground
// or without input, when the screens sleep or the session is locked or
// switched away, and on the Lock command. One controller per process, main
// thread only; all timing runs on the injected clock's monotonic reading.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <QCoroTask>

#include "model/error.h"
#include "platform/async/task_handle.h"
#include "platform/foundation/clock.h"
#include "platform/foundation/uuid.h"

namespace platform::defaults {
class UserDefaults;
}

namespace velnor {

enum class AppLockState { locked, unlocking, unlocked };

class AppLockAuthenticationError : public Error {
public:
    enum class Kind { unavailable, failed };
    explicit AppLockAuthenticationError(Kind kind);
    Kind kind() const noexcept { return kind_; }
    static std::string text(Kind kind);

private:
    Kind kind_;
};

// The system's own refusal, with its description as the message.
class AppLockSystemError : public Error {
public:
    explicit AppLockSystemError(const std::string& description) : Error(description) {}
};

// Performs the authentication: returns when the user was authenticated,
// throws otherwise; platform::async::CancellationError when the user, the
// system or the application cancelled the prompt.
class AppLockAuthenticating {
public:
    virtual ~AppLockAuthenticating() = default;
    virtual QCoro::Task<void> authenticate(std::string reason) = 0;
};

// The login-password check through PAM. Linux has no system prompt, so the
// password comes from the prompt given (none when the user cancelled).
class SystemAppLockAuthenticator final : public AppLockAuthenticating {
public:
    using PasswordPrompt = std::function<QCoro::Task<std::optional<std::string>>(std::string reason)>;
    struct Options {
        std::string service;
        std::optional<std::string> configurationFolder;  // tests
    };
    static constexpr const char* kService = "velnor";
    // The system's PAM configuration, service "velnor".
    explicit SystemAppLockAuthenticator(PasswordPrompt prompt);
    SystemAppLockAuthenticator(PasswordPrompt prompt, Options options);
    QCoro::Task<void> authenticate(std::string reason) override;

private:
    PasswordPrompt prompt_;
    Options options_;
};

class AppLockController : public std::enable_shared_from_this<AppLockController> {
public:
    static constexpr double kGracePeriodSeconds = 5400;
    static constexpr double kIdleCheckIntervalSeconds = 30;
    static constexpr const char* kReason = "unlock the app";
    static constexpr const char* kAppLockEnabledKey = "tarnwick.Velnor.appLock.enabled";
    static constexpr const char* kPractitionerTitleKey = "tarnwick.Velnor.practitionerTitle";
    static constexpr const char* kDemoTourCompletedKey = "tarnwick.Velnor.demoTour.completed";

    // Locked with a prompt pending when protection is on; the idle monitor
    // runs from here on.
    static std::shared_ptr<AppLockController> make(bool protectionEnabled,
                                                   std::shared_ptr<AppLockAuthenticating> authenticator,
                                                   std::shared_ptr<platform::foundation::Clock> clock = nullptr);
    ~AppLockController();
    AppLockController(const AppLockController&) = delete;
    AppLockController& operator=(const AppLockController&) = delete;

    static bool shouldProtect(const std::string& practitionerTitle, bool demoTourCompleted, bool lockEnabled);
    static bool storedProtectionEnabled(const platform::defaults::UserDefaults& defaults);

    AppLockState state() const noexcept { return state_; }
    const std::optional<std::string>& errorMessage() const noexcept { return errorMessage_; }
    bool isProtectionEnabled() const noexcept { return isProtectionEnabled_; }
    bool automaticPromptPending() const noexcept { return automaticPromptPending_; }
    double lastInteractionAt() const noexcept { return lastInteractionAt_; }
    std::optional<double> inactiveSince() const noexcept { return inactiveSince_; }
    bool hasIdleMonitor() const noexcept { return idleMonitorTask_.isValid(); }

    bool isContentAccessible() const noexcept;
    bool isLockScreenRequired() const noexcept;

    void setProtectionEnabled(bool enabled);
    void lock(bool automaticPrompt);
    QCoro::Task<void> authenticate();
    // The automatic prompt: when one is pending, clears it and authenticates.
    QCoro::Task<void> runAutomaticPrompt();
    void handleApplicationDidBecomeActive();
    void handleApplicationDidResignActive();
    void recordInteraction();
    void startIdleMonitor();
    // The delegate's tear-down at termination; nothing starts it again.
    void cancelIdleMonitor();

    // Called after every change of the state the windows show.
    int addObserver(std::function<void()> observer);
    void removeObserver(int token);

private:
    AppLockController(bool protectionEnabled, std::shared_ptr<AppLockAuthenticating> authenticator,
                      std::shared_ptr<platform::foundation::Clock> clock);
    double uptime() const;
    void changed();
    void idleCheck();

    AppLockState state_;
    std::optional<std::string> errorMessage_;
    bool isProtectionEnabled_;
    std::shared_ptr<AppLockAuthenticating> authenticator_;
    std::shared_ptr<platform::foundation::Clock> clock_;
    std::optional<double> inactiveSince_;  // left the foreground while unlocked
    double lastInteractionAt_;             // last input while unlocked and in front
    bool automaticPromptPending_;
    platform::async::TaskHandle<> idleMonitorTask_;
    std::optional<platform::foundation::UUID> authenticationAttemptID_;
    std::map<int, std::function<void()>> observers_;
    int nextObserver_ = 0;
};

}  // namespace velnor
