// The background recording chip on the offscreen platform: its texts, its
// size and content as drawn, and its actions.

#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <QMouseEvent>
#include <QToolButton>
#include <QWidget>

#include "ui/recording_chip_view.h"

namespace velnor::ui {
namespace {

using platform::foundation::Date;
using Status = BackgroundRecordingChipAudioStatus;

TEST(RecordingChipText, DurationsAndStatusLines) {
    const std::pair<int64_t, const char*> durations[] = {{0, "0:00"},     {61, "1:01"},       {3599, "59:59"},
                                                         {3600, "1:00:00"}, {3725, "1:02:05"}, {-5, "0:00"}};
    for (const auto& [s, text] : durations) EXPECT_EQ(formatRecordingDuration(s), text) << s;
    const Date now(1000);
    EXPECT_EQ(chipStatusText({Status::Kind::retrying, std::nullopt}, 0, now), "No audio \u00b7 reconnecting\u2026");
    EXPECT_EQ(chipStatusText({Status::Kind::retrying, Date(1004.2)}, 0, now), "No audio \u00b7 retrying in 5s");
    EXPECT_EQ(chipStatusText({Status::Kind::retrying, Date(990)}, 0, now), "No audio \u00b7 retrying in 0s");
    EXPECT_EQ(chipStatusText({Status::Kind::recording, std::nullopt}, 75, now), "1:15");
    EXPECT_EQ(chipStatusText({Status::Kind::reconnecting, std::nullopt}, 0, now), "Reconnecting audio\u2026");
    EXPECT_EQ(chipStatusText({Status::Kind::verifying, std::nullopt}, 0, now), "Checking audio\u2026");
    EXPECT_EQ(chipStatusText({Status::Kind::paused, std::nullopt}, 0, now), "No audio is being captured");
    EXPECT_EQ(chipTitle({Status::Kind::recording, std::nullopt}), "Velnor is listening...");
    EXPECT_EQ(chipTitle({Status::Kind::paused, std::nullopt}), "Recording paused");
}

// Pixels close to a colour in the grabbed image.
int countNear(const QImage& image, QColor colour) {
    int n = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            const QColor c = image.pixelColor(x, y);
            if (std::abs(c.red() - colour.red()) < 30 && std::abs(c.green() - colour.green()) < 30 &&
                std::abs(c.blue() - colour.blue()) < 30 && c.alpha() > 200)
                ++n;
        }
    return n;
}

struct Log {
    std::vector<std::string> calls;
};

BackgroundRecordingChipActions actionsFor(Log& log, Status& status) {
    BackgroundRecordingChipActions a;
    a.durationProvider = [](Date) { return int64_t(75); };
    a.audioStatusProvider = [&status] { return status; };
    a.canResumeProvider = [] { return false; };
    a.foregroundAction = [&log] { log.calls.push_back("foreground"); };
    a.stopAction = [&log] { log.calls.push_back("stop"); };
    a.dragBeganAction = [&log](int, int) { log.calls.push_back("dragBegan"); };
    a.dragChangedAction = [&log](int, int) { log.calls.push_back("dragChanged"); };
    a.dragEndedAction = [&log] { log.calls.push_back("dragEnded"); };
    a.now = [] { return Date(1000); };
    return a;
}

TEST(RecordingChipView, IsAFloatingCapsuleOfItsSizeShowingTheListeningWaveform) {
    Log log;
    Status status{Status::Kind::recording, std::nullopt};
    auto chip = makeBackgroundRecordingChipView(actionsFor(log, status));
    chip->show();
    QApplication::processEvents();
    const auto flags = chip->windowFlags();
    EXPECT_TRUE(flags.testFlag(Qt::FramelessWindowHint));
    EXPECT_TRUE(flags.testFlag(Qt::WindowStaysOnTopHint));
    EXPECT_EQ(flags & Qt::WindowType_Mask, Qt::Tool);
    EXPECT_EQ(chip->size(), QSize(268, 44));

    const QImage shot = chip->grab().toImage();
    ASSERT_FALSE(shot.isNull());
    EXPECT_EQ(shot.size() / shot.devicePixelRatio(), QSize(268, 44));
    EXPECT_GT(countNear(shot, QColor(0, 0, 0)), 268 * 44 / 3) << "the dark capsule";
    EXPECT_GT(countNear(shot, QColor(52, 199, 89)), 20) << "the green waveform and title";
    EXPECT_GT(countNear(shot, QColor(255, 59, 48)), 10) << "the red End Session symbol";
    EXPECT_EQ(chip->accessibleDescription(), "1:15");

    // Paused: the wider capsule, no green, no End Session.
    status = {Status::Kind::paused, std::nullopt};
    refreshBackgroundRecordingChipView(*chip);
    QApplication::processEvents();
    EXPECT_EQ(chip->size(), QSize(460, 54));
    const QImage paused = chip->grab().toImage();
    EXPECT_EQ(countNear(paused, QColor(52, 199, 89)), 0);
    EXPECT_GT(countNear(paused, QColor(255, 149, 0)), 20) << "the orange symbol and title";
}

TEST(RecordingChipView, AClickOpensTheAppADragMovesTheChipAndTheButtonEndsTheSession) {
    Log log;
    Status status{Status::Kind::recording, std::nullopt};
    auto chip = makeBackgroundRecordingChipView(actionsFor(log, status));
    chip->move(100, 100);
    chip->show();
    QApplication::processEvents();
    const QPointF local(60, 22);
    auto send = [&](QEvent::Type type, QPointF at, Qt::MouseButtons buttons) {
        QMouseEvent e(type, at, chip->mapToGlobal(at), Qt::LeftButton, buttons, Qt::NoModifier);
        QApplication::sendEvent(chip.get(), &e);
    };
    send(QEvent::MouseButtonPress, local, Qt::LeftButton);
    send(QEvent::MouseButtonRelease, local, Qt::NoButton);
    EXPECT_EQ(log.calls, std::vector<std::string>{"foreground"});

    log.calls.clear();
    const QPoint before = chip->pos();
    send(QEvent::MouseButtonPress, local, Qt::LeftButton);
    send(QEvent::MouseMove, local + QPointF(30, 12), Qt::LeftButton);
    send(QEvent::MouseButtonRelease, local + QPointF(30, 12), Qt::NoButton);
    EXPECT_EQ(log.calls, (std::vector<std::string>{"dragBegan", "dragChanged", "dragEnded"}));
    EXPECT_EQ(chip->pos(), before + QPoint(30, 12));

    log.calls.clear();
    auto* stop = chip->findChild<QToolButton*>();
    ASSERT_NE(stop, nullptr);
    EXPECT_EQ(stop->accessibleName(), "End Session");
    stop->click();
    EXPECT_EQ(log.calls, std::vector<std::string>{"stop"});
}

}  // namespace
}  // namespace velnor::ui
