#pragma once

// The background recording chip's content: a dark capsule with a waveform,
// a title and a status line, and either an End Session button (compact,
// 268 × 44) or a row of action buttons while automatic audio recovery
// retries or the recording is paused (expanded, 460 × 54). It holds no
// recording state: it asks its providers once per second. Under the visible
// content lies one surface that turns a click into opening Velnor and a
// drag into moving the chip, and that accessibility sees as one button.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/foundation/date.h"

class QWidget;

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
// Points high, bar `index` of the listening waveform at `time` (seconds
// since 2001): between 5 and 18, the middle bar of seven swinging fully.
double listeningWaveformBarHeight(int index, double time);

inline constexpr int kListeningWaveformBarCount = 7;
inline constexpr int kListeningWaveformRefreshMilliseconds = 120;
// Pointer travel, in points, that turns a press into a drag.
inline constexpr double kChipDragThreshold = 4;

struct BackgroundRecordingChipActions {
    std::function<int64_t(platform::foundation::Date)> durationProvider;
    std::function<BackgroundRecordingChipAudioStatus()> audioStatusProvider;
    std::function<bool()> canResumeProvider;
    std::function<void()> resumeAction, finishAction, pauseRetriesAction, foregroundAction;
    std::function<void(int x, int y)> dragBeganAction, dragChangedAction;  // global screen points
    std::function<void()> dragEndedAction, stopAction;
    std::function<platform::foundation::Date()> now;  // the system clock when absent
    std::function<bool()> reduceMotion;               // motion allowed when absent
};

// The content widget, sized by its status; not a window of its own.
std::unique_ptr<QWidget> makeBackgroundRecordingChipView(BackgroundRecordingChipActions actions);
// Re-reads the providers (what the one-second tick does).
void refreshBackgroundRecordingChipView(QWidget& chip);

}  // namespace velnor::ui
