#pragma once

// The background recording chip: a dark capsule with a waveform, a title, a
// status line and an End Session button (or, while recovery retries or the
// recording is paused, a wider capsule). It holds no recording state: it
// asks its providers once per second. A click opens the application, a drag
// moves the chip. The window is a frameless, always-on-top tool window; on
// Wayland the compositor decides where it goes.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/foundation/date.h"

class QWidget;
class QPoint;

namespace velnor::ui {

struct BackgroundRecordingChipAudioStatus {
    enum class Kind { retrying, recording, reconnecting, verifying, paused };
    Kind kind = Kind::recording;
    std::optional<platform::foundation::Date> nextAttempt;  // retrying only
    bool operator==(const BackgroundRecordingChipAudioStatus&) const = default;
    bool isExpanded() const { return kind == Kind::retrying || kind == Kind::paused; }
};

// "m:ss" below an hour, "h:mm:ss" from then on; negative reads 0:00.
std::string formatRecordingDuration(int64_t seconds);
std::string chipStatusText(const BackgroundRecordingChipAudioStatus& status, int64_t elapsedSeconds,
                           platform::foundation::Date now);
std::string chipTitle(const BackgroundRecordingChipAudioStatus& status);

struct BackgroundRecordingChipActions {
    std::function<int64_t(platform::foundation::Date)> durationProvider;
    std::function<BackgroundRecordingChipAudioStatus()> audioStatusProvider;
    std::function<bool()> canResumeProvider;
    std::function<void()> resumeAction, finishAction, pauseRetriesAction, foregroundAction;
    std::function<void(int x, int y)> dragBeganAction, dragChangedAction;  // global screen points
    std::function<void()> dragEndedAction, stopAction;
    std::function<platform::foundation::Date()> now;  // the system clock when absent
};

// 268 × 44 (compact) or 460 × 54 (expanded) points.
std::unique_ptr<QWidget> makeBackgroundRecordingChipView(BackgroundRecordingChipActions actions);
// Re-reads the providers (what the one-second tick does).
void refreshBackgroundRecordingChipView(QWidget& chip);

}  // namespace velnor::ui
