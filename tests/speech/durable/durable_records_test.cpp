#include <gtest/gtest.h>

#include <functional>

#include "platform/crypto/sha256.h"
#include "tests/speech/durable/durable_fixtures.h"

namespace velnor {
namespace {

using namespace velnor::testing;
using Kind = DurableTranscriptionError::Kind;

// Runs fn and returns the DurableTranscriptionError it throws (fails when none).
DurableTranscriptionError thrown(const std::function<void()>& fn) {
    try {
        fn();
    } catch (const DurableTranscriptionError& e) {
        return e;
    }
    ADD_FAILURE() << "no DurableTranscriptionError";
    return DurableTranscriptionError::sourceFrameConversionOverflow();
}

TEST(LengthPrefixedDigest, HashesLengthsAndBytes) {
    EXPECT_EQ(lengthPrefixedDigest({}), platform::crypto::sha256Hex(std::string_view()));
    EXPECT_EQ(lengthPrefixedDigest({""}), platform::crypto::sha256Hex(std::string_view("\0\0\0\0\0\0\0\0", 8)));
    const std::string buffer("\0\0\0\0\0\0\0\x02" "ab" "\0\0\0\0\0\0\0\x01" "c", 19);
    EXPECT_EQ(lengthPrefixedDigest({"ab", "c"}), platform::crypto::sha256Hex(std::string_view(buffer)));
    EXPECT_NE(lengthPrefixedDigest({"a", "bc"}), lengthPrefixedDigest({"ab", "c"}));
}

TEST(TranscriptionPipelineProfile, SystemProfileAndFingerprint) {
    const auto p = TranscriptionPipelineProfile::system();
    EXPECT_NO_THROW(p.validate());
    EXPECT_EQ(p.fingerprint(), lengthPrefixedDigest({"transcription-pipeline-profile-v1",
                                                     "velnor-local-parakeet-ultra-sixbit-fixed-range-v1",
                                                     "parakeet-ultra", "16000", "1440000", "120000", "32000",
                                                     "energy-six-seconds-padding-1.5-v1"}));
    auto noPolicy = p;
    noPolicy.silenceCompactionPolicy.reset();
    EXPECT_EQ(noPolicy.fingerprint(),
              lengthPrefixedDigest({"transcription-pipeline-profile-v1", p.id, p.modelID, "16000", "1440000", "120000",
                                    "32000"}));
    EXPECT_NE(noPolicy.fingerprint(), p.fingerprint());

    const std::vector<std::function<void(TranscriptionPipelineProfile&)>> changes = {
        [](auto& q) { q.id += " "; },
        [](auto& q) { q.modelID = "other"; },
        [](auto& q) { q.canonicalSampleRateHz = 16001; },
        [](auto& q) { q.chunkFrameCount += 1; },
        [](auto& q) { q.overlapFrameCount += 1; },
        [](auto& q) { q.minimumAdvanceFrameCount += 1; },
    };
    for (const auto& change : changes) {
        auto q = p;
        change(q);
        EXPECT_NE(q.fingerprint(), p.fingerprint());
    }
    auto trailing = p;
    trailing.id += " ";
    EXPECT_NO_THROW(trailing.validate());
}

TEST(TranscriptionPipelineProfile, ValidationOrderAndMessages) {
    struct Case {
        std::function<void(TranscriptionPipelineProfile&)> change;
        const char* message;  // null: valid
    };
    const std::vector<Case> cases = {
        {[](auto& q) { q.id = "  \n"; q.modelID = ""; }, "The profile ID is empty."},
        {[](auto& q) { q.modelID = "\t"; }, "The model ID is empty."},
        {[](auto& q) { q.canonicalSampleRateHz = 0; q.chunkFrameCount = 0; }, "The canonical sample rate must be positive."},
        {[](auto& q) { q.chunkFrameCount = 0; }, "The chunk frame count must be positive."},
        {[](auto& q) { q.overlapFrameCount = 0; }, nullptr},
        {[](auto& q) { q.overlapFrameCount = q.chunkFrameCount; }, "The overlap must be non-negative and shorter than a chunk."},
        {[](auto& q) { q.overlapFrameCount = -1; }, "The overlap must be non-negative and shorter than a chunk."},
        {[](auto& q) { q.minimumAdvanceFrameCount = 1320000; }, nullptr},
        {[](auto& q) { q.minimumAdvanceFrameCount = 1320001; },
         "The minimum advance must fit within the non-overlapping portion of a chunk."},
        {[](auto& q) { q.minimumAdvanceFrameCount = 0; },
         "The minimum advance must fit within the non-overlapping portion of a chunk."},
    };
    for (const auto& c : cases) {
        auto q = TranscriptionPipelineProfile::system();
        c.change(q);
        if (!c.message) {
            EXPECT_NO_THROW(q.validate());
            continue;
        }
        const auto e = thrown([&] { q.validate(); });
        EXPECT_EQ(e.kind(), Kind::invalidProfile);
        EXPECT_STREQ(e.what(), c.message);
    }
}

TEST(DurableTranscriptionError, Texts) {
    const auto a = fixedUUID("aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee");
    const auto b = fixedUUID("11111111-2222-4333-8444-555555555555");
    EXPECT_EQ(DurableTranscriptionError::checkpointSessionMismatch(a, b).message(),
              "The transcription checkpoint belongs to session 11111111-2222-4333-8444-555555555555, not "
              "AAAAAAAA-BBBB-4CCC-8DDD-EEEEEEEEEEEE.");
    EXPECT_EQ(DurableTranscriptionError::unsupportedCheckpointVersion(3).message(),
              "Unsupported transcription checkpoint version 3.");
    EXPECT_EQ(DurableTranscriptionError::checkpointNotFound(a).message(),
              "No transcription checkpoint exists for session AAAAAAAA-BBBB-4CCC-8DDD-EEEEEEEEEEEE.");
    EXPECT_EQ(DurableTranscriptionError::invalidRange("x"), DurableTranscriptionError::invalidRange("x"));
    EXPECT_FALSE(DurableTranscriptionError::invalidRange("x") == DurableTranscriptionError::invalidProfile("x"));
}

TranscriptionRangeJob pendingJob() { return plannedRun(1000, true).tracks[0].jobs.at(0); }

TEST(TranscriptionRangeJob, IdentityCoversEverythingButThePath) {
    const auto job = pendingJob();
    const auto& m = job.metadata;
    EXPECT_EQ(job.id, lengthPrefixedDigest({"transcription-range-job-v1", kSession.lowercaseString(),
                                            kRun.lowercaseString(), "0", "mic", "therapist", "segment-0:mic:mic.caf",
                                            "16000", "0", "1000", m.profileID, m.profileDigest, "parakeet-ultra",
                                            "enabled"}));
    EXPECT_NE(job.id, lengthPrefixedDigest({"transcription-range-job-v1", kSession.uuidString(),
                                            kRun.lowercaseString(), "0", "mic", "therapist", "segment-0:mic:mic.caf",
                                            "16000", "0", "1000", m.profileID, m.profileDigest, "parakeet-ultra",
                                            "enabled"}));
    auto moved = m;
    moved.sourceAudioPath = "elsewhere/mic.caf";
    EXPECT_EQ(moved.deterministicJobID(), job.id);
    const std::vector<std::function<void(TranscriptionRangeJobMetadata&)>> changes = {
        [](auto& x) { x.range.endFrame += 1; },
        [](auto& x) { x.sourceFileIdentity = "Segment-0:mic:mic.caf"; },
        [](auto& x) { x.micEnergyPolicy = TranscriptionRangeMicEnergyPolicy::disabled; },
    };
    for (const auto& change : changes) {
        auto x = m;
        change(x);
        EXPECT_NE(x.deterministicJobID(), job.id);
    }
}

TEST(TranscriptionRangeJob, StateMachine) {
    auto job = pendingJob();
    const Date t1 = kT0.addingTimeInterval(10);
    job.nextAttemptAt = t1;
    auto before = job;
    auto e = thrown([&] { job.beginAttempt(kAttempt, t1.addingTimeInterval(-1)); });
    EXPECT_STREQ(e.what(), "The range job is not eligible for retry yet.");
    EXPECT_EQ(job, before);
    job.beginAttempt(kAttempt, t1);
    EXPECT_EQ(job.status, TranscriptionRangeJobStatus::running);
    EXPECT_EQ(job.attemptCount, 1);
    EXPECT_FALSE(job.nextAttemptAt);
    EXPECT_EQ(job.activeAttemptStartedAt, t1);

    // Interrupted, then begun again: the second attempt's identity and time.
    EXPECT_TRUE(job.interruptRunningAttempt(kAttempt, t1));
    EXPECT_EQ(job.lastFailure->category, TranscriptionRangeJobFailure::Category::interrupted);
    EXPECT_TRUE(job.lastFailure->isRetryable);
    EXPECT_EQ(job.lastFailure->message, "The app stopped while this transcription range was running.");
    before = job;
    EXPECT_FALSE(job.interruptRunningAttempt(kAttempt, kT0.addingTimeInterval(99)));
    EXPECT_EQ(job, before);
    const UUID second = UUID::random();
    const Date t2 = t1.addingTimeInterval(5);
    job.beginAttempt(second, t2);
    EXPECT_EQ(job.attemptCount, 2);
    EXPECT_EQ(job.activeAttemptID, second);
    EXPECT_EQ(job.activeAttemptStartedAt, t2);

    job.recordIntermediateASR(sampleResult(), second);
    EXPECT_EQ(job.updatedAt, t2);
    before = job;
    e = thrown([&] { job.markSucceeded(sampleResult(), kAttempt, t2); });
    EXPECT_STREQ(e.what(), "The range job's active attempt does not match the requested transition.");
    EXPECT_EQ(job, before);
    job.markSucceeded(sampleResult(2), second, t2);
    EXPECT_FALSE(job.lastFailure);
    EXPECT_FALSE(job.intermediateASR);
    EXPECT_NO_THROW(job.validate());
    e = thrown([&] { job.beginAttempt(kAttempt, t2); });
    EXPECT_STREQ(e.what(), "Only a pending range job can begin running; current state is succeeded.");
    e = thrown([&] { job.block(TranscriptionRangeJobFailure::Category::inference, "x", std::nullopt, t2); });
    EXPECT_STREQ(e.what(), "Only a running or pending range job can become blocked; current state is succeeded.");
    e = thrown([&] { job.recordIntermediateASR(sampleResult(), second); });
    EXPECT_STREQ(e.what(), "ASR requires a running range.");
}

TEST(TranscriptionRangeJob, BlockAndRetryCycle) {
    auto job = pendingJob();
    auto e = thrown([&] { job.block(TranscriptionRangeJobFailure::Category::resource, "m", kAttempt, kT0); });
    EXPECT_STREQ(e.what(), "The range job's active attempt does not match the attempt being blocked.");
    job.block(TranscriptionRangeJobFailure::Category::resource, "m", std::nullopt, kT0);
    EXPECT_EQ(job.status, TranscriptionRangeJobStatus::blocked);
    EXPECT_FALSE(job.lastFailure->isRetryable);
    EXPECT_NO_THROW(job.validate());

    job.attemptCount = 4;
    job.resetForRetry(kT0);
    EXPECT_EQ(job.retryCycleStartAttemptCount, 4);
    EXPECT_NO_THROW(job.validate());
    job.beginAttempt(kAttempt, kT0);
    EXPECT_EQ(job.attemptCount, 5);
    e = thrown([&] { job.resetForRetry(kT0); });
    EXPECT_STREQ(e.what(), "Only a blocked range job can be reset for retry; current state is running.");
    auto stored = job;
    stored.attemptCount = 3;
    EXPECT_STREQ(thrown([&] { stored.validate(); }).what(), "A range job has an invalid retry-cycle attempt count.");
    stored.retryCycleStartAttemptCount = -1;
    stored.attemptCount = 5;
    EXPECT_STREQ(thrown([&] { stored.validate(); }).what(), "A range job has an invalid retry-cycle attempt count.");
}

TEST(TranscriptionRangeJob, ValidationTable) {
    struct Case {
        std::function<void(TranscriptionRangeJob&)> change;
        const char* message;
    };
    const std::vector<Case> cases = {
        {[](auto& j) { j.metadata.range = {0, 0}; }, "A transcription range must contain at least one frame."},
        {[](auto& j) { j.metadata.range = {-1, 5}; }, "A transcription range cannot start before frame zero."},
        {[](auto& j) { j.id[0] = j.id[0] == 'a' ? 'b' : 'a'; },
         "A range job's deterministic identity does not match its metadata."},
        {[](auto& j) { j.attemptCount = -1; }, "A range job has a negative attempt count."},
        {[](auto& j) { j.activeAttemptID = kAttempt; }, "A pending range job contains active or completed state."},
        {[](auto& j) {
             j.status = TranscriptionRangeJobStatus::running;
             j.activeAttemptID = kAttempt;
         },
         "A running range job has incomplete attempt metadata."},
        {[](auto& j) { j.status = TranscriptionRangeJobStatus::succeeded; },
         "A succeeded range job has no result or still has an active attempt."},
        {[](auto& j) { j.status = TranscriptionRangeJobStatus::blocked; },
         "A blocked range job has invalid failure or attempt state."},
    };
    for (const auto& c : cases) {
        auto job = pendingJob();
        c.change(job);
        if (job.metadata.range != pendingJob().metadata.range) job.id = job.metadata.deterministicJobID();
        EXPECT_STREQ(thrown([&] { job.validate(); }).what(), c.message) << c.message;
    }
    auto job = pendingJob();
    job.silenceCompactionMap = SilenceCompactionMap{10, {{0, 20, 0}}};
    EXPECT_THROW(job.validate(), SilenceCompactionError);
}

TEST(TranscriptionRunCheckpoint, Validation) {
    struct Case {
        std::function<void(TranscriptionRunCheckpoint&)> change;
        const char* message;  // null: valid
    };
    const std::string hex64(64, 'A');
    const std::vector<Case> cases = {
        {[](auto&) {}, nullptr},
        {[](auto& r) { r.schemaVersion = 1; }, nullptr},
        {[&](auto& r) { r.vocabularyPolicyDigest = hex64; }, nullptr},
        {[&](auto& r) { r.vocabularyPolicyDigest = hex64.substr(1); }, "Invalid vocabulary policy identity."},
        {[&](auto& r) { r.vocabularyPolicyDigest = hex64 + "a"; }, "Invalid vocabulary policy identity."},
        {[&](auto& r) { r.vocabularyPolicyDigest = hex64.substr(1) + "g"; }, "Invalid vocabulary policy identity."},
        {[](auto& r) { r.tracks.push_back(track(micDescriptor(), 0)); },
         "The checkpoint contains duplicate track descriptors."},
        {[](auto& r) {
             auto d = micDescriptor();
             d.sourceTrack = AudioTrackKind::system;
             r.tracks.push_back(track(d, 0));
         },
         nullptr},
        {[](auto& r) {
             r.tracks[0].captureState = TranscriptionTrackCaptureState::sealed;
         },
         "A sealed track's final and committed frame counts differ."},
        {[](auto& r) { r.tracks[0].sealedFrameCount = 0; }, "A capturing track unexpectedly has a sealed frame count."},
        {[](auto& r) { r.tracks[0].committedFrameCount = -1; }, "A track has a negative committed-frame watermark."},
        {[](auto& r) { r.tracks[0].jobs.push_back(r.tracks[0].jobs[0]); },
         "A track contains duplicate deterministic range jobs."},
        {[](auto& r) {
             auto& j = r.tracks[0].jobs[0];
             j.metadata.sourceAudioPath = "other.caf";
         },
         "A range job does not belong to its persisted track and profile."},
        {[](auto& r) { r.tracks[0].descriptor.sourceAudioPath = ""; }, "A track has no source audio path."},
        {[](auto& r) { r.state = TranscriptionRunCheckpointState::sealed; },
         "A sealed or completed run still contains a capturing track."},
        {[](auto& r) { r.state = TranscriptionRunCheckpointState::blocked; }, nullptr},
    };
    for (const auto& c : cases) {
        auto run = plannedRun(1440000, false);
        ASSERT_EQ(run.tracks[0].jobs.size(), 1u);
        c.change(run);
        if (!c.message) {
            EXPECT_NO_THROW(run.validate());
            continue;
        }
        EXPECT_STREQ(thrown([&] { run.validate(); }).what(), c.message) << c.message;
    }
    for (int64_t version : {0, 3}) {
        auto run = emptyRun();
        run.schemaVersion = version;
        const auto e = thrown([&] { run.validate(); });
        EXPECT_EQ(e.kind(), Kind::unsupportedCheckpointVersion);
        EXPECT_EQ(e.version(), version);
    }
    // A sealed run whose every job succeeded is ready; one pending job is not.
    auto run = plannedRun(2000, true);
    run.state = TranscriptionRunCheckpointState::ready;
    EXPECT_STREQ(thrown([&] { run.validate(); }).what(), "A ready or consumed run contains unfinished range jobs.");
    run.tracks[0].jobs[0].beginAttempt(kAttempt, kT0);
    run.tracks[0].jobs[0].markSucceeded(sampleResult(), kAttempt, kT0);
    EXPECT_NO_THROW(run.validate());
}

TEST(TranscriptionRunCheckpoint, RunOperations) {
    auto run = plannedRun(4000000, false);
    ASSERT_EQ(run.tracks[0].jobs.size(), 2u);
    const Date t1 = kT0.addingTimeInterval(60);
    EXPECT_EQ(run.recoverInterruptedJobs(t1), 0);
    EXPECT_EQ(run.updatedAt, kT0);
    for (auto& job : run.tracks[0].jobs) job.beginAttempt(UUID::random(), kT0);
    EXPECT_EQ(run.recoverInterruptedJobs(t1), 2);
    EXPECT_EQ(run.updatedAt, t1);
    for (const auto& job : run.tracks[0].jobs) {
        EXPECT_EQ(job.status, TranscriptionRangeJobStatus::pending);
        EXPECT_TRUE(job.lastFailure->isRetryable);
    }

    const auto e = thrown([&] { run.addTrack(track(micDescriptor(), 5), kT0.addingTimeInterval(99)); });
    EXPECT_STREQ(e.what(), "The checkpoint already contains this recording-segment track.");
    EXPECT_EQ(run.updatedAt, t1);

    // Reset of blocked jobs: the run state follows the tracks' capture states.
    run.tracks[0].jobs[0].block(TranscriptionRangeJobFailure::Category::inference, "m", std::nullopt, t1);
    run.state = TranscriptionRunCheckpointState::blocked;
    run.resetBlockedJobsForRetry(t1);
    EXPECT_EQ(run.state, TranscriptionRunCheckpointState::open);
    EXPECT_EQ(run.tracks[0].jobs[0].status, TranscriptionRangeJobStatus::pending);
    run.tracks[0].captureState = TranscriptionTrackCaptureState::sealed;
    run.tracks[0].sealedFrameCount = run.tracks[0].committedFrameCount;
    run.state = TranscriptionRunCheckpointState::blocked;
    run.resetBlockedJobsForRetry(t1);
    EXPECT_EQ(run.state, TranscriptionRunCheckpointState::sealed);
    auto none = emptyRun();
    none.state = TranscriptionRunCheckpointState::blocked;
    const Date t2 = t1.addingTimeInterval(1);
    none.resetBlockedJobsForRetry(t2);
    EXPECT_EQ(none.state, TranscriptionRunCheckpointState::sealed);
    EXPECT_EQ(none.updatedAt, t2);
    auto open = emptyRun();
    open.resetBlockedJobsForRetry(t2);
    EXPECT_EQ(open.state, TranscriptionRunCheckpointState::open);
    EXPECT_EQ(open.updatedAt, t2);
}

// Planning

std::vector<TranscriptionFrameRange> plan(int64_t available, bool sealed,
                                          std::vector<TranscriptionFrameRange> existing = {}, int64_t rate = 16000) {
    return TranscriptionPipelineProfile::system().planRanges(rate, available, sealed, std::move(existing));
}

TEST(FixedRangePlanning, TimingAndConversion) {
    const auto p = TranscriptionPipelineProfile::system();
    EXPECT_EQ(p.fixedFrameTiming(16000), (TranscriptionFixedFrameTiming{1440000, 120000, 32000}));
    EXPECT_EQ(p.fixedFrameTiming(48000), (TranscriptionFixedFrameTiming{4320000, 360000, 96000}));
    EXPECT_EQ(p.fixedFrameTiming(44100), (TranscriptionFixedFrameTiming{3969000, 330750, 88200}));
    EXPECT_EQ(TranscriptionPipelineProfile::convertFrameCount(3, 2, 1), 2);  // 1.5 rounds up
    EXPECT_EQ(TranscriptionPipelineProfile::convertFrameCount(1, 3, 1), 0);
    EXPECT_EQ(thrown([] { TranscriptionPipelineProfile::convertFrameCount(INT64_MAX / 2, 16000, 48000); }).kind(),
              Kind::sourceFrameConversionOverflow);
    EXPECT_STREQ(thrown([] { TranscriptionPipelineProfile::convertFrameCount(-1, 16000, 48000); }).what(),
                 "Frame conversion inputs must be non-negative and use positive sample rates.");
    EXPECT_STREQ(thrown([&] { p.fixedFrameTiming(0); }).what(), "The source sample rate must be positive.");
    auto tiny = p;
    tiny.chunkFrameCount = 3;
    tiny.overlapFrameCount = 1;
    tiny.minimumAdvanceFrameCount = 1;
    EXPECT_EQ(tiny.fixedFrameTiming(8000), (TranscriptionFixedFrameTiming{2, 1, 1}));
    EXPECT_STREQ(thrown([&] { tiny.fixedFrameTiming(4000); }).what(),
                 "The profile cannot produce safe fixed-frame timing at 4000 Hz.");
    EXPECT_EQ(thrown([&] { p.fixedFrameTiming(INT64_MAX / 1000); }).kind(), Kind::sourceFrameConversionOverflow);
}

TEST(FixedRangePlanning, BoundaryCases) {
    const int64_t chunk = 1440000, overlap = 120000;
    using R = TranscriptionFrameRange;
    EXPECT_TRUE(plan(chunk - 1, false).empty());
    EXPECT_EQ(plan(chunk, false), (std::vector<R>{{0, chunk}}));
    EXPECT_EQ(plan(1000, true), (std::vector<R>{{0, 1000}}));
    EXPECT_EQ(plan(2000000, true, {{0, chunk}}), (std::vector<R>{{chunk - overlap, 2000000}}));
    EXPECT_TRUE(plan(2000000, true, {{0, chunk}, {chunk - overlap, 2000000}}).empty());
    // Two full chunks; the third waits for its whole chunk.
    EXPECT_EQ(plan(4000000, false), (std::vector<R>{{0, chunk}, {chunk - overlap, 2 * chunk - overlap}}));
    const int64_t third = 2 * (chunk - overlap);
    EXPECT_TRUE(plan(third + chunk - 1, false, {{0, chunk}, {chunk - overlap, 2 * chunk - overlap}}).empty());
    EXPECT_EQ(plan(third + chunk, false, {{0, chunk}, {chunk - overlap, 2 * chunk - overlap}}),
              (std::vector<R>{{third, third + chunk}}));
    EXPECT_TRUE(plan(0, true).empty());
    EXPECT_TRUE(plan(chunk, true, {{0, chunk}}).empty());
    // A sealed tail shorter than the overlap still gets its own range only
    // when it adds at least the minimum advance after the previous start.
    EXPECT_EQ(plan(chunk + 10, true, {{0, chunk}}), (std::vector<R>{{chunk - overlap, chunk + 10}}));
    // Out-of-order existing ranges are sorted first.
    EXPECT_EQ(plan(4000000, true, {{chunk - overlap, 2 * chunk - overlap}, {0, chunk}}),
              (std::vector<R>{{third, 4000000}}));
    // At 48 kHz every length is three times as long.
    EXPECT_EQ(plan(3 * chunk, false, {}, 48000), (std::vector<R>{{0, 3 * chunk}}));
}

TEST(FixedRangePlanning, RejectsPersistedChainsThisPlannerWouldNotMake) {
    const int64_t chunk = 1440000, overlap = 120000;
    struct Case {
        std::vector<TranscriptionFrameRange> chain;
        int64_t available;
        const char* message;
    };
    const std::vector<Case> cases = {
        {{{0, chunk}, {chunk - overlap + 10000, 2 * chunk - overlap + 10000}}, 4000000,
         "The persisted range chain does not use the profile's deterministic overlap."},
        {{{0, 1000000}, {1000000 - overlap, 2000000}}, 4000000,
         "A short terminal range cannot be followed by another range."},
        {{{0, chunk}}, chunk - 1, "A planned transcription range extends beyond committed source audio."},
        {{{10, 20}}, 100, "The first transcription range must start at frame zero."},
        {{{0, chunk + 1}}, 4000000, "A planned transcription range is longer than the configured chunk size."},
        {{{0, 0}}, 100, "A transcription range must contain at least one frame."},
        {{{-5, 10}}, 100, "A transcription range cannot start before frame zero."},
    };
    for (const auto& c : cases)
        EXPECT_STREQ(thrown([&] { plan(c.available, true, c.chain); }).what(), c.message) << c.message;
    EXPECT_STREQ(thrown([] { plan(-1, true); }).what(), "Available source frames cannot be negative.");
    EXPECT_STREQ(thrown([] { plan(10, true, {}, 0); }).what(), "The source sample rate must be positive.");
}

TEST(FixedRangePlanning, PlannedJobsAreFreshPendingJobsOfTheTrack) {
    auto run = emptyRun();
    run.addTrack(track(micDescriptor(48000), 4320000, false), kT0);
    const auto jobs = run.plannedJobs(run.tracks[0], kT0);
    ASSERT_EQ(jobs.size(), 1u);
    const auto& job = jobs[0];
    EXPECT_EQ(job.metadata.range, (TranscriptionFrameRange{0, 4320000}));
    EXPECT_EQ(job.metadata.profileDigest, run.profile.fingerprint());
    EXPECT_EQ(job.status, TranscriptionRangeJobStatus::pending);
    EXPECT_EQ(job.createdAt, kT0);
    EXPECT_EQ(job.updatedAt, kT0);
    EXPECT_EQ(job.attemptCount, 0);
    EXPECT_FALSE(job.result || job.activeAttemptID || job.lastFailure || job.silenceCompactionMap ||
                 job.retryCycleStartAttemptCount || job.nextAttemptAt);
    run.tracks[0].jobs = jobs;
    EXPECT_NO_THROW(run.validate());
    // Planning the same track again in a relaunched run gives the same ids.
    auto again = emptyRun();
    again.addTrack(track(micDescriptor(48000), 4320000, false), kT0.addingTimeInterval(5));
    EXPECT_EQ(again.plannedJobs(again.tracks[0], kT0.addingTimeInterval(5))[0].id, job.id);
}

TEST(SealedTrackCoverage, GapsAndUnfinishedJobs) {
    auto run = plannedRun(4000000, true);
    auto& jobs = run.tracks[0].jobs;
    ASSERT_EQ(jobs.size(), 3u);
    auto succeed = [&](size_t i, bool withResult = true) {
        jobs[i].beginAttempt(kAttempt, kT0);
        jobs[i].markSucceeded(sampleResult(), kAttempt, kT0);
        if (!withResult) jobs[i].result.reset();
    };
    auto coverage = TranscriptionTrackCheckpoint::sealedCoverage(jobs, 4000000);
    EXPECT_EQ(coverage.uncoveredRanges, (std::vector<TranscriptionFrameRange>{{0, 4000000}}));
    EXPECT_EQ(coverage.contiguousCoveredFrameCount, 0);
    EXPECT_EQ(coverage.unfinishedJobs.size(), 3u);
    EXPECT_TRUE(std::is_sorted(coverage.unfinishedJobs.begin(), coverage.unfinishedJobs.end(),
                               [](const auto& a, const auto& b) { return a.id < b.id; }));

    succeed(0);
    succeed(2);
    coverage = TranscriptionTrackCheckpoint::sealedCoverage(jobs, 4000000);
    const int64_t a = jobs[0].metadata.range.endFrame, b = jobs[2].metadata.range.startFrame;
    EXPECT_EQ(coverage.uncoveredRanges, (std::vector<TranscriptionFrameRange>{{a, b}}));
    EXPECT_EQ(coverage.contiguousCoveredFrameCount, a);
    EXPECT_EQ(coverage.unfinishedJobs.size(), 1u);

    succeed(1, false);
    coverage = TranscriptionTrackCheckpoint::sealedCoverage(jobs, 4000000);
    EXPECT_EQ(coverage.succeededJobsWithoutResult.size(), 1u);
    EXPECT_TRUE(coverage.unfinishedJobs.empty());
    jobs[1].result = sampleResult();
    coverage = TranscriptionTrackCheckpoint::sealedCoverage(jobs, 4000000);
    EXPECT_TRUE(coverage.uncoveredRanges.empty());
    EXPECT_EQ(coverage.contiguousCoveredFrameCount, 4000000);
    // A pending job is listed even when the succeeded ranges cover the track.
    auto extra = pendingJob();
    jobs.push_back(extra);
    EXPECT_EQ(TranscriptionTrackCheckpoint::sealedCoverage(jobs, 4000000).unfinishedJobs.size(), 1u);
    EXPECT_STREQ(thrown([&] { TranscriptionTrackCheckpoint::sealedCoverage(jobs, -1); }).what(),
                 "A sealed frame count cannot be negative.");
}

}  // namespace
}  // namespace velnor
