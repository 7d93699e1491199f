// The chip's buttons through the shell's actions into the store, over the
// fake recording driver: resume, finish and pause an interrupted recording,
// open Velnor, end the session, and what changes while the app is locked
// or the main window comes forward late.

#include <QApplication>
#include <QPushButton>
#include <QThreadPool>
#include <QToolButton>
#include <QWidget>

#include "capture/recording/recording_segments.h"
#include "platform/async/testing.h"
#include "store/recording/recording_control_area.h"
#include "store/recording/paused_retry.h"
#include "store/recording/recording_pause.h"
#include "tests/store/recording/recording_fixture.h"
#include "tests/ui/recording_chip_support.h"
#include "ui/recording_chip_shell.h"

namespace velnor::test {
namespace {

using velnor::ui::BackgroundRecordingChipController;
using velnor::ui::BackgroundRecordingChipShell;
using namespace velnor::ui::test;

// A shell whose main window comes forward (and Velnor with it) at once or
// when the test says so, with an app lock the test can set.
class TestShell : public BackgroundRecordingChipShell {
public:
    void activateMainWindow(std::function<void()> completion) override {
        ++activations;
        if (completion) pending.push_back(std::move(completion));
        if (!deferActivation) completeActivation();
    }
    void completeActivation() {
        if (becameActive) becameActive();
        auto run = std::move(pending);
        pending.clear();
        for (auto& completion : run) completion();
    }
    bool isLockScreenRequired() const override { return locked; }
    bool confirmStopRecordingWhileLocked() override {
        ++stopQuestions;
        return answerStop;
    }

    bool deferActivation = false;
    bool locked = false;
    bool answerStop = false;
    int activations = 0;
    int stopQuestions = 0;
    std::vector<std::function<void()>> pending;
    std::function<void()> becameActive;
};

class RecordingChipActions : public RecordingFixture {
protected:
    // The chip starts the store's flows without awaiting them: their last
    // steps (a library reload on the pool) end before the store goes.
    void TearDown() override {
        chip.reset();
        for (int round = 0; round < 4; ++round) {
            QThreadPool::globalInstance()->waitForDone(10000);
            platform::async::test::drainEvents();
        }
        RecordingFixture::TearDown();
    }

    void makeChip() {
        chip = ui::makeShellChipController(*store, false, shell, screens);
        shell->becameActive = [this] { chip->setApplicationActive(true); };
        platform::async::test::drainEvents();
    }
    UUID recordingSession() {
        const UUID id = seedSession();
        platform::async::test::runToCompletion(store->recording().startTranscription(id, SessionRecordingMode::inPerson));
        platform::async::test::runToCompletion(store->library().reloadLibrary());
        EXPECT_TRUE(driver->isRecording());
        clock->advance(std::chrono::seconds(2));
        platform::async::test::drainEvents();
        return id;
    }
    // A paused session whose notice names the alert that is shown.
    UUID interruptedSession() {
        const UUID id = recordingSession();
        platform::async::test::runToCompletion(pauseSession(*store));
        platform::async::test::runToCompletion(store->library().reloadLibrary());
        alertID = UUID::random();
        store->setActiveErrorAlert(AppErrorAlertContext{alertID, "Recording Interrupted", "The microphone went away.",
                                                        std::nullopt, false});
        store->setRecordingInterruption(RecordingInterruptionNotice{id, alertID});
        platform::async::test::drainEvents();
        return id;
    }
    QPushButton* button(const QString& title) { return actionButton(*chip->panel(), title); }
    void click(const QString& title) {
        auto* b = button(title);
        ASSERT_NE(b, nullptr) << title.toStdString();
        b->click();
        platform::async::test::drainEvents();
    }
    void clickEndSession() {
        auto* stop = chip->panel()->findChild<QToolButton*>();
        ASSERT_NE(stop, nullptr);
        stop->click();
        platform::async::test::drainEvents();
    }
    void clickChip() {
        const QPointF at = QRectF(chip->panel()->geometry()).topLeft() + QPointF(30, 20);
        Pointer pointer;
        pointer.drag(*chip->panel(), at, at);
        platform::async::test::drainEvents();
    }
    std::string storedState(const UUID& id) { return storedSession(id)->stateRaw; }

    std::shared_ptr<TestShell> shell = std::make_shared<TestShell>();
    std::shared_ptr<FakeScreens> screens = std::make_shared<FakeScreens>();
    std::unique_ptr<BackgroundRecordingChipController> chip;
    UUID alertID;
};

TEST_F(RecordingChipActions, ResumeStartsTheInterruptedRecordingAgain) {
    const UUID id = interruptedSession();
    makeChip();
    ASSERT_TRUE(chip->panel() && chip->panel()->isVisible());
    EXPECT_EQ(chip->panel()->size(), QSize(460, 54));
    const size_t startsBefore = size_t(std::count(driver->steps.begin(), driver->steps.end(), "start"));
    click("Resume");
    runUntil([&] { return storedState(id) == "recording"; }, "the resumed recording");
    EXPECT_TRUE(driver->isRecording());
    EXPECT_GT(size_t(std::count(driver->steps.begin(), driver->steps.end(), "start")), startsBefore);
    EXPECT_EQ(store->selectedSessionID(), id);
    EXPECT_FALSE(store->activeErrorAlert().has_value()) << "the notice's alert is withdrawn";
    EXPECT_EQ(shell->activations, 1);
    EXPECT_FALSE(chip->panel()->isVisible()) << "Velnor came forward";
    chip->setApplicationActive(false);
    EXPECT_TRUE(chip->panel()->isVisible());
    EXPECT_EQ(chip->panel()->size(), QSize(268, 44)) << "recording again: the compact chip";
}

TEST_F(RecordingChipActions, RetryNowReachesTheStoresResumeOfThePendingRestart) {
    const UUID id = interruptedSession();
    store->setSelectedSessionID(std::nullopt);
    const capture::RecordingCaptureFailure failure{RecordingCaptureTrack::microphone,
                                                   capture::RecordingCaptureFailure::Origin::inputStall,
                                                   "Velnor.Test", 1, "The microphone stopped delivering audio."};
    // The open gap a failed capture leaves in the paused session's segment.
    auto session = store->fetchSessionRecord(id);
    auto asset = store->fetchSessionAudioAssetRecord(id);
    auto segments = capture::audio_asset::decodedRecordingSegments(*asset, session->startedAt);
    RecordingCaptureGap gap;
    gap.id = UUID::random();
    gap.interruptionAt = clock->now();
    gap.sessionOffsetSeconds = 2;
    segments.back().captureRecoveryGaps = std::vector<RecordingCaptureGap>{gap};
    capture::audio_asset::storeRecordingSegments(segments, *asset);
    store->savePersistentChanges(true);
    schedulePendingCaptureRecovery(*store, id, gap.id, clock->now(), failure, 1, false);
    platform::async::test::drainEvents();
    ASSERT_TRUE(store->pendingCaptureRecovery() && store->pendingCaptureRecovery()->nextAttemptAt);
    const size_t startsBefore = size_t(std::count(driver->steps.begin(), driver->steps.end(), "start"));

    makeChip();
    ASSERT_TRUE(chip->panel()->isVisible());
    EXPECT_EQ(chip->currentAudioStatus().kind, ui::BackgroundRecordingChipAudioStatus::Kind::retrying);
    ASSERT_NE(button("Retry now"), nullptr);
    EXPECT_TRUE(button("Retry now")->isEnabled());
    click("Retry now");
    EXPECT_EQ(store->selectedSessionID(), id) << "the store's resume took the session";
    EXPECT_EQ(shell->activations, 1);
    // The owed restart runs now, not after its 10 s back-off: virtual time stands still.
    runUntil([&] { return storedState(id) == "recording" && !store->activeSessionCaptureTransition(); },
             "the restarted recording");
    EXPECT_TRUE(driver->isRecording());
    EXPECT_EQ(size_t(std::count(driver->steps.begin(), driver->steps.end(), "start")), startsBefore + 1);
    EXPECT_FALSE(store->pendingCaptureRecovery().has_value());
    EXPECT_FALSE(store->recordingInterruption().has_value());
}

TEST_F(RecordingChipActions, FinishAsksToStopTheSession) {
    const UUID id = interruptedSession();
    makeChip();
    click("Finish");
    EXPECT_TRUE(store->isPresentingStopConfirmation());
    EXPECT_EQ(store->recordingControl().pendingStopSessionID, id);
    EXPECT_EQ(storedState(id), "paused") << "the stop waits for the confirmation";
}

TEST_F(RecordingChipActions, PauseEndsTheAutomaticRestartsWithAPausedSession) {
    const UUID id = recordingSession();
    store->setPendingCaptureRecovery(PendingCaptureRecovery{UUID::random(), id, UUID::random(), clock->now(), 1,
                                                            clock->now().addingTimeInterval(5)});
    store->setRecordingInterruption(RecordingInterruptionNotice{id, std::nullopt});
    makeChip();
    ASSERT_TRUE(chip->panel()->isVisible());
    click("Pause");
    runUntil([&] { return storedState(id) == "paused"; }, "the paused session");
    EXPECT_FALSE(driver->isRecording());
}

TEST_F(RecordingChipActions, ClickingTheChipOpensTheInterruptedSession) {
    const UUID id = interruptedSession();
    store->setSelectedSessionID(std::nullopt);
    makeChip();
    clickChip();
    EXPECT_EQ(store->selectedSessionID(), id) << "the notice's session is opened";
    EXPECT_EQ(shell->activations, 1);
}

TEST_F(RecordingChipActions, ClickingTheChipWhileRecordingHidesItAndBringsVelnorForward) {
    const UUID id = recordingSession();
    store->setSelectedSessionID(std::nullopt);
    makeChip();
    shell->deferActivation = true;
    clickChip();
    EXPECT_FALSE(chip->panel()->isVisible()) << "ordered out before Velnor is active";
    EXPECT_EQ(shell->activations, 1);
    EXPECT_NE(store->selectedSessionID(), id);
    EXPECT_TRUE(driver->isRecording());
}

TEST_F(RecordingChipActions, EndSessionAsksToStopTheRecording) {
    const UUID id = recordingSession();
    makeChip();
    clickEndSession();
    EXPECT_FALSE(chip->panel()->isVisible());
    EXPECT_TRUE(store->isPresentingStopConfirmation());
    EXPECT_EQ(store->recordingControl().pendingStopSessionID, id);
    EXPECT_EQ(storedState(id), "recording");
}

TEST_F(RecordingChipActions, WhileLockedEndSessionStopsWithoutTheWindowOnlyWhenConfirmed) {
    shell->locked = true;
    const UUID id = recordingSession();
    makeChip();
    clickEndSession();
    EXPECT_EQ(shell->stopQuestions, 1);
    EXPECT_TRUE(driver->isRecording()) << "Cancel keeps the recording";
    EXPECT_EQ(storedState(id), "recording");

    shell->answerStop = true;
    clickEndSession();
    EXPECT_EQ(shell->stopQuestions, 2);
    runUntil([&] { return !driver->isRecording(); }, "the stopped recording");
    runUntil([&] { return storedState(id) != "recording"; }, "the stopped session");
    EXPECT_FALSE(store->isPresentingStopConfirmation()) << "stopped without the usual question";
    EXPECT_EQ(shell->activations, 0) << "the main window stays behind the lock";
}

TEST_F(RecordingChipActions, WhileLockedTheInterruptionButtonsAreInert) {
    const UUID id = interruptedSession();
    store->setSelectedSessionID(std::nullopt);
    shell->locked = true;
    makeChip();
    click("Resume");
    click("Finish");
    clickChip();
    EXPECT_EQ(storedState(id), "paused");
    EXPECT_FALSE(driver->isRecording());
    EXPECT_FALSE(store->isPresentingStopConfirmation());
    EXPECT_NE(store->selectedSessionID(), id);
}

TEST_F(RecordingChipActions, TheStoreActsOnlyOnceTheMainWindowIsForward) {
    const UUID id = interruptedSession();
    shell->deferActivation = true;
    makeChip();
    click("Finish");
    EXPECT_FALSE(store->isPresentingStopConfirmation());
    ASSERT_EQ(shell->pending.size(), 1u);
    shell->completeActivation();
    EXPECT_TRUE(store->isPresentingStopConfirmation());
    EXPECT_EQ(store->recordingControl().pendingStopSessionID, id);

    // A notice gone by the time the window is forward: nothing happens.
    store->setIsPresentingStopConfirmation(false);
    store->recordingControl().pendingStopSessionID.reset();
    click("Finish");
    store->setRecordingInterruption(std::nullopt);
    shell->completeActivation();
    EXPECT_FALSE(store->isPresentingStopConfirmation());
}

TEST_F(RecordingChipActions, TheDefaultShellHasNoWindowButTheStoreStillActs) {
    const UUID id = interruptedSession();
    chip = ui::makeShellChipController(*store, false, nullptr, screens);
    platform::async::test::drainEvents();
    click("Finish");
    EXPECT_TRUE(store->isPresentingStopConfirmation());
    EXPECT_EQ(store->recordingControl().pendingStopSessionID, id);
    BackgroundRecordingChipShell plain;
    EXPECT_FALSE(plain.isLockScreenRequired());
    EXPECT_FALSE(plain.confirmStopRecordingWhileLocked()) << "nothing is stopped by a question never asked";
    EXPECT_FALSE(plain.mainWindowScreen().has_value());
}

}  // namespace
}  // namespace velnor::test
