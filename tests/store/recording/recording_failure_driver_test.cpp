// A capture that fails mid-recording through the real session recording
// driver (system-managed back end) over recorder fakes on virtual time: the
// system-audio source goes away after two seconds, and the session ends as
// failed with the audio recorded so far kept on disk and in its segment,
// offering to transcribe it.

#include "capture/session/managed_recording_coordinator.h"
#include "capture/session/session_recording_driver.h"
#include "tests/capture/session_test_support.h"
#include "tests/store/recording/recording_fixture.h"

namespace velnor::test {
namespace {

class FailingRealDriver : public RecordingFixture {
protected:
    void SetUp() override {
        clock = audio.clock;
        RecordingFixture::SetUp();
        capture::AppleManagedRecordingCoordinator::Dependencies d;
        d.meters = audio.meters;
        d.safeguard = audio.safeguard();
        d.microphoneRecorders = audio.microphones;
        d.makeSystemRecorder = [this](std::shared_ptr<capture::CaptureHealthTelemetry>) {
            audio.system = std::make_shared<capture::test::FakeSystemRecorder>(audio.clock);
            return audio.system;
        };
        d.priorityGate = &audio.gate;
        d.clock = audio.clock;
        d.requestsRouteSample = false;
        real = std::make_shared<capture::SessionRecordingDriver>(
            audio.meters, std::make_unique<FakeRecordingDriver>(),
            std::make_unique<capture::AppleManagedRecordingCoordinator>(std::move(d)));
        customize = [this, base = customize](SessionStoreDependencies& deps) {
            base(deps);
            deps.recordingDriver = real;
            deps.recordingControl.priorityGate = &audio.gate;
        };
        store = makeStore(container);
        store->setBootRecoveryState(SessionStoreBootRecoveryState::ready);
    }

    template <class Done>
    void record(Done done, std::chrono::nanoseconds cap) {
        audio.runUntil(done, cap, std::chrono::milliseconds(50));
    }

    capture::test::CaptureFixture audio;
    std::shared_ptr<capture::SessionRecordingDriver> real;
};

TEST_F(FailingRealDriver, ASourceThatGoesAwayKeepsTheAudioRecordedSoFar) {
    const UUID id = seedSession();
    auto start = store->recording().startTranscription(id, SessionRecordingMode::remote);
    record([&] { return start.isReady(); }, std::chrono::seconds(10));
    platform::async::test::waitFor(start);
    ASSERT_TRUE(real->isRecording());
    const auto began = clock->now();
    record([&] { return clock->now().timeIntervalSince(began) >= 2.0; }, std::chrono::seconds(3));

    capture::RecordingCaptureFailure gone;
    gone.track = RecordingCaptureTrack::systemAudio;
    gone.origin = capture::RecordingCaptureFailure::Origin::stream;
    gone.domain = "com.apple.ScreenCaptureKit.SCStreamErrorDomain";
    gone.code = -3815;
    gone.message = "The audio device was removed.";
    audio.system->fail(gone);
    record([&] { return storedSession(id)->stateRaw == "transcription_failed" &&
                        !store->activeSessionCaptureTransition(); },
           std::chrono::seconds(10));

    EXPECT_FALSE(real->isRecording());
    auto session = storedSession(id);
    ASSERT_EQ(session->stateRaw, "transcription_failed");
    EXPECT_GE(session->durationSeconds.value_or(0), 2);
    ASSERT_TRUE(store->activeErrorAlert());
    // A system-audio interruption is settled by the stop report: the
    // microphone's audio can still be transcribed.
    EXPECT_EQ(store->activeErrorAlert()->title, "Transcribe the saved audio?");
    ASSERT_TRUE(store->recordingInterruption());
    EXPECT_EQ(store->recordingInterruption()->alertID, store->activeErrorAlert()->id);
    EXPECT_TRUE(journal().empty());
    auto segments = capture::audio_asset::decodedRecordingSegments(*storedAsset(id), session->startedAt);
    ASSERT_EQ(segments.size(), 1u);
    EXPECT_TRUE(segments[0].endedAt.has_value());
    ASSERT_TRUE(segments[0].therapistTrackPath);
    auto microphone = capture::RecordingTrackFileMetadata::read(*segments[0].therapistTrackPath);
    ASSERT_TRUE(microphone);
    EXPECT_GE(microphone->durationSeconds, 1.9) << "the microphone's two seconds are kept";
}

}  // namespace
}  // namespace velnor::test
