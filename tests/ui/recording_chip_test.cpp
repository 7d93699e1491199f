// The background recording chip on the offscreen platform: its texts, its
// size and content as drawn, its layouts, and its actions.

#include <gtest/gtest.h>

#include <QAccessible>
#include <QAccessibleActionInterface>
#include <QApplication>
#include <QElapsedTimer>
#include <QImage>
#include <QMouseEvent>
#include <QPushButton>
#include <QToolButton>
#include <QWidget>

#include "tests/ui/recording_chip_support.h"
#include "ui/recording_chip_view.h"

namespace velnor::ui {
namespace {

using platform::foundation::Date;
using Status = BackgroundRecordingChipAudioStatus;
using namespace velnor::ui::test;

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
    EXPECT_EQ(chipTitle({Status::Kind::retrying, std::nullopt}), "Reconnecting audio");
    EXPECT_EQ(chipTitle({Status::Kind::reconnecting, std::nullopt}), "Velnor");
    EXPECT_EQ(chipTitle({Status::Kind::verifying, std::nullopt}), "Velnor");
    EXPECT_NE((Status{Status::Kind::retrying, Date(1)}), (Status{Status::Kind::retrying, std::nullopt}));
    EXPECT_EQ((Status{Status::Kind::retrying, std::nullopt}), (Status{Status::Kind::retrying, std::nullopt}));
}

TEST(RecordingChipText, WaveformBarsStayBetweenFiveAndEighteenPoints) {
    double middleLow = 100, middleHigh = 0, outerHigh = 0;
    for (double t = 0; t < 3; t += 0.01) {
        for (int i = 0; i < kListeningWaveformBarCount; ++i) {
            const double h = listeningWaveformBarHeight(i, t);
            EXPECT_GE(h, 5 - 1e-9);
            EXPECT_LE(h, 18 + 1e-9);
        }
        middleLow = std::min(middleLow, listeningWaveformBarHeight(3, t));
        middleHigh = std::max(middleHigh, listeningWaveformBarHeight(3, t));
        outerHigh = std::max(outerHigh, listeningWaveformBarHeight(0, t));
    }
    EXPECT_NEAR(middleLow, 5, 0.01);
    EXPECT_NEAR(middleHigh, 18, 0.01);
    EXPECT_NEAR(outerHigh - 5, 0.73 * 13, 0.01) << "the outer bars reach 73 % of the swing";
}

struct Log {
    std::vector<std::string> calls;
    std::vector<QPoint> points;
};

BackgroundRecordingChipActions actionsFor(Log& log, Status& status, bool& canResume, Date& now) {
    BackgroundRecordingChipActions a;
    a.durationProvider = [](Date) { return int64_t(75); };
    a.audioStatusProvider = [&status] { return status; };
    a.canResumeProvider = [&canResume] { return canResume; };
    a.foregroundAction = [&log] { log.calls.push_back("foreground"); };
    a.stopAction = [&log] { log.calls.push_back("stop"); };
    a.resumeAction = [&log] { log.calls.push_back("resume"); };
    a.finishAction = [&log] { log.calls.push_back("finish"); };
    a.pauseRetriesAction = [&log] { log.calls.push_back("pauseRetries"); };
    a.dragBeganAction = [&log](int x, int y) {
        log.calls.push_back("dragBegan");
        log.points.emplace_back(x, y);
    };
    a.dragChangedAction = [&log](int x, int y) {
        log.calls.push_back("dragChanged");
        log.points.emplace_back(x, y);
    };
    a.dragEndedAction = [&log] { log.calls.push_back("dragEnded"); };
    a.now = [&now] { return now; };
    return a;
}

class RecordingChipView : public ::testing::Test {
protected:
    void SetUp() override {
        chip = makeBackgroundRecordingChipView(actionsFor(log, status, canResume, now));
        chip->move(100, 100);
        chip->show();
        QApplication::processEvents();
    }
    void show(Status next, bool resumable = false) {
        status = next;
        canResume = resumable;
        refreshBackgroundRecordingChipView(*chip);
        QApplication::processEvents();
    }
    QImage grab() { return chip->grab().toImage(); }
    std::vector<std::string> buttonTitles() {
        std::vector<std::string> titles;
        for (auto* b : actionButtons(*chip)) titles.push_back(b->text().toStdString());
        return titles;
    }

    Log log;
    Status status{Status::Kind::recording, std::nullopt};
    bool canResume = false;
    Date now{1000};
    std::unique_ptr<QWidget> chip;
};

TEST_F(RecordingChipView, IsACapsuleOfItsSizeShowingTheListeningWaveform) {
    EXPECT_EQ(chip->size(), QSize(268, 44));
    const QImage shot = grab();
    ASSERT_FALSE(shot.isNull());
    EXPECT_EQ(shot.size() / shot.devicePixelRatio(), QSize(268, 44));
    EXPECT_GT(countNear(shot, kBlack), 268 * 44 / 3) << "the dark capsule";
    EXPECT_GT(countNear(shot, kGreen), 20) << "the green waveform and title";
    EXPECT_GT(countNear(shot, kRed), 10) << "the red End Session symbol";
    EXPECT_EQ(chip->accessibleDescription(), "1:15");
    // The corners lie outside the capsule.
    EXPECT_LT(shot.pixelColor(0, 0).alpha(), 40);

    // Paused: the wider capsule, no green, no End Session.
    show({Status::Kind::paused, std::nullopt});
    EXPECT_EQ(chip->size(), QSize(460, 54));
    const QImage paused = grab();
    EXPECT_EQ(paused.size() / paused.devicePixelRatio(), QSize(460, 54));
    EXPECT_EQ(countNear(paused, kGreen), 0);
    EXPECT_EQ(countNear(paused, kRed), 0);
    EXPECT_GT(countNear(paused, kOrange), 20) << "the orange symbol and title";
}

TEST_F(RecordingChipView, TheWaveformMovesWithTimeUnlessMotionIsReduced) {
    const QImage first = grab();
    now = Date(1000.3);
    EXPECT_TRUE(grab() != first) << "the bars follow the time";

    bool reduce = true;
    auto actions = actionsFor(log, status, canResume, now);
    actions.reduceMotion = [&reduce] { return reduce; };
    auto still = makeBackgroundRecordingChipView(std::move(actions));
    still->show();
    QApplication::processEvents();
    const QImage before = still->grab().toImage();
    now = Date(1000.7);
    EXPECT_TRUE(still->grab().toImage() == before) << "with reduce motion the bars stand still";
}

TEST_F(RecordingChipView, EachStatusHasItsLayoutAndButtons) {
    struct Case {
        const char* name;
        Status status;
        bool canResume;
        QSize size;
        std::vector<std::string> buttons;
        bool endSession;
        const char* accessibleName;
    } cases[] = {
        {"recording", {Status::Kind::recording, std::nullopt}, false, {268, 44}, {}, true, "Open Velnor. 1:15"},
        {"reconnecting", {Status::Kind::reconnecting, std::nullopt}, false, {268, 44}, {}, true,
         "Open Velnor. Reconnecting audio\u2026"},
        {"verifying", {Status::Kind::verifying, std::nullopt}, true, {268, 44}, {}, true,
         "Open Velnor. Checking audio\u2026"},
        {"retrying without a date", {Status::Kind::retrying, std::nullopt}, false, {460, 54},
         {"Retry now", "Pause", "Finish"}, false, "Open Velnor. No audio \u00b7 reconnecting\u2026"},
        {"retrying in 5 s", {Status::Kind::retrying, Date(1004.2)}, true, {460, 54},
         {"Retry now", "Pause", "Finish"}, false, "Open Velnor. No audio \u00b7 retrying in 5s"},
        {"paused, resumable", {Status::Kind::paused, std::nullopt}, true, {460, 54}, {"Resume", "Finish"}, false,
         "Open Velnor. No audio is being captured"},
        {"paused, not resumable", {Status::Kind::paused, std::nullopt}, false, {460, 54}, {"Open Velnor"}, false,
         "Open Velnor. No audio is being captured"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        show(c.status, c.canResume);
        EXPECT_EQ(chip->size(), c.size);
        EXPECT_EQ(buttonTitles(), c.buttons);
        auto* stop = chip->findChild<QToolButton*>();
        ASSERT_NE(stop, nullptr);
        EXPECT_EQ(stop->isVisibleTo(chip.get()), c.endSession);
        if (auto* retry = actionButton(*chip, "Retry now")) EXPECT_EQ(retry->isEnabled(), c.canResume);
        auto* surface = chip->childAt(20, chip->height() / 2);
        ASSERT_NE(surface, nullptr);
        EXPECT_EQ(surface->accessibleName().toStdString(), c.accessibleName);
        // Every button stays inside the capsule, right of the text.
        for (auto* b : actionButtons(*chip)) {
            EXPECT_TRUE(chip->rect().contains(QRect(b->mapTo(chip.get(), QPoint()), b->size()))) << b->text().toStdString();
            EXPECT_GT(b->mapTo(chip.get(), QPoint()).x(), 200);
        }
    }
}

TEST_F(RecordingChipView, TheButtonsReachTheirActions) {
    struct Case {
        Status status;
        bool canResume;
        QString button;
        std::string action;
        std::string accessibleName;
    } cases[] = {
        {{Status::Kind::retrying, std::nullopt}, true, "Retry now", "resume", "Retry audio capture now"},
        {{Status::Kind::retrying, std::nullopt}, true, "Pause", "pauseRetries", "Pause automatic audio recovery"},
        {{Status::Kind::retrying, std::nullopt}, true, "Finish", "finish", "Finish paused session"},
        {{Status::Kind::paused, std::nullopt}, true, "Resume", "resume", "Resume paused recording"},
        {{Status::Kind::paused, std::nullopt}, true, "Finish", "finish", "Finish paused session"},
        {{Status::Kind::paused, std::nullopt}, false, "Open Velnor", "foreground", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.button.toStdString());
        show(c.status, c.canResume);
        log.calls.clear();
        auto* button = actionButton(*chip, c.button);
        ASSERT_NE(button, nullptr);
        EXPECT_EQ(button->accessibleName().toStdString(), c.accessibleName);
        button->click();
        EXPECT_EQ(log.calls, std::vector<std::string>{c.action});
    }
    show({Status::Kind::recording, std::nullopt});
    log.calls.clear();
    auto* stop = chip->findChild<QToolButton*>();
    ASSERT_NE(stop, nullptr);
    EXPECT_EQ(stop->accessibleName(), "End Session");
    EXPECT_EQ(stop->toolTip(), "End Session");
    stop->click();
    EXPECT_EQ(log.calls, std::vector<std::string>{"stop"});
}

TEST_F(RecordingChipView, AShortPressOpensTheAppALongerOneDrags) {
    const QPointF at = chip->mapToGlobal(QPointF(60, 22));
    struct Case {
        const char* name;
        QPointF travel;
        std::vector<std::string> calls;
    } cases[] = {
        {"a click", {0, 0}, {"foreground"}},
        {"under four points", {2, 3}, {"foreground"}},
        {"four points", {4, 0}, {"dragBegan", "dragChanged", "dragEnded"}},
        {"further", {30, 12}, {"dragBegan", "dragChanged", "dragEnded"}},
    };
    Pointer pointer;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log = {};
        pointer.drag(*chip, at, at + c.travel);
        EXPECT_EQ(log.calls, c.calls);
        if (c.calls.size() == 3) {
            EXPECT_EQ(log.points, (std::vector<QPoint>{at.toPoint(), (at + c.travel).toPoint()}))
                << "the drag reports the pointer's screen positions";
        }
    }
    // The view does not move itself: its controller does.
    EXPECT_EQ(chip->pos(), QPoint(100, 100));

    // A release without a press in the view does nothing.
    log = {};
    auto* surface = chip->childAt(60, 22);
    ASSERT_NE(surface, nullptr);
    QMouseEvent release(QEvent::MouseButtonRelease, QPointF(60, 22), at, Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(surface, &release);
    EXPECT_TRUE(log.calls.empty());
}

TEST_F(RecordingChipView, AccessibilitySeesOneButtonThenTheSessionButtons) {
    QAccessibleInterface* root = QAccessible::queryAccessibleInterface(chip.get());
    ASSERT_NE(root, nullptr);
    std::vector<std::string> names;
    for (int i = 0; i < root->childCount(); ++i) {
        auto* child = root->child(i);
        if (!child || child->state().invisible) continue;
        EXPECT_EQ(child->role(), QAccessible::Button);
        names.push_back(child->text(QAccessible::Name).toStdString());
    }
    EXPECT_EQ(names, (std::vector<std::string>{"Open Velnor. 1:15", "End Session"}));

    auto* surface = root->child(0);
    EXPECT_EQ(surface->text(QAccessible::Help).toStdString(),
              "Click to open Velnor, or drag to move the recording control");
    auto* press = surface->actionInterface();
    ASSERT_NE(press, nullptr);
    press->doAction(QAccessibleActionInterface::pressAction());
    QElapsedTimer waited;
    waited.start();
    while (log.calls.empty() && waited.elapsed() < 5000) QApplication::processEvents(QEventLoop::AllEvents, 20);
    EXPECT_EQ(log.calls, std::vector<std::string>{"foreground"});
}

}  // namespace
}  // namespace velnor::ui
