// The system-managed back end with the real system-audio recorder over the
// fake stream, on virtual time: a stream that stops with an error reaches
// the store once, through the session and the driver, and lands in the stop
// record; a declined stream refuses the start with the permission message.

#include <gtest/gtest.h>

#include "capture/session/managed_recording_coordinator.h"
#include "capture/session/session_recording_driver.h"
#include "capture/system_audio/capture_lease.h"
#include "platform/dispatch/dispatch_queue.h"
#include "tests/capture/session_test_support.h"

namespace velnor::capture::test {
namespace {

using platform::audio::FakeAudioBufferScript;
using platform::audio::FakeSystemAudioCapture;
using platform::audio::SCStreamErrorCode;

struct StreamFixture : CaptureFixture {
    std::shared_ptr<FakeSystemAudioCapture> capture = std::make_shared<FakeSystemAudioCapture>();
    std::shared_ptr<ScreenCaptureKitCaptureLease> lease = std::make_shared<ScreenCaptureKitCaptureLease>();
    std::unique_ptr<SessionRecordingDriver> driver;
    std::vector<RecordingCoordinatorFailure> reported;
    std::optional<FakeAudioBufferScript> script;

    StreamFixture() {
        AppleManagedRecordingCoordinator::Dependencies d;
        d.meters = meters;
        d.safeguard = safeguard();
        d.microphoneRecorders = microphones;
        d.makeSystemRecorder = [this](std::shared_ptr<CaptureHealthTelemetry>) {
            return std::make_shared<ScreenCaptureKitSystemAudioRecorder>(
                true, ScreenCaptureKitSystemAudioRecorder::Configuration{48000, 2, 64, false}, nullptr,
                SystemAudioRecorderEnvironment{capture, clock, lease});
        };
        d.priorityGate = &gate;
        d.clock = clock;
        d.requestsRouteSample = false;
        driver = std::make_unique<SessionRecordingDriver>(meters, nullptr,
                                                          std::make_unique<AppleManagedRecordingCoordinator>(std::move(d)));
        driver->handlers().recordingDidFail = [this](const RecordingCoordinatorFailure& f) { reported.push_back(f); };
    }
    // Ten-millisecond buffers on both tracks, 50 ms of virtual time a step.
    void play(std::chrono::milliseconds duration) {
        for (auto t = 0ms; t < duration; t += 50ms) {
            async_test::drainEvents();
            if (auto* mic = microphone()) mic->deliver(2400);
            if (auto stream = capture->lastStream(); stream && stream->isRunning()) {
                if (!script) script.emplace(48000, 2, uint64_t(clock->monotonic().count()));
                for (int i = 0; i < 5; ++i) stream->deliver(script->next(480, 0.2f, 440));
                stream->queue(platform::audio::SCStreamOutputType::audio)->sync([] {});
            }
            clock->advance(50ms);
            async_test::drainEvents();
        }
    }
    TaskHandle<RecordingCaptureMetadata> start() {
        auto* d = driver.get();
        const RecordingFileSet f = files;
        return TaskHandle<RecordingCaptureMetadata>::start([d, f](CancellationToken) {
            return d->startRecording(f, true, true, RecordingEchoCancellationMode::disabled, {}, 1.5);
        });
    }
    RecordingStopMetadata stop(bool afterFailure) {
        auto* d = driver.get();
        auto task = TaskHandle<RecordingStopMetadata>::start(
            [d, afterFailure](CancellationToken) { return d->stopRecording(afterFailure); });
        for (int i = 0; i < 200 && !task.isFinished(); ++i) play(50ms);
        return async_test::runToCompletion(task.result());
    }
};

TEST(ManagedCaptureOnTheStream, AStreamErrorReachesTheStoreOnceAndTheStopRecord) {
    StreamFixture f;
    auto start = f.start();
    for (int i = 0; i < 100 && !start.isFinished(); ++i) f.play(50ms);
    const auto metadata = async_test::runToCompletion(start.result());
    ASSERT_TRUE(metadata.systemAudioTimelineOriginHostTime);
    f.play(1000ms);
    EXPECT_TRUE(f.reported.empty());

    f.capture->lastStream()->stopWithError(SCStreamErrorCode::systemStoppedStream);
    f.play(500ms);
    ASSERT_EQ(f.reported.size(), 1u);
    ASSERT_TRUE(f.reported[0].captureFailure);
    EXPECT_EQ(f.reported[0].captureFailure->track, RecordingCaptureTrack::systemAudio);
    EXPECT_EQ(f.reported[0].captureFailure->domain, platform::audio::kSCStreamErrorDomain);
    EXPECT_EQ(f.reported[0].captureFailure->code, int64_t(SCStreamErrorCode::systemStoppedStream));
    EXPECT_EQ(f.reported[0].captureGeneration, f.driver->captureGeneration());

    const auto stop = f.stop(true);
    ASSERT_TRUE(stop.systemAudioCaptureInterruption);
    EXPECT_EQ(stop.systemAudioCaptureInterruption->phase, RecordingCaptureInterruptionPhase::activeCapture);
    EXPECT_EQ(stop.systemAudioCaptureInterruption->errorCode, int64_t(SCStreamErrorCode::systemStoppedStream));
    ASSERT_TRUE(stop.systemAudioFileMetadata);
    EXPECT_GT(stop.systemAudioFileMetadata->durationSeconds, 1.0) << "the audio before the error is kept";
    EXPECT_EQ(f.reported.size(), 1u);
    EXPECT_FALSE(f.driver->isRecording());
    // The recorder's ten-second lease timer outlives the start; let it run out
    // so nothing it holds is left at exit.
    f.play(11000ms);
}

TEST(ManagedCaptureOnTheStream, ADeclinedStreamRefusesTheStartWithThePermissionMessage) {
    StreamFixture f;
    f.capture->failContent(platform::audio::makeStreamError(SCStreamErrorCode::userDeclined, "declined"));
    auto start = f.start();
    for (int i = 0; i < 100 && !start.isFinished(); ++i) f.play(50ms);
    ASSERT_TRUE(start.isFinished());
    try {
        async_test::runToCompletion(start.result());
        FAIL() << "the start went through";
    } catch (const RecordingStartError& e) {
        EXPECT_EQ(e.kind(), RecordingStartError::Kind::systemAudioPermissionDenied);
        EXPECT_STREQ(e.what(), "Screen & System Audio Recording permission was denied.");
    }
    EXPECT_FALSE(f.driver->isRecording());
    EXPECT_TRUE(f.gate.activeSessionIDs().empty());
    // The recorder's ten-second lease timer outlives the start; let it run out
    // so nothing it holds is left at exit.
    f.play(11000ms);
}

}  // namespace
}  // namespace velnor::capture::test
