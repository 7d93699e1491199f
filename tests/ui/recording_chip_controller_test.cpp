// The chip controller over a real store: when the chip shows, its size and
// content as drawn, and its End Session reaching the store.

#include <QApplication>
#include <QImage>
#include <QToolButton>
#include <QWidget>

#include "platform/async/testing.h"
#include "store/recording/recording_control_area.h"
#include "tests/store/store_fixture.h"
#include "ui/recording_chip_controller.h"

namespace velnor::test {
namespace {

using velnor::ui::BackgroundRecordingChipAudioStatus;
using velnor::ui::BackgroundRecordingChipController;

class RecordingChipController : public StoreFixture {
protected:
    UUID recordSession() {
        const UUID id = UUID::random();
        SessionListItem item;
        item.id = id;
        item.state = SessionState::recording;
        store->setSessions({item});
        store->recordingControl().activeRecordingSessionID = id;
        return id;
    }
};

TEST_F(RecordingChipController, ShowsOnlyInTheBackgroundWhileARecordingRuns) {
    BackgroundRecordingChipController controller(*store, true, {});
    EXPECT_EQ(controller.chip(), nullptr);
    controller.setApplicationActive(false);
    EXPECT_EQ(controller.chip(), nullptr) << "nothing records";

    const UUID session = recordSession();
    controller.setApplicationActive(true);
    EXPECT_TRUE(!controller.chip() || !controller.chip()->isVisible());
    controller.setApplicationActive(false);
    ASSERT_NE(controller.chip(), nullptr);
    QApplication::processEvents();
    EXPECT_TRUE(controller.chip()->isVisible());
    EXPECT_EQ(controller.chip()->size(), QSize(268, 44));
    EXPECT_EQ(controller.currentAudioStatus(), BackgroundRecordingChipAudioStatus{});
    const QImage shot = controller.chip()->grab().toImage();
    ASSERT_FALSE(shot.isNull());
    int green = 0;
    for (int y = 0; y < shot.height(); ++y)
        for (int x = 0; x < shot.width(); ++x) {
            const QColor c = shot.pixelColor(x, y);
            if (c.green() > 170 && c.red() < 90 && c.blue() < 120) ++green;
        }
    EXPECT_GT(green, 20) << "the listening waveform is drawn";

    // End Session asks the store to stop, through its confirmation.
    auto* stop = controller.chip()->findChild<QToolButton*>();
    ASSERT_NE(stop, nullptr);
    stop->click();
    EXPECT_EQ(store->recordingControl().pendingStopSessionID, session);
    EXPECT_TRUE(store->isPresentingStopConfirmation());

    controller.setApplicationActive(true);
    EXPECT_FALSE(controller.chip()->isVisible());
}

TEST_F(RecordingChipController, AStoreChangeRefreshesTheChip) {
    BackgroundRecordingChipController controller(*store, false, {});
    recordSession();
    store->setReconnectingAudioSessionID(UUID::random());
    platform::async::test::drainEvents();
    ASSERT_NE(controller.chip(), nullptr);
    EXPECT_TRUE(controller.chip()->isVisible());
    EXPECT_EQ(controller.currentAudioStatus().kind, BackgroundRecordingChipAudioStatus::Kind::reconnecting);
    EXPECT_EQ(controller.chip()->accessibleDescription(), "Reconnecting audio\u2026");
}

}  // namespace
}  // namespace velnor::test
