#pragma once

// The chip's actions as the application shell gives them: each brings the
// main window forward and then acts on the session store. Until the shell
// has a main window registry and an app lock, the shell interface's
// defaults say so: no window is brought forward (the store still acts, and
// the log says the window was not available), the lock screen is never
// required, and a stop while locked cannot be confirmed.

#include <functional>
#include <memory>
#include <optional>

#include "platform/foundation/uuid.h"
#include "ui/recording_chip_controller.h"

namespace velnor {
class SessionStore;
}

namespace velnor::ui {

class BackgroundRecordingChipShell {
public:
    virtual ~BackgroundRecordingChipShell() = default;
    // Brings the main window forward; `completion` runs once Velnor is
    // active. Default: no main window exists here; logged, and the
    // completion runs at once.
    virtual void activateMainWindow(std::function<void()> completion);
    // The app lock covers the window and wants the user's password.
    // Default: false, no app lock exists here.
    virtual bool isLockScreenRequired() const;
    // Asks "Stop recording?" over the lock screen; true for "Stop Recording".
    // Default: not available, false (nothing is stopped).
    virtual bool confirmStopRecordingWhileLocked();
    // The screen of the registered main window. Default: none.
    virtual std::optional<ChipScreen> mainWindowScreen() const;
};

// What the shell does with an interrupted session.
enum class InterruptionAction { open, resume, pause, finish };

// Applies the action to the session of the store's current recording
// interruption; nothing when the notice names another session, there is
// none, or the lock screen is required.
void performInterruptionAction(SessionStore& store, const BackgroundRecordingChipShell& shell,
                               InterruptionAction action, const platform::foundation::UUID& sessionID);

// The five actions and the screen provider for the chip controller. They
// keep the shell and hold the store weakly; `orderChipOut` hides the chip.
BackgroundRecordingChipControllerActions makeShellChipActions(SessionStore& store,
                                                              std::shared_ptr<BackgroundRecordingChipShell> shell,
                                                              std::function<void()> orderChipOut);

// A chip controller whose actions go through the shell.
std::unique_ptr<BackgroundRecordingChipController> makeShellChipController(
    SessionStore& store, bool isApplicationActive, std::shared_ptr<BackgroundRecordingChipShell> shell,
    std::shared_ptr<BackgroundRecordingChipEnvironment> environment = nullptr);

}  // namespace velnor::ui
