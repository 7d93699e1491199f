// A saved dictation through the session transcription controller (scripted
// range executor, virtual time): its one microphone segment in dictation
// mode, the transcript's plain text, a retry's scheduler and the cancel.

#include <gtest/gtest.h>

#include "store/dictation/controller_transcription.h"
#include "tests/speech/session_transcription/controller_harness.h"
#include "tests/speech/support/running.h"

namespace velnor::txtest {
namespace {

using speechtest::Running;

RecordingSegmentMetadata dictationSegment(const std::string& mic) {
    RecordingSegmentMetadata s;
    s.therapistTrackPath = mic;
    s.clientTrackPath = "";
    s.microphoneCaptureExpected = true;
    s.systemAudioCaptureExpected = false;
    return s;
}

TEST(ControllerDictationTranscription, TheTranscriptOfTheMicrophoneIsJoinedAndTrimmed) {
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{}, ""},
        {{"  \n"}, ""},
        {{"hello", "world"}, "hello world"},
        {{" first\n", "second "}, "first\n second"},
        {{"\t", "x", "\n"}, "x"},
    };
    for (const auto& [texts, expected] : cases) EXPECT_EQ(dictationTranscriptPlainText(texts), expected);
}

TEST(ControllerDictationTranscription, FinalizesTheDictationsOneSegmentAndCancelsItsRun) {
    Harness h;
    std::shared_ptr<Controller> controller(h.controller.get(), [](Controller*) {});
    ControllerDictationTranscription transcription(controller);
    const auto mic = h.track("microphone.wav", 25);

    // A retry starts the scheduler first, under its attempt.
    DictationTranscriptionAttempt attempt{"correlation", "attempt-1", DictationTranscriptionAttempt::Trigger::manualRetry};
    Running<void> starting(transcription.startScheduler(h.sessionID, dictationSegment(mic), h.directory(), attempt));
    ASSERT_TRUE(h.runUntil([&] { return starting.done(); }));
    starting.get();

    Running<std::string> finalizing(
        transcription.finalizeTranscription(h.sessionID, dictationSegment(mic), h.directory(), attempt));
    ASSERT_TRUE(h.runUntil([&] { return finalizing.done(); }));
    EXPECT_EQ(finalizing.get(), wordOf(AudioTrackKind::mic, 0, 0) + " " + wordOf(AudioTrackKind::mic, 0, 144000) + " " +
                                    wordOf(AudioTrackKind::mic, 0, 288000));
    ASSERT_FALSE(h.executor->executed.empty());
    for (const auto& request : h.executor->executed) EXPECT_EQ(request.job.metadata.sourceTrack, AudioTrackKind::mic);
    const auto stored = h.stored();
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->recordingMode, SessionRecordingMode::dictation);

    Running<void> cancelling(transcription.cancelTranscription(h.sessionID, true));
    ASSERT_TRUE(h.runUntil([&] { return cancelling.done(); }));
    cancelling.get();
    EXPECT_FALSE(h.stored().has_value()) << "the checkpoint was removed as asked";
}

}  // namespace
}  // namespace velnor::txtest
