// The system-managed recording coordinator and its speaker-route watch on
// fake recorders, a scripted output-route probe and virtual time.

#include <gtest/gtest.h>

#include "capture/session/managed_recording_coordinator.h"
#include "tests/capture/session_test_support.h"

namespace velnor::capture::test {
namespace {

using Coordinator = AppleManagedRecordingCoordinator;
using Observation = AudioOutputRouteObservation;

const Observation kSpeakers{HeadphoneStatusKind::notConnected, std::nullopt, AudioOutputTelemetryRoute::builtInSpeakers};
const Observation kHeadphones{HeadphoneStatusKind::connected, "Headset", AudioOutputTelemetryRoute::wiredHeadphones};
const Observation kBluetooth{HeadphoneStatusKind::notConnected, std::nullopt, AudioOutputTelemetryRoute::bluetoothOutput};
const Observation kUnknown{};

struct CoordinatorFixture : CaptureFixture {
    std::unique_ptr<Coordinator> coordinator;
    int sleepBegins = 0, sleepEnds = 0;
    std::vector<SystemAudioCaptureEvent> systemEvents;
    std::vector<RecordingCoordinatorFailure> reported;
    // What the output route is, given the microphone file's length in seconds.
    std::function<Observation(double)> route = [](double) { return kSpeakers; };
    std::vector<double> probedAt;  // microphone seconds at each probe

    CoordinatorFixture() {
        Coordinator::Dependencies d;
        d.meters = meters;
        d.safeguard = safeguard();
        d.microphoneRecorders = microphones;
        d.makeSystemRecorder = [this](std::shared_ptr<CaptureHealthTelemetry>) {
            system = std::make_shared<FakeSystemRecorder>(clock);
            return system;
        };
        d.priorityGate = &gate;
        d.clock = clock;
        d.sleepPrevention = {[this] { ++sleepBegins; }, [this] { ++sleepEnds; }};
        d.requestsRouteSample = false;
        coordinator = std::make_unique<Coordinator>(std::move(d));
        coordinator->handlers().systemAudioCaptureEventHandler = [this](const SystemAudioCaptureEvent& e) {
            systemEvents.push_back(e);
        };
        coordinator->handlers().recordingDidFail = [this](const RecordingCoordinatorFailure& f) { reported.push_back(f); };
    }

    double micSeconds() {
        return microphone() ? double(microphone()->framesWritten()) / 48000.0 : 0.0;
    }
    OutputRouteProbe probe() {
        return [this]() -> QCoro::Task<Observation> {
            const double at = micSeconds();
            probedAt.push_back(at);
            co_return route(at);
        };
    }
    TaskHandle<RecordingCaptureMetadata> start(bool mic, bool sys, RecordingEchoCancellationMode mode,
                                               OutputRouteProbe routeProbe) {
        auto* c = coordinator.get();
        const RecordingFileSet fileSet = files;
        return TaskHandle<RecordingCaptureMetadata>::start([c, fileSet, mic, sys, mode, routeProbe](CancellationToken) {
            return c->startRecording(fileSet, mic, sys, mode, routeProbe, 1.5);
        });
    }
    // Starts in whole seconds of audio, so every probe sees a whole length.
    RecordingCaptureMetadata started(bool mic = true, bool sys = true,
                                     RecordingEchoCancellationMode mode = RecordingEchoCancellationMode::active,
                                     bool withProbe = true) {
        auto task = start(mic, sys, mode, withProbe ? probe() : OutputRouteProbe{});
        runUntil([&] { return task.isFinished(); }, 10s, 1000ms);
        return async_test::runToCompletion(task.result());
    }
    // Seconds of recording, one probe each.
    void record(int seconds) { runUntil([] { return false; }, std::chrono::seconds(seconds), 1000ms); }
    RecordingStopMetadata stop(bool afterFailure = false) {
        auto* c = coordinator.get();
        auto task = TaskHandle<RecordingStopMetadata>::start(
            [c, afterFailure](CancellationToken) { return c->stopRecording(afterFailure); });
        runUntil([&] { return task.isFinished(); }, 5s, 50ms, false, false);
        return async_test::runToCompletion(task.result());
    }
};

std::string errorOf(CoordinatorFixture& f, TaskHandle<RecordingCaptureMetadata>& task) {
    f.runUntil([&] { return task.isFinished(); }, 5s);
    try {
        async_test::runToCompletion(task.result());
    } catch (const platform::async::CancellationError&) {
        return "cancelled";
    } catch (const std::exception& e) {
        return e.what();
    }
    return "started";
}

TEST(ManagedRecordingCoordinator, RefusesAnOlderPipelineAndASecondCapture) {
    CoordinatorFixture f;
    f.files.capturePipeline = RecordingCapturePipeline::appleManagedPostSession;
    auto refused = f.start(true, true, RecordingEchoCancellationMode::disabled, {});
    EXPECT_EQ(errorOf(f, refused), kCaptureBackendMismatch);
    EXPECT_FALSE(f.coordinator->captureGeneration());
    EXPECT_FALSE(f.coordinator->session());
    EXPECT_EQ(f.sleepBegins, 0);

    f.files.capturePipeline = RecordingCapturePipeline::appleManagedPCM;
    f.started(true, true, RecordingEchoCancellationMode::disabled);
    auto second = f.start(true, false, RecordingEchoCancellationMode::disabled, {});
    EXPECT_EQ(errorOf(f, second), kRecordingAlreadyInProgress);
    auto prewarm = f.coordinator->prewarmMicrophoneRoute(1.5);
    EXPECT_THROW(async_test::waitFor(prewarm), RecordingStartError);
    auto prepareLegacy = f.coordinator->prepareCapture(false, 1.5);
    EXPECT_THROW(async_test::waitFor(prepareLegacy), RecordingStartError);
    auto prepareManaged = f.coordinator->prepareCapture(true, 1.5);
    EXPECT_NO_THROW(async_test::waitFor(prepareManaged));
    EXPECT_TRUE(f.coordinator->isRecording());
    f.stop();
}

TEST(ManagedRecordingCoordinator, StartAndStopRecordsFollowTheRequestedEchoCancellation) {
    struct Case {
        const char* what;
        bool system;
        Observation route;
        RecordingEchoCancellationOutcome atStart, atStop;
        bool probed;
    };
    using Outcome = RecordingEchoCancellationOutcome;
    const Case cases[] = {
        {"microphone only", false, kSpeakers, Outcome::inactive, Outcome::inactive, false},
        {"both tracks on speakers", true, kSpeakers, Outcome::deferred, Outcome::deferred, true},
        {"both tracks on headphones", true, kHeadphones, Outcome::deferred, Outcome::inactive, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CoordinatorFixture f;
        f.route = [&](double) { return c.route; };
        const auto start = f.started(true, c.system, RecordingEchoCancellationMode::active);
        EXPECT_EQ(start.capturePipeline, RecordingCapturePipeline::appleManagedPCM);
        EXPECT_EQ(start.echoCancellationMode, RecordingEchoCancellationMode::disabled);
        EXPECT_EQ(start.echoCancellationOutcome, c.atStart);
        EXPECT_EQ(start.echoCancellationProfileID, kAppleManagedEchoCancellationProfileID);
        EXPECT_EQ(start.captureSampleRate, 48000);
        EXPECT_EQ(start.captureChannelCount, 1);
        EXPECT_EQ(start.rawTherapistTrackURL, f.files.rawTherapistTrackURL);
        EXPECT_EQ(start.echoCancellationDiagnostics.has_value(), c.atStart == Outcome::deferred);
        if (start.echoCancellationDiagnostics) {
            EXPECT_EQ(start.echoCancellationDiagnostics->recoveryStatus, RecordingEchoCancellationRecoveryStatus::pending);
            EXPECT_EQ(start.echoCancellationDiagnostics->requestedMode, RecordingEchoCancellationMode::active);
        }
        EXPECT_EQ(!f.probedAt.empty(), c.probed);
        f.record(3);
        const auto stop = f.stop();
        EXPECT_EQ(stop.echoCancellationOutcome, c.atStop);
        EXPECT_EQ(stop.echoCancellationDiagnostics.has_value(), c.atStop == Outcome::deferred);
        ASSERT_TRUE(stop.postSessionAECIntervals);
        EXPECT_EQ(stop.microphoneTimelineOriginHostTime, start.microphoneTimelineOriginHostTime);
        EXPECT_EQ(stop.systemAudioTimelineOriginHostTime, start.systemAudioTimelineOriginHostTime);
        EXPECT_TRUE(stop.microphoneFileMetadata);
        EXPECT_EQ(stop.rawMicrophoneFileMetadata, stop.microphoneFileMetadata);
        EXPECT_EQ(stop.systemAudioFileMetadata.has_value(), c.system);
        EXPECT_TRUE(stop.expectedTracksAreUsable());
        // The stop leaves the include flags of the last capture.
        EXPECT_FALSE(f.coordinator->isRecording());
        EXPECT_FALSE(f.coordinator->captureGeneration());
        EXPECT_TRUE(f.coordinator->activeCaptureIncludesMicrophone());
        EXPECT_EQ(f.coordinator->activeCaptureIncludesSystemAudio(), c.system);
        EXPECT_EQ(f.sleepBegins, 1);
        EXPECT_EQ(f.sleepEnds, 1);
    }
}

TEST(ManagedRecordingCoordinator, SystemAudioEventsShareTheGeneration) {
    CoordinatorFixture f;
    f.started(true, true, RecordingEchoCancellationMode::disabled);
    const auto generation = *f.coordinator->captureGeneration();
    f.stop();
    ASSERT_EQ(f.systemEvents.size(), 3u);
    using K = SystemAudioCaptureEvent::Kind;
    const K kinds[] = {K::starting, K::started, K::stopped};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(f.systemEvents[i].kind, kinds[i]);
        EXPECT_EQ(f.systemEvents[i].captureGeneration, generation);
    }
    CoordinatorFixture mic;
    mic.started(true, false, RecordingEchoCancellationMode::disabled);
    mic.stop();
    EXPECT_TRUE(mic.systemEvents.empty());
}

TEST(ManagedRecordingCoordinator, OneFailureReachesTheStorePerCaptureAndNoneAfterTheStop) {
    CoordinatorFixture f;
    f.started(true, true, RecordingEchoCancellationMode::disabled);
    const auto generation = *f.coordinator->captureGeneration();
    f.microphone()->failEncode(PlatformError("posix", 5, "I/O error"));
    f.system->fail({RecordingCaptureTrack::systemAudio, RecordingCaptureFailure::Origin::stream,
                    kScreenCaptureStreamErrorDomain, -3821, "stopped"});
    async_test::drainEvents();
    ASSERT_EQ(f.reported.size(), 1u);
    EXPECT_EQ(f.reported[0].captureGeneration, generation);
    ASSERT_TRUE(f.reported[0].captureFailure);
    EXPECT_EQ(f.reported[0].message, "I/O error");
    // The low-storage report bypasses the session's bookkeeping; the
    // coordinator still passes on only the first failure.
    f.freeBytes = RecordingStorageSafeguard::kDefaultMinimumFreeBytes;
    auto session = f.coordinator->session();
    f.runUntil([&] { return session->hasStop(); }, 3s);
    async_test::drainEvents();
    EXPECT_EQ(f.reported.size(), 1u);
    const auto stop = f.stop(true);
    EXPECT_EQ(f.coordinator->session(), nullptr);
    EXPECT_EQ(stop.microphoneWriteDiagnostics.failedWriteBufferCount, 1);
    EXPECT_EQ(stop.microphoneWriteDiagnostics.firstErrorMessage, "I/O error");
    EXPECT_TRUE(stop.systemAudioCaptureInterruption);
    EXPECT_TRUE(stop.hasRecordingProblem());

    // A failure posted by the stopped capture is dropped.
    auto late = f.system;
    late->fail({RecordingCaptureTrack::systemAudio, RecordingCaptureFailure::Origin::stream, "other", 1, "late"});
    async_test::drainEvents();
    EXPECT_EQ(f.reported.size(), 1u);
}

TEST(ManagedRecordingCoordinator, AFailedStartClearsItsCaptureAndSendsNoMoreEvents) {
    CoordinatorFixture f;
    f.freeBytes.reset();
    auto task = f.start(true, true, RecordingEchoCancellationMode::disabled, {});
    EXPECT_EQ(errorOf(f, task), "Velnor could not create writable recording files. Free up storage and try again.");
    EXPECT_FALSE(f.coordinator->session());
    EXPECT_FALSE(f.coordinator->captureGeneration());
    EXPECT_FALSE(f.coordinator->isRecording());
    ASSERT_EQ(f.systemEvents.size(), 1u);
    EXPECT_EQ(f.systemEvents[0].kind, SystemAudioCaptureEvent::Kind::starting);
    EXPECT_EQ(f.sleepBegins, f.sleepEnds);
}

TEST(ManagedRecordingCoordinator, AStopWhileTheStartWaitsEndsTheStartAndLeavesTheCoordinatorIdle) {
    CoordinatorFixture f;
    auto task = f.start(true, true, RecordingEchoCancellationMode::disabled, {});
    f.advance(100ms);
    const auto stop = f.stop();
    EXPECT_EQ(errorOf(f, task), "cancelled");
    EXPECT_FALSE(f.coordinator->session());
    EXPECT_FALSE(stop.microphoneTimelineOriginHostTime) << "the capture never finished starting";
    // A new capture (new files: a capture never writes over one) starts cleanly.
    f.files.therapistTrackURL = f.directory + "/therapist-2.caf";
    f.files.clientTrackURL = f.directory + "/client-2.caf";
    f.started(true, true, RecordingEchoCancellationMode::disabled);
    EXPECT_TRUE(f.coordinator->isRecording());
    f.stop();
}

TEST(ManagedRecordingCoordinator, SpeakerIntervalsAreTrimmedAndFollowTheRoute) {
    struct Case {
        const char* what;
        std::function<Observation(double)> route;
        int seconds;  // recorded after the start
        std::vector<RecordingPostSessionAECInterval> intervals;
        bool deferred;
    };
    // Start-up lasts one second, so the watch's first probe sees 1 s and
    // later ones 2, 3, ... seconds of microphone audio.
    const Case cases[] = {
        {"speakers throughout: from 0 to the full length", [](double) { return kSpeakers; }, 5, {{0, 6}}, true},
        {"speakers from 10 to 20 s", [](double t) { return t >= 10 && t < 20 ? kSpeakers : kHeadphones; }, 25,
         {{12, 18}},
         true},
        {"speakers from 10 to 13 s: too short", [](double t) { return t >= 10 && t < 13 ? kSpeakers : kHeadphones; }, 20,
         {},
         true},
        {"bluetooth and unknown routes close an interval",
         [](double t) { return t < 8 ? kHeadphones : t < 14 ? kSpeakers : t < 16 ? kBluetooth : t < 22 ? kSpeakers : kUnknown; },
         25,
         {{10, 12}, {18, 20}},
         true},
        {"never on speakers", [](double) { return kHeadphones; }, 5, {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CoordinatorFixture f;
        f.route = c.route;
        f.started();
        f.record(c.seconds);
        const auto stop = f.stop();
        ASSERT_TRUE(stop.postSessionAECIntervals);
        EXPECT_EQ(*stop.postSessionAECIntervals, c.intervals);
        EXPECT_EQ(stop.echoCancellationOutcome == RecordingEchoCancellationOutcome::deferred, c.deferred);
    }
}

TEST(ManagedRecordingCoordinator, AProbeGapClosesTheIntervalAtTheEarlierProbe) {
    CoordinatorFixture f;
    f.route = [](double t) { return t < 5 ? kHeadphones : kSpeakers; };
    f.started();
    f.record(9);  // speakers first seen at 5 s: open at 7
    ASSERT_EQ(f.coordinator->speakerIntervalStart(), 7.0);
    // The next probe starts 4 s late (the machine was busy); the file grew
    // meanwhile.
    const auto before = f.probedAt.size();
    f.microphone()->deliver(4 * 48000);
    f.system->deliver(4 * 48000);
    f.advance(4s);
    ASSERT_GT(f.probedAt.size(), before);
    // The previous probe was at 10 s, this one started 4 s later at 14 s:
    // the interval closes at 10 - 2 and reopens at 14 + 2.
    EXPECT_EQ(f.coordinator->speakerIntervals(), (std::vector<RecordingPostSessionAECInterval>{{7, 8}}));
    EXPECT_EQ(f.coordinator->speakerIntervalStart(), 16.0);
    f.stop();
}

TEST(ManagedRecordingCoordinator, TheLastIntervalRunsToTheEndOnlyWhenTheFinalProbeConfirmsIt) {
    struct Case {
        const char* what;
        Observation finalRoute;
        std::chrono::milliseconds afterLastProbe;
        double end;
    };
    const Case cases[] = {
        {"confirmed at once", kSpeakers, 0ms, 11.0},
        {"final probe says headphones", kHeadphones, 0ms, 9.0},
        {"last periodic probe too long before the end", kSpeakers, 900ms, 9.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CoordinatorFixture f;
        f.route = [](double t) { return t < 4 ? kHeadphones : kSpeakers; };
        f.started();
        f.record(10);  // open at 4 + 2
        if (c.afterLastProbe > 0ms) {
            // The microphone grows while no probe runs; then the next probe is
            // held off by a stop that comes 1.6 s after the last probe.
            f.microphone()->deliver(48000);
            f.system->deliver(48000);
            f.advance(c.afterLastProbe);
            f.clock->advance(700ms);  // no events delivered: the watch does not run
        } else {
            f.microphone()->deliver(0);
        }
        f.route = [&](double) { return c.finalRoute; };
        const auto stop = f.stop();
        ASSERT_TRUE(stop.postSessionAECIntervals);
        ASSERT_EQ(stop.postSessionAECIntervals->size(), 1u);
        const double q = stop.microphoneFileMetadata->durationSeconds;
        EXPECT_EQ((*stop.postSessionAECIntervals)[0].startSeconds, 6.0);
        EXPECT_EQ((*stop.postSessionAECIntervals)[0].endSeconds, c.end == 11.0 ? q : q - 2);
        if (c.end == 11.0) {
            EXPECT_EQ(q, 11.0);
        }
    }
}

}  // namespace
}  // namespace velnor::capture::test
