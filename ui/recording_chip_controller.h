#pragma once

// Decides when the background recording chip shows (a recording runs or an
// interruption waits, and Velnor is not the active application), which of
// its two sizes it has, and where it first stands (centred, 12 points below
// the top of the screen's available area); hands the chip the store's state
// and the actions that reach the store. Main thread only.

#include <functional>
#include <memory>

#include "platform/foundation/uuid.h"
#include "ui/recording_chip_view.h"

class QWidget;

namespace velnor {
class SessionStore;
}

namespace velnor::ui {

struct BackgroundRecordingChipControllerActions {
    std::function<void()> foregroundAction;
    // Absent: the store's stop of the active capture session.
    std::function<void()> stopAction;
    std::function<void(const platform::foundation::UUID&)> resumeInterruptedAction, finishInterruptedAction,
        pauseInterruptedAction;
};

class BackgroundRecordingChipController {
public:
    BackgroundRecordingChipController(SessionStore& store, bool isApplicationActive,
                                      BackgroundRecordingChipControllerActions actions);
    ~BackgroundRecordingChipController();

    void setApplicationActive(bool active);
    void refresh();
    // The chip window; none before its first show.
    QWidget* chip() const;
    BackgroundRecordingChipAudioStatus currentAudioStatus() const;
    int64_t currentElapsedSeconds(platform::foundation::Date at) const;

private:
    struct State;
    std::shared_ptr<State> d_;
};

}  // namespace velnor::ui
