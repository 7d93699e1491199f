#include "store/recording/recording_control_area.h"
#include "store/speech/diarization_controller_callbacks.h"
#include "tests/store/speech/speech_fixture.h"

namespace velnor::test {
namespace {

using Event = SessionDiarizationController::Event;

class DiarizationControllerCallbacks : public SpeechFixture {
protected:
    void SetUp() override {
        SpeechFixture::SetUp();
        installStoreCallbacks(configuration, *store);
    }
    SessionDiarizationController::Configuration configuration;
};

TEST_F(DiarizationControllerCallbacks, ReachTheStoreWhileItLives) {
    const UUID sessionID = seedSession("processing_transcription");
    const UUID generation = UUID::random();
    controllers->generation = generation;

    EXPECT_EQ(platform::async::test::runToCompletion(configuration.captureAllowsBackgroundProcessing()),
              store->recording().allowsBackgroundSpeechProcessing());
    run(configuration.persistMemoryDeferral(sessionID, SessionDiarizationMemoryDeferralTrigger::systemUrgent));
    auto deferral = store->fetchDiarizationDeferralRecord(sessionID);
    ASSERT_TRUE(deferral);
    EXPECT_EQ(deferral->triggerRaw, "system_urgent");

    run(configuration.eventHandler(Event::memoryDeferredWaiting(sessionID, true)));
    run(configuration.eventHandler(Event::recoveryStatus(sessionID, generation, true)));
    EXPECT_EQ(store->diarizationMemoryWaitSessionIDs(), SessionIDSet{sessionID});
    EXPECT_EQ(store->diarizationRecoverySessionIDs(), SessionIDSet{sessionID});
    run(configuration.eventHandler(Event::failed(sessionID, "worker exited")));
    EXPECT_TRUE(store->diarizationMemoryWaitSessionIDs().empty());
    EXPECT_EQ(store->diarizationRecoverySessionIDs(), SessionIDSet{sessionID});
}

TEST_F(DiarizationControllerCallbacks, RefuseBackgroundWorkAndChangeNothingOnceTheStoreIsGone) {
    store.reset();
    EXPECT_FALSE(platform::async::test::runToCompletion(configuration.captureAllowsBackgroundProcessing()));
    EXPECT_NO_THROW(run(configuration.persistMemoryDeferral(UUID::random(),
                                                            SessionDiarizationMemoryDeferralTrigger::systemWarning)));
    EXPECT_NO_THROW(run(configuration.eventHandler(Event::memoryDeferredWaiting(UUID::random(), true))));
}

}  // namespace
}  // namespace velnor::test
