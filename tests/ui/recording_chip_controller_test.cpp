// The chip controller over a real store and made-up screens: when the chip
// shows, its size, where it stands, how it follows drags and screen
// changes, how it fades in, and what its view reads from the store.

#include <QApplication>
#include <QImage>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QToolButton>
#include <QWidget>

#include "platform/async/testing.h"
#include "store/recording/recording_control_area.h"
#include "tests/store/recording/recording_fixture.h"
#include "tests/ui/recording_chip_support.h"
#include "ui/recording_chip_controller.h"

namespace velnor::test {
namespace {

using velnor::ui::BackgroundRecordingChipAudioStatus;
using velnor::ui::BackgroundRecordingChipController;
using velnor::ui::BackgroundRecordingChipControllerActions;
using velnor::ui::ChipScreen;
using Kind = BackgroundRecordingChipAudioStatus::Kind;
using namespace velnor::ui::test;

TEST(RecordingChipGeometry, UsableFramesAndClamping) {
    // Usable area: the visible frame inside the screen, below the safe-area inset.
    struct UsableCase {
        const char* name;
        ChipScreen screen;
        QRectF usable;
    } usable[] = {
        {"a top panel", {QRectF(0, 0, 1440, 900), QRectF(0, 25, 1440, 800), 0}, QRectF(0, 25, 1440, 800)},
        {"a camera housing lower than the panel", {QRectF(0, 0, 1440, 900), QRectF(0, 25, 1440, 875), 32},
         QRectF(0, 32, 1440, 868)},
        {"a visible frame off the screen", {QRectF(0, 0, 1440, 900), QRectF(2000, 0, 100, 100), 32},
         QRectF(0, 0, 1440, 900)},
        {"an inset below the visible frame", {QRectF(0, 0, 100, 100), QRectF(0, 0, 100, 50), 80},
         QRectF(0, 80, 100, 0)},
    };
    for (const auto& c : usable) EXPECT_EQ(ui::chipUsableFrame(c.screen), c.usable) << c.name;

    const QRectF bounds(100, 50, 400, 300);
    struct ClampCase {
        const char* name;
        QRectF frame;
        QPointF origin;
    } clamp[] = {
        {"inside", QRectF(150, 60, 268, 44), QPointF(150, 60)},
        {"past the left and top", QRectF(-500, -20, 268, 44), QPointF(100, 50)},
        {"past the right and bottom", QRectF(480, 340, 268, 44), QPointF(232, 306)},
        {"wider and taller than the bounds", QRectF(300, 300, 500, 400), QPointF(100, 50)},
    };
    for (const auto& c : clamp) {
        const QRectF clamped = ui::clampedChipFrame(c.frame, bounds);
        EXPECT_EQ(clamped.topLeft(), c.origin) << c.name;
        EXPECT_EQ(clamped.size(), c.frame.size()) << c.name;
    }
}

class RecordingChipController : public RecordingFixture {
protected:
    std::unique_ptr<BackgroundRecordingChipController> make(bool active = false,
                                                            BackgroundRecordingChipControllerActions actions = {}) {
        return std::make_unique<BackgroundRecordingChipController>(*store, active, std::move(actions), screens);
    }
    // A recording in progress as the store lists it.
    UUID record() {
        const UUID id = UUID::random();
        SessionListItem item;
        item.id = id;
        item.state = SessionState::recording;
        store->recordingControl().activeRecordingSessionID = id;
        store->setSessions({item});
        platform::async::test::drainEvents();
        return id;
    }
    void endRecording() {
        store->recordingControl().activeRecordingSessionID.reset();
        store->setPendingCaptureRecovery(std::nullopt);
        store->setRecordingInterruption(std::nullopt);
        store->setSessions({});
        platform::async::test::drainEvents();
    }
    // An interruption notice the chip offers to act on, kept visible while
    // the recording still runs by a pending capture recovery.
    void interrupt(const UUID& id, std::optional<Date> nextAttempt = std::nullopt) {
        store->setPendingCaptureRecovery(PendingCaptureRecovery{UUID::random(), id, UUID::random(), clock->now(), 0, nextAttempt});
        store->setRecordingInterruption(RecordingInterruptionNotice{id, std::nullopt});
        platform::async::test::drainEvents();
    }
    static QRect frame(const BackgroundRecordingChipController& c) { return c.panel()->geometry(); }
    static bool visible(const BackgroundRecordingChipController& c) { return c.panel() && c.panel()->isVisible(); }
    // The chip's centre in screen coordinates.
    static QPointF centre(const BackgroundRecordingChipController& c) { return QRectF(frame(c)).center(); }

    std::shared_ptr<FakeScreens> screens = std::make_shared<FakeScreens>();
};

TEST_F(RecordingChipController, ShowsOnlyInTheBackgroundWhileARecordingRunsOrAnInterruptionWaits) {
    struct Case {
        const char* name;
        bool notice;
        bool recording;
        bool applicationActive;
        bool shown;
        QSize size;
    } cases[] = {
        {"notice in the background", true, false, false, true, {460, 54}},
        {"notice in front", true, false, true, false, {}},
        {"recording in the background", false, true, false, true, {268, 44}},
        {"recording in front", false, true, true, false, {}},
        {"nothing in the background", false, false, false, false, {}},
        {"nothing in front", false, false, true, false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        endRecording();
        auto controller = make(c.applicationActive);
        if (c.recording) record();
        if (c.notice) {
            // Nothing records: the published notice alone.
            SessionListItem item;
            item.id = UUID::random();
            item.state = SessionState::paused;
            store->setSessions({item});
            store->setRecordingInterruption(RecordingInterruptionNotice{item.id, std::nullopt});
            platform::async::test::drainEvents();
        }
        EXPECT_EQ(visible(*controller), c.shown);
        if (c.shown) EXPECT_EQ(frame(*controller).size(), c.size);
        // Becoming active hides it at once; resigning shows it again.
        controller->setApplicationActive(true);
        EXPECT_FALSE(visible(*controller));
        controller->setApplicationActive(false);
        EXPECT_EQ(visible(*controller), c.recording || c.notice);
    }
}

TEST_F(RecordingChipController, StandsCentredTwelvePointsBelowTheTopOfItsScreen) {
    struct Case {
        const char* name;
        std::optional<size_t> provided;
        double inset;
        std::optional<size_t> main;
        bool noScreens;
        std::optional<QPoint> origin;  // none: wherever the window system put it
    } cases[] = {
        {"the main screen, below its top panel", std::nullopt, 0, 0, false, QPoint(586, 37)},
        {"the provider's screen", 1, 0, 0, false, QPoint(1440 + 960 - 134, 12)},
        {"the provider's screen below its camera housing", 1, 32, 0, false, QPoint(1440 + 960 - 134, 44)},
        {"no main screen: the first", std::nullopt, 0, std::nullopt, false, QPoint(586, 37)},
        {"no screen at all: not moved", std::nullopt, 0, std::nullopt, true, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        endRecording();
        screens = std::make_shared<FakeScreens>();
        screens->list[1].topSafeAreaInset = c.inset;
        screens->main = c.main;
        if (c.noScreens) screens->list.clear();
        BackgroundRecordingChipControllerActions actions;
        if (c.provided) actions.screenProvider = [s = screens, i = *c.provided] { return s->list[i]; };
        auto controller = make(false, actions);
        record();
        ASSERT_TRUE(visible(*controller));
        if (c.origin) EXPECT_EQ(frame(*controller).topLeft(), *c.origin);
        EXPECT_EQ(frame(*controller).size(), QSize(268, 44));
    }
}

TEST_F(RecordingChipController, AnInterruptionGrowsTheChipRecentredOrClampedWhereTheUserPutIt) {
    auto controller = make();
    const UUID id = record();
    ASSERT_EQ(frame(*controller), QRect(586, 37, 268, 44));
    interrupt(id);
    EXPECT_EQ(frame(*controller), QRect(720 - 230, 37, 460, 54)) << "grown and centred again";
    store->setPendingCaptureRecovery(std::nullopt);
    store->setRecordingInterruption(std::nullopt);
    platform::async::test::drainEvents();
    EXPECT_EQ(frame(*controller), QRect(586, 37, 268, 44));

    // Dragged to the right edge of its screen, it stays there when it grows.
    Pointer pointer;
    pointer.drag(*controller->panel(), centre(*controller), centre(*controller) + QPointF(700, 300));
    EXPECT_EQ(frame(*controller).topLeft(), QPoint(1440 - 268, 37 + 300)) << "clamped to the screen's right edge";
    interrupt(id);
    EXPECT_EQ(frame(*controller), QRect(1440 - 460, 37 + 300, 460, 54));
}

TEST_F(RecordingChipController, ADragMovesItOntoTheDisplayUnderThePointerInsideItsUsableArea) {
    auto controller = make();
    record();
    Pointer pointer;
    // A drag keeps the pointer's offset into the chip.
    pointer.drag(*controller->panel(), centre(*controller) + QPointF(-100, 5), QPointF(700, 400));
    EXPECT_EQ(frame(*controller).topLeft(), QPoint(700 - 34, 400 - 27));
    // Onto display B, as far down as its usable area lets it.
    pointer.drag(*controller->panel(), centre(*controller), QPointF(2500, 1079));
    EXPECT_EQ(frame(*controller).topLeft(), QPoint(2500 - 134, 1080 - 44));
    // Back onto A, above its top panel: held below the panel.
    pointer.drag(*controller->panel(), centre(*controller), QPointF(100, 1));
    EXPECT_EQ(frame(*controller).topLeft(), QPoint(0, 25));
}

TEST_F(RecordingChipController, AUserPositionLastsUntilTheRecordingEnds) {
    auto controller = make();
    record();
    Pointer pointer;
    pointer.drag(*controller->panel(), centre(*controller), QPointF(300, 500));
    const QPoint dragged(300 - 134, 500 - 22);
    ASSERT_EQ(frame(*controller).topLeft(), dragged);
    // Shown again after Velnor was in front: where the user put it.
    controller->setApplicationActive(true);
    controller->setApplicationActive(false);
    EXPECT_EQ(frame(*controller).topLeft(), dragged);
    // The next recording starts at the default place.
    endRecording();
    EXPECT_FALSE(visible(*controller));
    record();
    EXPECT_EQ(frame(*controller).topLeft(), QPoint(586, 37));
}

TEST_F(RecordingChipController, ScreenChangesKeepAUserPositionOnScreenOrPlaceTheChipAgain) {
    auto controller = make();
    record();
    // No user position: the default place on the changed screen.
    screens->list[0].frame = QRectF(0, 0, 1000, 700);
    screens->list[0].visibleFrame = QRectF(0, 30, 1000, 670);
    screens->reconfigure();
    EXPECT_EQ(frame(*controller).topLeft(), QPoint(500 - 134, 42));

    // A user position on B: kept, clamped into B's new usable area.
    Pointer pointer;
    pointer.drag(*controller->panel(), centre(*controller), QPointF(2500, 700));
    ASSERT_EQ(frame(*controller).topLeft(), QPoint(2500 - 134, 700 - 22));
    screens->list[1].visibleFrame = QRectF(1440, 0, 1920, 400);
    screens->reconfigure();
    EXPECT_EQ(frame(*controller).topLeft(), QPoint(2500 - 134, 400 - 44));
}

TEST_F(RecordingChipController, FadesInUnlessMotionIsReducedAndHidesAtOnce) {
    screens->reduce = false;
    auto controller = make();
    record();
    ASSERT_TRUE(visible(*controller));
    auto* fade = controller->panel()->findChild<QPropertyAnimation*>();
    ASSERT_NE(fade, nullptr);
    EXPECT_EQ(fade->state(), QAbstractAnimation::Running);
    EXPECT_EQ(fade->duration(), 140);
    EXPECT_EQ(fade->propertyName(), "windowOpacity");
    EXPECT_EQ(fade->endValue().toDouble(), 1.0);
    EXPECT_LT(controller->panel()->windowOpacity(), 0.5);
    // Ease-out: most of the way there by the middle.
    EXPECT_GT(fade->easingCurve().valueForProgress(0.5), 0.65);
    fade->setCurrentTime(140);
    EXPECT_DOUBLE_EQ(controller->panel()->windowOpacity(), 1.0);
    EXPECT_EQ(fade->state(), QAbstractAnimation::Stopped);

    // Shown again while visible: size and place only, no fade.
    controller->refresh();
    EXPECT_EQ(fade->state(), QAbstractAnimation::Stopped);
    EXPECT_DOUBLE_EQ(controller->panel()->windowOpacity(), 1.0);

    controller->setApplicationActive(true);
    EXPECT_FALSE(controller->panel()->isVisible()) << "ordered out without a fade";

    screens->reduce = true;
    controller->setApplicationActive(false);
    EXPECT_TRUE(visible(*controller));
    EXPECT_EQ(fade->state(), QAbstractAnimation::Stopped);
    EXPECT_DOUBLE_EQ(controller->panel()->windowOpacity(), 1.0);
}

TEST_F(RecordingChipController, TheStatusComesFromTheStoreInOrder) {
    auto controller = make();
    const UUID id = record();
    EXPECT_EQ(controller->currentAudioStatus(), (BackgroundRecordingChipAudioStatus{Kind::recording, std::nullopt}));
    store->setVerifyingRecoveredAudioSessionID(id);
    EXPECT_EQ(controller->currentAudioStatus().kind, Kind::verifying);
    store->setReconnectingAudioSessionID(id);
    EXPECT_EQ(controller->currentAudioStatus().kind, Kind::reconnecting);
    const Date next = clock->now().addingTimeInterval(4.2);
    interrupt(id, next);
    EXPECT_EQ(controller->currentAudioStatus(), (BackgroundRecordingChipAudioStatus{Kind::retrying, next}))
        << "a pending recovery wins over a reconnect and a verification";
    platform::async::test::drainEvents();
    auto* surface = controller->panel()->findChild<QWidget*>()->childAt(20, 27);
    ASSERT_NE(surface, nullptr);
    EXPECT_EQ(surface->accessibleName(), "Open Velnor. No audio \u00b7 retrying in 5s");

    endRecording();
    store->setVerifyingRecoveredAudioSessionID(std::nullopt);
    store->setReconnectingAudioSessionID(std::nullopt);
    SessionListItem item;
    item.id = id;
    item.state = SessionState::paused;
    store->setSessions({item});
    store->setRecordingInterruption(RecordingInterruptionNotice{id, std::nullopt});
    EXPECT_EQ(controller->currentAudioStatus().kind, Kind::paused);
}

TEST_F(RecordingChipController, TheElapsedTimeIsTheActiveSessionsAnchor) {
    auto controller = make();
    const UUID id = record();
    EXPECT_EQ(controller->currentElapsedSeconds(clock->now()), 0) << "no anchor yet";
    store->setActiveRecordingDurationAnchor(ActiveRecordingDurationAnchor{id, clock->now(), 60});
    clock->advance(std::chrono::seconds(15));
    EXPECT_EQ(controller->currentElapsedSeconds(clock->now()), 75);
    platform::async::test::drainEvents();
    EXPECT_EQ(controller->panel()->findChild<QWidget*>()->accessibleDescription(), "1:15");
    store->setActiveRecordingDurationAnchor(ActiveRecordingDurationAnchor{UUID::random(), clock->now(), 60});
    EXPECT_EQ(controller->currentElapsedSeconds(clock->now()), 0) << "another session's anchor";
}

TEST_F(RecordingChipController, WithoutItsStoreTheChipHidesAndAnswersDefaults) {
    auto controller = make();
    const UUID id = record();
    interrupt(id, clock->now());
    ASSERT_TRUE(visible(*controller));
    store.reset();
    controller->refresh();
    EXPECT_FALSE(controller->panel()->isVisible());
    EXPECT_EQ(controller->currentAudioStatus(), BackgroundRecordingChipAudioStatus{});
    EXPECT_EQ(controller->currentElapsedSeconds(clock->now()), 0);
}

TEST_F(RecordingChipController, IsAFloatingToolWindowWhoseGrabShowsTheChip) {
    auto controller = make();
    const UUID id = record();
    QWidget* panel = controller->panel();
    ASSERT_NE(panel, nullptr);
    const auto flags = panel->windowFlags();
    EXPECT_EQ(flags & Qt::WindowType_Mask, Qt::Tool);
    EXPECT_TRUE(flags.testFlag(Qt::FramelessWindowHint));
    EXPECT_TRUE(flags.testFlag(Qt::WindowStaysOnTopHint));
    EXPECT_TRUE(flags.testFlag(Qt::WindowDoesNotAcceptFocus));
    EXPECT_TRUE(panel->testAttribute(Qt::WA_ShowWithoutActivating));

    QApplication::processEvents();
    const QImage compact = panel->grab().toImage();
    EXPECT_EQ(compact.size() / compact.devicePixelRatio(), QSize(268, 44));
    EXPECT_GT(countNear(compact, kBlack), 268 * 44 / 3);
    EXPECT_GT(countNear(compact, kGreen), 20) << "the listening waveform";
    EXPECT_GT(countNear(compact, kRed), 10) << "End Session";

    interrupt(id);
    QApplication::processEvents();
    const QImage expanded = panel->grab().toImage();
    EXPECT_EQ(expanded.size() / expanded.devicePixelRatio(), QSize(460, 54));
    EXPECT_GT(countNear(expanded, kBlack), 460 * 54 / 3);
    EXPECT_EQ(countNear(expanded, kGreen), 0);
    EXPECT_EQ(countNear(expanded, kRed), 0);
    EXPECT_GT(countNear(expanded, kOrange), 60) << "symbol, title and the action buttons";
    std::vector<std::string> titles;
    for (auto* b : actionButtons(*panel)) titles.push_back(b->text().toStdString());
    EXPECT_EQ(titles, (std::vector<std::string>{"Retry now", "Pause", "Finish"}));
}

}  // namespace
}  // namespace velnor::test
