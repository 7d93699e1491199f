// The store records a session through the real session recording driver
// (system-managed back end) over recorder fakes on virtual time: start,
// three seconds of audio, stop; the committed audio asset, its segment and
// the files on disk are checked.

#include "capture/session/managed_recording_coordinator.h"
#include "capture/session/session_recording_driver.h"
#include "tests/capture/session_test_support.h"
#include "tests/store/recording/recording_fixture.h"

namespace velnor::test {
namespace {

class RealDriver : public RecordingFixture {
protected:
    void SetUp() override {
        clock = audio.clock;
        RecordingFixture::SetUp();
        auto d = audio.coordinatorDependencies();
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

    // Advances virtual time in 50 ms steps, feeding both recorders, until
    // done; time stands still while file work runs on the pool.
    template <class Done>
    void record(Done done, std::chrono::nanoseconds cap) {
        audio.runSettled(done, cap, std::chrono::milliseconds(50));
    }

    capture::test::CaptureFixture audio;
    std::shared_ptr<capture::SessionRecordingDriver> real;
};

TEST_F(RealDriver, ThreeSecondsRecordedAreCommittedWithTheirSegmentAndFiles) {
    const UUID id = seedSession();
    auto start = store->recording().startTranscription(id, SessionRecordingMode::remote);
    record([&] { return start.isReady(); }, std::chrono::seconds(10));
    platform::async::test::waitFor(start);
    ASSERT_TRUE(real->isRecording()) << (store->activeErrorAlert() ? store->activeErrorAlert()->message : "");
    EXPECT_EQ(storedSession(id)->stateRaw, "recording");

    const auto began = clock->now();
    record([&] { return clock->now().timeIntervalSince(began) >= 3.0; }, std::chrono::seconds(4));

    auto stop = store->recording().stopSession(id);
    record([&] { return stop.isReady(); }, std::chrono::seconds(10));
    platform::async::test::waitFor(stop);

    EXPECT_FALSE(real->isRecording());
    EXPECT_FALSE(store->activeSessionCaptureTransition().has_value());
    EXPECT_TRUE(journal().empty());
    auto session = storedSession(id);
    EXPECT_EQ(session->stateRaw, "processing_transcription");
    EXPECT_GE(session->durationSeconds.value_or(0), 3);
    auto asset = storedAsset(id);
    ASSERT_TRUE(asset);
    EXPECT_EQ(asset->therapistTrackStatusRaw, "finalized");
    EXPECT_EQ(asset->clientTrackStatusRaw, "finalized");
    auto segments = capture::audio_asset::decodedRecordingSegments(*asset, session->startedAt);
    ASSERT_EQ(segments.size(), 1u);
    const auto& segment = segments[0];
    EXPECT_EQ(segment.capturePipeline, RecordingCapturePipeline::appleManagedPCM);
    EXPECT_TRUE(segment.endedAt.has_value());
    ASSERT_TRUE(segment.therapistTrackPath);
    ASSERT_FALSE(segment.clientTrackPath.empty());
    for (const auto& path : {*segment.therapistTrackPath, segment.clientTrackPath}) {
        EXPECT_TRUE(std::filesystem::exists(path)) << path;
        auto metadata = capture::RecordingTrackFileMetadata::read(path);
        ASSERT_TRUE(metadata) << path;
        EXPECT_GE(metadata->durationSeconds, 3.0) << path;
    }
}

}  // namespace
}  // namespace velnor::test
