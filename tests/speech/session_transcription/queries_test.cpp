// The controller's pure pieces: errors and the vocabulary preference, the
// checkpoint queries, sealing and reconciliation of tracks, the assembly of
// a session's result, utterances and the range executor's checks.

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/defaults/dictionary_user_defaults.h"
#include "speech/session_transcription/range_executor.h"
#include "speech/session_transcription/session_transcription_controller.h"
#include "speech/session_transcription/transcript_utterances.h"
#include "speech/transcription_service/xpc_transcription_service.h"
#include "tests/speech/session_transcription/controller_harness.h"
#include "tests/speech/support/running.h"

namespace velnor::txtest {
namespace {

namespace st = session_transcription;
using Status = TranscriptionRangeJobStatus;
using CE = Controller::ControllerError;

TEST(SessionTranscriptionErrors, DescribeThemselvesWithTheirSentences) {
    const std::vector<std::pair<CE, std::string>> table{
        {CE::activeMicrophoneTrackNotFound(12), "Recording segment 12 has no active microphone track to replace."},
        {CE::blockedRange("The range failed."), "The range failed."},
        {CE::inferenceStalled("The worker did not exit."), "The worker did not exit."},
        {CE::incompatibleCheckpoint(),
         "The retained transcription checkpoint does not match the recorded audio or current pipeline."},
        {CE::finalizationAlreadyInProgress(), "This session already has an active transcription finalizer."},
        {CE::invalidMicrophoneTrackReplacement(),
         "The active microphone track can only be replaced by another microphone source for the same speaker."},
    };
    for (const auto& [error, text] : table) EXPECT_EQ(error.message(), text);
    EXPECT_EQ(DiarizedWordAttributionError::invalidSpeakerCount(3).message(), "Speaker separation returned 3 speakers instead of two.");
    EXPECT_EQ(DiarizedWordAttributionError::invalidSpeakerCount(0).message(), "Speaker separation returned 0 speakers instead of two.");
    EXPECT_EQ(DiarizedWordAttributionError::poorWordCoverage(0.426).message(),
              "Speaker separation covered only 43% of the transcript words.");
    EXPECT_EQ(DiarizedWordAttributionError::poorWordCoverage(0.005).message(),
              "Speaker separation covered only 1% of the transcript words.");
    EXPECT_EQ(DiarizedWordAttributionError::emptySpeaker("x").message(),
              "Speaker separation did not find substantive speech for both people.");
    EXPECT_EQ(TranscriptionRangeExecutionError(TranscriptionRangeExecutionError::Kind::jobIsNotRunning).message(),
              "The transcription range must be durably marked as running before inference begins.");
}

TEST(SessionTranscriptionErrors, SpecialistVocabularyIsOnUnlessAFalseIsStored) {
    using platform::defaults::InMemoryUserDefaults;
    const std::string key = "tarnwick.Velnor.specialistTerminologyEnabled";
    using Value = platform::defaults::Value;
    InMemoryUserDefaults none;
    EXPECT_TRUE(Controller::specialistTerminologyEnabled(none));
    InMemoryUserDefaults text;
    text.set(Value(std::string("false")), key);
    EXPECT_TRUE(Controller::specialistTerminologyEnabled(text));
    InMemoryUserDefaults off;
    off.set(Value(false), key);
    EXPECT_FALSE(Controller::specialistTerminologyEnabled(off));
    InMemoryUserDefaults on;
    on.set(Value(true), key);
    EXPECT_TRUE(Controller::specialistTerminologyEnabled(on));
}

TEST(SessionTranscriptionErrors, AControllerWithoutItsServicesIsRefused) {
    Harness h;
    auto config = h.configuration();
    config.resourceAdmission = nullptr;
    EXPECT_THROW(Controller{config}, std::invalid_argument);
    config = h.configuration();
    config.executor = nullptr;
    EXPECT_THROW(Controller{config}, std::invalid_argument);
}

TEST(SessionTranscriptionQueries, RotatedSessionOrderServesTheNextSessionAfterTheLast) {
    UUID a = UUID::random(), b = UUID::random(), c = UUID::random();
    std::vector<UUID> sorted{a, b, c};
    std::sort(sorted.begin(), sorted.end(), [](const UUID& x, const UUID& y) { return x.uuidString() < y.uuidString(); });
    a = sorted[0], b = sorted[1], c = sorted[2];
    EXPECT_EQ(st::rotatedSessionOrder({b, a, c}, b), (std::vector<UUID>{c, a, b}));
    EXPECT_EQ(st::rotatedSessionOrder({b, a, c}, c), (std::vector<UUID>{a, b, c}));
    EXPECT_EQ(st::rotatedSessionOrder({b, a, c}, std::nullopt), (std::vector<UUID>{a, b, c}));
    EXPECT_EQ(st::rotatedSessionOrder({b, a, c}, UUID::random()), (std::vector<UUID>{a, b, c}));
    EXPECT_EQ(st::rotatedSessionOrder({b}, b), (std::vector<UUID>{b}));
    EXPECT_NE((Controller::JobExecutionKey{a, b, "j"}), (Controller::JobExecutionKey{a, c, "j"}));
}

TEST(SessionTranscriptionQueries, SmallValues) {
    EXPECT_EQ(st::sourceFileIdentity(2, AudioTrackKind::system, "/x/y/client.wav"), "2:system:client.wav");
    EXPECT_EQ(st::convertedFrameCount(capture::RecordingCommittedAudioExtent{32000, 16000}, 48000), 96000);
    EXPECT_EQ(st::convertedFrameCount(capture::RecordingCommittedAudioExtent{32000, 0}, 48000), std::nullopt);
    EXPECT_EQ(st::convertedFrameCount(std::nullopt, 48000), std::nullopt);
    EXPECT_EQ(st::storedSourcePath("/r/S", "/r/S/a/mic.caf"), "a/mic.caf");
    for (const char* outside : {"/r/other/mic.caf", "/r/S/../T/mic.caf", "relative.caf", "/r/S"})
        EXPECT_THROW(st::storedSourcePath("/r/S", outside), DurableTranscriptionError) << outside;
    EXPECT_EQ(st::micEnergyPolicy(SessionRecordingMode::remote, AudioTrackKind::mic), TranscriptionRangeMicEnergyPolicy::enabled);
    EXPECT_EQ(st::micEnergyPolicy(SessionRecordingMode::inPerson, AudioTrackKind::mic),
              TranscriptionRangeMicEnergyPolicy::disabled);
    EXPECT_EQ(st::micEnergyPolicy(SessionRecordingMode::remote, AudioTrackKind::system),
              TranscriptionRangeMicEnergyPolicy::disabled);
}

// A run of the small profile with one track of the given frames.
struct OneTrackRun {
    Controller::RuntimeSession session;
    Date now{1000};
    explicit OneTrackRun(int64_t committed, bool sealed = false) {
        session.recordingDirectory = "/r/S";
        session.checkpoint = TranscriptionRunCheckpoint::make(UUID::random(), SessionRecordingMode::remote, smallProfile(), now);
        TranscriptionTrackCheckpoint t;
        t.descriptor = {0, AudioTrackKind::mic, TranscriptSpeaker::therapist, "mic.wav", "0:mic:mic.wav", 16000,
                        TranscriptionRangeMicEnergyPolicy::enabled};
        t.committedFrameCount = committed;
        if (sealed) {
            t.captureState = TranscriptionTrackCaptureState::sealed;
            t.sealedFrameCount = committed;
        }
        t.jobs = session.checkpoint.plannedJobs(t, now);
        session.checkpoint.tracks.push_back(t);
    }
    TranscriptionTrackCheckpoint& track() { return session.checkpoint.tracks.front(); }
    std::vector<int64_t> starts() {
        std::vector<int64_t> out;
        for (const auto& j : track().jobs) out.push_back(j.metadata.range.startFrame);
        return out;
    }
    void succeedAll() {
        for (auto& j : track().jobs) {
            j.beginAttempt(UUID::random(), now);
            TranscriptionRangeExecutionRequest r{std::nullopt, j, smallProfile(), {}, UUID::random()};
            j.markSucceeded(plainResult(r), *j.activeAttemptID, now);
        }
    }
};

TEST(SessionTranscriptionQueries, SealingKeepsWhatStillFitsAndPlansTheTail) {
    {
        OneTrackRun run(320000);  // two whole ranges: 0 and 144000
        ASSERT_EQ(run.starts(), (std::vector<int64_t>{0, 144000}));
        run.succeedAll();
        st::sealCapturingTracks(0, {{{0, AudioTrackKind::mic}, {400000, 16000}}}, run.session, run.now);
        EXPECT_EQ(run.starts(), (std::vector<int64_t>{0, 144000, 288000}));
        EXPECT_EQ(run.track().jobs[0].status, Status::succeeded) << "jobs that end before the final count are kept";
        EXPECT_EQ(run.track().sealedFrameCount, 400000);
    }
    {
        OneTrackRun run(320000);
        run.succeedAll();
        st::sealCapturingTracks(0, {{{0, AudioTrackKind::mic}, {200000, 16000}}}, run.session, run.now);
        EXPECT_EQ(run.starts(), (std::vector<int64_t>{0, 144000})) << "a shorter file drops every job and plans anew";
        EXPECT_EQ(run.track().jobs[0].status, Status::pending);
    }
    {
        OneTrackRun run(320000);
        EXPECT_THROW(st::sealCapturingTracks(0, {}, run.session, run.now), TranscriptionServiceError);
    }
    {
        // A sealed track whose file grew: a short last range is planned again
        // to the new end, a full one is kept.
        OneTrackRun run(200000, true);
        ASSERT_EQ(run.starts(), (std::vector<int64_t>{0, 144000}));
        st::trimJobsForSeal(run.track(), 250000, smallProfile());
        EXPECT_EQ(run.starts(), (std::vector<int64_t>{0}));
        OneTrackRun full(304000, true);
        st::trimJobsForSeal(full.track(), 320000, smallProfile());
        EXPECT_EQ(full.starts(), (std::vector<int64_t>{0, 144000}));
    }
}

TEST(SessionTranscriptionQueries, ReconciliationFollowsTheRecordedFiles) {
    OneTrackRun run(320000);
    run.succeedAll();
    Controller::SealedTrackInput same{0, AudioTrackKind::mic, TranscriptSpeaker::therapist, "/r/S/mic.wav", {400000, 16000}};
    Controller::SealedTrackInput system{0, AudioTrackKind::system, TranscriptSpeaker::client, "/r/S/sys.wav", {16000, 16000}};
    st::reconcileCheckpoint({system, same}, SessionRecordingMode::remote, run.session, run.now);
    ASSERT_EQ(run.session.checkpoint.tracks.size(), 2u);
    EXPECT_EQ(run.session.checkpoint.tracks[0].descriptor.sourceTrack, AudioTrackKind::mic);
    EXPECT_EQ(run.session.checkpoint.tracks[0].jobs[0].status, Status::succeeded);
    EXPECT_EQ(run.session.checkpoint.tracks[1].descriptor.sourceAudioPath, "sys.wav");
    EXPECT_EQ(run.session.checkpoint.state, TranscriptionRunCheckpointState::sealed);

    // A replaced file: the old track and its jobs go, a new one is appended.
    auto moved = same;
    moved.sourceAudioPath = "/r/S/mic-2.wav";
    st::reconcileCheckpoint({moved, system}, SessionRecordingMode::remote, run.session, run.now);
    ASSERT_EQ(run.session.checkpoint.tracks.size(), 2u);
    EXPECT_EQ(run.session.checkpoint.tracks[1].descriptor.sourceAudioPath, "mic-2.wav");
    EXPECT_EQ(run.session.checkpoint.tracks[1].jobs[0].status, Status::pending);

    // A blocked job blocks the run; a blocked run without one is invalid.
    auto& job = run.session.checkpoint.tracks[0].jobs[0];
    job.block(TranscriptionRangeJobFailureCategory::inference, "no", std::nullopt, run.now);
    st::reconcileCheckpoint({moved, system}, SessionRecordingMode::remote, run.session, run.now);
    EXPECT_EQ(run.session.checkpoint.state, TranscriptionRunCheckpointState::blocked);
    EXPECT_FALSE(st::hasRunnableJob(run.session.checkpoint, run.now));
    auto broken = run.session.checkpoint;
    for (auto& t : broken.tracks) t.jobs.clear();
    EXPECT_THROW(st::validateBlockedState(broken), DurableTranscriptionError);
}

TEST(SessionTranscriptionQueries, RunnableJobsAreThoseDueNow) {
    OneTrackRun run(160000);
    auto& job = run.track().jobs.front();
    job.nextAttemptAt = Date(run.now.timeIntervalSinceReferenceDate() + 1);
    EXPECT_FALSE(st::hasRunnableJob(run.session.checkpoint, run.now));
    job.nextAttemptAt = run.now;
    EXPECT_TRUE(st::hasRunnableJob(run.session.checkpoint, run.now));
    EXPECT_EQ(st::jobLocation(run.session.checkpoint, job.id), (std::optional<std::pair<size_t, size_t>>{{0, 0}}));
    EXPECT_EQ(st::jobLocation(run.session.checkpoint, "none"), std::nullopt);
}

TEST(SessionTranscriptionQueries, JobOrderIsSegmentThenStartThenTrack) {
    OneTrackRun run(320000);
    auto a = run.track().jobs[0];
    auto b = run.track().jobs[1];
    EXPECT_TRUE(st::jobPrecedes(a, b));
    auto system = a;
    system.metadata.sourceTrack = AudioTrackKind::system;
    EXPECT_TRUE(st::jobPrecedes(a, system)) << "the microphone first on equal starts";
    auto later = b;
    later.metadata.segmentIndex = 1;
    later.metadata.range.startFrame = 0;
    EXPECT_TRUE(st::jobPrecedes(b, later)) << "segment 0 before segment 1";
}

TEST(SessionTranscriptionAssembly, CompletenessNeedsSealedTracksCoveredBySucceededRanges) {
    OneTrackRun capturing(320000);
    capturing.succeedAll();
    EXPECT_FALSE(st::isComplete(capturing.session.checkpoint));
    OneTrackRun sealed(300000, true);
    EXPECT_FALSE(st::isComplete(sealed.session.checkpoint));
    sealed.succeedAll();
    EXPECT_TRUE(st::isComplete(sealed.session.checkpoint));
    EXPECT_TRUE(st::hasTranscribedText(sealed.session.checkpoint));
    sealed.track().jobs.erase(sealed.track().jobs.begin());
    EXPECT_FALSE(st::isComplete(sealed.session.checkpoint)) << "a gap";
    for (auto& j : sealed.track().jobs) j.result->segments = {{TranscriptSpeaker::therapist, 1, 2, " \n ", AudioTrackKind::mic}};
    for (auto& j : sealed.track().jobs) j.result->tokens.clear();
    EXPECT_FALSE(st::hasTranscribedText(sealed.session.checkpoint));
}

TEST(SessionTranscriptionAssembly, ShiftingMovesTimesAndDropsTokenOrigins) {
    const std::vector<TranscriptSegment> segments{{TranscriptSpeaker::therapist, 1, std::nullopt, "a", AudioTrackKind::mic}};
    TranscriptToken token{1, "\u2581a", 1, 0.5, 1.5, 0.9, TranscriptTokenOrigin{"job", 0}};
    EXPECT_EQ(st::shiftedSegments(segments, 0), segments);
    EXPECT_EQ(st::shiftedTokens({token}, 0).front().sourceOrigin, token.sourceOrigin);
    const auto shifted = st::shiftedSegments(segments, 2.5);
    EXPECT_DOUBLE_EQ(shifted.front().startTimeSeconds, 3.5);
    EXPECT_FALSE(shifted.front().endTimeSeconds.has_value());
    const auto tokens = st::shiftedTokens({token}, 2.5);
    EXPECT_DOUBLE_EQ(tokens.front().endTimeSeconds, 4);
    EXPECT_DOUBLE_EQ(tokens.front().durationSeconds, 0.5);
    EXPECT_FALSE(tokens.front().sourceOrigin.has_value());
}

TEST(SessionTranscriptionAssembly, TracksOfLaterSegmentsMoveByTheEarlierSegmentsDurations) {
    OneTrackRun run(160000, true);
    run.succeedAll();
    auto second = run.track();
    second.descriptor.segmentIndex = 1;
    second.jobs.clear();
    second.jobs = run.session.checkpoint.plannedJobs(second, run.now);
    run.session.checkpoint.tracks.push_back(second);
    auto& t2 = run.session.checkpoint.tracks[1];
    for (auto& j : t2.jobs) {
        j.beginAttempt(UUID::random(), run.now);
        TranscriptionRangeExecutionRequest r{std::nullopt, j, smallProfile(), {}, UUID::random()};
        j.markSucceeded(plainResult(r), *j.activeAttemptID, run.now);
    }
    RecordingSegmentMetadata first, next;
    first.startedAt = Date(0);
    first.endedAt = Date(30);
    next.startedAt = Date(100);
    const auto result = st::assembleResult(run.session.checkpoint, {first, next}, 1);
    ASSERT_EQ(result.microphone.segments.size(), 2u);
    EXPECT_DOUBLE_EQ(result.microphone.segments[0].startTimeSeconds, 5);
    EXPECT_DOUBLE_EQ(result.microphone.segments[1].startTimeSeconds, 35) << "after the first segment's 30 s";
    EXPECT_FALSE(result.microphone.tokens[1].sourceOrigin.has_value());
    EXPECT_EQ(result.completedJobCount, 2);
    EXPECT_EQ(result.reusedJobCount, 1);
    EXPECT_TRUE(result.system.segments.empty());
    ASSERT_TRUE(result.system.timedWords.has_value());
    EXPECT_TRUE(result.system.timedWords->empty());
}

TEST(TranscriptUtterancesTest, SpeakerlessUtterancesInTimeOrder) {
    using S = TranscriptSegment;
    EXPECT_TRUE(TranscriptUtterances::utterances({}).empty());
    EXPECT_TRUE(TranscriptUtterances::utterances({S{TranscriptSpeaker::client, 1, 2, " \n", AudioTrackKind::system}}).empty());
    const std::vector<S> segments{{TranscriptSpeaker::client, 5.0000001, 6, "  first\n", AudioTrackKind::system},
                                  {TranscriptSpeaker::therapist, 5.0, std::nullopt, "second", AudioTrackKind::mic},
                                  {TranscriptSpeaker::client, 4.99, 5, "zero", AudioTrackKind::mic}};
    const auto u = TranscriptUtterances::utterances(segments);
    ASSERT_EQ(u.size(), 3u);
    EXPECT_EQ(u[0].text, "zero");
    EXPECT_EQ(u[1].text, "first") << "starts within 1e-6 s keep their input order";
    EXPECT_EQ(u[2].text, "second");
    EXPECT_FALSE(u[2].endTimeSeconds.has_value());
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(u[i].orderIndex, i);
        EXPECT_EQ(u[i].speaker, TranscriptSpeaker::unattributed);
        EXPECT_EQ(u[i].sourceTrack, AudioTrackKind::mic);
    }
    const auto again = TranscriptUtterances::utterances(segments);
    EXPECT_NE(again[0].id, u[0].id);
    EXPECT_EQ(again[0].text, u[0].text);
    const std::vector<S> later{{TranscriptSpeaker::client, 5.01, 6, "b", AudioTrackKind::mic},
                               {TranscriptSpeaker::client, 5.0, 6, "a", AudioTrackKind::mic}};
    EXPECT_EQ(TranscriptUtterances::utterances(later)[0].text, "a");

    const auto both = TranscriptUtterances::utterances({{TranscriptSpeaker::therapist, 1, 2, "hi", AudioTrackKind::mic}},
                                                       {{TranscriptSpeaker::client, 0.5, 1, "yo", AudioTrackKind::system}});
    EXPECT_EQ(TranscriptUtterances::labelledText(both), "System audio\tyo\nMicrophone\thi");
    EXPECT_EQ(TranscriptUtterances::joinedText(both), "yo\nhi");
}

// The executor's refusals reach no service: it has no client at all.
TEST(RangeExecutorTest, RefusesRequestsTheCheckpointDoesNotDescribe) {
    OneTrackRun run(160000);
    auto job = run.track().jobs.front();
    const auto profile = smallProfile();
    auto request = [&](TranscriptionRangeJob j, std::vector<float> samples, double rate) {
        return TranscriptionRangeExecutionRequest{UUID::random(), std::move(j), profile,
                                                  TranscriptionAudioSamples{std::move(samples), rate, std::nullopt}, UUID::random()};
    };
    using K = TranscriptionRangeExecutionError::Kind;
    auto kindOf = [](const TranscriptionRangeExecutionRequest& r) -> std::optional<K> {
        try {
            TranscriptionServiceRangeExecutor::checkExecutable(r);
        } catch (const TranscriptionRangeExecutionError& e) {
            return e.kind();
        }
        return std::nullopt;
    };
    EXPECT_EQ(kindOf(request(job, {0.1f}, 16000)), K::jobIsNotRunning);
    auto running = job;
    running.beginAttempt(UUID::random(), run.now);
    EXPECT_EQ(kindOf(request(running, {0.1f}, 16000)), std::nullopt);
    EXPECT_EQ(kindOf(request(running, {0.1f}, 15999.6)), std::nullopt);
    for (double rate : {16000.5, 15999.5, 0.0, std::numeric_limits<double>::infinity()})
        EXPECT_EQ(kindOf(request(running, {0.1f}, rate)), K::invalidCanonicalAudio) << rate;
    EXPECT_EQ(kindOf(request(running, {}, 16000)), K::invalidCanonicalAudio);
    auto other = running;
    other.metadata.profileDigest = "another";
    other.id = other.metadata.deterministicJobID();
    EXPECT_EQ(kindOf(request(other, {0.1f}, 16000)), K::profileMismatch);

    auto service = std::make_shared<XPCParakeetTranscriptionService>(XPCParakeetTranscriptionService::Dependencies{});
    TranscriptionServiceRangeExecutor executor(service);
    TranscriptionRangeResult noWords;
    auto none = speechtest::Running<std::vector<VocabularyCorrectionProposal>>(
        executor.correctVocabulary(request(running, {0.1f}, 16000), noWords, {}));
    EXPECT_TRUE(none.get().empty()) << "no words: the service is not asked";
    TranscriptionRangeResult words;
    words.tokens.push_back({1, "\u2581a", 0, 0.01, 0.01, 1, std::nullopt});
    auto tooLong = speechtest::Running<std::vector<VocabularyCorrectionProposal>>(
        executor.correctVocabulary(request(running, std::vector<float>(1456001, 0.1f), 16000), words, {}));
    EXPECT_TRUE(speechtest::thrownErrorOf<VocabularyCorrectionUnavailable>([&] { tooLong.get(); }).has_value());
    TranscriptionRangeResult many;
    for (int i = 0; i < 2049; ++i) many.tokens.push_back({i, "\u2581w", i * 0.001, 0.0005, i * 0.001 + 0.0005, 1, std::nullopt});
    auto tooMany = speechtest::Running<std::vector<VocabularyCorrectionProposal>>(
        executor.correctVocabulary(request(running, std::vector<float>(160000, 0.1f), 16000), many, {}));
    EXPECT_TRUE(speechtest::thrownErrorOf<VocabularyCorrectionUnavailable>([&] { tooMany.get(); }).has_value());
    auto pending = speechtest::Running<std::vector<VocabularyCorrectionProposal>>(
        executor.correctVocabulary(request(job, {0.1f}, 16000), words, {}));
    EXPECT_TRUE(speechtest::thrownErrorOf<TranscriptionRangeExecutionError>([&] { pending.get(); }).has_value());
}

}  // namespace
}  // namespace velnor::txtest
