// The legacy back end on the scripted microphone, the real system-audio
// recorder over the fake stream and virtual time: a remote session with
// live echo cancellation, fail-open when the canceller fails, the roll-back
// of each start-up failure, a stop during a start, and the witnesses.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <span>
#include <thread>

#include "capture/devices/live_audio_meter_probe.h"
#include "capture/echo/ten_millisecond_engine.h"
#include "capture/legacy/audio_recording_coordinator.h"
#include "capture/legacy/microphone_recorder.h"
#include "capture/recording/startup_diagnostics.h"
#include "capture/session/managed_recording_coordinator.h"
#include "capture/session/session_recording_driver.h"
#include "capture/system_audio/capture_lease.h"
#include "capture/system_audio/system_audio_recorder.h"
#include "platform/async/cancellation.h"
#include "platform/async/task_handle.h"
#include "platform/async/testing.h"
#include "platform/audio/fake_audio.h"
#include "platform/audio/fake_input_engine.h"
#include "platform/dispatch/dispatch_queue.h"
#include "platform/foundation/clock.h"
#include "tests/capture/capture_test_support.h"

namespace velnor::capture {
namespace {

using namespace std::chrono_literals;
using platform::async::CancellationError;
using platform::async::CancellationToken;
using platform::async::TaskHandle;
using platform::audio::FakeAudioBufferScript;
using platform::audio::FakeAudioInputDevice;
using platform::audio::FakeSystemAudioCapture;
using platform::foundation::ManualClock;
using platform::foundation::PlatformError;
using Mode = RecordingEchoCancellationMode;
using Outcome = RecordingEchoCancellationOutcome;
namespace async_test = platform::async::test;

// Copies the microphone through; fails every frame once the test sets
// `failing` (the switch, not a frame count, so that how much audio the
// start-up processes on a loaded machine does not matter).
class ScriptedEngine final : public RemoteEchoCancellationTenMillisecondEngine {
public:
    explicit ScriptedEngine(std::shared_ptr<std::atomic<bool>> failing = nullptr) : failing_(std::move(failing)) {}
    void resetAdaptiveState() override {}
    void processFrame(std::span<const float>, std::span<const float> capture, std::span<float> output) override {
        if (failing_ && *failing_) throw std::runtime_error("engine gave up");
        std::copy(capture.begin(), capture.end(), output.begin());
    }

private:
    std::shared_ptr<std::atomic<bool>> failing_;
};

// Copies the microphone through; once the test sets `hanging`, hangs (at
// most five real seconds) until released.
class HangingEngine final : public RemoteEchoCancellationTenMillisecondEngine {
public:
    HangingEngine(std::shared_ptr<std::atomic<bool>> hanging, std::shared_ptr<std::atomic<bool>> release)
        : hanging_(std::move(hanging)), release_(std::move(release)) {}
    void resetAdaptiveState() override {}
    void processFrame(std::span<const float>, std::span<const float> capture, std::span<float> output) override {
        if (*hanging_)
            for (int i = 0; i < 5000 && !*release_; ++i) std::this_thread::sleep_for(1ms);
        std::copy(capture.begin(), capture.end(), output.begin());
    }

private:
    std::shared_ptr<std::atomic<bool>> hanging_;
    std::shared_ptr<std::atomic<bool>> release_;
};

struct LegacyFixture : ::testing::Test {
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    std::shared_ptr<FakeAudioInputDevice> mic = std::make_shared<FakeAudioInputDevice>();
    std::shared_ptr<FakeSystemAudioCapture> capture = std::make_shared<FakeSystemAudioCapture>();
    std::shared_ptr<ScreenCaptureKitCaptureLease> lease = std::make_shared<ScreenCaptureKitCaptureLease>();
    std::shared_ptr<RecordingLiveAudioMeters> meters = std::make_shared<RecordingLiveAudioMeters>();
    test::TempDir dir;
    RecordingFileSet files;
    EchoCancellationEngineFactory factory = productionEchoCancellationEngineFactory();
    std::unique_ptr<AudioRecordingCoordinator> coordinator;
    std::shared_ptr<MicrophoneRecorder> microphoneRecorder;
    std::optional<FakeAudioBufferScript> script;
    bool microphoneDelivers = true;
    // Time waits for the canceller's calls, except in the tests whose
    // canceller hangs on purpose.
    bool cancellerKeepsUp = true;
    int sleepBegins = 0, sleepEnds = 0;
    std::vector<SystemAudioCaptureEvent> events;
    std::vector<RecordingEchoCancellationFailover> failovers;
    std::vector<RecordingCoordinatorFailure> failures;

    LegacyFixture() {
        mic->setInputFormat(*platform::audio::AudioFormat::standard(platform::audio::CommonFormat::float32, 48000, 1, false));
        files.capturePipeline = RecordingCapturePipeline::legacy;
        files.captureAttemptID = platform::foundation::UUID::random();
        files.directory = dir.str();
        files.therapistTrackURL = (dir.path / "therapist.caf").string();
        files.rawTherapistTrackURL = (dir.path / "therapist-raw.caf").string();
        files.clientTrackURL = (dir.path / "client.caf").string();
    }
    void SetUp() override { build(); }
    void TearDown() override {
        if (coordinator && (coordinator->isRecording() || coordinator->captureGeneration())) stop(false);
        // The recorder's ten-second lease timer outlives a start.
        for (int i = 0; i < 120; ++i) step();
    }

    void build() {
        MicrophoneRecorderEnvironment m;
        m.engines = mic;
        m.clock = clock;
        m.sleep = [](std::chrono::nanoseconds) {};
        LegacyCaptureEnvironment env;
        microphoneRecorder = std::make_shared<MicrophoneRecorder>(m);
        env.microphone = microphoneRecorder;
        env.systemAudio = std::make_shared<ScreenCaptureKitSystemAudioRecorder>(
            true, ScreenCaptureKitSystemAudioRecorder::Configuration{16000, 1, 2, true}, nullptr,
            SystemAudioRecorderEnvironment{capture, clock, lease});
        env.clock = clock;
        env.hardware = std::make_shared<platform::audio::FakeAudioHardware>();
        env.beginSleepPrevention = [this] { ++sleepBegins; };
        env.endSleepPrevention = [this] { ++sleepEnds; };
        coordinator = std::make_unique<AudioRecordingCoordinator>(meters, [this] { return factory(); }, env);
        coordinator->handlers().systemAudioCaptureEventHandler = [this](const SystemAudioCaptureEvent& e) {
            events.push_back(e);
        };
        coordinator->handlers().echoCancellationDidFailOpen = [this](const RecordingEchoCancellationFailover& f) {
            failovers.push_back(f);
        };
        coordinator->handlers().recordingDidFail = [this](const RecordingCoordinatorFailure& f) { failures.push_back(f); };
    }

    uint64_t now() const { return uint64_t(clock->monotonic().count()); }

    // Ten milliseconds of both sources, then ten of virtual time. Time moves
    // on only once the stream's queue, the microphone's writer and the
    // canceller have taken in what was delivered, so on a loaded machine no
    // deadline passes before the work it waits for has had its turn.
    void step() {
        async_test::drainEvents();
        if (microphoneDelivers) mic->deliver(480, now(), 0.05f);
        if (auto stream = capture->lastStream(); stream && stream->isRunning()) {
            if (!script) script.emplace(16000, 1, now());
            stream->deliver(script->next(160, 0.2f, 440));
            stream->queue(platform::audio::SCStreamOutputType::audio)->sync([] {});
        }
        awaitThreads();
        clock->advance(10ms);
        async_test::drainEvents();
    }
    void awaitThreads() {
        const auto busy = [this] {
            return microphoneRecorder->admissionState().pendingBufferCount > 0 ||
                   (cancellerKeepsUp && coordinator && coordinator->echoCancellationCallsRunning() > 0);
        };
        const auto cap = std::chrono::steady_clock::now() + 10s;
        while (busy()) {
            if (std::chrono::steady_clock::now() > cap) {
                ADD_FAILURE() << "the microphone's writer or the canceller did not catch up within 10 s";
                return;
            }
            std::this_thread::yield();
        }
    }
    template <typename T>
    void runUntilFinished(TaskHandle<T>& task, int maxSteps = 3000) {
        for (int i = 0; i < maxSteps && !task.isFinished(); ++i) step();
        ASSERT_TRUE(task.isFinished());
    }
    void play(std::chrono::milliseconds d) {
        for (auto t = 0ms; t < d; t += 10ms) step();
    }

    TaskHandle<RecordingCaptureMetadata> start(Mode mode, bool microphone = true, bool system = true,
                                               OutputRouteProbe probe = {}) {
        auto* c = coordinator.get();
        const RecordingFileSet f = files;
        return TaskHandle<RecordingCaptureMetadata>::start([c, f, mode, microphone, system, probe](CancellationToken) {
            return c->startRecording(f, microphone, system, mode, probe, 1.0);
        });
    }
    RecordingCaptureMetadata started(Mode mode, bool microphone = true, bool system = true) {
        auto task = start(mode, microphone, system);
        runUntilFinished(task);
        auto result = async_test::runToCompletion(task.result());
        return result;
    }
    std::exception_ptr startFailure(Mode mode, bool microphone = true, bool system = true) {
        auto task = start(mode, microphone, system);
        runUntilFinished(task);
        try {
            async_test::runToCompletion(task.result());
        } catch (...) {
            return std::current_exception();
        }
        return nullptr;
    }
    RecordingStopMetadata stop(bool afterFailure) {
        auto* c = coordinator.get();
        auto task = TaskHandle<RecordingStopMetadata>::start(
            [c, afterFailure](CancellationToken) { return c->stopRecording(afterFailure); });
        runUntilFinished(task);
        return async_test::runToCompletion(task.result());
    }

    void expectIdle() {
        EXPECT_FALSE(coordinator->isRecording());
        EXPECT_FALSE(coordinator->captureGeneration());
        EXPECT_FALSE(coordinator->hasEchoCancellationProcessor());
        EXPECT_FALSE(coordinator->isHoldingSleepPrevention());
        EXPECT_FALSE(mic->isRunning());
        EXPECT_FALSE(coordinator->microphoneRecorder().isCapturing());
        EXPECT_FALSE(coordinator->activeCaptureIncludesMicrophone());
    }
};

std::string messageOf(const std::exception_ptr& e) {
    try {
        std::rethrow_exception(e);
    } catch (const velnor::Error& error) {
        return error.message();
    } catch (const std::exception& error) {
        return error.what();
    }
}

TEST_F(LegacyFixture, ARemoteSessionRecordsThroughLiveEchoCancellation) {
    auto metadata = started(Mode::active);
    EXPECT_TRUE(coordinator->isRecording());
    EXPECT_EQ(coordinator->echoCancellationMode(), Mode::active);
    EXPECT_EQ(metadata.capturePipeline, RecordingCapturePipeline::legacy);
    EXPECT_EQ(metadata.therapistTrackURL, files.therapistTrackURL);
    EXPECT_EQ(metadata.rawTherapistTrackURL, files.rawTherapistTrackURL);
    EXPECT_EQ(metadata.enhancedTherapistTrackURL, files.therapistTrackURL);
    EXPECT_EQ(metadata.echoCancellationOutcome, Outcome::processing);
    EXPECT_EQ(metadata.echoCancellationProfileID, WebRTCAEC3TenMillisecondEngine::profileIdentifier());
    EXPECT_EQ(metadata.captureSampleRate, 48000);
    ASSERT_TRUE(metadata.microphoneTimelineOriginHostTime && metadata.systemAudioTimelineOriginHostTime);
    EXPECT_EQ(metadata.startedAtHostTime,
              std::min(*metadata.microphoneTimelineOriginHostTime, *metadata.systemAudioTimelineOriginHostTime));
    EXPECT_EQ(sleepBegins, 1);
    play(2000ms);
    // The microphone extent is the cleaned track's while it is authoritative.
    auto cleaned = coordinator->committedAudioExtent(RecordingCaptureTrack::microphone);
    ASSERT_TRUE(cleaned);
    EXPECT_EQ(cleaned->sampleRate, 16000);
    EXPECT_EQ(coordinator->committedRawMicrophoneExtent()->sampleRate, 48000);

    auto stopped = stop(false);
    EXPECT_EQ(stopped.echoCancellationOutcome, Outcome::processed);
    EXPECT_EQ(stopped.echoCancellationMode, Mode::active);
    EXPECT_FALSE(stopped.echoCancellationFailurePhase);
    ASSERT_TRUE(stopped.microphoneFileMetadata && stopped.rawMicrophoneFileMetadata && stopped.systemAudioFileMetadata);
    EXPECT_EQ(stopped.microphoneFileMetadata->sampleRate, 16000);  // the cleaned track
    EXPECT_EQ(stopped.rawMicrophoneFileMetadata->sampleRate, 48000);
    EXPECT_NEAR(stopped.microphoneFileMetadata->durationSeconds, stopped.rawMicrophoneFileMetadata->durationSeconds, 0.02);
    EXPECT_GT(stopped.rawMicrophoneFileMetadata->durationSeconds, 2.0);
    ASSERT_TRUE(stopped.echoCancellationDiagnostics);
    EXPECT_GT(stopped.echoCancellationDiagnostics->processedFrameCount, 30000);
    EXPECT_EQ(stopped.echoCancellationDiagnostics->bypassedFrameCount, 0);
    EXPECT_EQ(sleepEnds, 1);
    expectIdle();
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].kind, SystemAudioCaptureEvent::Kind::starting);
    EXPECT_EQ(events[1].kind, SystemAudioCaptureEvent::Kind::started);
    EXPECT_EQ(events[2].kind, SystemAudioCaptureEvent::Kind::stopped);
    EXPECT_TRUE(failures.empty());
}

TEST_F(LegacyFixture, ACancellerThatCannotBeCreatedFailsOpenToTheRawMicrophone) {
    factory = []() -> std::unique_ptr<RemoteEchoCancellationTenMillisecondEngine> {
        throw std::runtime_error("no native canceller");
    };
    auto metadata = started(Mode::active);
    EXPECT_TRUE(coordinator->isRecording());
    EXPECT_EQ(metadata.echoCancellationMode, Mode::disabled);
    EXPECT_EQ(metadata.echoCancellationOutcome, Outcome::failed);
    EXPECT_EQ(metadata.therapistTrackURL, files.rawTherapistTrackURL);
    EXPECT_FALSE(metadata.enhancedTherapistTrackURL);
    ASSERT_TRUE(metadata.echoCancellationDiagnostics);
    EXPECT_EQ(metadata.echoCancellationDiagnostics->failureReason,
              std::optional<std::string>("AEC3 could not create its processor: no native canceller"));
    EXPECT_EQ(metadata.echoCancellationDiagnostics->requestedMode, std::optional<Mode>(Mode::active));
    play(500ms);
    auto stopped = stop(false);
    EXPECT_EQ(stopped.echoCancellationOutcome, Outcome::failed);
    EXPECT_EQ(stopped.echoCancellationFailurePhase,
              std::optional<RecordingEchoCancellationFailurePhase>(RecordingEchoCancellationFailurePhase::activation));
    ASSERT_TRUE(stopped.microphoneFileMetadata);
    EXPECT_EQ(stopped.microphoneFileMetadata->sampleRate, 48000);  // the raw track keeps the session
    EXPECT_GT(stopped.microphoneFileMetadata->frameCount, 0);
    expectIdle();
}

TEST_F(LegacyFixture, ACancellerThatDoesNotAppearWithinTheDeadlineIsDiscarded) {
    auto release = std::make_shared<std::atomic<bool>>(false);
    cancellerKeepsUp = false;
    auto created = std::make_shared<std::atomic<int>>(0);
    factory = [release, created]() -> std::unique_ptr<RemoteEchoCancellationTenMillisecondEngine> {
        for (int i = 0; i < 5000 && !*release; ++i) std::this_thread::sleep_for(1ms);
        ++*created;
        return std::make_unique<ScriptedEngine>();
    };
    auto metadata = started(Mode::active);
    *release = true;
    EXPECT_TRUE(coordinator->isRecording());
    EXPECT_EQ(metadata.echoCancellationOutcome, Outcome::failed);
    ASSERT_TRUE(metadata.echoCancellationDiagnostics);
    EXPECT_EQ(metadata.echoCancellationDiagnostics->failureReason,
              std::optional<std::string>("AEC3 did not create its processor within the startup deadline."));
    for (int i = 0; i < 2000 && *created == 0; ++i) std::this_thread::sleep_for(1ms);
    play(200ms);
    EXPECT_FALSE(coordinator->hasEchoCancellationProcessor());  // the late engine was dropped
}

TEST_F(LegacyFixture, TheDriversPipelineSwitchSendsCapturesToTheLegacyBackEnd) {
    auto driverMeters = std::make_shared<RecordingLiveAudioMeters>();
    auto* legacy = coordinator.get();
    SessionRecordingDriver driver(driverMeters, std::move(coordinator), nullptr);
    EXPECT_EQ(driver.capturePipeline(), RecordingCapturePipeline::appleManagedPCM);
    EXPECT_TRUE(driver.usesSystemManagedCapture());
    driver.setCapturePipelineForTesting(RecordingCapturePipeline::legacy);
    EXPECT_EQ(driver.capturePipeline(), RecordingCapturePipeline::legacy);
    EXPECT_FALSE(driver.usesSystemManagedCapture());
    files.capturePipeline = driver.capturePipeline();
    auto* d = &driver;
    const RecordingFileSet f = files;
    auto task = TaskHandle<RecordingCaptureMetadata>::start([d, f](CancellationToken) {
        return d->startRecording(f, true, false, Mode::disabled, {}, 1.0);
    });
    runUntilFinished(task);
    EXPECT_EQ(async_test::runToCompletion(task.result()).capturePipeline, RecordingCapturePipeline::legacy);
    EXPECT_TRUE(legacy->isRecording());
    EXPECT_TRUE(driver.isRecording());
    play(200ms);
    auto stopping = TaskHandle<RecordingStopMetadata>::start([d](CancellationToken) { return d->stopRecording(false); });
    runUntilFinished(stopping);
    EXPECT_EQ(async_test::runToCompletion(stopping.result()).capturePipeline, RecordingCapturePipeline::legacy);
    EXPECT_FALSE(legacy->isRecording());
    for (int i = 0; i < 50; ++i) step();
}

TEST_F(LegacyFixture, ALiveCancellerFailureAsksOnceForTheRawHandoffAndRecordingGoesOn) {
    auto failing = std::make_shared<std::atomic<bool>>(false);
    factory = [failing] {
        return std::unique_ptr<RemoteEchoCancellationTenMillisecondEngine>(std::make_unique<ScriptedEngine>(failing));
    };
    started(Mode::active);
    play(800ms);
    *failing = true;
    play(2200ms);
    ASSERT_EQ(failovers.size(), 1u);
    const auto failover = failovers[0];
    EXPECT_EQ(failover.captureGeneration, *coordinator->captureGeneration());
    EXPECT_EQ(failover.rawMicrophoneURL, files.rawTherapistTrackURL);
    EXPECT_EQ(failover.captureAttemptID, files.captureAttemptID);
    EXPECT_GT(failover.diagnostics.bypassedFrameCount, 0);
    // Until the commit the cleaned track stays authoritative.
    EXPECT_EQ(coordinator->echoCancellationMode(), Mode::active);
    EXPECT_TRUE(coordinator->commitEchoCancellationFailover(failover));
    EXPECT_FALSE(coordinator->commitEchoCancellationFailover(failover));
    EXPECT_EQ(coordinator->echoCancellationMode(), Mode::disabled);
    EXPECT_EQ(coordinator->committedAudioExtent(RecordingCaptureTrack::microphone)->sampleRate, 48000);
    const auto before = coordinator->committedRawMicrophoneExtent()->frameCount;
    play(500ms);
    EXPECT_GT(coordinator->committedRawMicrophoneExtent()->frameCount, before);  // still recording
    EXPECT_EQ(failovers.size(), 1u);
    auto stopped = stop(false);
    EXPECT_EQ(stopped.echoCancellationOutcome, Outcome::failed);
    EXPECT_EQ(stopped.echoCancellationFailurePhase,
              std::optional<RecordingEchoCancellationFailurePhase>(RecordingEchoCancellationFailurePhase::runtimeProcessing));
    EXPECT_EQ(stopped.microphoneFileMetadata->sampleRate, 48000);
    EXPECT_TRUE(failures.empty());
}

TEST_F(LegacyFixture, ALiveCallPastItsDeadlineHandsOffOnceWithTheLastSnapshot) {
    auto hanging = std::make_shared<std::atomic<bool>>(false);
    auto release = std::make_shared<std::atomic<bool>>(false);
    factory = [hanging, release] {
        return std::unique_ptr<RemoteEchoCancellationTenMillisecondEngine>(std::make_unique<HangingEngine>(hanging, release));
    };
    started(Mode::active);
    play(1500ms);
    *hanging = true;
    cancellerKeepsUp = false;
    play(3000ms);
    ASSERT_EQ(failovers.size(), 1u);
    EXPECT_EQ(failovers[0].message, "AEC3 did not return within the live processing deadline.");
    EXPECT_EQ(failovers[0].diagnostics.failureReason,
              std::optional<std::string>("AEC3 did not return within the live processing deadline."));
    EXPECT_GT(failovers[0].diagnostics.processedFrameCount, 0);  // from the last stored snapshot
    play(2500ms);
    EXPECT_EQ(failovers.size(), 1u);
    EXPECT_EQ(coordinator->echoCancellationRuntimeFailureDescription(),
              std::optional<std::string>("AEC3 did not return within the live processing deadline."));
    auto stopped = stop(false);  // no final processing after a runtime failure
    *release = true;
    EXPECT_EQ(stopped.echoCancellationOutcome, Outcome::failed);
    EXPECT_EQ(stopped.echoCancellationMode, Mode::disabled);
    EXPECT_EQ(stopped.microphoneFileMetadata->sampleRate, 48000);
    expectIdle();
}

TEST_F(LegacyFixture, AnOutputRouteOtherThanTheSpeakersRejectsActiveCancellation) {
    OutputRouteProbe headphones = []() -> QCoro::Task<AudioOutputRouteObservation> {
        co_return AudioOutputRouteObservation{HeadphoneStatusKind::connected, std::string("Headset"),
                                              AudioOutputTelemetryRoute::wiredHeadphones};
    };
    auto task = start(Mode::active, true, true, headphones);
    runUntilFinished(task);
    auto metadata = async_test::runToCompletion(task.result());
    EXPECT_EQ(metadata.echoCancellationMode, Mode::disabled);
    EXPECT_EQ(metadata.echoCancellationOutcome, Outcome::inactive);
    EXPECT_FALSE(metadata.echoCancellationProfileID);
    EXPECT_EQ(metadata.therapistTrackURL, files.rawTherapistTrackURL);
    EXPECT_EQ(metadata.rawTherapistTrackURL, files.rawTherapistTrackURL);
    EXPECT_FALSE(metadata.enhancedTherapistTrackURL);
    ASSERT_TRUE(metadata.echoCancellationActivationOutputObservation);
    EXPECT_EQ(metadata.echoCancellationActivationOutputObservation->route, AudioOutputTelemetryRoute::wiredHeadphones);
    EXPECT_FALSE(coordinator->hasEchoCancellationProcessor());
}

TEST_F(LegacyFixture, ShadowModeKeepsTheRawMicrophoneAuthoritative) {
    auto metadata = started(Mode::shadow);
    EXPECT_EQ(metadata.therapistTrackURL, files.rawTherapistTrackURL);
    EXPECT_EQ(metadata.enhancedTherapistTrackURL, files.therapistTrackURL);
    play(1000ms);
    auto stopped = stop(false);
    EXPECT_EQ(stopped.echoCancellationMode, Mode::shadow);
    EXPECT_EQ(stopped.echoCancellationOutcome, Outcome::processed);
    EXPECT_EQ(stopped.microphoneFileMetadata->sampleRate, 48000);
}

TEST_F(LegacyFixture, AMicrophoneOnlySessionRunsNoCanceller) {
    auto metadata = started(Mode::active, true, false);
    EXPECT_EQ(metadata.echoCancellationOutcome, Outcome::inactive);
    EXPECT_EQ(metadata.therapistTrackURL, files.therapistTrackURL);
    EXPECT_FALSE(metadata.rawTherapistTrackURL);
    EXPECT_FALSE(metadata.echoCancellationProfileID);
    EXPECT_EQ(metadata.clientTrackURL, files.clientTrackURL);
    EXPECT_FALSE(metadata.systemAudioTimelineOriginHostTime);
    play(300ms);
    auto stopped = stop(false);
    EXPECT_EQ(stopped.echoCancellationOutcome, Outcome::inactive);
    EXPECT_FALSE(stopped.echoCancellationDiagnostics);
    ASSERT_TRUE(stopped.microphoneFileMetadata);
    EXPECT_FALSE(stopped.systemAudioFileMetadata);
    EXPECT_TRUE(events.empty());
}

TEST_F(LegacyFixture, EachStartUpFailureRollsBackEverything) {
    struct Case {
        const char* name;
        std::function<void(LegacyFixture&)> arrange;
        std::string message;
        bool systemEvents;
    };
    const std::vector<Case> cases = {
        {"a silent microphone", [](LegacyFixture& f) { f.microphoneDelivers = false; },
         "Velnor could not receive audio from the selected microphone. Reconnect it or choose another microphone and "
         "try again.",
         false},
        {"a microphone file that cannot be written",
         [](LegacyFixture& f) { f.files.rawTherapistTrackURL = (f.dir.path / "missing" / "raw.caf").string(); },
         "Velnor received audio from the selected microphone but could not start saving it. Reconnect it or choose "
         "another microphone and try again.",
         false},
        {"a declined system-audio stream",
         [](LegacyFixture& f) {
             f.capture->failContent(platform::audio::makeStreamError(platform::audio::SCStreamErrorCode::userDeclined,
                                                                     "declined"));
         },
         "Screen & System Audio Recording permission was denied.", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        microphoneDelivers = true;
        events.clear();
        sleepBegins = sleepEnds = 0;
        c.arrange(*this);
        auto error = startFailure(Mode::active);
        ASSERT_TRUE(error);
        EXPECT_EQ(messageOf(error), c.message);
        expectIdle();
        EXPECT_EQ(sleepBegins, 0);
        if (c.systemEvents) {
            ASSERT_EQ(events.size(), 3u);
            EXPECT_EQ(events[0].kind, SystemAudioCaptureEvent::Kind::starting);
            EXPECT_EQ(events[1].kind, SystemAudioCaptureEvent::Kind::failed);
            EXPECT_EQ(events[2].kind, SystemAudioCaptureEvent::Kind::stopped);
        } else {
            EXPECT_TRUE(events.empty());
        }
        files.rawTherapistTrackURL = (dir.path / "therapist-raw.caf").string();
        for (int i = 0; i < 120; ++i) step();  // the lease timer of a failed start
    }
    capture = std::make_shared<FakeSystemAudioCapture>();
    build();
    // After any failure a new start is accepted.
    microphoneDelivers = true;
    started(Mode::active);
    EXPECT_TRUE(coordinator->isRecording());
}

TEST_F(LegacyFixture, AMicrophoneThatStopsOnceSystemAudioStartsFailsTheStart) {
    auto task = start(Mode::disabled);
    // Deliver until the system-audio stream runs, then nothing more.
    for (int i = 0; i < 3000 && !task.isFinished(); ++i) {
        if (auto stream = capture->lastStream(); stream && stream->isRunning()) microphoneDelivers = false;
        step();
    }
    ASSERT_TRUE(task.isFinished());
    try {
        async_test::runToCompletion(task.result());
        FAIL() << "started";
    } catch (const RecordingStartError& e) {
        EXPECT_EQ(e.message(),
                  "Velnor could not keep receiving audio from the selected microphone after system audio capture "
                  "started. Reconnect it or choose another microphone and try again.");
    }
    expectIdle();
}

TEST_F(LegacyFixture, ASystemAudioInterruptionDuringStartUpFailsTheStartWithTheRetryMessage) {
    auto task = start(Mode::active);
    bool failed = false;
    for (int i = 0; i < 3000 && !task.isFinished(); ++i) {
        if (auto stream = capture->lastStream(); !failed && stream && stream->isRunning()) {
            stream->stopWithError(platform::audio::SCStreamErrorCode::systemStoppedStream);
            failed = true;
        }
        step();
    }
    ASSERT_TRUE(failed);
    ASSERT_TRUE(task.isFinished());
    try {
        async_test::runToCompletion(task.result());
        FAIL() << "started";
    } catch (const RecordingStartError& e) {
        EXPECT_EQ(e.kind(), RecordingStartError::Kind::recorderUnavailable);
        EXPECT_EQ(e.message(),
                  "Velnor could not start system audio capture. Try again, and reopen Velnor if the problem continues.");
    }
    expectIdle();
    EXPECT_TRUE(failures.empty());  // a start-up failure is the start's error, not a recording failure
    ASSERT_GE(events.size(), 3u);
    EXPECT_EQ(events.front().kind, SystemAudioCaptureEvent::Kind::starting);
    EXPECT_EQ(events.back().kind, SystemAudioCaptureEvent::Kind::stopped);
    int failedEvents = 0;
    for (const auto& e : events)
        if (e.kind == SystemAudioCaptureEvent::Kind::failed) ++failedEvents;
    EXPECT_GE(failedEvents, 1);
}

TEST_F(LegacyFixture, AStopDuringAStartLeavesNoMicrophoneRecording) {
    auto task = start(Mode::active);
    // The microphone is verifying its first frames. Its start runs on a
    // thread of its own, so on a loaded machine it may take a few more steps.
    for (int i = 0; i < 20 || (i < 500 && !mic->isRunning()); ++i) step();
    ASSERT_TRUE(mic->isRunning());
    ASSERT_FALSE(task.isFinished());
    auto stopped = stop(false);
    EXPECT_FALSE(stopped.microphoneFileMetadata && stopped.microphoneFileMetadata->frameCount < 0);
    runUntilFinished(task);
    EXPECT_THROW(async_test::runToCompletion(task.result()), CancellationError);
    for (int i = 0; i < 50; ++i) step();
    expectIdle();
    EXPECT_FALSE(capture->lastStream() && capture->lastStream()->isRunning());
}

TEST_F(LegacyFixture, AMicrophoneSilentForTenSecondsIsReportedOnceAsAStall) {
    std::vector<MicrophoneCaptureInterruption> stalls;
    coordinator->handlers().microphoneCaptureDidStall = [&](const MicrophoneCaptureInterruption& i) {
        stalls.push_back(i);
    };
    started(Mode::disabled, true, false);
    play(1000ms);
    microphoneDelivers = false;
    play(9000ms);
    EXPECT_TRUE(stalls.empty());
    play(3000ms);
    ASSERT_EQ(stalls.size(), 1u);
    EXPECT_GE(stalls[0].callbackAgeSeconds, 10.0);
    EXPECT_EQ(stalls[0].stallThresholdSeconds, 10.0);
    EXPECT_EQ(stalls[0].captureGeneration, coordinator->captureGeneration());
    ASSERT_TRUE(stalls[0].lastAudioOffsetSeconds);
    // From the start of the capture timeline (the microphone's first frame,
    // before its start-up verification) to its last frame.
    EXPECT_GT(*stalls[0].lastAudioOffsetSeconds, 1.0);
    EXPECT_LT(*stalls[0].lastAudioOffsetSeconds, 2.5);
    play(5000ms);
    EXPECT_EQ(stalls.size(), 1u);
    auto stopped = stop(false);
    EXPECT_EQ(stopped.microphoneCaptureInterruption, std::optional<MicrophoneCaptureInterruption>(stalls[0]));
}

TEST_F(LegacyFixture, ASystemAudioStreamFailureWhileRecordingFailsTheRecordingOnce) {
    started(Mode::disabled);
    play(300ms);
    capture->lastStream()->stopWithError(platform::audio::SCStreamErrorCode::systemStoppedStream);
    play(100ms);
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0].message, "System audio capture stopped unexpectedly.");
    EXPECT_EQ(failures[0].captureGeneration, *coordinator->captureGeneration());
    ASSERT_GE(events.size(), 3u);
    EXPECT_EQ(events[2].kind, SystemAudioCaptureEvent::Kind::failed);
    auto stopped = stop(true);
    ASSERT_TRUE(stopped.systemAudioCaptureInterruption);
    EXPECT_EQ(stopped.systemAudioCaptureInterruption->phase, RecordingCaptureInterruptionPhase::activeCapture);
    EXPECT_EQ(failures.size(), 1u);
}

TEST_F(LegacyFixture, AnAutomaticRestartMakesOneMicrophoneAttemptAndKeepsItsFile) {
    // The deadline counts on the continuous clock the coordinator was given.
    auto continuousIn = [this](std::chrono::nanoseconds offset) {
        return std::chrono::steady_clock::time_point(
            std::chrono::duration_cast<std::chrono::steady_clock::duration>(clock->continuous() + offset));
    };
    coordinator->setAutomaticCaptureRecoveryDeadline(continuousIn(1h));
    microphoneDelivers = false;
    auto error = startFailure(Mode::disabled, true, false);
    ASSERT_TRUE(error);
    EXPECT_EQ(messageOf(error),
              "Velnor could not receive audio from the selected microphone. Reconnect it or choose another microphone "
              "and try again.");
    EXPECT_EQ(mic->startsAttempted(), 1);
    EXPECT_TRUE(std::filesystem::exists(files.therapistTrackURL));  // the empty track of the attempt
    expectIdle();
    // A deadline already passed ends the start before any attempt.
    coordinator->setAutomaticCaptureRecoveryDeadline(continuousIn(0s));
    EXPECT_TRUE(startFailure(Mode::disabled, true, false));
    EXPECT_EQ(mic->startsAttempted(), 1);
    expectIdle();
}

TEST_F(LegacyFixture, TheRouteProbeRunsAVerifiedDryRunAndLeavesTheMicrophoneStopped) {
    auto* c = coordinator.get();
    auto probe = TaskHandle<void>::start([c](CancellationToken) { return c->prewarmMicrophoneRoute(1.0); });
    runUntilFinished(probe);
    EXPECT_NO_THROW(async_test::runToCompletion(probe.result()));
    EXPECT_FALSE(mic->isRunning());
    EXPECT_FALSE(std::filesystem::exists(files.therapistTrackURL));
    started(Mode::disabled);
    auto refused = TaskHandle<void>::start([c](CancellationToken) { return c->prewarmMicrophoneRoute(1.0); });
    runUntilFinished(refused);
    try {
        async_test::runToCompletion(refused.result());
        FAIL() << "probed";
    } catch (const RecordingStartError& e) {
        EXPECT_EQ(e.message(), "A recording is already in progress.");
    }
    EXPECT_TRUE(mic->isRunning());
}

TEST_F(LegacyFixture, TheWitnessesAnswerFromTheCoordinatorsState) {
    EXPECT_EQ(coordinator->capturePipeline(), RecordingCapturePipeline::legacy);
    EXPECT_FALSE(coordinator->usesSystemManagedCapture());
    EXPECT_FALSE(coordinator->activeCaptureHealth());
    EXPECT_EQ(coordinator->echoCancellationMode(), Mode::disabled);
    coordinator->setMicrophoneDeviceID(42);
    EXPECT_EQ(coordinator->microphoneDeviceID(), std::optional<uint32_t>(42));
    EXPECT_EQ(coordinator->microphoneRecorder().deviceID(), std::optional<uint32_t>(42));
    coordinator->setMicrophoneDeviceID(std::nullopt);
    EXPECT_FALSE(coordinator->microphoneRecorder().deviceID());
    EXPECT_EQ(coordinator->microphoneRecorder().liveLevelProbe(), meters->microphone);
    EXPECT_FALSE(async_test::runToCompletion(coordinator->verifyCommittedAudio(RecordingCaptureTrack::microphone)));
    EXPECT_NO_THROW(async_test::runToCompletion(coordinator->prepareCapture(true, 1.0)));
    EXPECT_EQ(mic->startsAttempted(), 0);
    // A stop with nothing running answers the empty record.
    auto stopped = stop(false);
    EXPECT_FALSE(stopped.microphoneCaptureExpected);
    EXPECT_EQ(stopped.echoCancellationOutcome, Outcome::inactive);
    EXPECT_TRUE(stopped.captureEndedAtHostTime);
}

TEST(LegacyRouteText, PhysicalDeviceKeysCompareTheTextBeforeTheFirstColon) {
    EXPECT_EQ(physicalDeviceKey("usb-1234:input"), "usb-1234");
    EXPECT_EQ(physicalDeviceKey("usb-1234:output:2"), "usb-1234");
    EXPECT_EQ(physicalDeviceKey("plain"), "plain");
    EXPECT_NE(physicalDeviceKey("plain"), physicalDeviceKey("plainer:x"));
}

}  // namespace
}  // namespace velnor::capture
