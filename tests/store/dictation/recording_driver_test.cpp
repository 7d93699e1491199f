// The dictation recording driver over the microphone recorder on the
// scripted input device and virtual time: a capture into its file, a busy
// driver, shared stops, and a start that a stop overtakes.

#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <thread>

#include "capture/legacy/microphone_recorder.h"
#include "capture/recording/capture_records.h"
#include "capture/recording/startup_diagnostics.h"
#include "platform/async/cancellation.h"
#include "platform/async/testing.h"
#include "platform/audio/audio_format.h"
#include "platform/audio/audio_input_engine.h"
#include "platform/audio/fake_input_engine.h"
#include "platform/foundation/clock.h"
#include "store/dictation/recording_driver.h"
#include "tests/capture/capture_test_support.h"

namespace velnor {
namespace {

using namespace std::chrono_literals;
using capture::RecorderWriteDiagnostics;
using capture::RecordingStartError;
using platform::audio::FakeAudioInputDevice;
namespace async_test = platform::async::test;

struct DictationDriverFixture : ::testing::Test {
    std::shared_ptr<platform::foundation::ManualClock> clock = std::make_shared<platform::foundation::ManualClock>();
    std::shared_ptr<FakeAudioInputDevice> device = std::make_shared<FakeAudioInputDevice>();
    capture::test::TempDir dir;
    RecordingCapturePipeline selected = RecordingCapturePipeline::legacy;
    std::shared_ptr<capture::MicrophoneRecorder> recorder;
    // Holds the recorder's start in its retry pause until set.
    std::shared_future<void> holdRetry;
    std::unique_ptr<MicrophoneDictationRecordingDriver> driver;

    void SetUp() override {
        device->setInputFormat(*platform::audio::AudioFormat::standard(platform::audio::CommonFormat::float32, 48000, 1, false));
        capture::MicrophoneRecorderEnvironment env;
        env.engines = device;
        env.clock = clock;
        env.sleep = [this](std::chrono::nanoseconds d) {
            clock->advance(d);
            if (holdRetry.valid()) holdRetry.wait_for(10s);
        };
        MicrophoneDictationEnvironment environment;
        recorder = std::make_shared<capture::MicrophoneRecorder>(env);
        environment.legacy = recorder;
        environment.clock = clock;
        environment.requestsRouteSample = false;
        driver = std::make_unique<MicrophoneDictationRecordingDriver>([this] { return selected; },
                                                                      RecordingStorageSafeguard{}, environment);
    }
    void TearDown() override {
        async_test::runToCompletion(driver->stop());
        driver.reset();
    }

    std::string path(const std::string& name) const { return (dir.path / name).string(); }
    uint64_t now() const { return uint64_t(clock->monotonic().count()); }
    void startLegacy(const std::string& name) {
        async_test::runToCompletion(driver->start(path(name), 1, RecordingCapturePipeline::legacy));
    }
};

TEST_F(DictationDriverFixture, RecordsTheMicrophoneIntoItsFileAndReportsTheStoppedCapture) {
    EXPECT_FALSE(driver->usesSystemManagedCapture());
    selected = RecordingCapturePipeline::appleManagedPCM;
    EXPECT_TRUE(driver->usesSystemManagedCapture());

    startLegacy("dictation.caf");
    EXPECT_TRUE(device->isRunning());
    EXPECT_FALSE(driver->usesSystemManagedCapture());  // the active capture decides
    for (int i = 0; i < 24; ++i) ASSERT_TRUE(device->deliver(2048, now() + uint64_t(i) * 42'666'667, 0.2f));
    // The writer commits on its own queue; the stop reads what it has committed.
    for (int spin = 0; spin < 5000; ++spin) {
        auto extent = recorder->committedAudioExtent();
        if (extent && extent->frameCount == 24 * 2048) break;
        std::this_thread::sleep_for(1ms);
    }

    const RecorderWriteDiagnostics diagnostics = async_test::runToCompletion(driver->stop());
    EXPECT_EQ(diagnostics, RecorderWriteDiagnostics{});
    EXPECT_FALSE(device->isRunning());
    auto meta = capture::RecordingTrackFileMetadata::read(path("dictation.caf"));
    ASSERT_TRUE(meta);
    EXPECT_EQ(meta->frameCount, 24 * 2048);
    // The extent read when the stop began, kept after the recorder reset.
    ASSERT_TRUE(driver->committedDurationSeconds());
    EXPECT_NEAR(*driver->committedDurationSeconds(), 24.0 * 2048 / 48000, 1e-9);
    // Nothing active: the last capture's diagnostics, and no frames to verify.
    EXPECT_EQ(async_test::runToCompletion(driver->stop()), RecorderWriteDiagnostics{});
    EXPECT_EQ(async_test::runToCompletion(driver->verifyStartupFrames(true, 1.5)).outcome,
              DictationFrameVerification::Outcome::noFrames);
}

TEST_F(DictationDriverFixture, TheMicrophonesLevelReachesTheToolbarsDictationProbe) {
    auto probe = std::make_shared<capture::LiveAudioMeterProbe>();
    driver->setLiveLevelProbe(probe);
    EXPECT_EQ(recorder->liveLevelProbe(), probe);
    probe->configure(true, 0.125);
    startLegacy("metered.caf");
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(device->deliver(2048, now() + uint64_t(i) * 42'666'667, 0.2f));
    for (int spin = 0; spin < 5000 && !probe->sample(); ++spin) std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(probe->sample().has_value());
    EXPECT_GT(probe->sample()->level, 0);
}

TEST_F(DictationDriverFixture, ABusyDriverRefusesAStartAndLeavesTheRunningCaptureAlone) {
    startLegacy("first.caf");
    for (auto pipeline : {RecordingCapturePipeline::legacy, RecordingCapturePipeline::appleManagedPCM}) {
        try {
            async_test::runToCompletion(driver->start(path("second.caf"), 1, pipeline));
            ADD_FAILURE() << "a second start was accepted";
        } catch (const RecordingStartError& e) {
            EXPECT_EQ(e.kind(), RecordingStartError::Kind::recorderUnavailable);
            EXPECT_EQ(e.message(), "Dictation capture is still active.");
        }
    }
    EXPECT_TRUE(device->isRunning());
    EXPECT_FALSE(std::filesystem::exists(path("second.caf")));

    // Two stops during one capture share it and stop the recorder once.
    auto a = driver->stop();
    auto b = driver->stop();
    // A start while the stop runs is refused too.
    EXPECT_THROW(async_test::runToCompletion(driver->start(path("third.caf"), 1, RecordingCapturePipeline::legacy)),
                 RecordingStartError);
    EXPECT_EQ(async_test::waitFor(a), async_test::waitFor(b));
    EXPECT_FALSE(device->isRunning());
    EXPECT_EQ(device->startsAttempted(), 1);
    startLegacy("fourth.caf");  // idle again
    EXPECT_TRUE(device->isRunning());
}

TEST_F(DictationDriverFixture, AStopThatOvertakesAStartLeavesNoMicrophoneRecording) {
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        // The recorder's start waits in its retry pause until the stop was asked.
        std::promise<void> release;
        holdRetry = release.get_future().share();
        device->queueStartFailure(platform::foundation::PlatformError(
            platform::audio::kAVAudioEngineErrorDomain, platform::audio::kAudioEngineFormatNotSupportedError, "busy"));
        auto starting = driver->start(path("take-" + std::to_string(round) + ".caf"), 1, RecordingCapturePipeline::legacy);
        auto stopping = driver->stop();
        release.set_value();
        EXPECT_THROW(async_test::waitFor(starting), platform::async::CancellationError);
        async_test::waitFor(stopping);
        EXPECT_FALSE(device->isRunning());
        EXPECT_EQ(async_test::runToCompletion(driver->verifyStartupFrames(true, 1.5)).outcome,
                  DictationFrameVerification::Outcome::noFrames);
    }
}

TEST_F(DictationDriverFixture, AFailedStartStopsWhatItBeganAndReportsTheError) {
    // The recorder cannot open a device without an input format.
    device->setInputFormat(std::nullopt);
    EXPECT_ANY_THROW(async_test::runToCompletion(driver->start(path("none.caf"), 1, RecordingCapturePipeline::legacy)));
    EXPECT_FALSE(device->isRunning());
    EXPECT_EQ(async_test::runToCompletion(driver->verifyStartupFrames(true, 1.5)).outcome,
              DictationFrameVerification::Outcome::noFrames);

    // A system-managed start needs a file.
    try {
        async_test::runToCompletion(driver->start(std::nullopt, 1, RecordingCapturePipeline::appleManagedPCM));
        ADD_FAILURE() << "a start without a file was accepted";
    } catch (const RecordingStartError& e) {
        EXPECT_EQ(e.kind(), RecordingStartError::Kind::diskUnavailable);
    }
    EXPECT_EQ(async_test::runToCompletion(driver->stop()), RecorderWriteDiagnostics{});
    EXPECT_EQ(driver->committedDurationSeconds(), std::nullopt);
}

}  // namespace
}  // namespace velnor
