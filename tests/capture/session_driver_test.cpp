// The session recording driver: routing by pipeline, one attempt at a time,
// the start token, and handler forwarding, with a scripted legacy back end
// and the real system-managed one on fakes.

#include <gtest/gtest.h>

#include "capture/legacy/audio_recording_coordinator.h"
#include "capture/session/managed_recording_coordinator.h"
#include "capture/session/session_recording_driver.h"
#include "tests/capture/session_test_support.h"

namespace velnor::capture::test {
namespace {

// A legacy back end whose start the test releases or fails.
class ScriptedLegacy final : public SessionRecordingDriving {
public:
    explicit ScriptedLegacy(std::shared_ptr<ManualClock> clock) : clock_(std::move(clock)) {}
    bool holdStart = false;
    std::optional<std::string> startError;
    int starts = 0, stops = 0;
    bool recording = false;
    std::optional<uint32_t> deviceID;
    RecordingDriverHandlers handlers_;

    RecordingCapturePipeline capturePipeline() const override { return RecordingCapturePipeline::legacy; }
    bool usesSystemManagedCapture() const override { return false; }
    std::shared_ptr<RecordingStartupDiagnostics> startupDiagnostics() const override { return nullptr; }
    void setStartupDiagnostics(std::shared_ptr<RecordingStartupDiagnostics>) override {}
    std::shared_ptr<CaptureHealthTelemetry> activeCaptureHealth() const override { return nullptr; }
    void setAutomaticCaptureRecoveryDeadline(std::optional<std::chrono::steady_clock::time_point>) override {}
    RecordingDriverHandlers& handlers() override { return handlers_; }
    std::optional<uint32_t> microphoneDeviceID() const override { return deviceID; }
    void setMicrophoneDeviceID(std::optional<uint32_t> id) override { deviceID = id; }
    bool isRecording() const override { return recording; }
    std::optional<UUID> captureGeneration() const override { return std::nullopt; }
    RecordingEchoCancellationMode echoCancellationMode() const override { return RecordingEchoCancellationMode::shadow; }
    bool activeCaptureIncludesMicrophone() const override { return recording; }
    bool activeCaptureIncludesSystemAudio() const override { return false; }
    QCoro::Task<void> prewarmMicrophoneRoute(double) override {
        if (recording) throw RecordingStartError(RecordingStartError::Kind::recorderUnavailable, kRecordingAlreadyInProgress);
        co_return;
    }
    QCoro::Task<void> prepareCapture(bool, double) override { co_return; }
    QCoro::Task<RecordingCaptureMetadata> startRecording(const RecordingFileSet&, bool, bool,
                                                         RecordingEchoCancellationMode, OutputRouteProbe,
                                                         double) override {
        ++starts;
        while (holdStart) co_await platform::async::sleepFor(10ms, {}, clock_);
        if (startError) throw RecordingStartError(RecordingStartError::Kind::recorderUnavailable, *startError);
        recording = true;
        co_return RecordingCaptureMetadata{};
    }
    QCoro::Task<RecordingStopMetadata> stopRecording(bool) override {
        ++stops;
        recording = false;
        RecordingStopMetadata stop;
        stop.microphoneCaptureExpected = true;
        co_return stop;
    }
    std::optional<RecordingCommittedAudioExtent> committedAudioExtent(RecordingCaptureTrack) const override {
        return RecordingCommittedAudioExtent{5, 16000};
    }
    QCoro::Task<bool> verifyCommittedAudio(RecordingCaptureTrack) override { co_return recording; }
    std::optional<RecordingCommittedAudioExtent> committedRawMicrophoneExtent() const override { return std::nullopt; }
    bool commitEchoCancellationFailover(const RecordingEchoCancellationFailover&) override { return recording; }

private:
    std::shared_ptr<ManualClock> clock_;
};

struct DriverFixture : CaptureFixture {
    ScriptedLegacy* legacy = nullptr;
    std::unique_ptr<SessionRecordingDriver> driver;
    std::vector<RecordingCoordinatorFailure> reported;
    std::vector<SystemAudioCaptureEvent> systemEvents;
    std::vector<MicrophoneCaptureInterruption> stalls;

    DriverFixture() {
        auto d = coordinatorDependencies();
        auto scripted = std::make_unique<ScriptedLegacy>(clock);
        legacy = scripted.get();
        driver = std::make_unique<SessionRecordingDriver>(meters, std::move(scripted),
                                                          std::make_unique<AppleManagedRecordingCoordinator>(std::move(d)));
        driver->handlers().recordingDidFail = [this](const RecordingCoordinatorFailure& f) { reported.push_back(f); };
        driver->handlers().systemAudioCaptureEventHandler = [this](const SystemAudioCaptureEvent& e) {
            systemEvents.push_back(e);
        };
        driver->handlers().microphoneCaptureDidStall = [this](const MicrophoneCaptureInterruption& i) {
            stalls.push_back(i);
        };
    }
    TaskHandle<RecordingCaptureMetadata> start(RecordingCapturePipeline pipeline, bool system = true) {
        RecordingFileSet fileSet = files;
        fileSet.capturePipeline = pipeline;
        auto* d = driver.get();
        return TaskHandle<RecordingCaptureMetadata>::start([d, fileSet, system](CancellationToken) {
            return d->startRecording(fileSet, true, system, RecordingEchoCancellationMode::disabled, {}, 1.5);
        });
    }
    RecordingStopMetadata stop() {
        auto* d = driver.get();
        auto task = TaskHandle<RecordingStopMetadata>::start([d](CancellationToken) { return d->stopRecording(false); });
        runUntil([&] { return task.isFinished(); }, 5s, 50ms, false, false);
        return async_test::runToCompletion(task.result());
    }
};

std::string outcome(DriverFixture& f, TaskHandle<RecordingCaptureMetadata>& task) {
    f.runUntil([&] { return task.isFinished(); }, 10s);
    try {
        async_test::runToCompletion(task.result());
    } catch (const platform::async::CancellationError&) {
        return "cancelled";
    } catch (const std::exception& e) {
        return e.what();
    }
    return "started";
}

TEST(SessionRecordingDriver, RoutesByPipelineAndAnswersForTheActiveBackEnd) {
    DriverFixture f;
    EXPECT_TRUE(f.driver->usesSystemManagedCapture());
    EXPECT_FALSE(f.driver->isRecording());
    EXPECT_FALSE(f.driver->committedAudioExtent(RecordingCaptureTrack::microphone));

    auto legacy = f.start(RecordingCapturePipeline::legacy);
    EXPECT_EQ(outcome(f, legacy), "started");
    EXPECT_EQ(f.legacy->starts, 1);
    EXPECT_EQ(f.driver->capturePipeline(), RecordingCapturePipeline::appleManagedPCM);
    EXPECT_FALSE(f.driver->usesSystemManagedCapture());
    EXPECT_TRUE(f.driver->isRecording());
    EXPECT_EQ(f.driver->echoCancellationMode(), RecordingEchoCancellationMode::shadow);
    EXPECT_EQ(f.driver->committedAudioExtent(RecordingCaptureTrack::microphone), (RecordingCommittedAudioExtent{5, 16000}));
    // The system-managed back end holds nothing: its prewarm succeeds; the
    // legacy one refuses while it records.
    auto prewarm = f.driver->prewarmMicrophoneRoute(1.5);
    EXPECT_NO_THROW(async_test::waitFor(prewarm));
    auto prepare = f.driver->prepareCapture(false, 1.5);
    EXPECT_THROW(async_test::waitFor(prepare), RecordingStartError);
    f.stop();
    EXPECT_EQ(f.legacy->stops, 1);
    EXPECT_TRUE(f.driver->usesSystemManagedCapture());

    auto managed = f.start(RecordingCapturePipeline::appleManagedPCM);
    EXPECT_EQ(outcome(f, managed), "started");
    EXPECT_EQ(f.legacy->starts, 1);
    EXPECT_TRUE(f.driver->usesSystemManagedCapture());
    EXPECT_TRUE(f.driver->isRecording());
    EXPECT_TRUE(f.driver->captureGeneration());
    EXPECT_TRUE(f.driver->activeCaptureIncludesSystemAudio());
    auto verify = f.driver->verifyCommittedAudio(RecordingCaptureTrack::systemAudio);
    EXPECT_TRUE(async_test::waitFor(verify));
    const auto stop = f.stop();
    EXPECT_EQ(stop.capturePipeline, RecordingCapturePipeline::appleManagedPCM);
    EXPECT_FALSE(f.driver->isRecording());
    EXPECT_EQ(f.systemEvents.size(), 3u) << "forwarded unchanged";
}

TEST(SessionRecordingDriver, OneAttemptAtATime) {
    DriverFixture f;
    f.legacy->holdStart = true;
    auto first = f.start(RecordingCapturePipeline::legacy);
    async_test::drainEvents();
    auto second = f.start(RecordingCapturePipeline::appleManagedPCM);
    EXPECT_EQ(outcome(f, second), kCaptureAttemptStillActive);
    f.legacy->holdStart = false;
    EXPECT_EQ(outcome(f, first), "started");
    f.stop();
}

TEST(SessionRecordingDriver, AStopWhileIdleTouchesNoBackEnd) {
    DriverFixture f;
    const auto stop = f.stop();
    EXPECT_EQ(stop.microphoneCaptureExpected, false);
    EXPECT_FALSE(stop.postSessionAECIntervals);
    EXPECT_EQ(f.legacy->stops, 0);
}

TEST(SessionRecordingDriver, AStartThatFailsAfterAStopLeavesTheNewerAttemptAlone) {
    DriverFixture f;
    f.legacy->holdStart = true;
    f.legacy->startError = "legacy start failed";
    auto stale = f.start(RecordingCapturePipeline::legacy);
    async_test::drainEvents();
    f.stop();  // the driver is idle again
    EXPECT_EQ(f.legacy->stops, 1);
    auto newer = f.start(RecordingCapturePipeline::appleManagedPCM);
    EXPECT_EQ(outcome(f, newer), "started");
    f.legacy->holdStart = false;
    EXPECT_EQ(outcome(f, stale), "legacy start failed");
    EXPECT_TRUE(f.driver->isRecording()) << "the newer attempt is untouched";
    EXPECT_TRUE(f.driver->usesSystemManagedCapture());
    f.stop();
}

TEST(SessionRecordingDriver, AFailedStartReturnsToIdleAndPassesTheErrorOn) {
    DriverFixture f;
    auto older = f.start(RecordingCapturePipeline::appleManagedPostSession);
    EXPECT_EQ(outcome(f, older), kCaptureBackendMismatch);
    auto next = f.start(RecordingCapturePipeline::appleManagedPCM);
    EXPECT_EQ(outcome(f, next), "started");
    f.stop();
}

TEST(SessionRecordingDriver, TheDeviceIdentifierGoesToTheLegacyBackEndOnly) {
    DriverFixture f;
    f.driver->setMicrophoneDeviceID(42);
    EXPECT_EQ(f.driver->microphoneDeviceID(), 42u);
    EXPECT_EQ(f.legacy->deviceID, 42u);
    EXPECT_FALSE(f.driver->nativeBackEnd().microphoneDeviceID());
}

TEST(SessionRecordingDriver, ReportsOfEitherBackEndReachTheStoreAlsoWhenIdle) {
    DriverFixture f;
    const UUID generation = UUID::random();
    f.legacy->handlers().recordingDidFail(RecordingCoordinatorFailure{"late", generation, std::nullopt});
    f.legacy->handlers().microphoneCaptureDidStall(MicrophoneCaptureInterruption{});
    ASSERT_EQ(f.reported.size(), 1u);
    EXPECT_EQ(f.reported[0].captureGeneration, generation);
    EXPECT_EQ(f.stalls.size(), 1u);
    f.driver->nativeBackEnd().handlers().systemAudioCaptureEventHandler(
        SystemAudioCaptureEvent{SystemAudioCaptureEvent::Kind::stopped, generation, std::nullopt});
    EXPECT_EQ(f.systemEvents.size(), 1u);
}

TEST(SessionRecordingDriver, TheProductionDriverHoldsTheRealLegacyBackEndAndChoosesTheManagedPipeline) {
    SessionRecordingDriver driver;
    EXPECT_TRUE(driver.liveAudioMeters() && driver.liveAudioMeters()->microphone && driver.liveAudioMeters()->system);
    EXPECT_EQ(driver.capturePipeline(), RecordingCapturePipeline::appleManagedPCM);
    EXPECT_TRUE(driver.usesSystemManagedCapture());
    EXPECT_NE(dynamic_cast<AudioRecordingCoordinator*>(&driver.legacyBackEnd()), nullptr);
    EXPECT_FALSE(driver.isRecording());
}

}  // namespace
}  // namespace velnor::capture::test
