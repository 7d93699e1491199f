// A capture that fails mid-recording through the real session recording
// driver (system-managed back end) over recorder fakes on virtual time: the
// system-audio source goes away after two seconds and stays away, so every
// automatic restart fails: the session is paused with the audio recorded so
// far kept on disk and in its segment, and a retry is scheduled.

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
            if (sourceGone)
                audio.system->startError = platform::foundation::PlatformError("Velnor.Test", 5, "No such source.");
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

    // Virtual time stands still while file work runs on the pool, so a
    // slow machine does not eat into the restart's deadline; bounded.
    template <class Done>
    void record(Done done, std::chrono::nanoseconds cap) {
        audio.runSettled(done, cap, std::chrono::milliseconds(50));
    }

    capture::test::CaptureFixture audio;
    std::shared_ptr<capture::SessionRecordingDriver> real;
    bool sourceGone = false;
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
    sourceGone = true;
    audio.system->fail(gone);
    record([&] { return store->pendingCaptureRecovery().has_value() && !store->activeSessionCaptureTransition(); },
           std::chrono::seconds(30));

    EXPECT_FALSE(real->isRecording());
    auto session = storedSession(id);
    ASSERT_EQ(session->stateRaw, "paused");
    EXPECT_FALSE(store->reconnectingAudioSessionID().has_value());
    EXPECT_TRUE(journal().empty()) << "the failed attempts left nothing half-done";
    auto segments = capture::audio_asset::decodedRecordingSegments(*storedAsset(id), session->startedAt);
    ASSERT_EQ(segments.size(), 1u);
    EXPECT_TRUE(segments[0].endedAt.has_value());
    ASSERT_TRUE(segments[0].captureRecoveryGaps && segments[0].captureRecoveryGaps->size() == 1u);
    const auto& gap = segments[0].captureRecoveryGaps->front();
    EXPECT_EQ(gap.failedTrack, RecordingCaptureTrack::systemAudio);
    EXPECT_EQ(gap.outcome, RecordingCaptureGap::Outcome::reconnecting);
    EXPECT_EQ(store->pendingCaptureRecovery()->gapID, gap.id);
    EXPECT_EQ(segments[0].captureRecoveryAttemptCount, 3);
    ASSERT_TRUE(segments[0].therapistTrackPath);
    auto microphone = capture::RecordingTrackFileMetadata::read(*segments[0].therapistTrackPath);
    ASSERT_TRUE(microphone);
    EXPECT_GE(microphone->durationSeconds, 1.9) << "the microphone's two seconds are kept";
    // The retry is not this test's concern.
    store->captureRecovery().captureRecoveryRetryTask->cancel();
}

}  // namespace
}  // namespace velnor::test
