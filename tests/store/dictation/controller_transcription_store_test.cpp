// A saved dictation transcribed into its session by the store through the
// session transcription controller (scripted range executor, virtual time).

#include "store/dictation/controller_transcription.h"
#include "tests/speech/session_transcription/controller_harness.h"
#include "tests/speech/support/running.h"
#include "tests/store/dictation/dictation_fixture.h"

namespace velnor::test {
namespace {

class DictationThroughTheController : public DictationFixture {
protected:
    void SetUp() override {
        DictationFixture::SetUp();
        std::shared_ptr<SessionTranscriptionController> controller(harness.controller.get(),
                                                                   [](SessionTranscriptionController*) {});
        auto real = std::make_shared<ControllerDictationTranscription>(controller);
        auto base = customize;
        customize = [base, real](SessionStoreDependencies& d) {
            base(d);
            d.dictationTranscription = real;
        };
        store = makeStore(container);
        store->setBootRecoveryState(SessionStoreBootRecoveryState::ready);
    }
    void TearDown() override {
        store.reset();
        harness.settle();
    }
    txtest::Harness harness;
};

TEST_F(DictationThroughTheController, TheRecognisedWordsAreCommittedToTheSession) {
    const UUID sessionID = seedSession("processing_transcription");
    auto d = seedDictation(sessionID, {.state = "transcribing", .endedAt = clock->now()});

    speechtest::Running<void> run(area().transcribeSavedDictation(sessionID, d.id, std::nullopt));
    ASSERT_TRUE(harness.runUntil([&] { return run.done(); }));
    run.get();

    // One second of microphone audio is one range; the scripted executor names it.
    auto session = storedSession(sessionID);
    EXPECT_EQ(session->transcriptText, "Dictated by therapist\n" + txtest::wordOf(AudioTrackKind::mic, 0, 0));
    EXPECT_EQ(session->stateRaw, "processing_note");
    EXPECT_EQ(storedDictation(sessionID), nullptr);
    EXPECT_FALSE(folderExists(d));
    EXPECT_EQ(noteLaunches, std::vector<UUID>{sessionID});
    ASSERT_EQ(harness.executor->executed.size(), 1u);
    EXPECT_EQ(harness.executor->executed.front().job.metadata.sourceTrack, AudioTrackKind::mic);
}

// The controller's errors are the ones the speech pipeline sorts: a stalled
// inference takes the stalled path, any other controller error fails.
TEST(ControllerErrors, AStalledInferenceOfTheControllerTakesTheStalledPath) {
    using ControllerError = SessionTranscriptionController::ControllerError;
    EXPECT_EQ(sortSpeechPipelineError(std::make_exception_ptr(ControllerError::inferenceStalled("worker stalled"))),
              SpeechPipelineFailurePath::inferenceStalled);
    EXPECT_EQ(sortSpeechPipelineError(std::make_exception_ptr(ControllerError::blockedRange("0-30"))),
              SpeechPipelineFailurePath::failed);
}

}  // namespace
}  // namespace velnor::test
