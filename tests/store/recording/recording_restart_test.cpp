// The automatic restart of a failed capture on virtual time: a stall that
// restarts at once, three failed attempts that leave a scheduled retry, a
// stop that overtakes the restart, and a failure no restart can mend; with
// the gap in the segments, the notices and the analytics events.

#include <QThreadPool>
#include <QTimer>

#include "capture/recording/recording_segments.h"
#include "capture/recording/startup_diagnostics.h"
#include "platform/audio/audio_hardware.h"
#include "platform/audio/host_time.h"
#include "platform/foundation/error.h"
#include "store/recording/capture_restart_support.h"
#include "store/recording/echo_cancellation_result.h"
#include "store/recording/recording_failure.h"
#include "store/recording/recording_restart.h"
#include "tests/store/recording/recording_fixture.h"

namespace velnor::test {
namespace {

using Failure = capture::RecordingCaptureFailure;
using GapOutcome = RecordingCaptureGap::Outcome;

const std::set<std::string> kRestartEventKeys = {
    "session_correlation_id", "capture_incident_id",    "capture_track",         "capture_phase",
    "capture_disposition",    "capture_error_domain",   "capture_error_code",    "capture_failure_origin",
    "capture_attempt_bucket", "capture_gap_duration_bucket", "result",           "session_mode"};

class CaptureRestart : public RecordingFixture {
protected:
    UUID recordingSession(SessionRecordingMode mode = SessionRecordingMode::inPerson) {
        const UUID id = seedSession();
        platform::async::test::runToCompletion(store->recording().startTranscription(id, mode));
        EXPECT_TRUE(driver->isRecording());
        clock->advance(std::chrono::seconds(3));
        telemetry->events.clear();
        return id;
    }
    // Runs the task, moving virtual time a second at a time while it can
    // only be waiting on the clock (no file work on the pool); bounded.
    void runAdvancing(QCoro::Task<void>& task, int maximumSeconds = 40) {
        QElapsedTimer timer;
        timer.start();
        int advanced = 0;
        auto poolBusy = [] { return QThreadPool::globalInstance()->activeThreadCount() > 0; };
        while (!task.isReady() && advanced < maximumSeconds && timer.elapsed() < 10000) {
            if (poolBusy()) {
                QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
                continue;
            }
            // Idle pool first, then deliver what its finished work posted:
            // only then can the task be waiting on the clock alone.
            platform::async::test::drainEvents();
            if (task.isReady()) break;
            if (poolBusy()) continue;
            clock->advance(std::chrono::seconds(1));
            ++advanced;
        }
        platform::async::test::waitFor(task);
    }
    void stall() {
        MicrophoneCaptureInterruption interruption;
        interruption.captureGeneration = driver->generation;
        auto task = handleMicrophoneCaptureStall(*store, interruption);
        runAdvancing(task);
    }
    // The restart events in order, as "event:result:bucket", each checked
    // for the whole key set and the incident.
    std::vector<std::string> restartEvents() {
        std::vector<std::string> out;
        std::optional<std::string> incident;
        for (const auto& [name, properties] : telemetry->events) {
            if (name != kCaptureInterruptedEvent && name != kCaptureRestartAttemptedEvent &&
                name != kCaptureRestartResultEvent)
                continue;
            std::set<std::string> keys;
            for (const auto& [key, value] : properties) keys.insert(key);
            EXPECT_EQ(keys, kRestartEventKeys) << name;
            if (!incident) incident = properties.at("capture_incident_id");
            EXPECT_EQ(properties.at("capture_incident_id"), *incident) << "one incident";
            const std::string shortName = name.substr(std::string("recording_capture_").size());
            out.push_back(shortName + ":" + properties.at("result") + ":" + properties.at("capture_attempt_bucket"));
        }
        return out;
    }
    std::vector<RecordingSegmentMetadata> segments(const UUID& id) {
        auto session = storedSession(id);
        return capture::audio_asset::decodedRecordingSegments(*storedAsset(id), session->startedAt);
    }
    std::vector<RecordingCaptureGap> gaps(const UUID& id) {
        std::vector<RecordingCaptureGap> all;
        for (const auto& s : segments(id))
            for (const auto& g : s.captureRecoveryGaps.value_or(std::vector<RecordingCaptureGap>{})) all.push_back(g);
        return all;
    }
    void expectRunEnded() {
        EXPECT_FALSE(store->activeSessionCaptureTransition().has_value());
        EXPECT_FALSE(store->reconnectingAudioSessionID().has_value());
        EXPECT_FALSE(store->captureRecovery().captureRecoveryDeadline.has_value());
    }
    static std::exception_ptr startRefusal(capture::RecordingStartError::Kind kind) {
        return std::make_exception_ptr(capture::RecordingStartError(kind));
    }
    // Rebuilds the store with a microphone listing; each read is counted.
    void listMicrophones(std::vector<AudioInputDevicePresentation> devices) {
        customize = [this, base = customize, devices](SessionStoreDependencies& d) {
            base(d);
            d.recordingControl.listInputDevices =
                [this, devices]() -> QCoro::Task<std::optional<std::vector<AudioInputDevicePresentation>>> {
                ++listings;
                co_return devices;
            };
        };
        store = makeStore(container);
        store->setBootRecoveryState(SessionStoreBootRecoveryState::ready);
    }
    void fail(const Failure& failure) {
        auto task = handleRecordingCoordinatorFailure(
            *store, RecordingCoordinatorFailure{failure.message, *driver->generation, failure});
        runAdvancing(task);
    }
    std::vector<std::string> eventNames() const {
        std::vector<std::string> names;
        for (const auto& e : telemetry->events) names.push_back(e.first);
        return names;
    }
    int listings = 0;
};

AudioInputDevicePresentation microphone(uint32_t id, uint32_t transport, bool isDefault = false,
                                        bool headset = false) {
    AudioInputDevicePresentation m;
    m.id = id;
    m.uid = "uid-" + std::to_string(id);
    m.name = "Microphone " + std::to_string(id);
    m.isDefault = isDefault;
    m.transportType = transport;
    m.isHeadsetMicrophone = headset;
    return m;
}

TEST_F(CaptureRestart, AStallRestartsTheCaptureInANewSegment) {
    const UUID id = recordingSession();
    const auto failed = driver->generation;
    stall();

    expectRunEnded();
    EXPECT_TRUE(driver->isRecording());
    EXPECT_NE(driver->generation, failed);
    EXPECT_EQ(storedSession(id)->stateRaw, "recording");
    EXPECT_EQ(store->recordingControl().activeRecordingSessionID, id);
    const auto all = segments(id);
    ASSERT_EQ(all.size(), 2u);
    EXPECT_TRUE(all[0].endedAt.has_value());
    EXPECT_FALSE(all[1].endedAt.has_value());
    EXPECT_EQ(all[0].captureRecoveryAttemptCount, 1) << "counted on the segment that failed";
    const auto gap = gaps(id);
    ASSERT_EQ(gap.size(), 1u);
    EXPECT_EQ(gap[0].outcome, GapOutcome::verified) << "the replacement committed audio at once";
    EXPECT_EQ(gap[0].failedTrack, RecordingCaptureTrack::microphone);
    EXPECT_TRUE(gap[0].replacementStartedAt.has_value());
    EXPECT_TRUE(gap[0].microphoneVerifiedAt.has_value());
    EXPECT_FALSE(store->verifyingRecoveredAudioSessionID().has_value());
    EXPECT_TRUE(store->captureRecovery().captureVerificationTasks.empty());
    ASSERT_TRUE(store->notificationChip());
    EXPECT_EQ(store->notificationChip()->kind, VelnorNotificationChip::Kind::audioCaptureRecovered);
    EXPECT_DOUBLE_EQ(gap[0].sessionOffsetSeconds, 1.0) << "the one second the stop reports";
    EXPECT_EQ(restartEvents(), (std::vector<std::string>{"interrupted:restart_pending:0",
                                                         "restart_attempted:attempting:1",
                                                         "restart_result:started_unverified:1",
                                                         "restart_result:verified:0"}));
    EXPECT_EQ(telemetry->events.back().second.at("capture_failure_origin"), "input_stall");
    int attemptedStarts = 0;
    for (const auto& [name, properties] : telemetry->events)
        if (name == "recording_capture_attempted") {
            ++attemptedStarts;
            EXPECT_EQ(properties.at("capture_incident_id"), telemetry->events.back().second.at("capture_incident_id"))
                << "the replacement's start names the incident";
        }
    EXPECT_EQ(attemptedStarts, 1);
    EXPECT_FALSE(store->activeErrorAlert().has_value());
    EXPECT_FALSE(store->recordingInterruption().has_value()) << "nothing to act on";
    EXPECT_FALSE(store->pendingCaptureRecovery().has_value());
    EXPECT_TRUE(std::count(speech->calls.begin(), speech->calls.end(), "seal:routeSwitch"));
    EXPECT_TRUE(journal().empty());
    platform::async::test::runToCompletion(store->recording().stopSession(id));
}

TEST_F(CaptureRestart, ThreeFailedAttemptsLeaveAScheduledRetryThatRestarts) {
    const UUID id = recordingSession();
    driver->startError = startRefusal(capture::RecordingStartError::Kind::recorderUnavailable);
    const Date interrupted = clock->now();
    stall();

    expectRunEnded();
    EXPECT_FALSE(driver->isRecording());
    EXPECT_EQ(storedSession(id)->stateRaw, "paused");
    EXPECT_FALSE(store->recordingControl().activeRecordingSessionID.has_value());
    EXPECT_EQ(std::count(driver->steps.begin(), driver->steps.end(), "start"), 4) << "the first start and three attempts";
    EXPECT_EQ(restartEvents(), (std::vector<std::string>{
                                   "interrupted:restart_pending:0", "restart_attempted:attempting:1",
                                   "restart_result:attempt_failed:1", "restart_attempted:attempting:2",
                                   "restart_result:attempt_failed:2", "restart_attempted:attempting:3",
                                   "restart_result:attempt_failed:3"}))
        << "no final result while a retry is scheduled";
    EXPECT_DOUBLE_EQ(clock->now().timeIntervalSince(interrupted), 3.0) << "waits of 1 s and 2 s between attempts";
    auto gap = gaps(id);
    ASSERT_EQ(gap.size(), 1u);
    EXPECT_EQ(gap[0].outcome, GapOutcome::reconnecting);
    ASSERT_TRUE(store->pendingCaptureRecovery());
    EXPECT_EQ(store->pendingCaptureRecovery()->gapID, gap[0].id);
    EXPECT_EQ(store->pendingCaptureRecovery()->retryIndex, 0);
    EXPECT_FALSE(store->activeErrorAlert().has_value());
    EXPECT_EQ(store->recordingInterruption(), (RecordingInterruptionNotice{id, std::nullopt}))
        << "the notice of the owed restart, without an alert";
    EXPECT_EQ(segments(id).size(), 1u) << "no attempt left a segment";
    EXPECT_EQ(segments(id)[0].captureRecoveryAttemptCount, 3);

    // The retry waits its 5 s back-off, then starts once.
    driver->startError = nullptr;
    telemetry->events.clear();
    clock->advance(std::chrono::seconds(4));
    platform::async::test::drainEvents();
    EXPECT_FALSE(driver->isRecording());
    clock->advance(std::chrono::seconds(1));
    runUntil([&] { return driver->isRecording() && !store->activeSessionCaptureTransition(); }, "the retried capture");
    expectRunEnded();
    EXPECT_FALSE(store->pendingCaptureRecovery().has_value());
    EXPECT_EQ(storedSession(id)->stateRaw, "recording");
    gap = gaps(id);
    ASSERT_EQ(gap.size(), 1u);
    EXPECT_EQ(gap[0].outcome, GapOutcome::verified);
    EXPECT_EQ(segments(id).size(), 2u);
    EXPECT_EQ(segments(id)[0].captureRecoveryAttemptCount, 4) << "the session's count goes on across runs";
    EXPECT_EQ(restartEvents(), (std::vector<std::string>{"restart_attempted:attempting:1",
                                                         "restart_result:started_unverified:1",
                                                         "restart_result:verified:0"}));
    EXPECT_EQ(telemetry->events.back().second.at("capture_gap_duration_bucket"), "5_15s");
    EXPECT_FALSE(store->recordingInterruption().has_value()) << "the restart cleared the notice";
    platform::async::test::runToCompletion(store->recording().stopSession(id));
}

// Attempts that record and then fail keep their audio in segments of their
// own; the pause after each counts only that attempt's time, never the
// session's from its start again. Two such attempts, then a third that
// holds: the stored duration is what was recorded.
TEST_F(CaptureRestart, FailedAttemptsCountOnlyTheirOwnTime) {
    const UUID id = recordingSession();  // 3 s recorded
    const Date sessionStart = *storedSession(id)->startedAt;
    int failedStarts = 0;
    driver->startError = startRefusal(capture::RecordingStartError::Kind::recorderUnavailable);
    driver->onFailedStart = [&](const capture::RecordingFileSet& files) {
        writeTrack(files.rawTherapistTrackURL, 8000);
        if (files.therapistTrackURL != files.rawTherapistTrackURL) writeTrack(files.therapistTrackURL, 8000);
        // The third attempt holds (cleared once this start has thrown).
        if (++failedStarts == 2) QTimer::singleShot(0, [this] { driver->startError = nullptr; });
    };
    driver->failedStartStop = usableStop(8000);  // each failed attempt kept 0.5 s
    stall();
    ASSERT_EQ(failedStarts, 2);
    ASSERT_TRUE(driver->isRecording());
    expectRunEnded();
    const auto all = segments(id);
    ASSERT_EQ(all.size(), 4u) << "the first capture, two failed attempts, the replacement";
    auto session = storedSession(id);
    EXPECT_EQ(session->stateRaw, "recording");
    const double beforeReplacement = session->recordingAccumulatedDurationSeconds.value_or(-1);
    // 3 s before the failure, and at most the waits between the attempts
    // (1 s and 2 s) and their 0.5 s each; counting from the session's start
    // again would give several times more.
    const double sinceStart = clock->now().timeIntervalSince(sessionStart);
    EXPECT_GE(beforeReplacement, 3.0);
    EXPECT_LE(beforeReplacement, sinceStart + 0.01) << "more time than has passed since the session started";
    EXPECT_LE(beforeReplacement, 4.0);

    clock->advance(std::chrono::seconds(10));
    driver->stopMetadata = usableStop(160000);  // the replacement's 10 s
    platform::async::test::runToCompletion(store->recording().stopSession(id));
    session = storedSession(id);
    EXPECT_NEAR(double(session->durationSeconds.value_or(-1)), beforeReplacement + 10, 1.0);
    driver->onFailedStart = nullptr;
    driver->failedStartStop.reset();
}

// The user stops the session while an attempt is starting: the stop waits
// for the restart, which gives up as cancelled and shows nothing; the stop
// then ends the session with the audio of both captures.
TEST_F(CaptureRestart, AUserStopOvertakesTheRestart) {
    const UUID id = recordingSession();
    auto held = driver->holdStart = hold();
    MicrophoneCaptureInterruption interruption;
    interruption.captureGeneration = driver->generation;
    auto run = handleMicrophoneCaptureStall(*store, interruption);
    runUntil([&] { return std::count(driver->steps.begin(), driver->steps.end(), "start") == 2; }, "the attempt");
    auto stop = store->recording().stopSession(id);
    platform::async::test::drainEvents();
    EXPECT_FALSE(stop.isReady()) << "the stop waits for the restart's transition";
    EXPECT_EQ(store->recordingControl().stoppingSessionID, id);
    driver->holdStart = nullptr;
    release(held);
    runAdvancing(run);
    runAdvancing(stop);

    expectRunEnded();
    expectNoCaptureRunning();
    EXPECT_EQ(std::count(driver->steps.begin(), driver->steps.end(), "start"), 2) << "no attempt after the stop";
    EXPECT_EQ(storedSession(id)->stateRaw, "processing_transcription");
    const auto all = segments(id);
    ASSERT_EQ(all.size(), 2u) << "the failed capture's and the stopped attempt's";
    for (const auto& s : all) {
        EXPECT_TRUE(s.endedAt.has_value());
        ASSERT_TRUE(s.therapistTrackPath);
        EXPECT_TRUE(std::filesystem::exists(*s.therapistTrackPath)) << *s.therapistTrackPath;
    }
    const auto gap = gaps(id);
    ASSERT_EQ(gap.size(), 1u);
    EXPECT_EQ(gap[0].outcome, GapOutcome::cancelled);
    EXPECT_EQ(restartEvents(), (std::vector<std::string>{"interrupted:restart_pending:0", "restart_attempted:attempting:1",
                                                         "restart_result:attempt_failed:1",
                                                         "restart_result:cancelled:1"}));
    EXPECT_FALSE(store->pendingCaptureRecovery().has_value()) << "no retry";
    EXPECT_FALSE(store->captureRecovery().captureRecoveryRetryTask.has_value());
    EXPECT_FALSE(store->recordingInterruption().has_value());
    EXPECT_FALSE(store->activeErrorAlert().has_value()) << "a cancelled run shows nothing";
    EXPECT_TRUE(sent(sessionEvents->events, "recording_stopped"));
}

TEST_F(CaptureRestart, AStopDuringTheRestartCancelsItAndKeepsTheAudio) {
    const UUID id = recordingSession();
    auto held = driver->holdStart = hold();
    MicrophoneCaptureInterruption interruption;
    interruption.captureGeneration = driver->generation;
    auto run = handleMicrophoneCaptureStall(*store, interruption);
    runUntil([&] { return std::count(driver->steps.begin(), driver->steps.end(), "start") == 2; }, "the attempt");
    store->recordingControl().stoppingSessionID = id;
    driver->holdStart = nullptr;
    release(held);
    runAdvancing(run);

    expectRunEnded();
    EXPECT_FALSE(driver->isRecording()) << "the capture the attempt began is stopped";
    EXPECT_EQ(storedSession(id)->stateRaw, "paused");
    const auto gap = gaps(id);
    ASSERT_EQ(gap.size(), 1u);
    EXPECT_EQ(gap[0].outcome, GapOutcome::cancelled);
    EXPECT_EQ(segments(id).size(), 2u) << "the audio of the stopped attempt is a segment of its own";
    EXPECT_TRUE(journal().empty());
    const auto events = restartEvents();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back(), "restart_result:cancelled:1");
    EXPECT_FALSE(store->pendingCaptureRecovery().has_value());
    EXPECT_FALSE(store->activeErrorAlert().has_value()) << "a cancelled run shows nothing";
    store->recordingControl().stoppingSessionID.reset();
}

TEST_F(CaptureRestart, APermanentFailureIsNotRetried) {
    struct Case {
        const char* name;
        std::function<void(CaptureRestart&)> arrange;
        Failure failure;
        std::vector<std::string> events;
    };
    const Failure retryable{RecordingCaptureTrack::systemAudio, Failure::Origin::stream, "Velnor.Test", 5, "gone"};
    const Failure denied{RecordingCaptureTrack::microphone, Failure::Origin::fileWriter, platform::foundation::kPOSIXErrorDomain, 13,
                         "Permission denied"};
    const std::vector<Case> cases = {
        {"an unrecoverable failure", [](CaptureRestart&) {}, denied,
         {"interrupted:not_retryable:0", "restart_result:not_retryable:0"}},
        {"a start refused by a permission",
         [](CaptureRestart& t) {
             t.driver->startError = startRefusal(capture::RecordingStartError::Kind::microphonePermissionDenied);
         },
         retryable,
         {"interrupted:restart_pending:0", "restart_attempted:attempting:1", "restart_result:attempt_failed:1",
          "restart_result:not_retryable:1"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const UUID id = recordingSession();
        c.arrange(*this);
        auto task = handleRecordingCoordinatorFailure(
            *store, RecordingCoordinatorFailure{c.failure.message, *driver->generation, c.failure});
        runAdvancing(task);
        expectRunEnded();
        EXPECT_FALSE(driver->isRecording());
        EXPECT_EQ(storedSession(id)->stateRaw, "paused");
        EXPECT_EQ(restartEvents(), c.events);
        const auto gap = gaps(id);
        ASSERT_EQ(gap.size(), 1u);
        EXPECT_EQ(gap[0].outcome, GapOutcome::failed);
        EXPECT_FALSE(store->pendingCaptureRecovery().has_value());
        ASSERT_TRUE(store->activeErrorAlert());
        EXPECT_EQ(store->activeErrorAlert()->title, "Recording Paused");
        EXPECT_EQ(store->activeErrorAlert()->message.rfind("Velnor could not restore audio capture automatically.", 0),
                  0u);
        EXPECT_EQ(store->recordingInterruption(), (RecordingInterruptionNotice{id, store->activeErrorAlert()->id}));
        store->setActiveErrorAlert(std::nullopt);
        store->setRecordingInterruption(std::nullopt);
        driver->startError = nullptr;
    }
}

TEST_F(CaptureRestart, AReportWithoutCaptureDetailStillFailsTheSession) {
    const UUID id = recordingSession();
    platform::async::test::runToCompletion(handleRecordingCoordinatorFailure(
        *store, RecordingCoordinatorFailure{"The recorder stopped.", *driver->generation, std::nullopt}));
    EXPECT_EQ(storedSession(id)->stateRaw, "transcription_failed");
    EXPECT_TRUE(restartEvents().empty());
}

TEST_F(CaptureRestart, TheDeadlineCancelsAnAttemptThatHangsAndLeavesARetry) {
    const UUID id = recordingSession();
    auto held = driver->holdStart = hold();
    MicrophoneCaptureInterruption interruption;
    interruption.captureGeneration = driver->generation;
    auto run = handleMicrophoneCaptureStall(*store, interruption);
    runUntil([&] { return std::count(driver->steps.begin(), driver->steps.end(), "start") == 2; }, "the attempt");
    ASSERT_TRUE(store->captureRecovery().captureRecoveryTask);
    clock->advance(std::chrono::milliseconds(14900));
    platform::async::test::drainEvents();
    EXPECT_FALSE(store->captureRecovery().captureRecoveryTask->isCancelled()) << "not before 15 s";
    clock->advance(std::chrono::milliseconds(100));
    platform::async::test::drainEvents();
    EXPECT_TRUE(store->captureRecovery().captureRecoveryTask->isCancelled()) << "the watchdog fired at 15 s";
    driver->holdStart = nullptr;
    release(held);
    runAdvancing(run);

    expectRunEnded();
    EXPECT_FALSE(driver->isRecording()) << "the late capture is stopped";
    EXPECT_EQ(storedSession(id)->stateRaw, "paused");
    EXPECT_EQ(std::count(driver->steps.begin(), driver->steps.end(), "start"), 2) << "no attempt after the deadline";
    EXPECT_EQ(restartEvents(), (std::vector<std::string>{"interrupted:restart_pending:0", "restart_attempted:attempting:1",
                                                         "restart_result:attempt_failed:1"}))
        << "exhausted with a retry: no final result";
    ASSERT_TRUE(store->pendingCaptureRecovery());
    EXPECT_EQ(gaps(id).at(0).outcome, GapOutcome::reconnecting);
    EXPECT_EQ(segments(id).size(), 2u) << "the late capture's audio is kept";
    EXPECT_TRUE(journal().empty());
    store->captureRecovery().captureRecoveryRetryTask->cancel();
}

TEST_F(CaptureRestart, QuickStartsLimitTheAttemptsOfAnIncident) {
    struct Case {
        int quickStarts;
        long starts;  // including the first capture
        std::vector<std::string> events;
        double waited;
    };
    for (const auto& c : std::vector<Case>{
             {2, 2, {"interrupted:restart_pending:0", "restart_attempted:attempting:1", "restart_result:attempt_failed:1"},
              1.0},
             {3, 1, {"interrupted:restart_pending:0"}, 0.0},
         }) {
        SCOPED_TRACE(c.quickStarts);
        driver->steps.clear();
        const UUID id = recordingSession();
        auto cadence = std::make_shared<capture::RecordingCaptureRecoveryCadence>();
        cadence->quickStarts = c.quickStarts;
        store->captureRecovery().captureRecoveryCadence[id] = cadence;
        driver->startError = startRefusal(capture::RecordingStartError::Kind::recorderUnavailable);
        const Date interrupted = clock->now();
        stall();
        expectRunEnded();
        EXPECT_EQ(std::count(driver->steps.begin(), driver->steps.end(), "start"), c.starts);
        EXPECT_EQ(restartEvents(), c.events);
        ASSERT_TRUE(store->pendingCaptureRecovery()) << "a retry is scheduled";
        EXPECT_DOUBLE_EQ(clock->now().timeIntervalSince(interrupted), c.waited) << "the wait before the ceiling is seen";
        EXPECT_EQ(store->captureRecovery().captureRecoveryCadence[id]->quickStarts, 3);
        store->captureRecovery().captureRecoveryRetryTask->cancel();
        store->setPendingCaptureRecovery(std::nullopt);
        driver->startError = nullptr;
    }
}

TEST_F(CaptureRestart, VerificationWaitsUntilEveryTrackCommittedAudio) {
    const UUID id = recordingSession(SessionRecordingMode::remote);
    int systemChecks = 0;
    driver->verifies = [&](RecordingCaptureTrack track) {
        return track == RecordingCaptureTrack::microphone || ++systemChecks >= 4;
    };
    Failure gone{RecordingCaptureTrack::systemAudio, Failure::Origin::stream, "Velnor.Test", 5, "gone"};
    fail(gone);
    const Date restartedAt = clock->now();
    auto gap = gaps(id).at(0);
    EXPECT_EQ(gap.outcome, GapOutcome::restarted);
    EXPECT_EQ(gap.microphoneVerifiedAt, restartedAt) << "round 1 keeps the microphone's time";
    EXPECT_FALSE(gap.systemAudioVerifiedAt);
    EXPECT_EQ(store->verifyingRecoveredAudioSessionID(), id);
    for (int round = 2; round <= 3; ++round) {
        clock->advance(std::chrono::seconds(1));
        platform::async::test::drainEvents();
        EXPECT_EQ(gaps(id).at(0).outcome, GapOutcome::restarted) << "round " << round;
    }
    EXPECT_FALSE(store->notificationChip());
    clock->advance(std::chrono::seconds(1));
    platform::async::test::drainEvents();
    gap = gaps(id).at(0);
    EXPECT_EQ(gap.outcome, GapOutcome::verified);
    EXPECT_EQ(gap.microphoneVerifiedAt, restartedAt);
    EXPECT_EQ(gap.systemAudioVerifiedAt, restartedAt.addingTimeInterval(3));
    EXPECT_EQ(systemChecks, 4);
    EXPECT_FALSE(store->verifyingRecoveredAudioSessionID());
    ASSERT_TRUE(store->notificationChip());
    EXPECT_EQ(restartEvents().back(), "restart_result:verified:0");
    platform::async::test::runToCompletion(store->recording().stopSession(id));
}

TEST_F(CaptureRestart, AMicrophoneFailureAsksTheRoutePolicyBeforeEachAttempt) {
    struct Case {
        const char* name;
        Failure failure;
        int listings;
        std::optional<uint32_t> device;
    };
    const std::vector<Case> cases = {
        {"a stall falls back to another input",
         {RecordingCaptureTrack::microphone, Failure::Origin::inputStall, "Velnor.MicrophoneCapture", 1, "stopped"}, 1, 1},
        {"a format change restarts the same input",
         {RecordingCaptureTrack::microphone, Failure::Origin::inputFormat, "Velnor.MicrophoneCapture", 2, "format"}, 1, 2},
        {"a system-audio failure reads no microphones",
         {RecordingCaptureTrack::systemAudio, Failure::Origin::stream, "Velnor.Test", 5, "gone"}, 0, 2},
    };
    listMicrophones({microphone(1, platform::audio::kAudioDeviceTransportTypeBuiltIn, true), microphone(2, platform::audio::kAudioDeviceTransportTypeUSB)});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const UUID id = recordingSession(SessionRecordingMode::remote);
        driver->deviceID = 2;
        AudioInputDeviceReference usb{2, "uid-2", "Microphone 2"};
        store->captureRecovery().activeRecordingMicrophoneRoute =
            ActiveRecordingMicrophoneRoute{id, usb, usb, false, false};
        listings = 0;
        fail(c.failure);
        expectRunEnded();
        EXPECT_TRUE(driver->isRecording());
        EXPECT_EQ(listings, c.listings);
        EXPECT_EQ(driver->deviceID, c.device);
        EXPECT_EQ(store->selectedMicrophoneDeviceID(), c.device);
        platform::async::test::runToCompletion(store->recording().stopSession(id));
    }
}

TEST_F(CaptureRestart, TheInPlaceStopReportsItsEchoCancellation) {
    const UUID id = recordingSession(SessionRecordingMode::remote);
    auto stop = usableStop();
    stop.systemAudioCaptureExpected = true;
    stop.echoCancellationMode = RecordingEchoCancellationMode::disabled;
    stop.echoCancellationOutcome = RecordingEchoCancellationOutcome::failed;
    stop.echoCancellationFailurePhase = capture::RecordingEchoCancellationFailurePhase::runtimeProcessing;
    RecordingEchoCancellationDiagnostics diagnostics;
    diagnostics.requestedMode = RecordingEchoCancellationMode::active;
    diagnostics.processedFrameCount = 16000;
    diagnostics.bypassedFrameCount = 800;
    stop.echoCancellationDiagnostics = diagnostics;
    driver->stopMetadata = stop;
    fail(Failure{RecordingCaptureTrack::systemAudio, Failure::Origin::stream, "Velnor.Test", 5, "gone"});
    driver->stopMetadata = usableStop();

    std::vector<AnalyticsProperties> results, latches;
    for (const auto& [name, properties] : telemetry->events) {
        if (name == kEchoCancellationResultEvent) results.push_back(properties);
        if (name == "recording_echo_cancellation_lifecycle") latches.push_back(properties);
    }
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].at("segment_end_reason"), "capture_failure");
    EXPECT_EQ(results[0].at("echo_cancellation_mode"), "active");
    EXPECT_EQ(results[0].at("echo_cancellation_outcome"), "failed");
    EXPECT_EQ(results[0].at("echo_cancellation_fallback_ratio_bucket"), "5_25pct");
    ASSERT_EQ(latches.size(), 1u) << "the fallback is reported once";
    EXPECT_EQ(latches[0].at("echo_cancellation_latch_reason"), "runtime_processing_failure");
    const auto names = eventNames();
    EXPECT_LT(std::find(names.begin(), names.end(), kEchoCancellationResultEvent) - names.begin(),
              std::find(names.begin(), names.end(), "recording_capture_interrupted") - names.begin())
        << "reported at the stop, before the gap";
    platform::async::test::runToCompletion(store->recording().stopSession(id));
}

TEST_F(CaptureRestart, AReplacementThatFailsAfterRecordingKeepsItsAudio) {
    struct Case {
        const char* name;
        bool storageStop;
        size_t segments;
        std::vector<std::string> events;
        bool retry;
        const char* state;
        std::optional<std::string> alert;  // the stop's own, never the restart's
    };
    const std::vector<Case> cases = {
        {"each failed start keeps its own segment", false, 4,
         {"interrupted:restart_pending:0", "restart_attempted:attempting:1", "restart_result:attempt_failed:1",
          "restart_attempted:attempting:2", "restart_result:attempt_failed:2", "restart_attempted:attempting:3",
          "restart_result:attempt_failed:3"},
         true, "paused", std::nullopt},
        {"a low-storage stop ends the incident", true, 2,
         {"interrupted:restart_pending:0", "restart_attempted:attempting:1", "restart_result:not_retryable:1"}, false,
         "transcription_failed", "Recording stopped because storage is low"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const UUID id = recordingSession();
        driver->startError = startRefusal(capture::RecordingStartError::Kind::recorderUnavailable);
        driver->onFailedStart = [](const capture::RecordingFileSet& files) {
            writeTrack(files.rawTherapistTrackURL, 8000);
            if (files.therapistTrackURL != files.rawTherapistTrackURL) writeTrack(files.therapistTrackURL, 8000);
        };
        auto failedStop = usableStop(8000);
        if (c.storageStop) failedStop.storageStop = RecordingStorageStop{100, 268'435'456, Date(0)};
        driver->failedStartStop = failedStop;
        stall();

        expectRunEnded();
        EXPECT_EQ(storedSession(id)->stateRaw, c.state);
        const auto all = segments(id);
        ASSERT_EQ(all.size(), c.segments);
        for (size_t i = 1; i < all.size(); ++i) {
            EXPECT_TRUE(all[i].endedAt);
            EXPECT_EQ(all[i].therapistFrameCount, 8000);
            EXPECT_TRUE(all[i].captureRecoveryGapBeforeSeconds) << "the gap since the segment before";
        }
        EXPECT_TRUE(journal().empty()) << "each kept attempt is committed";
        EXPECT_EQ(restartEvents(), c.events);
        EXPECT_EQ(store->pendingCaptureRecovery().has_value(), c.retry);
        EXPECT_EQ(gaps(id).at(0).outcome, c.retry ? GapOutcome::reconnecting : GapOutcome::failed);
        EXPECT_EQ(store->activeErrorAlert() ? std::optional(store->activeErrorAlert()->title) : std::nullopt, c.alert)
            << "no notice from the restart";
        store->setActiveErrorAlert(std::nullopt);
        if (auto& task = store->captureRecovery().captureRecoveryRetryTask) task->cancel();
        store->setPendingCaptureRecovery(std::nullopt);
        store->setRecordingInterruption(std::nullopt);
        driver->startError = nullptr;
        driver->onFailedStart = nullptr;
        driver->failedStartStop.reset();
    }
}

TEST_F(CaptureRestart, AnAutomaticRestartOnlyReadsThePermissions) {
    struct Case {
        const char* name;
        MicrophonePermissionState state;
        bool restarted;
        long starts;
    };
    for (const auto& c : std::vector<Case>{{"authorized: no prompt is asked", MicrophonePermissionState::authorized, true, 2},
                                           {"denied: no start, no retry", MicrophonePermissionState::denied, false, 1},
                                           {"not determined counts as denied", MicrophonePermissionState::notDetermined,
                                            false, 1}}) {
        SCOPED_TRACE(c.name);
        driver->steps.clear();
        const UUID id = recordingSession();
        // A prompting check would refuse; the restart must not ask it.
        permissions->microphoneRefusal = startRefusal(capture::RecordingStartError::Kind::microphonePermissionRestricted);
        permissions->microphoneState = c.state;
        stall();
        expectRunEnded();
        EXPECT_EQ(driver->isRecording(), c.restarted);
        EXPECT_EQ(std::count(driver->steps.begin(), driver->steps.end(), "start"), c.starts);
        EXPECT_FALSE(store->pendingCaptureRecovery());
        if (!c.restarted) {
            EXPECT_EQ(restartEvents().back(), "restart_result:not_retryable:1");
            EXPECT_EQ(store->activeErrorAlert()->title, "Recording Paused");
            store->setActiveErrorAlert(std::nullopt);
            store->setRecordingInterruption(std::nullopt);
        }
        permissions->microphoneRefusal = nullptr;
        permissions->microphoneState = MicrophonePermissionState::authorized;
        if (c.restarted) platform::async::test::runToCompletion(store->recording().stopSession(id));
    }
}

TEST_F(CaptureRestart, TheRouteDecisionReadsEachMicrophonesTransport) {
    const UUID id = UUID::random();
    using Reason = capture::AutomaticMicrophoneRouteSwitchReason;
    using Kind = capture::AutomaticMicrophoneRouteDecisionKind;
    AudioInputDeviceReference current{9, "uid-9", "Current"};
    EXPECT_FALSE(automaticMicrophoneRouteDecision(*store, {microphone(1, platform::audio::kAudioDeviceTransportTypeBuiltIn, true)}, Reason::livenessStall, {}, {}))
        << "no recording route";
    store->captureRecovery().activeRecordingMicrophoneRoute = ActiveRecordingMicrophoneRoute{id, std::nullopt, std::nullopt, false, false};
    EXPECT_FALSE(automaticMicrophoneRouteDecision(*store, {microphone(1, platform::audio::kAudioDeviceTransportTypeBuiltIn, true)}, Reason::livenessStall, {}, {}))
        << "no current device";
    store->captureRecovery().activeRecordingMicrophoneRoute = ActiveRecordingMicrophoneRoute{id, current, current, false, false};
    struct Case {
        const char* name;
        AudioInputDevicePresentation device;
        bool bluetooth, headset, isVirtual, builtIn;
    };
    for (const auto& c : std::vector<Case>{
             {"a Bluetooth headset", microphone(1, platform::audio::kAudioDeviceTransportTypeBluetooth, true, true), true, true, false, false},
             {"Bluetooth LE", microphone(1, platform::audio::kAudioDeviceTransportTypeBluetoothLE, true), true, false, false, false},
             {"a built-in headset jack", microphone(1, platform::audio::kAudioDeviceTransportTypeBuiltIn, true, true), false, true, false, false},
             {"the built-in microphone", microphone(1, platform::audio::kAudioDeviceTransportTypeBuiltIn, true), false, false, false, true},
             {"an aggregate that calls itself a headset", microphone(1, platform::audio::kAudioDeviceTransportTypeAggregate, true, true), false, false, true, false},
             {"a virtual device", microphone(1, platform::audio::kAudioDeviceTransportTypeVirtual, true), false, false, true, false},
         }) {
        SCOPED_TRACE(c.name);
        const auto decision = automaticMicrophoneRouteDecision(*store, {c.device}, Reason::livenessStall, {}, {});
        ASSERT_TRUE(decision);
        EXPECT_EQ(decision->kind, Kind::fallback);
        EXPECT_EQ(decision->device.identity, (capture::MicrophoneRouteIdentity{1, "uid-1"}));
        EXPECT_EQ(decision->device.isBluetooth, c.bluetooth);
        EXPECT_EQ(decision->device.isHeadset, c.headset);
        EXPECT_EQ(decision->device.isVirtual, c.isVirtual);
        EXPECT_EQ(decision->device.isBuiltIn, c.builtIn);
        EXPECT_TRUE(decision->device.isDefault);
    }
    store->captureRecovery().activeRecordingMicrophoneRoute.reset();
}

TEST_F(CaptureRestart, TheReplacementSegmentStartsWhenItsCaptureDid) {
    const UUID id = recordingSession(SessionRecordingMode::remote);
    // The failed segment's echo cancellation had failed while it was asked
    // for (with no phase to latch on at this stop).
    auto stop = usableStop();
    stop.echoCancellationOutcome = RecordingEchoCancellationOutcome::failed;
    RecordingEchoCancellationDiagnostics diagnostics;
    diagnostics.requestedMode = RecordingEchoCancellationMode::active;
    stop.echoCancellationDiagnostics = diagnostics;
    driver->stopMetadata = stop;
    driver->startMetadata.startedAtHostTime = platform::audio::currentHostTime(clock.get()) - 500'000'000;
    stall();
    driver->startMetadata.startedAtHostTime.reset();
    driver->stopMetadata = usableStop();

    const auto all = segments(id);
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[1].startedAt, clock->now().addingTimeInterval(-0.5)) << "the half second the start already recorded";
    EXPECT_EQ(gaps(id).at(0).replacementStartedAt, all[1].startedAt);
    ASSERT_TRUE(all[1].captureRecoveryGapBeforeSeconds);
    EXPECT_GE(*all[1].captureRecoveryGapBeforeSeconds, 0.0);
    std::vector<std::string> latches;
    for (const auto& [name, properties] : telemetry->events)
        if (name == "recording_echo_cancellation_lifecycle") latches.push_back(properties.at("echo_cancellation_latch_reason"));
    EXPECT_EQ(latches, std::vector<std::string>{"prior_failure_restored"});
    EXPECT_TRUE(store->captureRecovery().echoCancellationDisabledSessionIDs.count(id));
    platform::async::test::runToCompletion(store->recording().stopSession(id));
}

TEST(CaptureRestartEvents, AVerificationRoundKeepsTheFirstPassingTimes) {
    struct Case {
        const char* name;
        bool verifyMicrophone, microphoneOK, verifySystemAudio, systemAudioOK;
        bool microphoneAt, systemAudioAt;
        GapOutcome outcome;
    };
    for (const auto& c : std::vector<Case>{
             {"both pass", true, true, true, true, true, true, GapOutcome::verified},
             {"only the microphone passes", true, true, true, false, true, false, GapOutcome::restarted},
             {"only the system audio passes", true, false, true, true, false, true, GapOutcome::restarted},
             {"neither track is recorded", false, true, false, true, false, false, GapOutcome::verified},
         }) {
        SCOPED_TRACE(c.name);
        RecordingCaptureGap gap;
        gap.outcome = GapOutcome::restarted;
        recordCaptureGapVerification(gap, c.verifyMicrophone, c.microphoneOK, Date(10), c.verifySystemAudio,
                                     c.systemAudioOK);
        EXPECT_EQ(gap.microphoneVerifiedAt.has_value(), c.microphoneAt);
        EXPECT_EQ(gap.systemAudioVerifiedAt.has_value(), c.systemAudioAt);
        EXPECT_EQ(gap.outcome, c.outcome);
    }
    RecordingCaptureGap gap;
    gap.microphoneVerifiedAt = Date(5);
    recordCaptureGapVerification(gap, true, true, Date(10), true, true);
    EXPECT_EQ(gap.microphoneVerifiedAt, Date(5)) << "never overwritten";
    EXPECT_EQ(gap.systemAudioVerifiedAt, Date(10));
}

TEST(CaptureRestartEvents, PropertiesFollowTheirValueRules) {
    struct Case {
        int64_t attempts;
        std::optional<double> gap;
        const char* bucket;
        const char* gapBucket;
    };
    const Failure backlog{RecordingCaptureTrack::systemAudio, Failure::Origin::writerBacklog, "Some.Domain", -7, "x"};
    const UUID session = UUID::random(), incident = UUID::random();
    for (const auto& c : std::vector<Case>{{5, std::nullopt, "3", "unknown"},
                                           {-1, 1.0, "0", "1_5s"},
                                           {2, 15.0, "2", "gte_15s"},
                                           {1, -0.5, "1", "unknown"},
                                           {0, 0.2, "0", "lt_1s"}}) {
        const auto p = captureRestartEventProperties(session, incident, backlog, "attempting", c.attempts, c.gap, "remote");
        EXPECT_EQ(p.at("capture_attempt_bucket"), c.bucket);
        EXPECT_EQ(p.at("capture_gap_duration_bucket"), c.gapBucket);
        EXPECT_EQ(p.size(), kRestartEventKeys.size());
    }
    const auto p = captureRestartEventProperties(session, incident, backlog, "attempting", 1, std::nullopt, "remote");
    EXPECT_EQ(p.at("capture_track"), "system_audio");
    EXPECT_EQ(p.at("capture_failure_origin"), "writer_backlog");
    EXPECT_EQ(p.at("capture_error_domain"), "other");
    EXPECT_EQ(p.at("capture_error_code"), "-7");
    EXPECT_NE(p.at("session_correlation_id"), session.uuidString()) << "pseudonymous";
    EXPECT_NE(p.at("session_correlation_id"), p.at("capture_incident_id"));
}

TEST(CaptureRestartEvents, TheLastCapturedAudioIsEstimatedFromTheTrack) {
    RecordingSegmentMetadata segment;
    segment.startedAt = Date(1000);
    segment.startedAtHostTime = 5'000'000'000;
    const Date now(1100);
    const capture::RecordingTrackFileMetadata track{10.0, 160000, 16000, 1};
    EXPECT_FALSE(estimateLastCapturedAudioDate(capture::RecordingTrackFileMetadata{0, 0, 16000, 1}, {}, segment, now));
    EXPECT_FALSE(estimateLastCapturedAudioDate(std::nullopt, {}, segment, now));
    EXPECT_EQ(estimateLastCapturedAudioDate(track, uint64_t(6'500'000'000), segment, now), Date(1011.5));
    EXPECT_EQ(estimateLastCapturedAudioDate(track, uint64_t(4'000'000'000), segment, now), Date(1010))
        << "an origin before the segment's start adds nothing";
    EXPECT_EQ(estimateLastCapturedAudioDate(track, {}, segment, Date(1005)), Date(1005)) << "never in the future";
}

}  // namespace
}  // namespace velnor::test
