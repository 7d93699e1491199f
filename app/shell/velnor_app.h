#pragma once

// The application object: the app lock and the runtime (each made once, on
// first use), the three windows with their single instances, the main
// window's root gate and menus, the start-up task, and the delegate that
// bridges process-wide events (activation, input, the session being locked
// or the machine going to sleep, requests to quit) to the lock, the store
// and the background recording chip. Main thread only; needs a QApplication.

#include <memory>
#include <string>

#include "app/runtime/velnor_runtime.h"
#include "app/shell/app_lock.h"

class QWidget;

namespace platform::defaults {
class UserDefaults;
}

namespace velnor {

class VelnorAppDelegate;

class VelnorApp {
public:
    static constexpr const char* kMainWindowID = "velnor-main";
    static constexpr const char* kSettingsWindowID = "velnor-settings";
    static constexpr const char* kConsentFormWindowID = "velnor-client-consent-form";

    struct Options {
        // The session store's composition; none: the library cannot open.
        SessionStoreFactory makeSessionStore;
        // The standard preferences; the shared preference file when absent.
        std::shared_ptr<platform::defaults::UserDefaults> defaults;
        // The library location; the standard one (or the unit-test one) when absent.
        std::optional<VelnorStorageProfile> profile;
        // The app lock's authenticator; the login password through PAM when absent.
        std::shared_ptr<AppLockAuthenticating> authenticator;
        // The clock of the app lock's timing; the system clock when absent.
        std::shared_ptr<platform::foundation::Clock> clock;
        // The brand font file; none: the shipped one, when found.
        std::optional<std::string> brandFontFile;
        // Under tests the lock is off and the runtime never starts on its own.
        std::optional<bool> underTests;
        // Called once termination may proceed; default: the event loop exits with 0.
        std::function<void()> terminate;
        // Observes the session's lock and the machine's sleep (logind);
        // tests turn it off.
        bool observeSystemEvents = true;
    };

    explicit VelnorApp(Options options);
    ~VelnorApp();
    VelnorApp(const VelnorApp&) = delete;
    VelnorApp& operator=(const VelnorApp&) = delete;

    // Made on first use.
    AppLockController& appLockController();
    VelnorRuntime& runtime();
    VelnorAppDelegate& delegate();

    // Opens (or brings forward) a window by identifier; the main window's
    // first showing starts the start-up task.
    QWidget* openWindow(const std::string& identifier);
    QWidget* window(const std::string& identifier) const;
    // The current root screen widget of the main window (tests).
    QWidget* rootScreenWidget() const;
    // The start-up task: awaits the runtime's start, then the per-store steps.
    QCoro::Task<void> runStartupSteps();
    // A request to quit: the main window's close, Quit, SIGTERM, logout.
    void requestTermination();
    bool isOnboardingComplete() const;

    struct State;

private:
    // The root screen and the menus from the runtime, the lock and the preferences.
    void refreshShell();

    std::unique_ptr<State> s_;
};

// The delegate's parts that tests drive directly.
class VelnorAppDelegate {
public:
    virtual ~VelnorAppDelegate() = default;
    virtual void configure(std::shared_ptr<SessionStore> store, std::shared_ptr<AppLockController> lock) = 0;
    virtual void applicationDidBecomeActive() = 0;
    virtual void applicationDidResignActive() = 0;
    // The session was locked or switched away, or the machine goes to sleep.
    virtual void protectedSystemEvent() = 0;
    // True when the request was taken (the reply comes later or came at once).
    virtual bool applicationShouldTerminate() = 0;
    virtual bool isReplyingToTermination() const = 0;
    // "Stop recording?" while locked; tests replace the question.
    std::function<bool()> askStopRecordingWhileLocked;
};

}  // namespace velnor
