// The system-audio capture lease and recorder over the fake capture system on
// virtual time: timeline padding, stalls and gaps, format changes, dropped
// buffers, every stream error, the lease's hand-over and its time-out.

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <vector>

#include "capture/devices/live_audio_meter_probe.h"
#include "capture/recording/startup_diagnostics.h"
#include "capture/system_audio/capture_lease.h"
#include "capture/system_audio/system_audio_recorder.h"
#include "platform/async/task_handle.h"
#include "platform/async/testing.h"
#include "platform/audio/audio_file.h"
#include "platform/audio/fake_audio.h"
#include "platform/dispatch/dispatch_queue.h"
#include "platform/foundation/clock.h"
#include "tests/support/test_env.h"

namespace velnor::capture {
namespace {

using platform::async::CancellationError;
using platform::async::TaskHandle;
using platform::async::test::drainEvents;
using platform::async::test::runToCompletion;
using platform::audio::AudioSampleBuffer;
using platform::audio::FakeAudioBufferScript;
using platform::audio::FakeSystemAudioCapture;
using platform::audio::SCStreamErrorCode;
using platform::foundation::ManualClock;
using platform::foundation::UUID;

// ------------------------------------------------------------------ lease

struct LeaseRun {
    TaskHandle<void> handle;
    bool done() const { return handle.isFinished(); }
};

LeaseRun startAcquire(ScreenCaptureKitCaptureLease& lease, UUID owner, UUID request = UUID::random()) {
    return {TaskHandle<void>::start([&lease, owner, request](platform::async::CancellationToken t) {
        return lease.acquire(owner, request, t);
    })};
}

TEST(CaptureLease, HandsOverInArrivalOrderAndIgnoresReleasesOfOthers) {
    ScreenCaptureKitCaptureLease lease;
    auto a = UUID::random(), b = UUID::random(), c = UUID::random();
    auto ra = startAcquire(lease, a);
    drainEvents();
    EXPECT_TRUE(ra.done());
    auto again = startAcquire(lease, a);
    drainEvents();
    EXPECT_TRUE(again.done());
    auto rb = startAcquire(lease, b);
    auto rc = startAcquire(lease, c);
    drainEvents();
    EXPECT_FALSE(rb.done());
    lease.release(c);  // not the holder
    EXPECT_EQ(lease.activeOwner(), a);
    lease.release(a);
    drainEvents();
    EXPECT_TRUE(rb.done());
    EXPECT_FALSE(rc.done());
    EXPECT_EQ(lease.activeOwner(), b);
    lease.release(b);
    drainEvents();
    EXPECT_EQ(lease.activeOwner(), c);
    lease.release(c);
    EXPECT_FALSE(lease.activeOwner());
}

TEST(CaptureLease, CancelledWaitersLeaveWithoutTheLeaseAndTheHolderPassesItOn) {
    ScreenCaptureKitCaptureLease lease;
    auto a = UUID::random(), b = UUID::random(), c = UUID::random();
    auto requestA = UUID::random();
    auto ra = startAcquire(lease, a, requestA);
    auto rb = startAcquire(lease, b);
    auto rb2 = startAcquire(lease, b);
    auto rc = startAcquire(lease, c);
    drainEvents();
    rb.handle.cancel();
    drainEvents();
    EXPECT_TRUE(rb.done());
    EXPECT_EQ(lease.waitingOwners(), (std::vector<UUID>{b, c}));
    lease.cancelWaiting(b, UUID::random());  // both of b's entries go, c stays
    drainEvents();
    EXPECT_TRUE(rb2.done());
    EXPECT_EQ(lease.waitingOwners(), std::vector<UUID>{c});
    lease.cancelWaiting(a, requestA);  // the holder's own request: passes on
    drainEvents();
    EXPECT_TRUE(rc.done());
    EXPECT_EQ(lease.activeOwner(), c);
    lease.cancelWaiting(c, UUID::random());  // another request of the holder: kept
    EXPECT_EQ(lease.activeOwner(), c);

    // A task cancelled before it asks returns soon, without an entry.
    platform::async::CancellationSource cancelled;
    cancelled.cancel();
    auto late = TaskHandle<void>::start([&lease, a, token = cancelled.token()](platform::async::CancellationToken) {
        return lease.acquire(a, UUID::random(), token);
    });
    drainEvents();
    EXPECT_TRUE(late.isFinished());
    EXPECT_TRUE(lease.waitingOwners().empty());
    EXPECT_EQ(lease.activeOwner(), c);
}

// An abandoned request's late cancellation, after the same owner took the
// lease again, never hands the lease on while that owner streams.
TEST(CaptureLease, LateCancellationOfAnAbandonedRequestKeepsTheNewerHolder) {
    ScreenCaptureKitCaptureLease lease;
    auto other = UUID::random(), recorder = UUID::random(), waiting = UUID::random();
    auto oldRequest = UUID::random();
    auto held = startAcquire(lease, other);
    auto abandoned = startAcquire(lease, recorder, oldRequest);
    drainEvents();
    lease.release(other);  // granted to the old request
    drainEvents();
    lease.release(recorder);
    auto renewed = startAcquire(lease, recorder);
    auto queued = startAcquire(lease, waiting);
    drainEvents();
    ASSERT_EQ(lease.activeOwner(), recorder);
    lease.cancelWaiting(recorder, oldRequest);
    EXPECT_EQ(lease.activeOwner(), recorder);
    EXPECT_FALSE(queued.done());
    lease.release(recorder);
    drainEvents();
    EXPECT_TRUE(queued.done());
}

// --------------------------------------------------------------- recorder

struct RecorderRig {
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    std::shared_ptr<FakeSystemAudioCapture> capture = std::make_shared<FakeSystemAudioCapture>();
    std::shared_ptr<ScreenCaptureKitCaptureLease> lease = std::make_shared<ScreenCaptureKitCaptureLease>();
    std::string dir = velnor::test::makeTempDir("sysaudio");
    std::mutex mutex;
    std::vector<RecordingCaptureFailure> failures;
    std::vector<long long> errorCodes;

    std::unique_ptr<ScreenCaptureKitSystemAudioRecorder> make(int rate, int channels) {
        SystemAudioRecorderEnvironment env{capture, clock, lease};
        auto r = std::make_unique<ScreenCaptureKitSystemAudioRecorder>(
            true, ScreenCaptureKitSystemAudioRecorder::Configuration{rate, channels, 64, false}, nullptr, env);
        r->setCaptureFailureHandler([this](const RecordingCaptureFailure& f) {
            std::lock_guard lk(mutex);
            failures.push_back(f);
        });
        r->setFailureHandler([this](const platform::foundation::PlatformError& e) {
            std::lock_guard lk(mutex);
            errorCodes.push_back(e.code());
        });
        return r;
    }
    uint64_t host() const { return uint64_t(clock->monotonic().count()); }
    void deliver(const AudioSampleBuffer& b) {
        auto s = capture->lastStream();
        ASSERT_TRUE(s->deliver(b));
        s->queue(platform::audio::SCStreamOutputType::audio)->sync([] {});
    }
    std::vector<RecordingCaptureFailure> failuresSeen() {
        std::lock_guard lk(mutex);
        return failures;
    }
};

int64_t fileFrames(const std::string& path) {
    auto r = platform::audio::AudioFileReader::open(path);
    return r ? r->length() : -1;
}

TEST(SystemAudioRecorder, WritesBuffersOnItsTimelineAndPadsOnlyRealGaps) {
    RecorderRig rig;
    auto recorder = rig.make(48000, 2);
    auto probe = std::make_shared<LiveAudioMeterProbe>();
    probe->configure(true, 0.125);
    recorder->setLiveLevelProbe(probe);
    std::string path = rig.dir + "/client.caf";
    runToCompletion(recorder->startRecording(path, nullptr));
    uint64_t origin = rig.host();
    EXPECT_EQ(recorder->timelineOriginHostTime(), origin);
    auto stream = rig.capture->lastStream();
    EXPECT_EQ(stream->configuration().sampleRate, 48000);
    EXPECT_EQ(stream->configuration().streamName, "Velnor System Audio");
    EXPECT_FALSE(stream->hasOutput(platform::audio::SCStreamOutputType::screen));

    FakeAudioBufferScript script(48000, 2, origin);
    rig.deliver(script.next(1024, 0.5f));
    script.delay(40'000'000);  // 1,920 frames late: absorbed
    rig.deliver(script.next(1024, 0.5f));
    script.delay(50'000'000);  // 2,400 frames late: padded
    rig.deliver(script.next(1024, 0.5f));
    auto early = script.next(1024, 0.5f);
    early.presentationTime.value -= 5'000'000;  // before the expected time: appended unchanged
    rig.deliver(early);
    rig.deliver(FakeAudioBufferScript::zeroFrames(script.nextHostTime()));

    EXPECT_EQ(recorder->committedAudioExtent(), (RecordingCommittedAudioExtent{4 * 1024 + 2400, 48000}));
    EXPECT_EQ(recorder->capturedFrameCount(), 4096u);
    ASSERT_TRUE(probe->sample());
    EXPECT_NEAR(probe->sample()->level, 1.0, 1e-9);  // 3 × RMS 0.5, limited to 1

    auto diagnostics = runToCompletion(recorder->stopRecording());
    EXPECT_EQ(diagnostics.timelinePaddingFrameCount, 2400);
    EXPECT_EQ(diagnostics.maximumTimelinePaddingFrameCount, 2400);
    EXPECT_EQ(diagnostics.failedWriteBufferCount, 0);
    EXPECT_FALSE(diagnostics.firstErrorMessage);
    EXPECT_EQ(fileFrames(path), 4 * 1024 + 2400);
    EXPECT_FALSE(recorder->timelineOriginHostTime());
    EXPECT_FALSE(probe->captureID());
    EXPECT_FALSE(rig.lease->activeOwner());
    EXPECT_TRUE(rig.failuresSeen().empty());
}

TEST(SystemAudioRecorder, AFirstBufferLateAfterTheStartKeepsFrameZeroAtTheStart) {
    RecorderRig rig;
    auto recorder = rig.make(16000, 1);
    std::string path = rig.dir + "/late.caf";
    runToCompletion(recorder->startRecording(path, nullptr));
    FakeAudioBufferScript script(16000, 1, rig.host() + 500'000'000);
    rig.deliver(script.next(160));
    EXPECT_EQ(recorder->committedAudioExtent()->frameCount, 8000 + 160);
    auto d = runToCompletion(recorder->stopRecording());
    EXPECT_EQ(d.timelinePaddingFrameCount, 8000);
    EXPECT_EQ(fileFrames(path), 8160);
}

TEST(SystemAudioRecorder, GapAndPaddingLimitsStopTheFileWithTheirMessages) {
    struct Row {
        const char* name;
        std::vector<double> gapsSeconds;  // before successive buffers
        std::optional<std::string> message;
        int64_t padded;
    };
    const std::vector<Row> rows = {
        {"exactly 30 minutes is padded", {1800.0}, std::nullopt, 1800 * 100},
        {"just over 30 minutes stops", {1800.1},
         "ScreenCaptureKit system audio timeline gap was too large to pad safely: 1800.1s.", 0},
        {"4 hours in total is accepted", {1800, 1800, 1800, 1800, 1800, 1800, 1800, 1800}, std::nullopt,
         int64_t(14400) * 100},
        {"above 4 hours in total stops",
         {1800, 1800, 1800, 1800, 1800, 1800, 1800, 1800, 20},
         "ScreenCaptureKit system audio accumulated too much timeline padding: 14420.0s.", int64_t(14400) * 100},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Seconds of padding at a low rate keep the files small.
        RecorderRig rig;
        auto recorder = rig.make(100, 1);
        runToCompletion(recorder->startRecording(rig.dir + "/gap.caf", nullptr));
        FakeAudioBufferScript script(100, 1, rig.host());
        rig.deliver(script.next(10));
        for (double g : row.gapsSeconds) {
            script.delay(uint64_t(std::llround(g * 1e9)));
            rig.deliver(script.next(10));
        }
        rig.deliver(script.next(10));  // after a stop of the file: not written
        auto d = runToCompletion(recorder->stopRecording());
        EXPECT_EQ(d.firstErrorMessage, row.message);
        EXPECT_EQ(d.timelinePaddingFrameCount, row.padded);
        auto failures = rig.failuresSeen();
        if (row.message) {
            EXPECT_EQ(d.droppedWriteBufferCount, 1);
            ASSERT_EQ(failures.size(), 1u);
            EXPECT_EQ(failures[0].origin, RecordingCaptureFailure::Origin::fileWriter);
            EXPECT_EQ(failures[0].track, RecordingCaptureTrack::systemAudio);
        } else {
            EXPECT_TRUE(failures.empty());
        }
    }
}

TEST(SystemAudioRecorder, AFormatChangeDisablesWritingOnceAndDroppedBuffersAreCounted) {
    RecorderRig rig;
    auto recorder = rig.make(16000, 1);
    std::string path = rig.dir + "/format.caf";
    runToCompletion(recorder->startRecording(path, nullptr));
    FakeAudioBufferScript script(16000, 1, rig.host());
    rig.deliver(script.next(160));
    rig.deliver(FakeAudioBufferScript::withoutDescription(160, script.nextHostTime()));
    rig.deliver(FakeAudioBufferScript::unreadableList(script.next(160)));
    script.changeFormat(48000, 1);  // the source changes its rate mid-capture
    rig.deliver(script.next(480));
    rig.deliver(script.next(480));
    EXPECT_EQ(recorder->sampleRate(), 48000);
    EXPECT_EQ(recorder->capturedFrameCount(), 160u + 160 + 480 + 480);
    auto d = runToCompletion(recorder->stopRecording());
    EXPECT_EQ(d.droppedWriteBufferCount, 2);
    EXPECT_EQ(d.failedWriteBufferCount, 1);
    EXPECT_EQ(d.firstErrorMessage, "ScreenCaptureKit audio buffer did not include a stream description.");
    auto failures = rig.failuresSeen();
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0].code, -66566);
    EXPECT_EQ(fileFrames(path), 160);
}

TEST(SystemAudioRecorder, EveryStreamErrorReachesBothHandlersOnceAndRetiredStreamsAreIgnored) {
    for (auto code : {SCStreamErrorCode::userDeclined, SCStreamErrorCode::failedToStart,
                      SCStreamErrorCode::failedApplicationConnectionInterrupted, SCStreamErrorCode::internalError,
                      SCStreamErrorCode::noCaptureSource, SCStreamErrorCode::userStopped,
                      SCStreamErrorCode::failedToStartAudioCapture, SCStreamErrorCode::systemStoppedStream}) {
        SCOPED_TRACE(int(code));
        RecorderRig rig;
        auto recorder = rig.make(48000, 2);
        runToCompletion(recorder->startRecording(rig.dir + "/err.caf", nullptr));
        auto stream = rig.capture->lastStream();
        stream->stopWithError(code);
        auto failures = rig.failuresSeen();
        ASSERT_EQ(failures.size(), 1u);
        EXPECT_EQ(failures[0].domain, "SCStreamErrorDomain");
        EXPECT_EQ(failures[0].code, int(code));
        EXPECT_EQ(failures[0].origin, RecordingCaptureFailure::Origin::stream);
        EXPECT_EQ(isScreenCapturePermissionDeclined(failures[0]), code == SCStreamErrorCode::userDeclined);
        runToCompletion(recorder->stopRecording());
        stream->stopWithError(code);  // retired: only logged
        EXPECT_EQ(rig.failuresSeen().size(), 1u);
    }
}

// Without a file the recorder only measures: at most one level every
// 0.3 s reaches the level handler on the main thread, nothing is counted.
TEST(SystemAudioRecorder, WithoutAFileLevelsReachTheHandlerAtMostEveryThreeTenthsOfASecond) {
    struct Row {
        const char* name;
        bool int16;
        float amplitude;
        double level;
    };
    const std::vector<Row> rows = {
        {"16-bit full scale", true, 1.0f, 1.0},
        {"silence", false, 0.0f, 0.0},
        {"float RMS 0.1", false, 0.1f, 0.3},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        RecorderRig rig;
        auto recorder = rig.make(16000, 1);
        std::vector<double> levels;
        recorder->setLevelHandler([&](double level) { levels.push_back(level); });
        runToCompletion(recorder->startRecording(std::nullopt, nullptr));
        FakeAudioBufferScript script(16000, 1, rig.host());
        script.useInt16Samples(row.int16);
        for (int i = 0; i < 10; ++i) {  // one buffer every 0.1 s for a second
            rig.deliver(script.next(1600, row.amplitude));
            rig.clock->advance(std::chrono::milliseconds(100));
        }
        drainEvents();
        ASSERT_EQ(levels.size(), 4u);  // at 0, 0.3, 0.6 and 0.9 s
        EXPECT_NEAR(levels[0], row.level, 1e-5);  // RMS in single precision
        auto d = runToCompletion(recorder->stopRecording());
        EXPECT_EQ(d, (RecorderWriteDiagnostics{0, 0, 0.0, 0, 0, std::nullopt}));
    }
}

TEST(SystemAudioRecorder, StopsAreSharedAndAlwaysCloseTheFileAndReleaseTheLease) {
    RecorderRig rig;
    auto recorder = rig.make(48000, 2);
    const RecorderWriteDiagnostics idle{0, 0, 0.0, 0, 0, std::nullopt};
    EXPECT_EQ(runToCompletion(recorder->stopRecording()), idle);
    rig.capture->holdStops(true);
    std::string path = rig.dir + "/stop.caf";
    runToCompletion(recorder->startRecording(path, nullptr));
    auto stream = rig.capture->lastStream();
    stream->failNextStop(platform::audio::makeStreamError(SCStreamErrorCode::attemptToStopStreamState, "no"));
    auto first = recorder->stopRecording();
    auto second = recorder->stopRecording();
    drainEvents();
    stream->completeStop(platform::audio::makeStreamError(SCStreamErrorCode::attemptToStopStreamState, "no"));
    auto a = platform::async::test::waitFor(first);
    auto b = platform::async::test::waitFor(second);
    EXPECT_EQ(a, b);
    EXPECT_EQ(stream->stopCount(), 1);
    EXPECT_EQ(fileFrames(path), 0);
    EXPECT_FALSE(rig.lease->activeOwner());
}

TEST(SystemAudioRecorder, FailedStartsEndIdleWithTheirErrors) {
    {
        RecorderRig rig;
        rig.capture->setContent({});
        auto recorder = rig.make(48000, 2);
        auto d = std::make_shared<RecordingStartupDiagnostics>(nullptr, RecordingStartupDiagnostics::Operation::initialStart,
                                                               true, true, true);
        try {
            runToCompletion(recorder->startRecording(rig.dir + "/none.caf", d));
            FAIL() << "started without a display";
        } catch (const RecordingStartError& e) {
            EXPECT_STREQ(e.what(), "ScreenCaptureKit could not find a display to anchor system audio capture.");
        }
        EXPECT_EQ(d->snapshot().reason, RecordingStartupDiagnostics::Reason::noShareableDisplay);
        EXPECT_EQ(d->snapshot().systemFile, "not_opened");
        EXPECT_FALSE(rig.lease->activeOwner());
    }
    {
        RecorderRig rig;
        rig.capture->holdStarts(true);
        auto recorder = rig.make(48000, 2);
        auto start = recorder->startRecording(rig.dir + "/refused.caf", nullptr);
        drainEvents();
        rig.capture->lastStream()->completeStart(
            platform::audio::makeStreamError(SCStreamErrorCode::userDeclined, "declined"));
        try {
            platform::async::test::waitFor(start);
            FAIL();
        } catch (const platform::foundation::PlatformError& e) {
            EXPECT_EQ(e.code(), -3801);
            EXPECT_TRUE(isScreenCapturePermissionDeclined(std::current_exception()));
        }
        EXPECT_FALSE(rig.lease->activeOwner());
        EXPECT_FALSE(recorder->timelineOriginHostTime());
    }
}

TEST(SystemAudioRecorder, WaitsForTheLeaseAtMostTenSecondsOnItsClock) {
    RecorderRig rig;
    auto holder = UUID::random();
    runToCompletion(rig.lease->acquire(holder));
    auto recorder = rig.make(48000, 2);
    std::vector<double> waits;
    recorder->setLeaseWaitHandler([&](double s) { waits.push_back(s); });
    auto health = std::make_shared<CaptureHealthTelemetry>(AnalyticsProperties{}, false, true);
    auto d = std::make_shared<RecordingStartupDiagnostics>(health, RecordingStartupDiagnostics::Operation::initialStart,
                                                           true, false, true);
    auto start = recorder->startRecording(rig.dir + "/busy.caf", d);
    drainEvents();
    rig.clock->advance(std::chrono::seconds(10));
    try {
        platform::async::test::waitFor(start);
        FAIL();
    } catch (const RecordingStartError& e) {
        EXPECT_EQ(e.kind(), RecordingStartError::Kind::recorderUnavailable);
        EXPECT_STREQ(e.what(),
                     "ScreenCaptureKit system audio capture is busy. Stop the current audio meter or recording and try "
                     "again.");
    }
    ASSERT_EQ(waits.size(), 1u);
    EXPECT_NEAR(waits[0], 10.0, 1e-6);
    EXPECT_EQ(health->state().leaseWait, waits[0]);
    EXPECT_EQ(rig.lease->activeOwner(), holder);
    EXPECT_TRUE(rig.lease->waitingOwners().empty());

    // Released within the time-out: the start goes through.
    auto second = recorder->startRecording(rig.dir + "/busy2.caf", nullptr);
    drainEvents();
    rig.clock->advance(std::chrono::seconds(3));
    rig.lease->release(holder);
    platform::async::test::waitFor(second);
    EXPECT_NEAR(waits.back(), 3.0, 1e-6);
    EXPECT_EQ(rig.lease->activeOwner(), recorder->captureLeaseOwnerID());
    runToCompletion(recorder->stopRecording());
}

// A stream whose output could not be removed at the stop keeps delivering:
// its buffers change nothing of the next capture. A buffer whose format
// has no rate is timed at the requested rate.
TEST(SystemAudioRecorder, BuffersOfARetiredStreamChangeNothing) {
    RecorderRig rig;
    auto recorder = rig.make(16000, 1);
    runToCompletion(recorder->startRecording(rig.dir + "/first.caf", nullptr));
    auto old = rig.capture->lastStream();
    old->failRemoveOutput(platform::audio::SCStreamOutputType::audio,
                          platform::audio::makeStreamError(SCStreamErrorCode::internalError, "busy"));
    runToCompletion(recorder->stopRecording());
    runToCompletion(recorder->startRecording(rig.dir + "/second.caf", nullptr));
    FakeAudioBufferScript script(16000, 1, rig.host());
    ASSERT_TRUE(old->deliver(script.next(160)));
    old->queue(platform::audio::SCStreamOutputType::audio)->sync([] {});
    EXPECT_EQ(recorder->capturedFrameCount(), 0u);
    EXPECT_FALSE(recorder->committedAudioExtent());

    auto noRate = script.next(160);
    noRate.description->sampleRate = 0;
    rig.deliver(noRate);
    EXPECT_EQ(recorder->sampleRate(), 16000);
    EXPECT_EQ(recorder->capturedFrameCount(), 160u);
    auto d = runToCompletion(recorder->stopRecording());
    EXPECT_EQ(d.failedWriteBufferCount, 1);  // the converter refuses a rate of 0
}

TEST(SystemAudioRecorder, CancellingAStartThatWaitsForTheLeaseLeavesTheLeaseAsItWas) {
    RecorderRig rig;
    auto holder = UUID::random();
    runToCompletion(rig.lease->acquire(holder));
    auto recorder = rig.make(48000, 2);
    platform::async::CancellationSource cancel;
    auto start = recorder->startRecording(rig.dir + "/cancel.caf", nullptr, cancel.token());
    drainEvents();
    EXPECT_EQ(rig.lease->waitingOwners(), std::vector<UUID>{recorder->captureLeaseOwnerID()});
    cancel.cancel();
    EXPECT_THROW(platform::async::test::waitFor(start), CancellationError);
    EXPECT_EQ(rig.lease->activeOwner(), holder);
    EXPECT_TRUE(rig.lease->waitingOwners().empty());
    EXPECT_TRUE(rig.capture->streams().empty());
    rig.lease->release(holder);
    EXPECT_FALSE(rig.lease->activeOwner());
}

}  // namespace
}  // namespace velnor::capture
