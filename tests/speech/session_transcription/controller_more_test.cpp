// More of the controller on virtual time: fairness between sessions being
// finished and sessions still recording, replacing the microphone track,
// the recording prewarm, the vocabulary pass and silence compaction maps.

#include <gtest/gtest.h>

#include "speech/durable/silence_compaction.h"
#include "speech/records/vocabulary_records.h"
#include "speech/transcription_client/parakeet_worker_client_error.h"
#include "tests/speech/session_transcription/controller_harness.h"
#include "tests/speech/support/log_capture.h"
#include "tests/speech/support/running.h"

namespace velnor::txtest {
namespace {

using speechtest::Running;
using Status = TranscriptionRangeJobStatus;
using Kind = Controller::Event::Kind;

Controller::TrackInput liveInput(const std::string& path, int64_t* committed, AudioTrackKind track = AudioTrackKind::mic) {
    Controller::TrackInput input;
    input.sourceTrack = track;
    input.speaker = track == AudioTrackKind::mic ? TranscriptSpeaker::therapist : TranscriptSpeaker::client;
    input.audioURL = path;
    input.committedExtent = [committed]() -> QCoro::Task<std::optional<capture::RecordingCommittedAudioExtent>> {
        co_return capture::RecordingCommittedAudioExtent{*committed, 16000};
    };
    return input;
}

TEST(SessionTranscriptionScheduling, ForcedAndLiveSessionsAlternateStartingWithTheForcedOne) {
    Harness h;
    // A live session with two whole ranges committed.
    const UUID live = UUID::random();
    const auto liveDir = h.root / "Recordings" / live.uuidString();
    std::filesystem::create_directories(liveDir);
    const auto livePath = (liveDir / "mic.wav").string();
    writeFloatWav(livePath, std::vector<float>(19 * 16000, 0.01f));
    int64_t committed = 19 * 16000;
    auto gate = std::make_shared<Gate>();
    h.executor->script.push_back(ScriptedExecutor::hold(gate));  // the first live range waits
    Running<void> reg(h.controller->registerRecordingSegment(live, 0, SessionRecordingMode::inPerson, liveDir.string(),
                                                             {liveInput(livePath, &committed)}));
    ASSERT_TRUE(h.runUntil([&] { return gate->waiting == 1; }, 2));
    reg.get();

    // A forced session (being finished) with three ranges.
    const auto mic = h.track("mic.wav", 25);
    Running<Controller::SessionASRResult> f(
        h.controller->finalizeTranscription(h.sessionID, {h.segment(mic, "", false)}, SessionRecordingMode::inPerson, h.directory()));
    ASSERT_TRUE(h.runUntil([&] {
        const auto w = h.controller->pendingWork(h.sessionID);
        return w && w->forceDrain;
    }, 2));
    EXPECT_TRUE(h.controller->preferForcedJob());
    gate->open();
    ASSERT_TRUE(h.runUntil([&] { return f.done(); }));
    f.get();
    std::vector<std::string> order;
    for (const auto& r : h.executor->executed) order.push_back(*r.sessionID == live ? "live" : "forced");
    EXPECT_EQ(order, (std::vector<std::string>{"live", "forced", "live", "forced", "forced"}));
}

TEST(SessionTranscriptionScheduling, ReplacingTheMicrophoneTrackDropsTheOldFilesJobs) {
    Harness h;
    const auto first = h.track("mic-a.wav", 12);
    const auto second = h.track("mic-b.wav", 12);
    int64_t committed = 12 * 16000;
    Running<void> reg(h.controller->registerRecordingSegment(h.sessionID, 0, SessionRecordingMode::remote, h.directory(),
                                                             {liveInput(first, &committed)}));
    ASSERT_TRUE(h.runUntil([&] { return reg.done() && h.executor->executed.size() == 1 && !h.controller->isDraining(); }, 2));
    reg.get();
    const auto before = *h.controller->runtimeSession(h.sessionID);
    ASSERT_EQ(before.checkpoint.tracks.at(0).jobs.at(0).status, Status::succeeded);

    // The same file again: nothing changes, nothing is reported.
    const size_t eventsBefore = h.events.size();
    Running<void> same(h.controller->replaceMicrophoneTrack(h.sessionID, 0, liveInput(first, &committed)));
    h.settle();
    same.get();
    EXPECT_EQ(h.controller->runtimeSession(h.sessionID)->generation, before.generation);
    EXPECT_EQ(h.events.size(), eventsBefore);

    // Refusals.
    Running<void> system(h.controller->replaceMicrophoneTrack(h.sessionID, 0, liveInput(second, &committed, AudioTrackKind::system)));
    EXPECT_EQ(speechtest::thrownErrorOf<Controller::ControllerError>([&] { system.get(); })->kind(),
              Controller::ControllerError::Kind::invalidMicrophoneTrackReplacement);
    Running<void> wrongSegment(h.controller->replaceMicrophoneTrack(h.sessionID, 3, liveInput(second, &committed)));
    EXPECT_EQ(speechtest::thrownErrorOf<Controller::ControllerError>([&] { wrongSegment.get(); })->message(),
              "Recording segment 3 has no active microphone track to replace.");

    // Another file: a new generation, the old file's jobs gone.
    Running<void> other(h.controller->replaceMicrophoneTrack(h.sessionID, 0, liveInput(second, &committed)));
    h.settle();
    other.get();
    const auto after = *h.controller->runtimeSession(h.sessionID);
    EXPECT_NE(after.generation, before.generation);
    ASSERT_EQ(after.checkpoint.tracks.size(), 1u);
    EXPECT_EQ(after.checkpoint.tracks[0].descriptor.sourceAudioPath, "mic-b.wav");
    ASSERT_EQ(after.checkpoint.tracks[0].jobs.size(), 1u) << "the succeeded job of the old file is gone";
    EXPECT_EQ(after.checkpoint.tracks[0].jobs[0].metadata.sourceAudioPath, "mic-b.wav");
    EXPECT_EQ(after.reusedJobCountAtLoad, 0);
    EXPECT_EQ(h.stored()->tracks[0].descriptor.sourceAudioPath, "mic-b.wav");
    ASSERT_TRUE(h.runUntil([&] { return h.executor->executed.size() == 2; }, 3));
    EXPECT_EQ(h.executor->executed.back().job.metadata.sourceAudioPath, "mic-b.wav");
}

TEST(SessionTranscriptionScheduling, TheRecordingPrewarmWaitsForCaptureStartsAndReportsItsFailure) {
    Harness h;
    const auto mic = h.track("mic.wav", 5);
    int64_t committed = 0;
    h.captureStarting = true;
    h.service->prewarmBehaviour = [](platform::async::CancellationToken) -> QCoro::Task<void> {
        throw std::runtime_error("The model could not be loaded.");
        co_return;
    };
    Running<void> reg(h.controller->registerRecordingSegment(h.sessionID, 0, SessionRecordingMode::inPerson, h.directory(),
                                                             {liveInput(mic, &committed)}));
    h.runUntil([] { return false; }, 1);
    reg.get();
    EXPECT_EQ(h.service->prewarms, 0) << "a capture start goes first";
    h.captureStarting = false;
    ASSERT_TRUE(h.runUntil([&] { return h.count(Kind::prewarmFailed) == 1; }, 1));
    EXPECT_EQ(h.service->prewarms, 1);
    const auto& event = *std::find_if(h.events.begin(), h.events.end(), [](const auto& e) { return e.kind == Kind::prewarmFailed; });
    EXPECT_EQ(event.reason, "The model could not be loaded.");

    // A finished prewarm lets a later registration start a new one.
    h.service->prewarmBehaviour = nullptr;
    Running<void> again(h.controller->registerRecordingSegment(h.sessionID, 1, SessionRecordingMode::inPerson, h.directory(),
                                                               {liveInput(mic, &committed)}));
    h.runUntil([] { return false; }, 1);
    again.get();
    EXPECT_EQ(h.service->prewarms, 2);
    EXPECT_EQ(h.count(Kind::prewarmFailed), 1);
}

TEST(SessionTranscriptionScheduling, ACancelledSessionsPrewarmFailureIsNotReported) {
    Harness h;
    const auto mic = h.track("mic.wav", 5);
    int64_t committed = 0;
    auto gate = std::make_shared<Gate>();
    h.service->prewarmBehaviour = [gate](platform::async::CancellationToken) -> QCoro::Task<void> {
        co_await gate->promise;
        throw std::runtime_error("late failure");
    };
    Running<void> reg(h.controller->registerRecordingSegment(h.sessionID, 0, SessionRecordingMode::inPerson, h.directory(),
                                                             {liveInput(mic, &committed)}));
    ASSERT_TRUE(h.runUntil([&] { return h.service->prewarms == 1; }, 1));
    reg.get();
    Running<void> cancel(h.controller->cancelTranscription(h.sessionID, true));
    h.settle();
    cancel.get();
    gate->open();
    h.settle();
    EXPECT_EQ(h.count(Kind::prewarmFailed), 0);
}

TEST(SessionTranscriptionVocabulary, CorrectionsAreRecordedAndAFailureSwitchesThemOffForTheRun) {
    Harness h;
    h.vocabularyEnabled = true;
    const auto mic = h.track("mic.wav", 25);  // three ranges
    int calls = 0;
    h.executor->vocabulary = [&calls]() -> std::vector<VocabularyCorrectionProposal> {
        ++calls;
        if (calls == 1) return {{0, 1, "sertraline"}};
        return {{0, 5, "beyond the words"}};  // invalid: more words than the range has
    };
    // A new run takes the policy of the moment it begins.
    Running<void> begin(h.controller->beginSession(h.sessionID, SessionRecordingMode::inPerson, h.directory()));
    h.settle();
    begin.get();
    Running<Controller::SessionASRResult> f(h.controller->finalizeTranscription(
        h.sessionID, {h.segment(mic, "", false)}, SessionRecordingMode::inPerson, h.directory()));
    ASSERT_TRUE(h.runUntil([&] { return f.done(); }));
    f.get();
    const auto stored = h.stored();
    ASSERT_TRUE(stored->vocabularyPolicyDigest.has_value());
    EXPECT_EQ(stored->vocabularyDisabledAfterFailure, true);
    const auto& jobs = stored->tracks.at(0).jobs;
    ASSERT_EQ(jobs.size(), 3u);
    EXPECT_EQ(jobs[0].result->vocabularyOutcome, VocabularyRangeOutcome::corrected);
    EXPECT_EQ(jobs[0].result->vocabularyProposals->size(), 1u);
    EXPECT_EQ(jobs[1].result->vocabularyOutcome, VocabularyRangeOutcome::failed);
    EXPECT_EQ(jobs[2].result->vocabularyOutcome, VocabularyRangeOutcome::disabled);
    EXPECT_EQ(h.executor->vocabularyCalls, 2);
}

TEST(SessionTranscriptionVocabulary, WithoutAPolicyDigestCorrectionIsDisabledWithoutAskingTheWorker) {
    Harness h;  // vocabulary switched off for new runs
    const auto mic = h.track("mic.wav", 8);
    Running<Controller::SessionASRResult> f(h.controller->finalizeTranscription(
        h.sessionID, {h.segment(mic, "", false)}, SessionRecordingMode::inPerson, h.directory()));
    ASSERT_TRUE(h.runUntil([&] { return f.done(); }));
    f.get();
    EXPECT_EQ(h.stored()->tracks.at(0).jobs.at(0).result->vocabularyOutcome, VocabularyRangeOutcome::disabled);
    EXPECT_EQ(h.executor->vocabularyCalls, 0);
}

TEST(SessionTranscriptionVocabulary, AResultRecognisedBeforeARelaunchIsReusedAsRecoveredOriginal) {
    Harness h;
    h.vocabularyEnabled = true;
    const auto mic = h.track("mic.wav", 8);
    Running<void> start(h.controller->startScheduler(h.sessionID, {h.segment(mic, "", false)}, SessionRecordingMode::inPerson,
                                                     h.directory()));
    ASSERT_TRUE(h.runUntil([&] {
        const auto s = h.stored();
        return s && !s->tracks.empty() && !s->tracks[0].jobs.empty() &&
               (s->tracks[0].jobs[0].intermediateASR.has_value() || s->tracks[0].jobs[0].status == Status::succeeded);
    }, 2));
    start.get();
    // Put the saved job back to "recognised, not finished", as a crash between
    // the two steps would leave it.
    auto checkpoint = *h.stored();
    auto& job = checkpoint.tracks[0].jobs[0];
    if (job.status == Status::succeeded) {
        auto result = *job.result;
        result.vocabularyOutcome.reset();
        job.status = Status::running;
        job.result.reset();
        job.intermediateASR = result;
        job.activeAttemptID = UUID::random();
        job.activeAttemptStartedAt = job.updatedAt;
    }
    h.rebuild();
    TranscriptionCheckpointStore((h.recordings / "transcription-v2").string()).save(checkpoint);
    h.executor->executed.clear();
    Running<Controller::SessionASRResult> f(h.controller->finalizeTranscription(
        h.sessionID, {h.segment(mic, "", false)}, SessionRecordingMode::inPerson, h.directory()));
    ASSERT_TRUE(h.runUntil([&] { return f.done(); }));
    EXPECT_EQ(f.get().completedJobCount, 1);
    EXPECT_TRUE(h.executor->executed.empty()) << "neither recognition nor correction runs again";
    EXPECT_EQ(h.stored()->tracks[0].jobs[0].result->vocabularyOutcome, VocabularyRangeOutcome::recoveredOriginal);
}

TEST(SessionTranscriptionCompaction, ARangesMapIsComputedOnceAndReplacedByTheIdentityAfterUnresolvedTimings) {
    auto profile = smallProfile();
    profile.silenceCompactionPolicy = SilenceCompactionPolicy::sixSecondsV1;
    Harness h(profile);
    const auto path = h.recordings / "mic.wav";
    writeFloatWav(path, std::vector<float>(25 * 16000, 0.0f));  // silence throughout
    const auto unresolved = std::make_exception_ptr(SilenceCompactionError(SilenceCompactionError::Kind::unresolvedTokenTiming));
    h.executor->script.push_back(ScriptedExecutor::fail(unresolved));
    h.executor->script.push_back(ScriptedExecutor::fail(unresolved));
    Running<void> start(h.controller->startScheduler(h.sessionID, {h.segment(path.string(), "", false)},
                                                     SessionRecordingMode::inPerson, h.directory()));
    ASSERT_TRUE(h.runUntil([&] { return h.executor->executed.size() >= 2 && !h.controller->isDraining(); }, 2));
    start.get();
    const auto& first = h.executor->executed[0].audioSamples;
    ASSERT_TRUE(first.silenceCompactionMap.has_value());
    EXPECT_EQ(first.silenceCompactionMap->sourceFrameCount, 160000);
    EXPECT_LT(first.silenceCompactionMap->compactFrameCount(), 160000) << "the silence is compacted";
    EXPECT_EQ(first.samples.size(), 160000u) << "the samples themselves are not compacted here";
    // The unresolved timing retried at once with the identity map, which then blocks.
    const auto& second = h.executor->executed[1].audioSamples;
    ASSERT_TRUE(second.silenceCompactionMap.has_value());
    EXPECT_EQ(*second.silenceCompactionMap, SilenceCompactionMap::identity(160000));
    const auto job = h.stored()->tracks.at(0).jobs.at(0);
    EXPECT_EQ(job.status, Status::blocked);
    EXPECT_EQ(job.silenceCompactionMap, SilenceCompactionMap::identity(160000));
}

TEST(SessionTranscriptionScheduling, AnUnreadableCheckpointIsSetAsideAndAFreshRunStarts) {
    Harness h;
    const auto mic = h.track("mic.wav", 8);
    const auto folder = h.recordings / "transcription-v2";
    std::filesystem::create_directories(folder);
    {
        std::ofstream out(folder / (h.sessionID.lowercaseString() + ".transcription-checkpoint.json"));
        out << "{ not json";
    }
    speechtest::LogCapture log;
    Running<Controller::SessionASRResult> f(h.controller->finalizeTranscription(
        h.sessionID, {h.segment(mic, "", false)}, SessionRecordingMode::inPerson, h.directory()));
    ASSERT_TRUE(h.runUntil([&] { return f.done(); }));
    EXPECT_EQ(f.get().completedJobCount, 1);
    EXPECT_EQ(log.count("Discarding an unreadable derived transcription checkpoint session=" + h.sessionID.uuidString()), 1);
    int setAside = 0;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        setAside += entry.path().filename().string().rfind(TranscriptionCheckpointStore::kSetAsidePrefix, 0) == 0;
    EXPECT_EQ(setAside, 1) << "kept, never deleted";
}

TEST(SessionTranscriptionScheduling, OneFinaliserPerSessionAndAWatermarkThatNeverMovesBack) {
    Harness h;
    const auto mic = h.track("mic.wav", 30);
    int64_t committed = 20 * 16000;
    Running<void> reg(h.controller->registerRecordingSegment(h.sessionID, 0, SessionRecordingMode::inPerson, h.directory(),
                                                             {liveInput(mic, &committed)}));
    ASSERT_TRUE(h.runUntil([&] { return reg.done(); }, 1));
    reg.get();
    EXPECT_EQ(h.controller->runtimeSession(h.sessionID)->checkpoint.tracks[0].committedFrameCount, 20 * 16000);
    committed = 5 * 16000;
    h.runUntil([] { return false; }, 3);
    EXPECT_EQ(h.controller->runtimeSession(h.sessionID)->checkpoint.tracks[0].committedFrameCount, 20 * 16000)
        << "a smaller extent leaves the watermark where it was";

    auto gate = std::make_shared<Gate>();
    h.executor->script.clear();
    h.runUntil([&] { return !h.controller->isDraining(); }, 2);
    h.executor->script.push_back(ScriptedExecutor::hold(gate));  // the first range the seal plans waits
    Running<void> seal(h.controller->sealSegment(h.sessionID, RecordingSegmentSealReason::stopped));
    h.settle();
    seal.get();
    committed = 30 * 16000;
    h.runUntil([] { return false; }, 3);
    EXPECT_EQ(h.controller->runtimeSession(h.sessionID)->checkpoint.tracks[0].committedFrameCount, 30 * 16000)
        << "sealed at the file's length";
    Running<Controller::SessionASRResult> first(h.controller->finalizeTranscription(
        h.sessionID, {h.segment(mic, "", false)}, SessionRecordingMode::inPerson, h.directory()));
    ASSERT_TRUE(h.runUntil([&] { return h.controller->runtimeSession(h.sessionID)->finalLeaseHeld; }, 2));
    Running<Controller::SessionASRResult> second(h.controller->finalizeTranscription(
        h.sessionID, {h.segment(mic, "", false)}, SessionRecordingMode::inPerson, h.directory()));
    ASSERT_TRUE(h.runUntil([&] { return second.done(); }, 2));
    EXPECT_EQ(speechtest::thrownErrorOf<Controller::ControllerError>([&] { second.get(); })->message(),
              "This session already has an active transcription finalizer.");
    gate->open();
    ASSERT_TRUE(h.runUntil([&] { return first.done(); }));
    EXPECT_EQ(first.get().completedJobCount, 4);
}

TEST(SessionTranscriptionScheduling, SegmentsRegisterAtTheLargerRateAndSealTheHighestCapturingSegment) {
    Harness h;
    const auto first = h.track("mic-0.wav", 2, 44100);
    const auto second = h.track("mic-1.wav", 2);
    Controller::TrackInput input{AudioTrackKind::mic, TranscriptSpeaker::therapist, first, 0,
                                 []() -> QCoro::Task<std::optional<capture::RecordingCommittedAudioExtent>> {
                                     co_return capture::RecordingCommittedAudioExtent{24000, 48000};
                                 }};
    Running<void> r0(h.controller->registerRecordingSegment(h.sessionID, 0, SessionRecordingMode::inPerson, h.directory(), {input}));
    h.settle();
    r0.get();
    auto run = h.controller->runtimeSession(h.sessionID)->checkpoint;
    EXPECT_EQ(run.tracks[0].descriptor.sourceSampleRateHz, 48000) << "the larger of file and extent rates";
    EXPECT_EQ(run.tracks[0].committedFrameCount, 24000);

    int64_t committed = 0;
    Running<void> r1(h.controller->registerRecordingSegment(h.sessionID, 1, SessionRecordingMode::inPerson, h.directory(),
                                                            {liveInput(second, &committed)}));
    h.settle();
    r1.get();
    Running<void> seal(h.controller->sealSegment(h.sessionID, RecordingSegmentSealReason::routeSwitch));
    h.settle();
    seal.get();
    run = h.controller->runtimeSession(h.sessionID)->checkpoint;
    EXPECT_EQ(run.tracks[0].captureState, TranscriptionTrackCaptureState::capturing);
    EXPECT_EQ(run.tracks[1].captureState, TranscriptionTrackCaptureState::sealed) << "only the highest capturing segment";
    EXPECT_EQ(run.tracks[1].sealedFrameCount, 32000);
    EXPECT_EQ(h.leases->retainCount(TranscriptionWorkerLeaseOwner::recording(h.sessionID)), 0)
        << "a seal other than a stop gives up the recording hold";

    // A registration after a seal reopens the run and takes the hold again.
    Running<void> r2(h.controller->registerRecordingSegment(h.sessionID, 2, SessionRecordingMode::inPerson, h.directory(),
                                                            {liveInput(second, &committed)}));
    h.settle();
    r2.get();
    EXPECT_EQ(h.controller->runtimeSession(h.sessionID)->checkpoint.state, TranscriptionRunCheckpointState::open);
    EXPECT_EQ(h.leases->retainCount(TranscriptionWorkerLeaseOwner::recording(h.sessionID)), 1);
}

TEST(SessionTranscriptionScheduling, ARunWhoseRangesAllSucceededWithoutTextIsPlannedAnew) {
    Harness h;
    const auto mic = h.track("mic.wav", 8);
    h.executor->script.push_back([](const TranscriptionRangeExecutionRequest&, platform::async::CancellationToken)
                                     -> QCoro::Task<TranscriptionRangeResult> { co_return TranscriptionRangeResult{}; });
    Running<Controller::SessionASRResult> f(h.controller->finalizeTranscription(
        h.sessionID, {h.segment(mic, "", false)}, SessionRecordingMode::inPerson, h.directory()));
    ASSERT_TRUE(h.runUntil([&] { return f.done(); }));
    EXPECT_TRUE(f.get().microphone.segments.empty());
    Running<void> start(h.controller->startScheduler(h.sessionID, {h.segment(mic, "", false)}, SessionRecordingMode::inPerson,
                                                     h.directory()));
    ASSERT_TRUE(h.runUntil([&] { return start.done() && h.executor->executed.size() == 2 && !h.controller->isDraining(); }, 3));
    start.get();
    const auto job = h.stored()->tracks.at(0).jobs.at(0);
    EXPECT_EQ(job.status, Status::succeeded);
    EXPECT_EQ(job.attemptCount, 1) << "a new job, planned afresh";
    EXPECT_FALSE(job.result->segments.empty());
}

}  // namespace
}  // namespace velnor::txtest
