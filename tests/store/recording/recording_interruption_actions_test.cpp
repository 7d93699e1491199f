// The actions of an interrupted recording's notice: resume, pause the
// pending restarts, finish; each only for the notice's own session.

#include "store/recording/recording_interruption_actions.h"
#include "store/recording/recording_pause.h"
#include "tests/store/recording/recording_fixture.h"

namespace velnor::test {
namespace {

class InterruptionActions : public RecordingFixture {
protected:
    // A paused session whose notice names the alert that is shown.
    UUID interruptedSession() {
        const UUID id = seedSession();
        platform::async::test::runToCompletion(store->recording().startTranscription(id, SessionRecordingMode::inPerson));
        clock->advance(std::chrono::seconds(2));
        platform::async::test::runToCompletion(pauseSession(*store));
        platform::async::test::runToCompletion(store->library().reloadLibrary());
        alertID = UUID::random();
        store->setActiveErrorAlert(AppErrorAlertContext{alertID, "Recording Interrupted", "The microphone went away.",
                                                        std::nullopt, false});
        store->setRecordingInterruption(RecordingInterruptionNotice{id, alertID});
        return id;
    }
    UUID alertID;
};

TEST_F(InterruptionActions, ResumeWithdrawsTheAlertSelectsAndResumes) {
    const UUID id = interruptedSession();
    ASSERT_TRUE(store->recording().canResumeInterruptedRecording());
    platform::async::test::runToCompletion(resumeInterruptedRecording(*store, id));
    EXPECT_EQ(storedSession(id)->stateRaw, "recording");
    EXPECT_EQ(store->selectedSessionID(), id);
    EXPECT_FALSE(store->activeErrorAlert().has_value());
    EXPECT_FALSE(store->recordingInterruption().has_value()) << "a resumed recording clears the notice";
}

TEST_F(InterruptionActions, ActionsForAnotherSessionDoNothing) {
    const UUID id = interruptedSession();
    const UUID other = seedSession("paused");
    platform::async::test::runToCompletion(resumeInterruptedRecording(*store, other));
    finishInterruptedRecording(*store, other);
    platform::async::test::runToCompletion(pauseInterruptedRecording(*store, id));  // no restart pending
    EXPECT_EQ(storedSession(id)->stateRaw, "paused");
    EXPECT_EQ(storedSession(other)->stateRaw, "paused");
    EXPECT_NE(store->selectedSessionID(), other);
    EXPECT_FALSE(store->isPresentingStopConfirmation());
    ASSERT_TRUE(store->activeErrorAlert());
    EXPECT_EQ(store->activeErrorAlert()->id, alertID);
}

TEST_F(InterruptionActions, FinishAsksForTheStopConfirmation) {
    struct Case {
        const char* name;
        bool alertIsTheNotices;
    };
    for (const Case c : {Case{"the notice's alert", true}, Case{"another alert", false}}) {
        SCOPED_TRACE(c.name);
        const UUID id = interruptedSession();
        const UUID shown = c.alertIsTheNotices ? alertID : UUID::random();
        store->setActiveErrorAlert(AppErrorAlertContext{shown, "Alert", "Text", std::nullopt, false});
        finishInterruptedRecording(*store, id);
        EXPECT_TRUE(store->isPresentingStopConfirmation());
        EXPECT_EQ(store->recordingControl().pendingStopSessionID, id);
        EXPECT_EQ(store->activeErrorAlert().has_value(), !c.alertIsTheNotices);
        EXPECT_EQ(storedSession(id)->stateRaw, "paused") << "the stop waits for the confirmation";
        store->setIsPresentingStopConfirmation(false);
        store->recordingControl().pendingStopSessionID.reset();
    }
}

TEST_F(InterruptionActions, RefreshingTheNoticeClosesOnlyItsOwnAlert) {
    struct Case {
        const char* name;
        bool otherAlertShown;
        bool forAnotherSession;
        bool noticeCleared;
        bool alertClosed;
    };
    const Case cases[] = {
        {"any session", false, false, true, true},
        {"another session", false, true, false, false},
        {"the user closed the notice's alert", true, false, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const UUID id = UUID::random();
        alertID = UUID::random();
        const UUID shown = c.otherAlertShown ? UUID::random() : alertID;
        store->setActiveErrorAlert(AppErrorAlertContext{shown, "Alert", "Text", std::nullopt, false});
        store->setRecordingInterruption(RecordingInterruptionNotice{id, alertID});
        refreshRecordingInterruptionNotice(*store, c.forAnotherSession ? std::optional<UUID>(UUID::random())
                                                                       : std::nullopt);
        EXPECT_EQ(!store->recordingInterruption().has_value(), c.noticeCleared);
        EXPECT_EQ(!store->activeErrorAlert().has_value(), c.alertClosed);
    }
    store->setRecordingInterruption(std::nullopt);
    store->setActiveErrorAlert(AppErrorAlertContext{alertID, "Alert", "Text", std::nullopt, false});
    dismissRecordingInterruptionAlert(*store);
    EXPECT_TRUE(store->activeErrorAlert().has_value()) << "no notice: nothing to close";
}

}  // namespace
}  // namespace velnor::test
