// The session transcription controller on virtual time with a scripted
// range executor: final transcription, live work while recording, a
// controller dropped mid-run and rebuilt, retries, blocks, stalls and
// cancellation.

#include <gtest/gtest.h>

#include <algorithm>

#include "platform/async/cancellation.h"
#include "speech/transcription_client/parakeet_worker_client_error.h"
#include "tests/speech/session_transcription/controller_harness.h"
#include "tests/speech/support/running.h"

namespace velnor::txtest {
namespace {

using platform::async::isCancellation;
using speechtest::Running;
using Status = TranscriptionRangeJobStatus;
using Kind = Controller::Event::Kind;

std::vector<std::string> texts(const std::vector<TranscriptSegment>& segments) {
    std::vector<std::string> out;
    for (const auto& s : segments) out.push_back(s.text);
    return out;
}

int64_t countJobs(const TranscriptionRunCheckpoint& checkpoint, std::optional<Status> status = std::nullopt) {
    int64_t n = 0;
    for (const auto& t : checkpoint.tracks)
        for (const auto& j : t.jobs) n += !status || j.status == *status;
    return n;
}

const TranscriptionRangeJob& firstJob(const TranscriptionRunCheckpoint& checkpoint) { return checkpoint.tracks.at(0).jobs.at(0); }

std::exception_ptr workerExited(bool memory) {
    std::optional<ParakeetWorkerFailureDiagnostics> diagnostics;
    if (memory)
        diagnostics = ParakeetWorkerFailureDiagnostics{ParakeetWorkerFailureCode::memoryLimitExceeded,
                                                       ParakeetWorkerFailurePhase::prediction, std::nullopt};
    return std::make_exception_ptr(ParakeetWorkerClientError::workerExited(UUID::random(), diagnostics));
}


std::exception_ptr ordinary() { return std::make_exception_ptr(std::runtime_error("the range could not be read")); }

class Finalizing {
public:
    Finalizing(Harness& h, std::vector<RecordingSegmentMetadata> segments,
               SessionRecordingMode mode = SessionRecordingMode::remote)
        : run(h.controller->finalizeTranscription(h.sessionID, std::move(segments), mode, h.directory())) {}
    Running<Controller::SessionASRResult> run;
};

TEST(SessionTranscriptionController, FinalizesARecordedTwoTrackSessionOnTheSessionTimeline) {
    Harness h;
    const auto mic = h.track("mic.wav", 25);
    const auto system = h.track("system.wav", 12, 48000);
    Finalizing f(h, {h.segment(mic, system)});
    ASSERT_TRUE(h.runUntil([&] { return f.run.done(); }));
    const auto result = f.run.get();

    // 25 s at 16 kHz: three ranges; 12 s at 48 kHz: two.
    EXPECT_EQ(texts(result.microphone.segments),
              (std::vector<std::string>{wordOf(AudioTrackKind::mic, 0, 0), wordOf(AudioTrackKind::mic, 0, 144000),
                                        wordOf(AudioTrackKind::mic, 0, 288000)}));
    EXPECT_EQ(texts(result.system.segments),
              (std::vector<std::string>{wordOf(AudioTrackKind::system, 0, 0), wordOf(AudioTrackKind::system, 0, 432000)}));
    EXPECT_EQ(result.microphone.segments.front().speaker, TranscriptSpeaker::therapist);
    EXPECT_EQ(result.system.segments.front().speaker, TranscriptSpeaker::client);
    ASSERT_TRUE(result.microphone.timedWords.has_value());
    EXPECT_EQ(result.microphone.timedWords->size(), 3u);
    EXPECT_DOUBLE_EQ(result.microphone.segments[1].startTimeSeconds, 9 + 5);
    EXPECT_EQ(result.completedJobCount, 5);
    EXPECT_EQ(result.reusedJobCount, 0);
    EXPECT_EQ(h.executor->executed.size(), 5u);

    // Every range ran as a forced job, microphone first within a segment.
    EXPECT_EQ(h.executor->executed.front().job.metadata.sourceTrack, AudioTrackKind::mic);
    const auto stored = h.stored();
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->state, TranscriptionRunCheckpointState::ready);
    EXPECT_EQ(stored->tracks.front().descriptor.sourceAudioPath, "mic.wav") << "stored relative to the recordings";
    const auto work = h.controller->pendingWork(h.sessionID);
    ASSERT_TRUE(work.has_value());
    EXPECT_EQ(*work, (Controller::PendingWork{5, 5, 0, false}));
    EXPECT_FALSE(h.leases->hasOwners()) << "every lease owner was released";
    EXPECT_GE(h.count(Kind::progress), 5);
    EXPECT_EQ(h.activities, (std::map<std::string, int>{{"Transcribing recorded Velnor audio", 5},
                                                        {"Finalizing an Velnor transcription", 1}}));
}

TEST(SessionTranscriptionController, LiveJobsRunWhileRecordingAndTheFinalTranscriptionReusesThem) {
    Harness h;
    const auto mic = h.track("mic.wav", 30);
    int64_t committed = 0;
    Controller::TrackInput input;
    input.sourceTrack = AudioTrackKind::mic;
    input.speaker = TranscriptSpeaker::therapist;
    input.audioURL = mic;
    input.committedExtent = [&committed]() -> QCoro::Task<std::optional<capture::RecordingCommittedAudioExtent>> {
        co_return capture::RecordingCommittedAudioExtent{committed, 16000};
    };
    Running<void> begin(h.controller->beginSession(h.sessionID, SessionRecordingMode::inPerson, h.directory()));
    h.settle();
    begin.get();
    Running<void> reg(h.controller->registerRecordingSegment(h.sessionID, 0, SessionRecordingMode::inPerson, h.directory(),
                                                             {input}));
    h.settle();
    reg.get();
    EXPECT_TRUE(h.controller->isPolling());
    EXPECT_EQ(h.leases->retainCount(TranscriptionWorkerLeaseOwner::recording(h.sessionID)), 1);
    EXPECT_EQ(countJobs(h.controller->runtimeSession(h.sessionID)->checkpoint), 0) << "nothing committed yet";

    // 19 s committed: the poll plans the two whole ranges and the drain runs them.
    committed = 19 * 16000;
    ASSERT_TRUE(h.runUntil([&] {
        return countJobs(h.controller->runtimeSession(h.sessionID)->checkpoint, Status::succeeded) == 2;
    }));
    EXPECT_EQ(h.executor->executed.size(), 2u);
    ASSERT_TRUE(h.count(Kind::preview) >= 1);

    Running<void> seal(h.controller->sealSegment(h.sessionID, RecordingSegmentSealReason::stopped));
    h.settle();
    seal.get();
    EXPECT_EQ(h.leases->retainCount(TranscriptionWorkerLeaseOwner::recording(h.sessionID)), 1)
        << "a stop leaves the recording hold to the final transcription";

    Finalizing f(h, {h.segment(mic, "", false)}, SessionRecordingMode::inPerson);
    ASSERT_TRUE(h.runUntil([&] { return f.run.done(); }));
    const auto result = f.run.get();
    // The live drain may finish the ranges the seal planned before the final
    // transcription takes over; either way no range runs twice.
    EXPECT_GE(result.reusedJobCount, 2);
    EXPECT_EQ(result.completedJobCount, 4);  // 30 s: ranges at 0, 9, 18 and 27 s
    EXPECT_EQ(h.executor->executed.size(), 4u) << "succeeded ranges are not run again";
    EXPECT_FALSE(h.leases->hasOwners());
}

TEST(SessionTranscriptionController, ADroppedControllerResumesFromItsCheckpointWithoutRedoingSucceededRanges) {
    Harness h;
    const auto mic = h.track("mic.wav", 25);
    auto gate = std::make_shared<Gate>();
    // The first range succeeds; the second is held in recognition.
    h.executor->script.push_back([](const TranscriptionRangeExecutionRequest& r, CancellationToken) -> QCoro::Task<TranscriptionRangeResult> {
        co_return plainResult(r);
    });
    h.executor->script.push_back(ScriptedExecutor::hold(gate));
    Running<void> start(h.controller->startScheduler(h.sessionID, {h.segment(mic, "", false)},
                                                     SessionRecordingMode::inPerson, h.directory()));
    ASSERT_TRUE(h.runUntil([&] { return gate->waiting == 1; }));
    start.get();
    auto onDisk = h.stored();
    ASSERT_TRUE(onDisk.has_value());
    EXPECT_EQ(countJobs(*onDisk, Status::succeeded), 1);
    EXPECT_EQ(countJobs(*onDisk, Status::running), 1) << "an attempt is saved as running before inference";

    // The process goes away mid-range: a new controller over the same files.
    h.rebuild();
    h.executor->executed.clear();
    Finalizing f(h, {h.segment(mic, "", false)}, SessionRecordingMode::inPerson);
    ASSERT_TRUE(h.runUntil([&] { return f.run.done(); }));
    const auto result = f.run.get();
    EXPECT_EQ(result.reusedJobCount, 1);
    EXPECT_EQ(result.completedJobCount, 3);
    ASSERT_EQ(h.executor->executed.size(), 2u);
    for (const auto& request : h.executor->executed) EXPECT_NE(request.job.metadata.range.startFrame, 0);
    EXPECT_EQ(texts(result.microphone.segments).size(), 3u);
}

TEST(SessionTranscriptionController, OrdinaryFailuresRetryAfterOneAndTwoSecondsThenBlockUntilAManualRetry) {
    Harness h;
    const auto mic = h.track("mic.wav", 8);  // one range
    for (int i = 0; i < 3; ++i) h.executor->script.push_back(ScriptedExecutor::fail(ordinary()));
    Running<void> start(h.controller->startScheduler(h.sessionID, {h.segment(mic, "", false)},
                                                     SessionRecordingMode::inPerson, h.directory()));
    ASSERT_TRUE(h.runUntil([&] { return h.executor->executed.size() == 1 && !h.controller->isDraining(); }));
    auto job = firstJob(h.controller->runtimeSession(h.sessionID)->checkpoint);
    ASSERT_EQ(job.status, Status::pending);
    ASSERT_TRUE(job.nextAttemptAt && job.lastFailure);
    EXPECT_DOUBLE_EQ(job.nextAttemptAt->timeIntervalSinceReferenceDate() - job.lastFailure->occurredAt.timeIntervalSinceReferenceDate(), 1);
    EXPECT_EQ(job.lastFailure->category, TranscriptionRangeJobFailureCategory::inference);
    EXPECT_EQ(job.lastFailure->message, "the range could not be read");

    ASSERT_TRUE(h.runUntil([&] { return h.executor->executed.size() == 2 && !h.controller->isDraining(); }, 5));
    job = firstJob(h.controller->runtimeSession(h.sessionID)->checkpoint);
    EXPECT_DOUBLE_EQ(job.nextAttemptAt->timeIntervalSinceReferenceDate() - job.lastFailure->occurredAt.timeIntervalSinceReferenceDate(), 2);

    ASSERT_TRUE(h.runUntil([&] { return h.executor->executed.size() == 3 && !h.controller->isDraining(); }, 5));
    job = firstJob(h.controller->runtimeSession(h.sessionID)->checkpoint);
    EXPECT_EQ(job.status, Status::blocked);
    EXPECT_FALSE(job.lastFailure->isRetryable);
    EXPECT_EQ(h.stored()->state, TranscriptionRunCheckpointState::blocked);
    h.runUntil([] { return false; }, 10);
    EXPECT_EQ(h.executor->executed.size(), 3u) << "a blocked range waits for the user";

    Finalizing blocked(h, {h.segment(mic, "", false)}, SessionRecordingMode::inPerson);
    ASSERT_TRUE(h.runUntil([&] { return blocked.run.done(); }));
    auto error = speechtest::thrownErrorOf<Controller::ControllerError>([&] { blocked.run.get(); });
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->kind(), Controller::ControllerError::Kind::blockedRange);
    EXPECT_EQ(error->message(), "the range could not be read");
    EXPECT_FALSE(h.controller->runtimeSession(h.sessionID)->finalLeaseHeld);
    EXPECT_FALSE(h.leases->hasOwners());

    // The user's retry starts a new cycle, which succeeds.
    Running<void> retry(h.controller->startScheduler(h.sessionID, {h.segment(mic, "", false)},
                                                     SessionRecordingMode::inPerson, h.directory()));
    ASSERT_TRUE(h.runUntil([&] { return retry.done(); }, 1));
    retry.get();
    Finalizing f(h, {h.segment(mic, "", false)}, SessionRecordingMode::inPerson);
    ASSERT_TRUE(h.runUntil([&] { return f.run.done(); }));
    EXPECT_EQ(f.run.get().completedJobCount, 1);
    EXPECT_EQ(h.executor->executed.size(), 4u);
}

TEST(SessionTranscriptionController, WorkerExitsRetryOncePerCycleAndReportTheirAnalytics) {
    for (const bool memory : {false, true}) {
        SCOPED_TRACE(memory ? "memory failure" : "worker exit");
        Harness h;
        const auto mic = h.track("mic.wav", 8);
        h.executor->script.push_back(ScriptedExecutor::fail(workerExited(memory)));
        h.executor->script.push_back(ScriptedExecutor::fail(workerExited(memory)));
        Running<void> start(h.controller->startScheduler(h.sessionID, {h.segment(mic, "", false)},
                                                         SessionRecordingMode::inPerson, h.directory()));
        ASSERT_TRUE(h.runUntil([&] { return !h.executor->executed.empty() && !h.controller->isDraining(); }, 1));
        ASSERT_GE(h.rangeFailures.size(), 1u);
        EXPECT_EQ(h.rangeFailures[0].at("worker_range_status"), "retry_pending");
        EXPECT_EQ(h.rangeFailures[0].at("worker_failure_code"), memory ? "memoryLimitExceeded" : "unknown");
        EXPECT_EQ(h.rangeFailures[0].at("worker_failure_phase"), memory ? "prediction" : "unknown");
        EXPECT_EQ(h.rangeFailures[0].at("worker_attempt_bucket"), "1");
        EXPECT_EQ(h.rangeFailures[0].at("worker_total_range_bucket"), "1");
        EXPECT_EQ(h.rangeFailures[0].at("worker_completed_range_bucket"), "0");
        ASSERT_GE(h.analytics->tracked.size(), 1u);
        EXPECT_EQ(h.analytics->tracked[0].first, "local_model_worker_lifecycle");
        EXPECT_EQ(h.analytics->tracked[0].second,
                  (std::map<std::string, std::string>{{"worker_kind", "parakeet"},
                                                      {"worker_lifecycle_event", "retry_started"},
                                                      {"worker_operation", "parakeet_transcribe"}}));
        if (memory) {
            // A memory failure waits ten seconds before its second attempt.
            ASSERT_EQ(h.executor->executed.size(), 1u);
            const auto job = firstJob(h.controller->runtimeSession(h.sessionID)->checkpoint);
            EXPECT_EQ(job.lastFailure->category, TranscriptionRangeJobFailureCategory::resource);
            EXPECT_DOUBLE_EQ(job.nextAttemptAt->timeIntervalSinceReferenceDate() -
                                 job.lastFailure->occurredAt.timeIntervalSinceReferenceDate(),
                             10);
            ASSERT_TRUE(h.runUntil([&] { return h.executor->executed.size() == 2 && !h.controller->isDraining(); }, 12));
        }
        // The second exit of the cycle blocks.
        ASSERT_EQ(h.executor->executed.size(), 2u);
        const auto job = firstJob(h.controller->runtimeSession(h.sessionID)->checkpoint);
        EXPECT_EQ(job.status, Status::blocked);
        EXPECT_EQ(job.lastFailure->category,
                  memory ? TranscriptionRangeJobFailureCategory::resource : TranscriptionRangeJobFailureCategory::inference);
        EXPECT_EQ(h.rangeFailures.back().at("worker_range_status"), "blocked");
        EXPECT_EQ(h.rangeFailures.back().at("worker_attempt_bucket"), "2");
        EXPECT_EQ(h.analytics->tracked.size(), 1u);
        start.get();
    }
}

TEST(SessionTranscriptionController, OtherWorkerClientFailuresBlockAtOnce) {
    Harness h;
    const auto mic = h.track("mic.wav", 8);
    h.executor->script.push_back(
        ScriptedExecutor::fail(std::make_exception_ptr(ParakeetWorkerClientError::protocolViolation("bad reply"))));
    Running<void> start(h.controller->startScheduler(h.sessionID, {h.segment(mic, "", false)},
                                                     SessionRecordingMode::inPerson, h.directory()));
    ASSERT_TRUE(h.runUntil([&] { return h.executor->executed.size() == 1 && !h.controller->isDraining(); }, 1));
    EXPECT_EQ(firstJob(h.controller->runtimeSession(h.sessionID)->checkpoint).status, Status::blocked);
    ASSERT_EQ(h.rangeFailures.size(), 1u);
    EXPECT_EQ(h.rangeFailures[0].at("worker_range_status"), "blocked");
    EXPECT_EQ(h.rangeFailures[0].count("worker_underlying_error_domain"), 0u);
    start.get();
}

TEST(SessionTranscriptionController, AnUnconfirmedTerminationStallsAllRangeWorkUntilRelaunch) {
    Harness h;
    const auto mic = h.track("mic.wav", 25);
    h.executor->script.push_back(
        ScriptedExecutor::fail(std::make_exception_ptr(ParakeetWorkerClientError::terminationUnconfirmed(UUID::random()))));
    Finalizing f(h, {h.segment(mic, "", false)}, SessionRecordingMode::inPerson);
    ASSERT_TRUE(h.runUntil([&] { return f.run.done(); }));
    auto error = speechtest::thrownErrorOf<Controller::ControllerError>([&] { f.run.get(); });
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->kind(), Controller::ControllerError::Kind::inferenceStalled);
    ASSERT_TRUE(h.controller->inferenceStall().has_value());
    EXPECT_EQ(h.controller->inferenceStall()->reason, error->message());
    EXPECT_EQ(h.count(Kind::stalled), 1);
    EXPECT_EQ(h.rangeFailures.at(0).at("worker_range_status"), "relaunch_required");
    EXPECT_EQ(countJobs(*h.stored(), Status::running), 1) << "the stalled attempt stays running on disk";

    // Nothing runs again in this controller, whatever asks.
    h.runUntil([] { return false; }, 10);
    EXPECT_EQ(h.executor->executed.size(), 1u);
    EXPECT_FALSE(h.controller->isDraining());
    Finalizing again(h, {h.segment(mic, "", false)}, SessionRecordingMode::inPerson);
    ASSERT_TRUE(h.runUntil([&] { return again.run.done(); }));
    EXPECT_TRUE(speechtest::thrownErrorOf<Controller::ControllerError>([&] { again.run.get(); }).has_value());

    // A relaunch turns the attempt back to pending and finishes the run.
    h.rebuild();
    Finalizing f2(h, {h.segment(mic, "", false)}, SessionRecordingMode::inPerson);
    ASSERT_TRUE(h.runUntil([&] { return f2.run.done(); }));
    EXPECT_EQ(f2.run.get().completedJobCount, 3);
}

TEST(SessionTranscriptionController, CancellingASessionInterruptsItsRunningRangeAndEndsItsFinalTranscription) {
    for (const bool removeCheckpoint : {false, true}) {
        SCOPED_TRACE(removeCheckpoint ? "checkpoint removed" : "checkpoint kept");
        Harness h;
        const auto mic = h.track("mic.wav", 8);
        auto gate = std::make_shared<Gate>();
        h.executor->script.push_back(ScriptedExecutor::hold(gate));
        Finalizing f(h, {h.segment(mic, "", false)}, SessionRecordingMode::inPerson);
        ASSERT_TRUE(h.runUntil([&] { return gate->waiting == 1; }));
        EXPECT_TRUE(h.controller->runtimeSession(h.sessionID)->finalLeaseHeld);
        EXPECT_EQ(h.controller->pendingWork(h.sessionID)->forceDrain, true);

        Running<void> cancel(h.controller->cancelTranscription(h.sessionID, removeCheckpoint));
        ASSERT_TRUE(h.runUntil([&] { return cancel.done() && f.run.done(); }, 2));
        cancel.get();
        auto error = f.run.error();
        EXPECT_TRUE(isCancellation(error));
        EXPECT_FALSE(h.controller->runtimeSession(h.sessionID).has_value());
        EXPECT_FALSE(h.controller->pendingWork(h.sessionID).has_value());
        EXPECT_FALSE(h.leases->hasOwners());
        EXPECT_FALSE(h.controller->isPolling()) << "no session is held";
        ASSERT_FALSE(h.events.empty());
        EXPECT_EQ(h.events.back().kind, Kind::preview);
        EXPECT_FALSE(h.events.back().text.has_value());
        const auto stored = h.stored();
        if (removeCheckpoint) {
            EXPECT_FALSE(stored.has_value());
        } else {
            ASSERT_TRUE(stored.has_value());
            const auto& job = firstJob(*stored);
            EXPECT_EQ(job.status, Status::pending);
            EXPECT_EQ(job.lastFailure->message, kInterruptedRangeMessage);
            EXPECT_EQ(job.attemptCount, 1);
            EXPECT_FALSE(job.nextAttemptAt.has_value());
        }
    }
}

TEST(SessionTranscriptionController, TerminationTurnsRunningRangesBackToPendingAndReleasesTheLeases) {
    Harness h;
    const auto mic = h.track("mic.wav", 8);
    auto gate = std::make_shared<Gate>();
    h.executor->script.push_back(ScriptedExecutor::hold(gate));
    Finalizing f(h, {h.segment(mic, "", false)}, SessionRecordingMode::inPerson);
    ASSERT_TRUE(h.runUntil([&] { return gate->waiting == 1; }));
    Running<void> end(h.controller->prepareForTermination());
    ASSERT_TRUE(h.runUntil([&] { return end.done() && f.run.done(); }, 2));
    EXPECT_TRUE(isCancellation(f.run.error()));
    EXPECT_TRUE(h.controller->isTerminating());
    EXPECT_FALSE(h.controller->isDraining());
    EXPECT_FALSE(h.leases->hasOwners());
    const auto stored = h.stored();
    EXPECT_EQ(firstJob(*stored).status, Status::pending);
    EXPECT_EQ(firstJob(*stored).attemptCount, 1);
    EXPECT_TRUE(h.controller->runtimeSession(h.sessionID).has_value()) << "sessions stay held";
}

TEST(SessionTranscriptionController, WithoutHeadroomLiveWorkWaitsAndIsReportedAsCaptureProtection) {
    Harness h;
    const auto mic = h.track("mic.wav", 12);
    Controller::TrackInput input{AudioTrackKind::mic, TranscriptSpeaker::therapist, mic, 0,
                                 []() -> QCoro::Task<std::optional<capture::RecordingCommittedAudioExtent>> {
                                     co_return capture::RecordingCommittedAudioExtent{12 * 16000, 16000};
                                 }};
    h.headroom.hasHeadroom = false;
    Running<void> reg(h.controller->registerRecordingSegment(h.sessionID, 0, SessionRecordingMode::remote, h.directory(),
                                                             {input}));
    ASSERT_TRUE(h.runUntil([&] { return h.count(Kind::protection) == 1; }, 5));
    reg.get();
    h.runUntil([] { return false; }, 30);
    EXPECT_TRUE(h.executor->executed.empty()) << "no live job starts without headroom";
    EXPECT_EQ(h.count(Kind::protection), 1) << "at most one protection event every ten minutes";
    const auto& event = *std::find_if(h.events.begin(), h.events.end(), [](const auto& e) { return e.kind == Kind::protection; });
    EXPECT_EQ(event.recordingMode, SessionRecordingMode::remote);
    EXPECT_EQ(event.pendingJobCount, 1);
    EXPECT_EQ(h.service->prewarms, 0) << "no prewarm without headroom";

    h.headroom.hasHeadroom = true;
    ASSERT_TRUE(h.runUntil([&] { return h.executor->executed.size() == 1; }, 5));
}

TEST(SessionTranscriptionController, RegistrationRefusalsChangeNothing) {
    Harness h;
    const auto mic = h.track("mic.wav", 5);
    Controller::TrackInput missing{AudioTrackKind::system, TranscriptSpeaker::client, (h.recordings / "none.wav").string(), 0, {}};
    Running<void> negative(h.controller->registerRecordingSegment(h.sessionID, -1, SessionRecordingMode::remote, h.directory(), {}));
    auto e1 = speechtest::thrownErrorOf<DurableTranscriptionError>([&] { negative.get(); });
    ASSERT_TRUE(e1.has_value());
    EXPECT_EQ(e1->message(), "A recording segment cannot have a negative index.");
    EXPECT_FALSE(h.controller->runtimeSession(h.sessionID).has_value());

    Running<void> noRate(h.controller->registerRecordingSegment(h.sessionID, 0, SessionRecordingMode::remote, h.directory(),
                                                                {missing}));
    h.settle();
    auto e2 = speechtest::thrownErrorOf<DurableTranscriptionError>([&] { noRate.get(); });
    ASSERT_TRUE(e2.has_value());
    EXPECT_EQ(e2->message(), "The system output track has no readable sample rate.");
    EXPECT_TRUE(h.controller->runtimeSession(h.sessionID)->checkpoint.tracks.empty());
    EXPECT_FALSE(h.leases->hasOwners());

    // With an extent of 48 kHz it registers at that rate.
    missing.committedExtent = []() -> QCoro::Task<std::optional<capture::RecordingCommittedAudioExtent>> {
        co_return capture::RecordingCommittedAudioExtent{16000, 16000};
    };
    missing.committedExtent = []() -> QCoro::Task<std::optional<capture::RecordingCommittedAudioExtent>> {
        co_return capture::RecordingCommittedAudioExtent{48000, 48000};
    };
    Controller::TrackInput micInput{AudioTrackKind::mic, TranscriptSpeaker::therapist, mic, 0, {}};
    Running<void> ok(h.controller->registerRecordingSegment(h.sessionID, 0, SessionRecordingMode::remote, h.directory(),
                                                            {micInput, missing}));
    h.settle();
    ok.get();
    const auto tracks = h.controller->runtimeSession(h.sessionID)->checkpoint.tracks;
    ASSERT_EQ(tracks.size(), 2u);
    EXPECT_EQ(tracks[1].descriptor.sourceSampleRateHz, 48000);
    EXPECT_EQ(tracks[1].committedFrameCount, 48000);
    EXPECT_EQ(tracks[0].descriptor.micEnergyPolicy, TranscriptionRangeMicEnergyPolicy::enabled);
    EXPECT_EQ(tracks[1].descriptor.micEnergyPolicy, TranscriptionRangeMicEnergyPolicy::disabled);
    EXPECT_EQ(tracks[1].descriptor.sourceFileIdentity, "0:system:none.wav");

    // Registering again adds no track; a pause gives up the recording hold.
    Running<void> again(h.controller->registerRecordingSegment(h.sessionID, 0, SessionRecordingMode::remote, h.directory(),
                                                               {micInput}));
    h.settle();
    again.get();
    EXPECT_EQ(h.controller->runtimeSession(h.sessionID)->checkpoint.tracks.size(), 2u);
    EXPECT_EQ(h.leases->retainCount(TranscriptionWorkerLeaseOwner::recording(h.sessionID)), 1);
    Running<void> pause(h.controller->sealSegment(h.sessionID, RecordingSegmentSealReason::paused));
    h.settle();
    pause.get();
    EXPECT_EQ(h.leases->retainCount(TranscriptionWorkerLeaseOwner::recording(h.sessionID)), 0);
}

}  // namespace
}  // namespace velnor::txtest
