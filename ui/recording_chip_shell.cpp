#include "ui/recording_chip_shell.h"

#include <QPointer>

#include "platform/log/log.h"
#include "store/recording/recording_control_area.h"
#include "store/recording/recording_interruption_actions.h"
#include "store/session_store.h"
#include "store/store_task.h"

namespace velnor::ui {

using platform::foundation::UUID;

namespace {

const platform::log::Logger& chipLog() {
    static const platform::log::Logger logger(std::string(platform::log::kDefaultSubsystem), "RecordingChip");
    return logger;
}

}  // namespace

void BackgroundRecordingChipShell::activateMainWindow(std::function<void()> completion) {
    chipLog().notice("Main window not available; the chip's action goes on without bringing it forward");
    if (completion) completion();
}

bool BackgroundRecordingChipShell::isLockScreenRequired() const { return false; }

bool BackgroundRecordingChipShell::confirmStopRecordingWhileLocked() {
    chipLog().notice("Stop confirmation over the lock screen not available; the recording goes on");
    return false;
}

std::optional<ChipScreen> BackgroundRecordingChipShell::mainWindowScreen() const { return std::nullopt; }

void performInterruptionAction(SessionStore& store, const BackgroundRecordingChipShell& shell,
                               InterruptionAction action, const UUID& sessionID) {
    // The chip's interruption buttons are inert while the app is locked.
    if (shell.isLockScreenRequired()) return;
    const auto& notice = store.recordingInterruption();
    if (!notice || notice->sessionID != sessionID) return;
    switch (action) {
    case InterruptionAction::open: store.setSelectedSessionID(sessionID); break;
    case InterruptionAction::resume:
        StoreTask<>::start([&store, sessionID](platform::async::CancellationToken) {
            return resumeInterruptedRecording(store, sessionID);
        });
        break;
    case InterruptionAction::pause:
        StoreTask<>::start([&store, sessionID](platform::async::CancellationToken) {
            return pauseInterruptedRecording(store, sessionID);
        });
        break;
    case InterruptionAction::finish: finishInterruptedRecording(store, sessionID); break;
    }
}

BackgroundRecordingChipControllerActions makeShellChipActions(SessionStore& store,
                                                              std::shared_ptr<BackgroundRecordingChipShell> shell,
                                                              std::function<void()> orderChipOut) {
    // The actions keep the shell; the store is held weakly.
    if (!shell) shell = std::make_shared<BackgroundRecordingChipShell>();
    QPointer<SessionStore> weakStore(&store);
    // Brings the window forward, then applies the action while the store lives.
    auto interruption = [weakStore, shell](InterruptionAction action) {
        return [weakStore, shell, action](const UUID& sessionID) {
            if (!weakStore) return;
            shell->activateMainWindow([weakStore, shell, action, sessionID] {
                if (weakStore) performInterruptionAction(*weakStore, *shell, action, sessionID);
            });
        };
    };

    BackgroundRecordingChipControllerActions actions;
    actions.foregroundAction = [weakStore, shell, orderChipOut, open = interruption(InterruptionAction::open)] {
        if (weakStore) {
            if (const auto notice = weakStore->recording().visibleRecordingInterruption()) {
                open(notice->sessionID);
                return;
            }
        }
        if (orderChipOut) orderChipOut();
        shell->activateMainWindow({});
    };
    actions.stopAction = [weakStore, shell, orderChipOut] {
        if (orderChipOut) orderChipOut();
        if (shell->isLockScreenRequired()) {
            // Stopping is the one action offered without authentication.
            if (!weakStore) return;
            const auto item = weakStore->recording().activeCaptureSessionItem();
            if (!item || !shell->confirmStopRecordingWhileLocked() || !weakStore) return;
            StoreTask<>::start([store = weakStore, id = item->id](platform::async::CancellationToken) -> QCoro::Task<void> {
                if (store) co_await store->recording().stopSession(id);
            });
            return;
        }
        shell->activateMainWindow([weakStore] {
            if (weakStore) weakStore->recording().stopActiveCaptureSession();
        });
    };
    actions.resumeInterruptedAction = interruption(InterruptionAction::resume);
    actions.finishInterruptedAction = interruption(InterruptionAction::finish);
    actions.pauseInterruptedAction = interruption(InterruptionAction::pause);
    actions.screenProvider = [shell] { return shell->mainWindowScreen(); };
    return actions;
}

std::unique_ptr<BackgroundRecordingChipController> makeShellChipController(
    SessionStore& store, bool isApplicationActive, std::shared_ptr<BackgroundRecordingChipShell> shell,
    std::shared_ptr<BackgroundRecordingChipEnvironment> environment) {
    // The actions reach the controller they belong to through this slot,
    // filled once the controller exists.
    auto controller = std::make_shared<BackgroundRecordingChipController*>(nullptr);
    auto made = std::make_unique<BackgroundRecordingChipController>(
        store, isApplicationActive, makeShellChipActions(store, std::move(shell), [controller] {
            if (*controller) (*controller)->orderOut();
        }),
        std::move(environment));
    *controller = made.get();
    return made;
}

}  // namespace velnor::ui
