#pragma once

// Decides when the background recording chip shows (a recording runs or an
// interruption waits, and Velnor is not the active application), which of
// its two sizes it has and where it stands, lets the user drag it, and hands
// the chip view the store's state and the actions. Main thread only.
//
// Placement: centred on the screen provider's screen, 12 points below the
// top of its usable area, at the start of every active period. A drag makes
// the place the user's until the period ends: size changes, shows and
// screen changes then only keep the chip inside its screen's usable area.
// On Wayland the compositor places windows itself and may ignore both.

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <QRectF>
#include <QSize>

#include "platform/foundation/uuid.h"
#include "ui/recording_chip_view.h"

class QObject;
class QWidget;

namespace velnor {
class SessionStore;
}

namespace velnor::ui {

// One display as the chip sees it, in global coordinates (y grows downwards).
struct ChipScreen {
    QRectF frame;         // the whole display
    QRectF visibleFrame;  // without the desktop's panels and docks
    double topSafeAreaInset = 0;
    bool operator==(const ChipScreen&) const = default;
};

// The visible frame within the screen, below the top safe-area inset; the
// whole screen when the two do not meet.
QRectF chipUsableFrame(const ChipScreen& screen);
// The frame moved (never resized) inside the bounds; a frame larger than the
// bounds lands on their top-left edges.
QRectF clampedChipFrame(const QRectF& frame, const QRectF& bounds);
// Centred, 12 points below the lower of the usable top and the safe-area inset.
QPointF chipDefaultOrigin(const ChipScreen& screen, const QSizeF& size);

inline constexpr QSize kChipCompactSize(268, 44);
inline constexpr QSize kChipExpandedSize(460, 54);
inline constexpr int kChipFadeInMilliseconds = 140;

// What the window system tells the chip; the default reads Qt's screens.
class BackgroundRecordingChipEnvironment {
public:
    virtual ~BackgroundRecordingChipEnvironment() = default;
    // In the system's order; the first is the primary one.
    virtual std::vector<ChipScreen> screens() const;
    virtual std::optional<ChipScreen> mainScreen() const;
    // The desktop asks for less motion: Qt's general UI effects are off.
    virtual bool reduceMotion() const;
    // Calls `changed` after each change of the screen configuration, for as
    // long as `context` lives.
    virtual void observeScreenChanges(QObject* context, std::function<void()> changed);
};

struct BackgroundRecordingChipControllerActions {
    std::function<void()> foregroundAction;
    // Absent: the store's stop of the active capture session.
    std::function<void()> stopAction;
    std::function<void(const platform::foundation::UUID&)> resumeInterruptedAction, finishInterruptedAction,
        pauseInterruptedAction;
    // The screen the chip belongs on; absent or none: the main screen.
    std::function<std::optional<ChipScreen>()> screenProvider;
};

class BackgroundRecordingChipController {
public:
    BackgroundRecordingChipController(SessionStore& store, bool isApplicationActive,
                                      BackgroundRecordingChipControllerActions actions,
                                      std::shared_ptr<BackgroundRecordingChipEnvironment> environment = nullptr);
    ~BackgroundRecordingChipController();
    BackgroundRecordingChipController(const BackgroundRecordingChipController&) = delete;
    BackgroundRecordingChipController& operator=(const BackgroundRecordingChipController&) = delete;

    // Sets whether Velnor is the active application, then refreshes.
    void setApplicationActive(bool active);
    bool isApplicationActive() const;
    // Visibility, size and position from the store's state.
    void refresh();
    // Hides the chip at once, without a fade; the next refresh decides again.
    void orderOut();
    // The chip window; none before its first show.
    QWidget* panel() const;
    BackgroundRecordingChipAudioStatus currentAudioStatus() const;
    int64_t currentElapsedSeconds(platform::foundation::Date at) const;

    struct State;

private:
    std::shared_ptr<State> d_;
};

}  // namespace velnor::ui
