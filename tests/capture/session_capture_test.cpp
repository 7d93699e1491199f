// The system-managed capture session on fake recorders and virtual time:
// start-up and readiness, refusals, failure bookkeeping, the three watch
// loops and the stop.

#include <gtest/gtest.h>

#include "tests/capture/session_test_support.h"

namespace velnor::capture::test {
namespace {

using Session = AppleManagedCaptureSession;
using Stage = RecordingStartupDiagnostics::Stage;
using Reason = RecordingStartupDiagnostics::Reason;

struct CaptureRun {
    std::shared_ptr<Session> session;
    TaskHandle<Session::Started> start;
};

CaptureRun begin(CaptureFixture& f, bool mic, bool sys, double timeout = 1.5,
          std::shared_ptr<RecordingStartupDiagnostics> diag = nullptr) {
    CaptureRun r;
    r.session = Session::create(f.configuration(mic, sys, std::move(diag)));
    auto session = r.session;
    r.start = TaskHandle<Session::Started>::start(
        [session, timeout](CancellationToken token) { return session->start(timeout, token); });
    return r;
}

Session::Stopped stopNow(CaptureFixture& f, const std::shared_ptr<Session>& session,
                         std::string reason = "deliberate_shutdown") {
    auto stop = TaskHandle<Session::Stopped>::start([session, reason](CancellationToken) { return session->stop(reason); });
    f.runUntil([&] { return stop.isFinished(); }, 5s, 50ms, false, false);
    return async_test::runToCompletion(stop.result());
}

// Starts both tracks and returns the running session.
std::shared_ptr<Session> running(CaptureFixture& f, bool mic = true, bool sys = true,
                                 std::shared_ptr<RecordingStartupDiagnostics> diag = nullptr) {
    CaptureRun r = begin(f, mic, sys, 1.5, std::move(diag));
    f.runUntil([&] { return r.start.isFinished(); });
    async_test::runToCompletion(r.start.result());
    return r.session;
}

std::string startError(CaptureFixture& f, CaptureRun& r, std::chrono::nanoseconds cap = 30s, bool feed = true) {
    f.runUntil([&] { return r.start.isFinished(); }, cap, 50ms, feed, feed);
    EXPECT_TRUE(r.start.isFinished());
    try {
        async_test::runToCompletion(r.start.result());
    } catch (const platform::async::CancellationError&) {
        return "cancelled";
    } catch (const std::exception& e) {
        return e.what();
    }
    return "started";
}

TEST(ManagedCaptureSession, StartsWhenBothTracksHaveAudioAndStopsOnce) {
    CaptureFixture f;
    HealthProbe health(true, true, f.clock);
    auto diag = std::make_shared<RecordingStartupDiagnostics>(health.record, RecordingStartupDiagnostics::Operation::initialStart,
                                                              true, true, true);
    CaptureRun r = begin(f, true, true, 1.5, diag);
    async_test::drainEvents();
    EXPECT_EQ(f.gate.activeSessionIDs().count(r.session->generation()), 1u) << "registered while starting";
    ASSERT_TRUE(f.microphone());
    EXPECT_EQ(f.microphone()->settings(), platform::audio::AudioRecorderSettings{});
    EXPECT_TRUE(f.microphone()->meteringEnabled());
    EXPECT_EQ(f.system->destination, f.files.clientTrackURL);
    EXPECT_EQ(f.system->probe, f.meters->system);
    EXPECT_FALSE(r.start.isFinished()) << "no audio yet";

    f.runUntil([&] { return r.start.isFinished(); });
    const auto started = async_test::runToCompletion(r.start.result());
    ASSERT_TRUE(started.microphoneHostTime && started.systemHostTime);
    EXPECT_EQ(started.earliestHostTime, std::min(*started.microphoneHostTime, *started.systemHostTime));
    EXPECT_TRUE(f.gate.activeSessionIDs().empty()) << "the gate is left once started";
    EXPECT_EQ(diag->snapshot().microphoneFrames, "committed");
    EXPECT_TRUE(health.record->state().micReady && health.record->state().systemReady);
    EXPECT_TRUE(r.session->verifyCommittedAudio(RecordingCaptureTrack::microphone));
    EXPECT_TRUE(r.session->verifyCommittedAudio(RecordingCaptureTrack::systemAudio));
    ASSERT_TRUE(r.session->committedAudioExtent(RecordingCaptureTrack::microphone));
    EXPECT_EQ(r.session->committedAudioExtent(RecordingCaptureTrack::microphone)->sampleRate, 48000);

    f.runUntil([] { return false; }, 2s);  // two seconds of audio
    const auto stopped = stopNow(f, r.session);
    EXPECT_EQ(r.session->stopReason(), "deliberate_shutdown");
    ASSERT_TRUE(stopped.microphoneMetadata && stopped.systemMetadata);
    EXPECT_GT(stopped.microphoneMetadata->durationSeconds, 2.0);
    EXPECT_EQ(stopped.systemMetadata->channelCount, 2);
    EXPECT_TRUE(stopped.events.stopping && stopped.events.writerFinished);
    EXPECT_FALSE(stopped.events.firstFailure);
    EXPECT_EQ(f.system->stops, 1);
    EXPECT_FALSE(r.session->verifyCommittedAudio(RecordingCaptureTrack::microphone)) << "stopped";

    auto healthEvents = health.named(ProductAnalyticsEventName::recordingCaptureHealth);
    ASSERT_EQ(healthEvents.size(), 1u);
    EXPECT_EQ(healthEvents[0].properties.at("ch_end_reason"), "deliberate_shutdown");
    EXPECT_EQ(healthEvents[0].properties.at("ch_integrity"), "readable");

    // Later and concurrent stops get the same record; a new start is refused.
    const auto again = stopNow(f, r.session, "capture_failure");
    EXPECT_EQ(again.endedAtHostTime, stopped.endedAtHostTime);
    EXPECT_EQ(r.session->stopReason(), "deliberate_shutdown");
    auto restart = r.session->start(1.5);
    EXPECT_THROW(async_test::waitFor(restart), platform::async::CancellationError);
}

TEST(ManagedCaptureSession, TheReadinessDeadlineIsAtLeastThreeSeconds) {
    struct Case {
        double timeout;
        std::chrono::milliseconds failsAfter;
    };
    for (const Case& c : {Case{0, 3000ms}, Case{2, 3000ms}, Case{10, 10000ms}}) {
        SCOPED_TRACE(c.timeout);
        CaptureFixture f;
        HealthProbe health(true, false, f.clock);
        auto diag = std::make_shared<RecordingStartupDiagnostics>(
            health.record, RecordingStartupDiagnostics::Operation::initialStart, false, true, false);
        CaptureRun r = begin(f, true, false, c.timeout, diag);
        const auto t0 = f.clock->continuous();
        EXPECT_EQ(startError(f, r, 20s, /*feed*/ false), "Native audio capture did not become ready.");
        const auto waited = f.clock->continuous() - t0;
        EXPECT_GE(waited, c.failsAfter);
        EXPECT_LE(waited, c.failsAfter + 100ms);
        EXPECT_EQ(diag->snapshot().reason, Reason::noCommittedFrames);
        EXPECT_EQ(diag->snapshot().microphoneFrames, "none_committed");
        EXPECT_EQ(r.session->stopReason(), "startup_failure");
        EXPECT_TRUE(r.session->hasStop());
        EXPECT_TRUE(f.gate.activeSessionIDs().empty());
        EXPECT_EQ(f.microphone()->stopCount() > 0, true);
    }
}

TEST(ManagedCaptureSession, WithNoTrackExpectedTheFirstRoundIsReady) {
    CaptureFixture f;
    CaptureRun r = begin(f, false, false);
    async_test::drainEvents();
    ASSERT_TRUE(r.start.isFinished());
    const auto started = async_test::runToCompletion(r.start.result());
    EXPECT_FALSE(started.microphoneHostTime);
    EXPECT_FALSE(started.systemHostTime);
    EXPECT_EQ(started.earliestHostTime, uint64_t(f.clock->monotonic().count()));
    EXPECT_TRUE(f.microphones->made.empty());
    EXPECT_EQ(f.system->starts, 0);
}

TEST(ManagedCaptureSession, StartRefusalsStopTheSessionBeforeTheErrorIsThrown) {
    struct Case {
        const char* what;
        bool system;
        std::function<void(CaptureFixture&)> arrange;
        std::string error;
    };
    const Case cases[] = {
        {"no free-space answer", true, [](CaptureFixture& f) { f.freeBytes.reset(); },
         "Velnor could not create writable recording files. Free up storage and try again."},
        {"free space exactly at the minimum", true,
         [](CaptureFixture& f) { f.freeBytes = RecordingStorageSafeguard::kDefaultMinimumFreeBytes; },
         "Velnor needs approximately 268.4 MB of free storage for audio processing during a session. Free up storage "
         "on this computer and try again."},
        {"an existing microphone file", true,
         [](CaptureFixture& f) { platform::audio::CAFFileWriter::create(f.files.therapistTrackURL, 48000, 1); },
         "A capture destination already exists."},
        {"an existing client file, microphone only", false,
         [](CaptureFixture& f) { platform::audio::CAFFileWriter::create(f.files.clientTrackURL, 48000, 2); },
         "A capture destination already exists."},
        {"a client file in capitals", true,
         [](CaptureFixture& f) { f.files.clientTrackURL = f.directory + "/client.CAF"; },
         "PCM system capture requires its own CAF destination."},
        {"the recorder cannot be made", true,
         [](CaptureFixture& f) { f.microphones->failNextMake = PlatformError("posix", 13, "no access"); },
         "posix error 13: no access"},
        {"prepareToRecord fails", true, [](CaptureFixture& f) { f.microphones->prepareOK = false; },
         "No microphone is currently available."},
        {"record fails", true, [](CaptureFixture& f) { f.microphones->recordOK = false; },
         "No microphone is currently available."},
        {"system audio declined", true,
         [](CaptureFixture& f) { f.system->startError = PlatformError(kScreenCaptureStreamErrorDomain, -3801, "declined"); },
         "Screen & System Audio Recording permission was denied."},
        {"system audio fails otherwise", true,
         [](CaptureFixture& f) { f.system->startError = PlatformError(kScreenCaptureStreamErrorDomain, -3802, "no server"); },
         "SCStreamErrorDomain error -3802: no server"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CaptureFixture f;
        c.arrange(f);
        CaptureRun r = begin(f, true, c.system);
        EXPECT_EQ(startError(f, r, 1s), c.error);
        EXPECT_TRUE(r.session->hasStop());
        EXPECT_TRUE(f.gate.activeSessionIDs().empty());
    }
    // A client file of any name is fine without system audio.
    CaptureFixture f;
    f.files.clientTrackURL = f.directory + "/client.wav";
    CaptureRun r = begin(f, true, false);
    EXPECT_EQ(startError(f, r), "started");
}

TEST(ManagedCaptureSession, AFailureBeforeReadinessEndsTheStartWithThatFailure) {
    CaptureFixture f;
    CaptureRun r = begin(f, true, true);
    async_test::drainEvents();
    f.microphone()->failEncode(std::nullopt);
    const std::string error = startError(f, r);
    EXPECT_EQ(error, "Velnor.NativeMicrophone error 1");  // the recorder had no error object
    ASSERT_EQ(f.failureCount(), 1u);
    EXPECT_EQ(f.failures[0].domain, kNativeMicrophoneErrorDomain);
    EXPECT_EQ(f.failures[0].code, 1);
    EXPECT_EQ(f.failures[0].origin, RecordingCaptureFailure::Origin::fileWriter);
    EXPECT_EQ(r.session->stopReason(), "startup_failure");
}

TEST(ManagedCaptureSession, FailureBookkeepingReportsTheFirstFailureOnlyBeforeTheStop) {
    auto failure = [](RecordingCaptureFailure::Origin origin, const std::string& domain, int64_t code) {
        return RecordingCaptureFailure{RecordingCaptureTrack::systemAudio, origin, domain, code, "system failed"};
    };
    using O = RecordingCaptureFailure::Origin;
    std::vector<RecordingCaptureFailure> reported;
    uint64_t host = 7;
    AppleManagedCaptureEvents events([&](const RecordingCaptureFailure& f) { reported.push_back(f); }, [&] { return host; });

    events.noteSystemCaptureFailure(failure(O::stream, kScreenCaptureStreamErrorDomain, -3821));
    events.noteSystemCaptureFailure(failure(O::stream, kScreenCaptureStreamErrorDomain, -3805));
    ASSERT_EQ(reported.size(), 1u) << "a second failure is never reported";
    auto s = events.snapshot();
    EXPECT_EQ(s.firstFailure->code, -3821);
    EXPECT_EQ(s.interruption->phase, RecordingCaptureInterruptionPhase::activeCapture);
    EXPECT_EQ(s.interruption->occurredAtHostTime, 7u);
    EXPECT_FALSE(s.systemWriterFailed);

    // An out-of-space failure replaces the first once, silently.
    host = 9;
    events.noteSystemCaptureFailure(failure(O::fileWriter, "posix", 28));
    events.noteSystemCaptureFailure(failure(O::fileWriter, "posix", 69));
    s = events.snapshot();
    EXPECT_EQ(reported.size(), 1u);
    EXPECT_EQ(s.firstFailure->code, 28);
    EXPECT_EQ(s.interruption->errorCode, 28);
    EXPECT_EQ(s.interruption->occurredAtHostTime, 7u) << "phase and time stay";
    EXPECT_TRUE(s.systemWriterFailed && s.writerFinished);

    // After the stop began: a system failure is stamped deliberateShutdown.
    AppleManagedCaptureEvents stopping([&](const RecordingCaptureFailure& f) { reported.push_back(f); }, [&] { return host; });
    stopping.markStopping();
    stopping.noteSystemCaptureFailure(failure(O::inputFormat, "other", 5));
    s = stopping.snapshot();
    EXPECT_EQ(reported.size(), 1u);
    EXPECT_EQ(s.interruption->phase, RecordingCaptureInterruptionPhase::deliberateShutdown);
    EXPECT_TRUE(s.firstFailure && s.systemWriterFailed);

    // The microphone's finish: a successful one during the stop records
    // nothing, an unsuccessful one is recorded without a report.
    AppleManagedCaptureEvents mic([&](const RecordingCaptureFailure& f) { reported.push_back(f); }, [&] { return host; });
    mic.markStopping();
    mic.audioRecorderDidFinishRecording(true);
    EXPECT_FALSE(mic.snapshot().firstFailure);
    mic.audioRecorderDidFinishRecording(false);
    s = mic.snapshot();
    EXPECT_TRUE(s.microphoneWriterFailed);
    ASSERT_TRUE(s.firstFailure);
    EXPECT_EQ(s.firstFailure->code, 2);
    EXPECT_EQ(s.firstFailure->message, "Microphone recording stopped unexpectedly.");
    EXPECT_EQ(reported.size(), 1u);

    // A successful finish while recording is unexpected and reported.
    AppleManagedCaptureEvents early([&](const RecordingCaptureFailure& f) { reported.push_back(f); }, [&] { return host; });
    early.audioRecorderDidFinishRecording(true);
    ASSERT_EQ(reported.size(), 2u);
    EXPECT_EQ(reported[1].origin, O::stream);
    EXPECT_FALSE(early.snapshot().microphoneWriterFailed);
}

TEST(ManagedCaptureSession, WaitersForTheStartUpAreAllResumedWhenItEnds) {
    CaptureFixture f;
    auto idle = Session::create(f.configuration(true, false));
    auto atOnce = idle->waitForStartup();
    async_test::waitFor(atOnce, 100ms);

    CaptureRun r = begin(f, true, true);
    std::vector<TaskHandle<void>> waiters;
    for (int i = 0; i < 3; ++i)
        waiters.push_back(TaskHandle<void>::start([s = r.session](CancellationToken) { return s->waitForStartup(); }));
    async_test::drainEvents();
    for (auto& w : waiters) EXPECT_FALSE(w.isFinished());
    f.runUntil([&] { return r.start.isFinished(); });
    for (auto& w : waiters) EXPECT_TRUE(w.isFinished());
}

TEST(ManagedCaptureSession, AStopDuringTheStartEndsTheStartWithCancellationAfterTheStop) {
    for (bool holdSystemStart : {false, true}) {
        SCOPED_TRACE(holdSystemStart);
        CaptureFixture f;
        f.system->holdStart = holdSystemStart;
        CaptureRun r = begin(f, true, true);
        f.advance(100ms);
        auto stop = TaskHandle<Session::Stopped>::start([s = r.session](CancellationToken) { return s->stop("deliberate_shutdown"); });
        f.runUntil([&] { return r.start.isFinished() && stop.isFinished(); }, 5s, 50ms, false, false);
        EXPECT_EQ(startError(f, r), "cancelled");
        const auto stopped = async_test::runToCompletion(stop.result());
        EXPECT_TRUE(stopped.events.stopping);
        EXPECT_EQ(r.session->stopReason(), "deliberate_shutdown");
        EXPECT_TRUE(f.gate.activeSessionIDs().empty());
    }
}

TEST(ManagedCaptureSession, CancellingTheStartingTaskStopsWithCancelled) {
    CaptureFixture f;
    CaptureRun r = begin(f, true, true);
    f.advance(100ms);
    r.start.cancel();
    EXPECT_EQ(startError(f, r, 5s, false), "cancelled");
    EXPECT_EQ(r.session->stopReason(), "cancelled");
}

TEST(ManagedCaptureSession, AStopAfterARecordedFailureIsACaptureFailure) {
    struct Case {
        std::string given, stored;
    };
    for (const Case& c : {Case{"deliberate_shutdown", "capture_failure"}, Case{"cancelled", "cancelled"},
                          Case{"capture_failure", "capture_failure"}}) {
        CaptureFixture f;
        auto session = running(f);
        f.system->fail({RecordingCaptureTrack::systemAudio, RecordingCaptureFailure::Origin::stream,
                        kScreenCaptureStreamErrorDomain, -3821, "stopped by the system"});
        EXPECT_FALSE(session->verifyCommittedAudio(RecordingCaptureTrack::microphone)) << "any failure";
        stopNow(f, session, c.given);
        EXPECT_EQ(session->stopReason(), c.stored);
    }
}

TEST(ManagedCaptureSession, TheStorageGuardStopsAtTheMinimumAndReportsOnce) {
    for (int64_t extra : {0, 1}) {
        SCOPED_TRACE(extra);
        CaptureFixture f;
        HealthProbe health(true, true, f.clock);
        auto diag = std::make_shared<RecordingStartupDiagnostics>(
            health.record, RecordingStartupDiagnostics::Operation::initialStart, true, true, true);
        auto session = running(f, true, true, diag);
        f.freeBytes = RecordingStorageSafeguard::kDefaultMinimumFreeBytes + extra;
        f.runUntil([&] { return session->hasStop(); }, 3s);
        EXPECT_EQ(session->hasStop(), extra == 0);
        if (extra != 0) {
            EXPECT_EQ(f.failureCount(), 0u);
            EXPECT_GE(health.record->state().diskMinimum, RecordingStorageSafeguard::kDefaultMinimumFreeBytes);
            continue;
        }
        const auto stopped = stopNow(f, session);
        ASSERT_TRUE(stopped.storageStop);
        EXPECT_EQ(stopped.storageStop->availableBytes, RecordingStorageSafeguard::kDefaultMinimumFreeBytes);
        EXPECT_EQ(stopped.storageStop->thresholdBytes, RecordingStorageSafeguard::kDefaultMinimumFreeBytes);
        EXPECT_EQ(session->stopReason(), "storage_guard");
        ASSERT_EQ(f.failureCount(), 1u);
        EXPECT_EQ(f.failures[0].domain, "cocoa");
        EXPECT_EQ(f.failures[0].code, 640);
        EXPECT_EQ(f.failures[0].track, RecordingCaptureTrack::systemAudio);
        EXPECT_EQ(f.failures[0].message, kLowStorageStopMessage);
        auto events = health.named(ProductAnalyticsEventName::recordingCaptureHealth);
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].properties.at("ch_end_reason"), "storage_guard");
    }
}

TEST(ManagedCaptureSession, AStorageThresholdDuringAStopChangesNothing) {
    CaptureFixture f;
    auto session = running(f);
    stopNow(f, session);
    auto late = session->handleStorageStop({1, 2, platform::foundation::Date(1)});
    async_test::waitFor(late);
    EXPECT_EQ(f.failureCount(), 0u);
    EXPECT_EQ(session->stopReason(), "deliberate_shutdown");
}

TEST(ManagedCaptureSession, AMicrophoneThatStopsGrowingForMoreThanTwentySecondsIsReportedOnce) {
    CaptureFixture f;
    auto session = running(f, true, false);
    // Nothing more arrives: exactly 20 s without growth is not yet a stall.
    f.runUntil([] { return false; }, 20s, 1000ms, false, false);
    EXPECT_EQ(f.failureCount(), 0u);
    f.runUntil([&] { return f.failureCount() > 0; }, 3s, 1000ms, false, false);
    ASSERT_EQ(f.failureCount(), 1u);
    EXPECT_EQ(f.failures[0].origin, RecordingCaptureFailure::Origin::inputStall);
    EXPECT_EQ(f.failures[0].code, 3);
    EXPECT_EQ(f.failures[0].message, "The microphone recording stopped advancing for more than 20 seconds.");
    f.runUntil([] { return false; }, 30s, 1000ms, false, false);
    EXPECT_EQ(f.failureCount(), 1u);
}

TEST(ManagedCaptureSession, GrowthKeepsTheStallWatchQuiet) {
    CaptureFixture f;
    auto session = running(f, true, false);
    f.runUntil([] { return false; }, 60s, 1000ms);
    EXPECT_EQ(f.failureCount(), 0u);
}

TEST(ManagedCaptureSession, LostSystemBuffersAreRecordedAsAWriterFailure) {
    // Without an earlier failure: the first failure, not reported.
    {
        CaptureFixture f;
        f.system->stopDiagnostics.droppedWriteBufferCount = 3;
        auto session = running(f);
        const auto stopped = stopNow(f, session);
        ASSERT_TRUE(stopped.events.firstFailure);
        EXPECT_EQ(stopped.events.firstFailure->track, RecordingCaptureTrack::systemAudio);
        EXPECT_EQ(stopped.events.firstFailure->origin, RecordingCaptureFailure::Origin::fileWriter);
        EXPECT_EQ(stopped.events.firstFailure->message, kSystemAudioIncompleteMessage);
        EXPECT_TRUE(stopped.events.systemWriterFailed && stopped.events.writerFinished);
        ASSERT_TRUE(stopped.events.interruption);
        EXPECT_EQ(stopped.events.interruption->phase, RecordingCaptureInterruptionPhase::deliberateShutdown);
        EXPECT_EQ(f.failureCount(), 0u);
        EXPECT_EQ(stopped.systemWriteDiagnostics.droppedWriteBufferCount, 3);
    }
    // After an earlier failure of the microphone: that one stays first, and
    // the lost system audio still marks the system writer as failed.
    {
        CaptureFixture f;
        f.system->stopDiagnostics.failedWriteBufferCount = 1;
        f.system->stopDiagnostics.firstErrorMessage = "disk error";
        auto session = running(f);
        f.microphone()->failEncode(PlatformError("posix", 5, "I/O error"));
        const auto stopped = stopNow(f, session);
        ASSERT_TRUE(stopped.events.firstFailure);
        EXPECT_EQ(stopped.events.firstFailure->track, RecordingCaptureTrack::microphone);
        EXPECT_TRUE(stopped.events.systemWriterFailed);
        EXPECT_TRUE(stopped.events.interruption);
        EXPECT_EQ(f.failureCount(), 1u) << "only the microphone failure was reported";
    }
    // Without system audio the writer never counts as finished.
    {
        CaptureFixture f;
        auto session = running(f, true, false);
        const auto stopped = stopNow(f, session);
        EXPECT_FALSE(stopped.events.writerFinished);
        EXPECT_FALSE(stopped.systemMetadata);
    }
}

TEST(ManagedCaptureSession, TheLevelMeterPublishesOnlyWithMeters) {
    CaptureFixture f;
    f.meters->microphone->configure(true, 0.125);
    std::vector<double> levels;
    auto config = f.configuration(true, false);
    config.onMicrophoneLevel = [&](double level) { levels.push_back(level); };
    auto session = Session::create(config);
    auto start = TaskHandle<Session::Started>::start([session](CancellationToken t) { return session->start(1.5, t); });
    f.runUntil([&] { return start.isFinished(); });
    async_test::runToCompletion(start.result());
    f.runUntil([] { return false; }, 1s);
    ASSERT_TRUE(f.meters->microphone->sample());
    EXPECT_NEAR(f.meters->microphone->sample()->level, 0.25, 0.01);
    EXPECT_GE(levels.size(), 7u);
    stopNow(f, session);
    EXPECT_FALSE(f.meters->microphone->captureID()) << "the probe is reset at the stop";

    CaptureFixture without;
    std::vector<double> none;
    auto c = without.configuration(true, false);
    c.meters = nullptr;
    c.onMicrophoneLevel = [&](double level) { none.push_back(level); };
    auto quiet = Session::create(c);
    auto s = TaskHandle<Session::Started>::start([quiet](CancellationToken t) { return quiet->start(1.5, t); });
    without.runUntil([&] { return s.isFinished(); });
    without.runUntil([] { return false; }, 1s);
    EXPECT_TRUE(none.empty());
    stopNow(without, quiet);
}

TEST(ManagedCaptureSession, SlowStartUpsAndShutdownsAreReportedOncePerPhase) {
    CaptureFixture f;
    HealthProbe health(true, true, f.clock);
    auto diag = std::make_shared<RecordingStartupDiagnostics>(health.record, RecordingStartupDiagnostics::Operation::resume,
                                                              true, true, true);
    f.system->holdStart = true;
    CaptureRun r = begin(f, true, true, 30, diag);
    f.runUntil([] { return false; }, 11s, 500ms, true, false);
    EXPECT_EQ(health.named(ProductAnalyticsEventName::recordingCaptureWait).size(), 1u);
    f.system->holdStart = false;
    f.runUntil([&] { return r.start.isFinished(); });
    async_test::runToCompletion(r.start.result());
    EXPECT_EQ(health.named(ProductAnalyticsEventName::recordingCaptureWait).size(), 1u);
}

}  // namespace
}  // namespace velnor::capture::test
