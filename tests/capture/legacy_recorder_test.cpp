// The microphone recorder on the scripted input device and virtual time:
// start attempts and their retry, the write pipeline's file and losses,
// the zero-frame file, and the start-up frame verification.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "capture/devices/core_audio_properties.h"
#include "capture/legacy/microphone_recorder.h"
#include "capture/recording/startup_diagnostics.h"
#include "platform/async/testing.h"
#include "platform/audio/audio_file.h"
#include "platform/audio/fake_input_engine.h"
#include "platform/foundation/clock.h"
#include "tests/capture/capture_test_support.h"

namespace velnor::capture {
namespace {

using namespace std::chrono_literals;
using platform::audio::AudioFormat;
using platform::audio::CommonFormat;
using platform::audio::FakeAudioInputDevice;
using platform::foundation::ManualClock;
using platform::foundation::PlatformError;
using Kind = MicrophoneRecorder::StartupFrameVerification::Kind;
namespace async_test = platform::async::test;

AudioFormat floatFormat(double rate, uint32_t channels) {
    return *AudioFormat::standard(CommonFormat::float32, rate, channels, false);
}

PlatformError formatNotSupported() {
    return PlatformError(platform::audio::kAVAudioEngineErrorDomain, platform::audio::kAudioEngineFormatNotSupportedError,
                         "format not supported");
}

QCoro::Task<void> collectVerdict(QCoro::Task<MicrophoneRecorder::StartupFrameVerification> task,
                                 std::shared_ptr<std::optional<MicrophoneRecorder::StartupFrameVerification>> out) {
    out->emplace(co_await task);
}

struct MicrophoneFixture : ::testing::Test {
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    std::shared_ptr<FakeAudioInputDevice> device = std::make_shared<FakeAudioInputDevice>();
    std::vector<std::chrono::nanoseconds> pauses;
    test::TempDir dir;
    std::unique_ptr<MicrophoneRecorder> recorder;

    void SetUp() override {
        device->setInputFormat(floatFormat(48000, 1));
        MicrophoneRecorderEnvironment env;
        env.engines = device;
        env.clock = clock;
        env.sleep = [this](std::chrono::nanoseconds d) {
            pauses.push_back(d);
            clock->advance(d);
        };
        recorder = std::make_unique<MicrophoneRecorder>(env);
    }
    void TearDown() override { recorder->stop(false); }

    std::string path(const std::string& name) const { return (dir.path / name).string(); }
    uint64_t now() const { return uint64_t(clock->monotonic().count()); }
    std::vector<std::chrono::nanoseconds> startPauses() const {
        std::vector<std::chrono::nanoseconds> out;
        for (auto p : pauses)
            if (p == 50ms) out.push_back(p);
        return out;
    }

    // Delivers `perStep` frames every 50 ms of virtual time while verifying.
    MicrophoneRecorder::StartupFrameVerification verify(double timeout, bool requireCommitted, uint32_t perStep,
                                                        std::function<void(int)> eachStep = {},
                                                        bool awaitWriter = false) {
        auto out = std::make_shared<std::optional<MicrophoneRecorder::StartupFrameVerification>>();
        auto task = recorder->verifyStartupFrames(timeout, requireCommitted);
        collectVerdict(std::move(task), out);
        for (int step = 0; step < 400 && !*out; ++step) {
            if (eachStep) eachStep(step);
            if (perStep) device->deliver(perStep, now());
            // The writer runs on a thread of its own: when a file is being
            // written, give it (within a bound) what was delivered, or the
            // time to fail, before virtual time moves on.
            for (auto until = std::chrono::steady_clock::now() + 2s;
                 awaitWriter && std::chrono::steady_clock::now() < until;) {
                auto extent = recorder->committedAudioExtent();
                if (extent && extent->frameCount >= recorder->writtenFrameCount()) break;
                if (recorder->firstWriteErrorMessage()) break;
                std::this_thread::sleep_for(1ms);
            }
            clock->advance(50ms);
            async_test::drainEvents();
        }
        EXPECT_TRUE(out->has_value());
        return out->value_or(MicrophoneRecorder::StartupFrameVerification{});
    }
};

TEST_F(MicrophoneFixture, RecordsTapBuffersIntoAPcm16FileAndReportsACleanStop) {
    recorder->setDeviceID(7);
    recorder->start(path("mic.caf"), 1);
    EXPECT_EQ(device->selectedDevices(), std::vector<uint32_t>{7});
    EXPECT_EQ(device->lastTapBufferSize(), std::optional<uint32_t>(2048));
    EXPECT_EQ(recorder->sampleRate(), 48000);
    EXPECT_EQ(recorder->channelCount(), 1);
    const uint64_t origin = now();
    for (int i = 0; i < 24; ++i) ASSERT_TRUE(device->deliver(2048, origin + uint64_t(i) * 42'666'667, 0.2f));
    EXPECT_EQ(recorder->writtenFrameCount(), 24 * 2048);
    EXPECT_EQ(recorder->firstHostTime(), std::optional<uint64_t>(origin));
    auto diagnostics = recorder->stop(true);
    EXPECT_EQ(diagnostics, RecorderWriteDiagnostics{});
    EXPECT_FALSE(device->isRunning());
    auto meta = RecordingTrackFileMetadata::read(path("mic.caf"));
    ASSERT_TRUE(meta);
    EXPECT_EQ(meta->frameCount, 24 * 2048);
    EXPECT_EQ(meta->channelCount, 1);
    // The stop resets the recorder for the next capture.
    EXPECT_EQ(recorder->sampleRate(), 0);
    EXPECT_FALSE(recorder->committedAudioExtent());
    EXPECT_EQ(recorder->admissionState(), MicrophoneAudioFileWriteAdmissionState{});
}

TEST_F(MicrophoneFixture, CommittedExtentFollowsTheFileAndNeverShrinks) {
    recorder->start(path("mic.caf"), 1);
    EXPECT_FALSE(recorder->committedAudioExtent());
    std::optional<RecordingCommittedAudioExtent> last;
    for (int i = 0; i < 5; ++i) {
        device->deliver(2048, now());
        clock->advance(42ms);
        // Waits for the writer: the stop drains it, so read until it has caught up.
        for (int spin = 0; spin < 2000; ++spin) {
            auto e = recorder->committedAudioExtent();
            if (e && e->frameCount == int64_t(i + 1) * 2048) break;
            std::this_thread::sleep_for(1ms);
        }
        auto extent = recorder->committedAudioExtent();
        ASSERT_TRUE(extent);
        EXPECT_EQ(extent->frameCount, int64_t(i + 1) * 2048);
        EXPECT_EQ(extent->sampleRate, 48000);
        if (last) {
            EXPECT_GE(extent->frameCount, last->frameCount);
        }
        last = extent;
    }
}

TEST_F(MicrophoneFixture, OnlyTheFormatNotSupportedErrorIsRetriedFiftyMillisecondsApart) {
    struct Case {
        std::vector<PlatformError> failures;
        bool started;
        int attempts;
        size_t pauses;
    };
    const std::vector<Case> cases = {
        {{formatNotSupported()}, true, 2, 1},
        {{formatNotSupported(), formatNotSupported()}, true, 3, 2},
        {{formatNotSupported(), formatNotSupported(), formatNotSupported()}, false, 3, 2},
        {{PlatformError("other", 5, "engine failed")}, false, 1, 0},
        {{formatNotSupported(), PlatformError("other", 5, "engine failed")}, false, 2, 1},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(i);
        device = std::make_shared<FakeAudioInputDevice>();
        device->setInputFormat(floatFormat(48000, 1));
        SetUp();
        device->setInputFormat(floatFormat(48000, 1));
        pauses.clear();
        for (const auto& f : cases[i].failures) device->queueStartFailure(f);
        bool started = true;
        try {
            recorder->start(path("mic.caf"), 1);
        } catch (const PlatformError& e) {
            started = false;
            EXPECT_EQ(e.description(), cases[i].failures.back().description());
        }
        EXPECT_EQ(started, cases[i].started);
        EXPECT_EQ(device->startsAttempted(), cases[i].attempts);
        EXPECT_EQ(startPauses().size(), cases[i].pauses);
        EXPECT_EQ(device->isRunning(), started);
        recorder->stop(false);
    }
}

TEST_F(MicrophoneFixture, ADeviceThatCannotBeSelectedOrHasNoFormatFailsTheStart) {
    device->setSelectDeviceStatus(-50);
    recorder->setDeviceID(3);
    try {
        recorder->start(path("mic.caf"), 1);
        FAIL() << "started";
    } catch (const CoreAudioError& e) {
        EXPECT_EQ(e.status(), -50);
        EXPECT_EQ(e.operation(), "AudioUnitSetProperty CurrentDevice");
    }
    recorder->stop(false);
    device->setSelectDeviceStatus(0);
    recorder->setDeviceID(std::nullopt);
    device->setInputFormat(std::nullopt);
    try {
        recorder->start(path("mic.caf"), 1);
        FAIL() << "started";
    } catch (const RecordingStartError& e) {
        EXPECT_EQ(e.kind(), RecordingStartError::Kind::microphoneUnavailable);
        EXPECT_EQ(e.message(), "No microphone is currently available.");
    }
}

TEST_F(MicrophoneFixture, TheTapFormatIsTheSettledInputFormat) {
    // The device switches to stereo 44.1 kHz while the recorder polls.
    device->queueInputFormats({floatFormat(48000, 1), floatFormat(44100, 2)});
    device->setInputFormat(floatFormat(44100, 2));
    recorder->start(std::nullopt, 1);
    EXPECT_EQ(recorder->sampleRate(), 44100);
    EXPECT_EQ(recorder->channelCount(), 2);
    ASSERT_TRUE(device->runningTapFormat());
    EXPECT_EQ(device->runningTapFormat()->sampleRate(), 44100);
}

TEST_F(MicrophoneFixture, BuffersAfterStopAreNotCountedAndAZeroFrameCaptureLeavesAnEmptyFile) {
    recorder->start(path("mic.caf"), 1);
    auto diagnostics = recorder->stop(true);
    EXPECT_EQ(diagnostics, RecorderWriteDiagnostics{});
    EXPECT_FALSE(device->deliver(2048, now()));
    EXPECT_EQ(recorder->writtenFrameCount(), 0);
    auto meta = RecordingTrackFileMetadata::read(path("mic.caf"));
    ASSERT_TRUE(meta);
    EXPECT_EQ(meta->frameCount, 0);
    EXPECT_EQ(meta->channelCount, 1);
    EXPECT_EQ(meta->sampleRate, 48000);

    // A file already there is left alone; without the flag none is made.
    { std::ofstream(path("kept.caf")) << "x"; }
    recorder->start(path("kept.caf"), 1);
    recorder->stop(true);
    EXPECT_EQ(std::filesystem::file_size(path("kept.caf")), 1u);
    recorder->start(path("none.caf"), 1);
    recorder->stop(false);
    EXPECT_FALSE(std::filesystem::exists(path("none.caf")));
    // A stop with nothing running reports nothing.
    EXPECT_EQ(recorder->stop(true), RecorderWriteDiagnostics{});
}

TEST_F(MicrophoneFixture, AFileThatCannotBeCreatedIsCountedAndReportedOnce) {
    std::vector<RecordingCaptureFailure> failures;
    recorder->setWriteFailureHandler([&](const RecordingCaptureFailure& f) { failures.push_back(f); });
    recorder->start(path("missing/mic.caf"), 1);
    for (int i = 0; i < 4; ++i) device->deliver(2048, now());
    auto diagnostics = recorder->stop(false);
    async_test::drainEvents();
    EXPECT_EQ(diagnostics.failedWriteBufferCount, 1);
    EXPECT_EQ(diagnostics.droppedWriteBufferCount, 0);
    ASSERT_TRUE(diagnostics.firstErrorMessage);
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0].track, RecordingCaptureTrack::microphone);
    EXPECT_EQ(failures[0].origin, RecordingCaptureFailure::Origin::fileWriter);
}

TEST_F(MicrophoneFixture, LevelsReachTheHandlerAtMostEveryThreeHundredMilliseconds) {
    std::vector<double> levels;
    recorder->setLevelHandler([&](double l) { levels.push_back(l); });
    recorder->start(std::nullopt, 1);
    const uint64_t origin = now();
    for (int i = 0; i < 10; ++i) device->deliver(2048, origin + uint64_t(i) * 100'000'000, 0.05f);
    async_test::drainEvents();
    ASSERT_EQ(levels.size(), 4u);  // at 0, 300, 600 and 900 ms
    EXPECT_NEAR(levels[0], 0.5, 1e-6);  // 10 × RMS 0.05
    // Levels of a stopped capture are never delivered.
    device->deliver(2048, origin + 2'000'000'000);
    recorder->stop(false);
    async_test::drainEvents();
    EXPECT_EQ(levels.size(), 4u);
}

TEST(MicrophoneWriteAdmission, BoundsTheBacklogByDurationAndMemory) {
    using Admission = MicrophoneAudioFileWriteAdmissionState::Admission;
    struct Case {
        const char* name;
        std::vector<MicrophoneAudioFileWriteLoad> loads;
        std::vector<Admission> answers;
    };
    const MicrophoneAudioFileWriteLoad tenSeconds{10'000'000'000, 1000};
    const MicrophoneAudioFileWriteLoad big{1'000, 20'000'000};
    const std::vector<Case> cases = {
        {"duration", {tenSeconds, tenSeconds, tenSeconds, tenSeconds, tenSeconds},
         {Admission::admitted, Admission::admitted, Admission::admitted, Admission::exceeded, Admission::rejectedQuietly}},
        {"memory", {big, big, big}, {Admission::admitted, Admission::exceeded, Admission::rejectedQuietly}},
        {"one long buffer", {{30'000'000'001, 600}}, {Admission::exceeded}},
        {"memory overflow", {{1, INT64_MAX}, {1, 600}}, {Admission::exceeded, Admission::rejectedQuietly}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MicrophoneAudioFileWriteAdmissionState state;
        for (size_t i = 0; i < c.loads.size(); ++i) EXPECT_EQ(state.admit(c.loads[i]), c.answers[i]) << i;
    }
    MicrophoneAudioFileWriteAdmissionState state;
    state.admit(tenSeconds);
    state.admit(tenSeconds);
    state.release(tenSeconds);
    state.release({30'000'000'000, 5000});  // never below zero
    EXPECT_EQ(state.pendingBufferCount, 0);
    EXPECT_EQ(state.pendingAudioDurationNanoseconds, 0u);
    EXPECT_EQ(state.pendingEstimatedMemoryByteCount, 0);
    EXPECT_EQ(state.peakPendingBufferCount, 2);
    EXPECT_EQ(state.peakPendingAudioDurationNanoseconds, 20'000'000'000u);
}

TEST(MicrophoneWriteAdmission, TheLoadOfABufferIsItsDurationRoundedUpAndItsBytes) {
    auto buffer = platform::audio::PCMBuffer::make(floatFormat(48000, 2), 2048);
    buffer->setFrameLength(2048);
    auto load = MicrophoneAudioFileWriteLoad::of(*buffer);
    EXPECT_EQ(load.audioDurationNanoseconds, 42'666'667u);
    EXPECT_EQ(load.estimatedMemoryByteCount, 512 + 2 * 2048 * 4);
}

TEST_F(MicrophoneFixture, VerificationVerdicts) {
    struct Case {
        const char* name;
        std::optional<std::string> file;
        bool requireCommitted;
        uint32_t perStep;  // frames per 50 ms (2400 is real time at 48 kHz)
        double timeout;
        Kind kind;
    };
    const std::vector<Case> cases = {
        {"stable with file", "mic.caf", true, 2400, 2.0, Kind::stable},
        {"stable meter only", std::nullopt, false, 2400, 2.0, Kind::stable},
        {"half rate", std::nullopt, false, 1200, 2.0, Kind::unstable},
        {"no frames", "mic.caf", true, 0, 0.5, Kind::noFrames},
        {"no committed frames", std::nullopt, true, 2400, 1.0, Kind::noCommittedFileFrames},
        {"file cannot be created", "missing/mic.caf", true, 2400, 2.0, Kind::fileWriteFailed},
        {"short timeout counts as stable", std::nullopt, false, 2400, 0.3, Kind::stable},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        recorder->stop(true);
        recorder->start(c.file ? std::optional<std::string>(path(*c.file)) : std::nullopt, 1);
        const bool writes = c.file && c.perStep > 0;
        auto verdict = verify(c.timeout, c.requireCommitted, c.perStep, {}, writes);
        EXPECT_EQ(verdict.kind, c.kind);
        if (c.kind == Kind::unstable) {
            ASSERT_TRUE(verdict.timing);
            EXPECT_GE(verdict.timing->hostDurationSeconds, 0.65);
            EXPECT_NEAR(verdict.timing->audioToHostDurationRatio, 0.5, 0.05);
        }
        recorder->stop(false);
    }
}

TEST_F(MicrophoneFixture, VerificationSeesAFormatChangeBeforeTheFirstFrame) {
    recorder->start(std::nullopt, 1);
    device->setInputFormat(floatFormat(44100, 1));
    auto verdict = verify(1.0, false, 0);
    EXPECT_EQ(verdict.kind, Kind::formatChanged);
    EXPECT_EQ(verdict.expected->sampleRate, 48000);
    EXPECT_EQ(verdict.actual->sampleRate, 44100);
    EXPECT_EQ(verdict.actual->channelCount, 1);
}

TEST_F(MicrophoneFixture, ATinyTimeoutMakesOneCheckAndOnePause) {
    recorder->start(std::nullopt, 1);
    const auto before = clock->monotonic();
    auto verdict = verify(0.01, false, 0);
    EXPECT_EQ(verdict.kind, Kind::noFrames);
    EXPECT_EQ(clock->monotonic() - before, 50ms);
}

TEST(MicrophoneTimingText, FormatsLikeTheLogLines) {
    EXPECT_EQ((MicrophoneRecorder::AudioFormatSummary{48000, 1, 1, false}.text()), "48000Hz/1ch/common=1/interleaved=false");
    MicrophoneRecorder::StartupTimingDiagnostics t{31200, 48000, 0.65, 0.65, 1.0};
    EXPECT_EQ(t.text(), "frames=31200 sampleRate=48000 hostDuration=0.650s audioDuration=0.650s ratio=1.000");
}

}  // namespace
}  // namespace velnor::capture
