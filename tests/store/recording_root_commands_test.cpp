// The root window's capture queries and toolbar commands: when capture
// control is busy, what the audio meters follow, and the commands' refusals.

#include "store/recording/recording_control_area.h"
#include "store/recording/root_commands.h"
#include "tests/store/dictation/dictation_fixture.h"

namespace velnor::test {
namespace {

using Kind = ForegroundAudioCapture::Kind;

class RootCommands : public RecordingFixture {
public:
    using StoreFixture::store;

    void run(QCoro::Task<void> task) { platform::async::test::runToCompletion(std::move(task)); }
    void transition(const UUID& sessionID) {
        store->setActiveSessionCaptureTransition(
            ActiveSessionCaptureTransition{UUID::random(), sessionID, SessionCaptureTransitionKind::pause, {}});
    }
    void dictationStatus(ContextDictationStatus status) {
        store->setTranscriptDictation(ContextDictationPresentation{UUID::random(), status, 0});
    }
};

TEST_F(RootCommands, CaptureControlIsBusyWhileAnyStopOrTransitionRuns) {
    struct Case {
        const char* name;
        std::function<void(RootCommands&)> arrange;
        bool stopping;
        bool busy;
    } cases[] = {
        {"idle", [](RootCommands&) {}, false, false},
        {"stop of another session",
         [](RootCommands& f) { f.store->recordingControl().stoppingSessionID = UUID::random(); }, true, true},
        {"capture transition", [](RootCommands& f) { f.transition(UUID::random()); }, false, true},
        {"dictation capture stop", [](RootCommands& f) { f.store->setDictationCaptureStopInFlight(true); }, false,
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange(*this);
        EXPECT_EQ(isStoppingSession(*store), c.stopping);
        EXPECT_EQ(isCaptureControlBusy(*store), c.busy);
        store->recordingControl().stoppingSessionID.reset();
        store->setActiveSessionCaptureTransition(std::nullopt);
        store->setDictationCaptureStopInFlight(false);
    }
}

TEST_F(RootCommands, MetersFollowPreviewAndDictationWithoutARecording) {
    EXPECT_EQ(foregroundAudioCapture(*store).kind, Kind::preview);
    dictationStatus(ContextDictationStatus::listening);
    EXPECT_EQ(foregroundAudioCapture(*store).kind, Kind::dictation);
    dictationStatus(ContextDictationStatus::transcribing);
    EXPECT_EQ(foregroundAudioCapture(*store).kind, Kind::preview);
    store->recordingControl().stoppingSessionID = UUID::random();
    EXPECT_EQ(foregroundAudioCapture(*store).kind, Kind::transition);
}

TEST_F(RootCommands, MetersFollowTheRecordingUntilItsCaptureChangesHands) {
    const UUID id = seedSession();
    run(store->recording().startTranscription(id, SessionRecordingMode::inPerson));
    ASSERT_TRUE(driver->isRecording());
    ASSERT_TRUE(driver->captureGeneration());
    EXPECT_EQ(foregroundAudioCapture(*store),
              (ForegroundAudioCapture{Kind::recording, *driver->captureGeneration(), true, true}));

    // The pause's transition: the driver still records, the meters must not.
    transition(id);
    EXPECT_EQ(foregroundAudioCapture(*store).kind, Kind::transition);
    store->setActiveSessionCaptureTransition(std::nullopt);

    // A recording whose driver has no generation yet is still a transition.
    const auto generation = driver->generation;
    driver->generation.reset();
    dictationStatus(ContextDictationStatus::listening);
    EXPECT_EQ(foregroundAudioCapture(*store).kind, Kind::transition);
    driver->generation = generation;
}

TEST_F(RootCommands, CaptureStartRefusals) {
    const UUID id = seedSession();
    store->setBootRecoveryState(SessionStoreBootRecoveryState::recovering);
    run(store->recording().startSessionCapture(id, SessionRecordingMode::inPerson));
    EXPECT_TRUE(driver->steps.empty());
    EXPECT_FALSE(store->activeErrorAlert().has_value());

    store->setBootRecoveryState(SessionStoreBootRecoveryState::ready);
    dictationStatus(ContextDictationStatus::listening);
    run(store->recording().startSessionCapture(id, SessionRecordingMode::inPerson));
    EXPECT_TRUE(driver->steps.empty());
    ASSERT_TRUE(store->activeErrorAlert().has_value());
    EXPECT_EQ(store->activeErrorAlert()->title, "Recording Already in Progress");
}

class RootDictationCommands : public DictationFixture {};

TEST_F(RootDictationCommands, NeedASession) {
    run(startDictationForSelectedSession(*store));
    run(stopTranscriptDictationFromToolbar(*store));
    ASSERT_TRUE(factory->dictation);
    EXPECT_TRUE(factory->dictation->captureCalls.empty());
    EXPECT_FALSE(store->selectedSessionID().has_value());

    const UUID id = seedSession();
    store->setSelectedSessionID(id);
    run(startDictationForSelectedSession(*store));
    ASSERT_FALSE(factory->dictation->captureCalls.empty());
    EXPECT_EQ(factory->dictation->captureCalls.front(), "start");
    EXPECT_EQ(store->transcriptDictation().sessionID, id);
    EXPECT_TRUE(factory->dictation->capturing);

    store->setSelectedSessionID(std::nullopt);
    run(stopTranscriptDictationFromToolbar(*store));
    EXPECT_EQ(store->selectedSessionID(), id) << "the toolbar's stop shows the dictation's session";
    EXPECT_FALSE(factory->dictation->capturing);
}

}  // namespace
}  // namespace velnor::test
