// The small records of the diarization client: the silence policy file and
// the in-person retry checkpoint against golden bytes, the recovery claim
// and the failure routes, the recovery summary and outcome ledger, and the
// mapping of a compacted result back to source time.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/coding/errors.h"
#include "speech/diarization/diarization_recovery_summary.h"
#include "speech/diarization/diarization_silence_policy.h"
#include "speech/diarization/diarization_worker_client_error.h"
#include "speech/diarization/in_person_diarization_recovery.h"
#include "speech/diarization/session_diarization.h"
#include "tests/support/test_env.h"

namespace velnor {
namespace {

namespace fs = std::filesystem;
using Claim = InPersonDiarizationRecoveryClaim;
using CheckpointError = InPersonDiarizationRetryCheckpointError;
using Store = InPersonDiarizationRetryCheckpointStore;
using Route = InPersonDiarizationFailureRoute;

const UUID kSession = *UUID::fromString("A1B2C3D4-E5F6-4789-8ABC-DEF012345678");

std::string golden(const std::string& name) {
    std::ifstream in(fs::path(VELNOR_DIARIZATION_GOLDEN_DIR) / name, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string contentsOf(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void write(const fs::path& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

mode_t modeOf(const fs::path& path) {
    struct stat st {};
    ::stat(path.c_str(), &st);
    return st.st_mode & 0777;
}

Date dateOf(const char* text) { return *Date::fromISO8601(text); }

template <class E, class F>
E thrown(F&& f) {
    try {
        f();
    } catch (const E& e) {
        return e;
    } catch (const std::exception& e) {
        ADD_FAILURE() << "another error: " << e.what();
        throw;
    }
    ADD_FAILURE() << "nothing was thrown";
    throw std::runtime_error("nothing was thrown");
}

// ------------------------------------------------------------ silence policy

TEST(DiarizationSilencePolicy, TheFileMatchesTheGoldenBytesAndLoadsBack) {
    const fs::path dir = test::makeTempDir("silence");
    const struct {
        std::optional<SilenceCompactionPolicy> policy;
        const char* golden;
    } cases[] = {{SilenceCompactionPolicy::sixSecondsV1, "diarization-silence-with-policy.json"},
                 {std::nullopt, "diarization-silence-without-policy.json"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.golden);
        DiarizationSilencePolicyRecord{kSession, c.policy}.save(dir);
        const fs::path file = dir / "diarization-silence-a1b2c3d4-e5f6-4789-8abc-def012345678.json";
        EXPECT_EQ(contentsOf(file), golden(c.golden));
        EXPECT_EQ(modeOf(file), 0600u);
        EXPECT_EQ(DiarizationSilencePolicyRecord::load(dir, kSession), c.policy);
    }
    // Saving twice left one file of the session, holding the second record.
    size_t files = 0;
    for (const auto& entry : fs::directory_iterator(dir)) files += entry.is_regular_file();
    EXPECT_EQ(files, 1u);
}

TEST(DiarizationSilencePolicy, MissingForeignAndUnreadableFiles) {
    const fs::path dir = test::makeTempDir("silence");
    EXPECT_EQ(DiarizationSilencePolicyRecord::load(dir, kSession), std::nullopt) << "no file: no compaction, no error";

    // Another session's record under this session's name.
    const UUID other = UUID::random();
    DiarizationSilencePolicyRecord{other, SilenceCompactionPolicy::sixSecondsV1}.save(dir);
    fs::copy_file(dir / DiarizationSilencePolicyRecord::fileName(other),
                  dir / DiarizationSilencePolicyRecord::fileName(kSession));
    EXPECT_EQ(thrown<SilenceCompactionError>([&] { DiarizationSilencePolicyRecord::load(dir, kSession); }).kind(),
              SilenceCompactionError::Kind::invalidMap);

    // Unknown keys are ignored; an unknown policy or broken JSON is an error
    // and the file stays where it is.
    const fs::path file = dir / DiarizationSilencePolicyRecord::fileName(kSession);
    write(file, R"({"extra":1,"policy":"energy-six-seconds-padding-1.5-v1","sessionID":"a1b2c3d4-e5f6-4789-8abc-def012345678"})");
    EXPECT_EQ(DiarizationSilencePolicyRecord::load(dir, kSession), SilenceCompactionPolicy::sixSecondsV1);
    for (const char* bad : {R"({"policy":"other","sessionID":"A1B2C3D4-E5F6-4789-8ABC-DEF012345678"})", "{", R"({"policy":null})"}) {
        SCOPED_TRACE(bad);
        write(file, bad);
        EXPECT_ANY_THROW(DiarizationSilencePolicyRecord::load(dir, kSession));
        EXPECT_EQ(contentsOf(file), bad);
    }
}

// ---------------------------------------------------------- retry checkpoint

InPersonDiarizationRetryCheckpoint goldenCheckpoint() {
    InPersonDiarizationRetryCheckpoint c;
    c.sessionID = kSession;
    c.pressureRetryBudget.completedRetryCount = 2;
    c.recoveryClaim = Claim{*UUID::fromString("0E1B7C7A-3B5F-4C2D-9A61-2F4E8D9C1B01"),
                            InPersonDiarizationRecoveryReason::terminationUnconfirmed,
                            Claim::Disposition::resumeClaimed,
                            UUID::fromString("5D3C2B1A-0F9E-4D8C-B7A6-958473625140"),
                            1,
                            dateOf("2025-03-01T13:00:00Z"),
                            dateOf("2025-03-01T14:05:09Z")};
    c.updatedAt = dateOf("2025-03-01T14:05:10Z");
    return c;
}

TEST(DiarizationRetryCheckpoint, RoundTripsByteExactlyAgainstTheGoldenFiles) {
    const fs::path dir = test::makeTempDir("checkpoint");
    const Store store(dir);
    const auto checkpoint = goldenCheckpoint();
    store.save(checkpoint);
    EXPECT_EQ(contentsOf(store.path()), golden("diarization-retry-checkpoint-v2.json"));
    EXPECT_EQ(modeOf(store.path()), 0600u);
    EXPECT_EQ(store.load(kSession), checkpoint);

    auto withoutClaim = checkpoint;
    withoutClaim.recoveryClaim.reset();
    withoutClaim.pressureRetryBudget.completedRetryCount = 0;
    store.save(withoutClaim);
    EXPECT_EQ(contentsOf(store.path()), golden("diarization-retry-checkpoint-v2-no-claim.json"))
        << "exactly four keys, no white space";
    EXPECT_EQ(store.load(kSession), withoutClaim);

    // A claim without resume attempt and claim date: five keys.
    const std::string v1 = golden("diarization-retry-checkpoint-v1.json");
    const auto decoded = Store::decode(v1);
    ASSERT_TRUE(decoded.recoveryClaim);
    EXPECT_FALSE(decoded.recoveryClaim->resumeAttemptID);
    EXPECT_FALSE(decoded.recoveryClaim->claimedAt);
}

TEST(DiarizationRetryCheckpoint, AVersionOneFileIsMigratedAndRewritten) {
    const fs::path dir = test::makeTempDir("checkpoint");
    const Store store(dir);
    write(store.path(), golden("diarization-retry-checkpoint-v1.json"));
    const auto migrated = store.load(kSession);
    EXPECT_EQ(migrated.version, 2);
    EXPECT_EQ(migrated.sessionID, kSession);
    EXPECT_EQ(migrated.updatedAt, dateOf("2024-12-01T08:00:00Z")) << "the date is not renewed";
    EXPECT_EQ(migrated.pressureRetryBudget.completedRetryCount, 1);
    EXPECT_EQ(contentsOf(store.path()), golden("diarization-retry-checkpoint-v1-migrated.json"));

    // Another session's version-1 file is refused and left as it was.
    write(store.path(), golden("diarization-retry-checkpoint-v1.json"));
    EXPECT_EQ(thrown<CheckpointError>([&] { store.load(UUID::random()); }).kind(),
              CheckpointError::Kind::sessionMismatch);
    EXPECT_EQ(contentsOf(store.path()), golden("diarization-retry-checkpoint-v1.json"));
}

TEST(DiarizationRetryCheckpoint, FilesThatFailTheirChecksAreReportedAndLeftInPlace) {
    const std::string sid = kSession.uuidString();
    const std::string budget = R"("pressureRetryBudget":{"completedRetryCount":0},)";
    const std::string badClaim =
        R"("recoveryClaim":{"automaticResumeClaimCount":-1,"disposition":"relaunch_required","markerID":"0E1B7C7A-3B5F-4C2D-9A61-2F4E8D9C1B01","reason":"termination_unconfirmed","requiredAt":"2025-03-01T13:00:00Z"},)";
    const auto file = [&](const std::string& session, int version, const std::string& claim = "") {
        return "{" + budget + claim + R"("sessionID":")" + session + R"(","updatedAt":"2025-03-01T14:05:10Z","version":)" +
               std::to_string(version) + "}";
    };
    struct Case {
        const char* name;
        std::string bytes;
        std::optional<CheckpointError::Kind> kind;  // none: a decoding error
    };
    const Case cases[] = {
        {"version 0", file(sid, 0), CheckpointError::Kind::invalidVersion},
        {"version 3", file(sid, 3), CheckpointError::Kind::invalidVersion},
        {"another session with an invalid claim", file(UUID::random().uuidString(), 2, badClaim),
         CheckpointError::Kind::sessionMismatch},
        {"an invalid claim", file(sid, 2, badClaim), CheckpointError::Kind::invalidRecoveryClaim},
        {"an unknown reason", file(sid, 2, R"("recoveryClaim":{"automaticResumeClaimCount":0,"disposition":"relaunch_required","markerID":"0E1B7C7A-3B5F-4C2D-9A61-2F4E8D9C1B01","reason":"other","requiredAt":"2025-03-01T13:00:00Z"},)"),
         std::nullopt},
        {"a claim without its marker", file(sid, 2, R"("recoveryClaim":{"automaticResumeClaimCount":0,"disposition":"relaunch_required","reason":"termination_unconfirmed","requiredAt":"2025-03-01T13:00:00Z"},)"),
         std::nullopt},
        {"not JSON", "{\"version\":", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path dir = test::makeTempDir("checkpoint");
        const Store store(dir);
        write(store.path(), c.bytes);
        if (c.kind) {
            EXPECT_EQ(thrown<CheckpointError>([&] { store.load(kSession); }).kind(), *c.kind);
        } else {
            EXPECT_ANY_THROW(store.load(kSession));
        }
        EXPECT_EQ(contentsOf(store.path()), c.bytes);
    }

    // The retry count is read only within 0 to 3.
    for (int count : {-1, 0, 3, 4}) {
        SCOPED_TRACE(count);
        std::string bytes = file(sid, 2);
        bytes.replace(bytes.find("\"completedRetryCount\":0"), 23, "\"completedRetryCount\":" + std::to_string(count));
        const fs::path dir = test::makeTempDir("checkpoint");
        const Store store(dir);
        write(store.path(), bytes);
        if (count == 0 || count == 3) {
            EXPECT_EQ(store.load(kSession).pressureRetryBudget.completedRetryCount, count);
            continue;
        }
        const auto error = thrown<platform::coding::DecodingError>([&] { store.load(kSession); });
        EXPECT_NE(std::string(error.what()).find("Legacy diarization pressure retry count must be between 0 and 3."),
                  std::string::npos)
            << error.what();
    }
}

TEST(DiarizationRetryCheckpoint, LoadSaveDeleteAndSettingAnUnreadableFileAside) {
    const fs::path dir = fs::path(test::makeTempDir("checkpoint")) / "Recordings" / kSession.uuidString();
    auto clock = std::make_shared<platform::foundation::ManualClock>();
    const Store store(dir, clock);

    const auto fresh = store.load(kSession);
    EXPECT_EQ(fresh, InPersonDiarizationRetryCheckpoint::fresh(kSession, clock->now()));
    EXPECT_FALSE(fs::exists(dir)) << "loading without a file writes nothing";

    auto versionOne = fresh;
    versionOne.version = 1;
    EXPECT_EQ(thrown<CheckpointError>([&] { store.save(versionOne); }).kind(), CheckpointError::Kind::invalidVersion);
    EXPECT_FALSE(fs::exists(dir));

    // The folder and its missing parents are made; fractions of a second are dropped.
    auto stamped = fresh;
    stamped.updatedAt = dateOf("2025-03-01T14:05:10Z").addingTimeInterval(0.75);
    store.save(stamped);
    EXPECT_EQ(store.load(kSession).updatedAt, dateOf("2025-03-01T14:05:10Z"));

    write(store.path(), "not json");
    const auto aside = store.setAsideCheckpoint();
    ASSERT_TRUE(aside);
    EXPECT_EQ(contentsOf(*aside), "not json") << "an unreadable checkpoint is kept, not deleted";
    EXPECT_FALSE(fs::exists(store.path()));
    EXPECT_EQ(store.setAsideCheckpoint(), std::nullopt);

    store.save(fresh);
    store.deleteCheckpoint();
    EXPECT_FALSE(fs::exists(store.path()));
    store.deleteCheckpoint();  // twice in a row is fine
    EXPECT_TRUE(fs::exists(*aside));
}

// -------------------------------------------------------------- the claim

TEST(DiarizationRecoveryClaim, ValidityAndTheClaimTransition) {
    const Date at = dateOf("2025-03-01T13:00:00Z");
    const Claim relaunch{UUID::random(), InPersonDiarizationRecoveryReason::terminationUnconfirmed,
                         Claim::Disposition::relaunchRequired, std::nullopt, 0, at, std::nullopt};
    auto withAttempt = relaunch;
    withAttempt.resumeAttemptID = UUID::random();
    auto withDate = relaunch;
    withDate.claimedAt = at;
    auto negative = relaunch;
    negative.automaticResumeClaimCount = -1;
    auto claimed = relaunch;
    claimed.claimAutomaticResume(UUID::random(), at.addingTimeInterval(-60));
    auto countZero = claimed;
    countZero.automaticResumeClaimCount = 0;
    auto noAttempt = claimed;
    noAttempt.resumeAttemptID.reset();
    auto noDate = claimed;
    noDate.claimedAt.reset();

    EXPECT_NO_THROW(relaunch.validate());
    EXPECT_NO_THROW(claimed.validate()) << "a claim date before the required date is valid";
    for (const Claim* invalid : {&withAttempt, &withDate, &negative, &countZero, &noAttempt, &noDate})
        EXPECT_EQ(thrown<CheckpointError>([&] { invalid->validate(); }).kind(), CheckpointError::Kind::invalidRecoveryClaim);

    EXPECT_EQ(claimed.automaticResumeClaimCount, 1);
    EXPECT_EQ(claimed.disposition, Claim::Disposition::resumeClaimed);
    const auto before = claimed;
    EXPECT_EQ(thrown<CheckpointError>([&] { claimed.claimAutomaticResume(UUID::random(), at); }).kind(),
              CheckpointError::Kind::invalidRecoveryClaim);
    EXPECT_EQ(claimed, before);
    EXPECT_EQ(std::string(CheckpointError(CheckpointError::Kind::invalidRecoveryClaim).what()),
              "The diarization recovery claim is invalid.");
}

TEST(DiarizationRecoveryClaim, FailuresAreRoutedToRelaunchCompletionOrPropagation) {
    const auto workerFailure = [](DiarizationWorkerFailureCode code) {
        return std::make_exception_ptr(DiarizationWorkerClientError::workerFailure(
            {code, DiarizationWorkerFailurePhase::processing, DiarizationWorkerRetryDisposition::doNotRetry, "x"},
            std::nullopt));
    };
    const Route relaunch{Route::Case::relaunch, InPersonDiarizationRecoveryReason::terminationUnconfirmed};
    const Route admission{Route::Case::relaunch, InPersonDiarizationRecoveryReason::inferenceAdmissionClosed};
    const Route withoutLabels{Route::Case::completeWithoutSpeakerLabels, std::nullopt};
    const Route propagate{Route::Case::propagate, std::nullopt};
    const std::pair<std::exception_ptr, Route> cases[] = {
        {std::make_exception_ptr(DiarizationWorkerClientError::terminationUnconfirmed(UUID::random())), relaunch},
        {std::make_exception_ptr(DiarizationWorkerClientError::recoveryRequired({})), relaunch},
        {std::make_exception_ptr(DiarizationWorkerClientError::inferenceAdmissionClosed()), admission},
        {workerFailure(DiarizationWorkerFailureCode::processingFailed), withoutLabels},
        {workerFailure(DiarizationWorkerFailureCode::noProgressDeadlineExceeded), withoutLabels},
        {workerFailure(DiarizationWorkerFailureCode::memoryLimitExceeded), propagate},
        {std::make_exception_ptr(DiarizationWorkerClientError::workerExited(std::nullopt)), propagate},
        {std::make_exception_ptr(SessionDiarizationControllerError(
             SessionDiarizationControllerError::Kind::resourceRecoveryExhausted)),
         withoutLabels},
        {std::make_exception_ptr(SessionDiarizationControllerError(
             SessionDiarizationControllerError::Kind::replayBudgetExhausted)),
         propagate},
        {std::make_exception_ptr(std::runtime_error("unrelated")), propagate},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(inPersonDiarizationRecoveryReason(cases[i].first), cases[i].second);
    }
}

// ------------------------------------------------------- recovery summary

DiarizationWorkerRecoveryFailure failureOf(DiarizationWorkerRecoveryReason reason, DiarizationRecoveryOperation op) {
    return {UUID::random(), UUID::random(), reason, op, std::nullopt};
}

TEST(DiarizationRecoverySummary, TheFirstCauseWinsAndEachConnectionCountsOnce) {
    DiarizationSessionRecoverySummary fresh;
    EXPECT_EQ(fresh.recoveryAnalyticsProperties(),
              (std::map<std::string, std::string>{{"worker_recovery_reason", "none"},
                                                  {"worker_recovery_operation", "none"},
                                                  {"worker_recovery_confirmation", "none"},
                                                  {"worker_recovery_attempt_bucket", "0"},
                                                  {"worker_recovery_duration_bucket", "unavailable"}}));

    DiarizationSessionRecoverySummary summary;
    summary.recordFailure(
        std::make_exception_ptr(DiarizationWorkerClientError::recoveryRequired(
            failureOf(DiarizationWorkerRecoveryReason::requestTimeout, DiarizationRecoveryOperation::append))),
        DiarizationRecoveryOperation::begin, [] { return DiarizationRecoveryConditions{"warning", "fair"}; });
    EXPECT_EQ(summary.reason, "requestTimeout");
    EXPECT_EQ(summary.operation, DiarizationRecoveryOperation::append);
    EXPECT_EQ(summary.memoryPressure, "warning");
    summary.recordFailure(std::make_exception_ptr(DiarizationWorkerClientError::terminationUnconfirmed(std::nullopt)),
                          DiarizationRecoveryOperation::finalize);
    EXPECT_EQ(summary.reason, "requestTimeout") << "the first cause wins";

    const DiarizationWorkerRecoveryDiagnostic diagnostic{
        failureOf(DiarizationWorkerRecoveryReason::connectionInvalidated, DiarizationRecoveryOperation::none), true,
        DiarizationRecoveryConfirmation::generationLease, 2, 125.9};
    summary.record(diagnostic);
    summary.record(diagnostic);
    EXPECT_EQ(summary.probeCount, 2);
    EXPECT_DOUBLE_EQ(summary.durationSeconds, 125.9);
    EXPECT_TRUE(summary.recovered);
    EXPECT_EQ(summary.confirmation, DiarizationRecoveryConfirmation::generationLease);
    auto negative = diagnostic;
    negative.failure.connectionID = UUID::random();
    negative.durationSeconds = -3;
    negative.probeCount = 0;
    summary.record(negative);
    EXPECT_DOUBLE_EQ(summary.durationSeconds, 125.9);
    const auto properties = summary.recoveryAnalyticsProperties();
    EXPECT_EQ(properties.at("worker_recovery_attempt_bucket"), "2");
    EXPECT_EQ(properties.at("worker_recovery_duration_bucket"), "2_5m");

    summary.durationSeconds = 200'000;
    EXPECT_EQ(summary.recoveryAnalyticsProperties().at("worker_recovery_duration_bucket"), "5m_plus");
    summary.durationSeconds = std::nan("");
    EXPECT_EQ(summary.recoveryAnalyticsProperties().at("worker_recovery_duration_bucket"), "unavailable");

    DiarizationSessionRecoverySummary unconfirmed;
    unconfirmed.recordFailure(std::make_exception_ptr(DiarizationWorkerClientError::terminationUnconfirmed(std::nullopt)),
                              DiarizationRecoveryOperation::retirement);
    unconfirmed.recordFailure(
        std::make_exception_ptr(DiarizationWorkerClientError::workerFailure(
            {DiarizationWorkerFailureCode::memoryLimitExceeded, DiarizationWorkerFailurePhase::processing,
             DiarizationWorkerRetryDisposition::doNotRetry, "x"},
            std::nullopt)),
        DiarizationRecoveryOperation::append);
    EXPECT_EQ(unconfirmed.reason, "retirementUnconfirmed");

    DiarizationSessionRecoverySummary memory;
    memory.recordMemoryDeferral(SessionDiarizationMemoryDeferralTrigger::workerSystemPressure, "urgent", "nominal");
    EXPECT_EQ(memory.reason, "worker_system_pressure");
}

TEST(DiarizationRecoverySummary, OutcomePropertiesAndTheLedgerReportEachRunOnce) {
    DiarizationSessionRecoverySummary summary;
    summary.replayCount = 1;
    auto properties = summary.processingOutcomeProperties(0, DiarizationSessionRecordingMode::inPerson, std::nullopt);
    EXPECT_EQ(properties.size(), 16u);
    EXPECT_EQ(properties.at("worker_processing_outcome"), "recovered") << "a replay is not a plain completion";
    EXPECT_EQ(properties.at("worker_session_mode"), "in_person");
    EXPECT_EQ(properties.at("worker_speaker_labels"), "not_reached");
    EXPECT_EQ(properties.at("worker_replay_count_bucket"), "1");
    EXPECT_EQ(properties.at("worker_kind"), "diarization");
    EXPECT_EQ(DiarizationSessionRecoverySummary{}
                  .processingOutcomeProperties(0, DiarizationSessionRecordingMode::dictation, true)
                  .at("worker_processing_outcome"),
              "completed");
    EXPECT_EQ(summary.processingOutcomeProperties(5, DiarizationSessionRecordingMode::remote, false)
                  .at("worker_processing_outcome"),
              "restart_required");

    DiarizationProcessingOutcomeLedger ledger;
    const UUID session = UUID::random();
    const UUID token = UUID::random();
    ledger.openRun(session, token);
    ledger.updateSummary(summary, session, UUID::random());
    EXPECT_FALSE(ledger.run(session)->recoverySummary) << "another token changes nothing";
    EXPECT_EQ(ledger.completeRun(session, UUID::random(), {}), std::nullopt);
    EXPECT_FALSE(ledger.run(session)->recorded);
    ledger.updateSummary(summary, session, token);
    EXPECT_EQ(ledger.completeRun(session, token, {}), summary);
    EXPECT_EQ(ledger.completeRun(session, token, {}), std::nullopt) << "reported once";
    ledger.removeRun(session, UUID::random());
    EXPECT_TRUE(ledger.run(session));
    ledger.removeRun(session, token);
    EXPECT_FALSE(ledger.run(session));
}

// ------------------------------------------------------ source-time mapping

SessionDiarizationFinalResult compactResult(uint64_t compactFrames16k, std::vector<SessionDiarizationLane> lanes) {
    SessionDiarizationFinalResult result;
    result.inputSampleCount = compactFrames16k;
    const int64_t frames = int64_t(compactFrames16k / 160);
    auto& timeline = result.speakerConfidenceTimeline;
    timeline.speakerIDs = {"nemotron3_lane_0", "nemotron3_lane_1"};
    timeline.frameDurationSeconds = 0.01;
    timeline.frameCount = frames;
    for (int64_t f = 0; f < frames; ++f) {
        timeline.scores.push_back(f < frames / 2 ? 0.8f : 0.4f);  // lane 0
        timeline.scores.push_back(0.1f);                           // lane 1
    }
    result.lanes = std::move(lanes);
    return result;
}

TEST(DiarizationSourceTime, SegmentsAreSplitAtRemovedSilences) {
    // Thirty seconds of source; the first and last ten are kept.
    const std::vector<SilenceCompactionMap::Span> spans{{0, 160'000, 0}, {320'000, 480'000, 160'000}};
    SessionDiarizationLane lane{"nemotron3_lane_0", 0, 4, 8.0, 0.6, 0.8, {{8.0, 12.0, 0.6}}};
    const auto result = compactResult(320'000, {lane});
    const auto mapped = result.mappedToSourceTime(480'000, spans);
    ASSERT_EQ(mapped.lanes.size(), 1u);
    const auto& segments = mapped.lanes[0].segments;
    ASSERT_EQ(segments.size(), 2u);
    EXPECT_DOUBLE_EQ(segments[0].startTimeSeconds, 8.0);
    EXPECT_DOUBLE_EQ(segments[0].endTimeSeconds, 10.0);
    EXPECT_DOUBLE_EQ(segments[1].startTimeSeconds, 20.0);
    EXPECT_DOUBLE_EQ(segments[1].endTimeSeconds, 22.0);
    EXPECT_NEAR(segments[0].qualityScore, 0.8, 1e-6) << "its own frames";
    EXPECT_NEAR(segments[1].qualityScore, 0.4, 1e-6);
    EXPECT_DOUBLE_EQ(mapped.lanes[0].coalescedSpeechDurationSeconds, 4.0);
    EXPECT_EQ(mapped.lanes[0].firstSpeechTimeSeconds, 8.0);
    EXPECT_NEAR(mapped.lanes[0].meanSpeechProbability, 0.6, 1e-6);
    EXPECT_EQ(mapped.inputSampleCount, 480'000u);
    ASSERT_TRUE(mapped.speakerConfidenceTimeline.sourceTimeMap);
    EXPECT_EQ(mapped.speakerConfidenceTimeline.sourceTimeMap->spans, spans);
    EXPECT_EQ(mapped.speakerConfidenceTimeline.frameCount, result.speakerConfidenceTimeline.frameCount);

    // A lane whose segments lie beyond the compact length disappears.
    SessionDiarizationLane beyond{"nemotron3_lane_1", 1, 1, 25.0, 0.1, 0.1, {{25.0, 26.0, 0.1}}};
    EXPECT_TRUE(compactResult(320'000, {beyond}).mappedToSourceTime(480'000, spans).lanes.empty());
}

TEST(DiarizationSourceTime, IdentityMapsAndInconsistentMaps) {
    SessionDiarizationLane lane{"nemotron3_lane_0", 0, 1, 1.0, 0.8, 0.8, {{1.0, 2.0, 0.8}}};
    const auto result = compactResult(160'000, {lane});
    EXPECT_EQ(result.mappedToSourceTime(160'000, {{0, 160'000, 0}}), result) << "the identity changes nothing";

    const auto invalidMap = [](const std::function<void()>& f) {
        return thrown<SilenceCompactionError>(f).kind() == SilenceCompactionError::Kind::invalidMap;
    };
    EXPECT_TRUE(invalidMap([&] { result.mappedToSourceTime(200'000, {{0, 100'000, 0}, {120'000, 180'001, 100'000}}); }))
        << "one frame more than the result's input";
    EXPECT_TRUE(invalidMap([&] { result.mappedToSourceTime(200'000, {{0, 100'000, 0}, {90'000, 150'000, 100'000}}); }))
        << "overlapping spans";
    auto badLane = lane;
    badLane.laneIndex = 2;  // the number of speakers
    EXPECT_TRUE(invalidMap([&] {
        compactResult(160'000, {badLane}).mappedToSourceTime(200'000, {{0, 100'000, 0}, {140'000, 200'000, 100'000}});
    }));
}

}  // namespace
}  // namespace velnor
