// Pseudonymous transcription diagnostics: identifiers, attempts, failure
// properties and the analytics filters.

#include <gtest/gtest.h>

#include "speech/diarization/diarization_worker_client_error.h"
#include "speech/diarization/live/transcription_diagnostics.h"
#include "speech/diarization/session_diarization.h"

namespace velnor {
namespace {

using Stage = TranscriptionFailureStage;
using E = SessionDiarizationControllerError;
using Map = AnalyticsPropertyMap;

const std::string kHex(64, 'a');

TEST(TranscriptionDiagnostics, IdentifiersAreDigestsOfTheTextAndOnlyLowerCaseHexIsWellFormed) {
    EXPECT_EQ(sessionCorrelationID("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    const UUID session = UUID::random();
    const auto a = TranscriptionDiagnosticAttempt::make(session, TranscriptionDiagnosticAttempt::Trigger::manualRetry);
    EXPECT_EQ(a.sessionCorrelationID, sessionCorrelationID(session.uuidString()));
    EXPECT_TRUE(isWellFormedDiagnosticIdentifier(a.id));
    EXPECT_NE(a.id, a.sessionCorrelationID);
    EXPECT_EQ(a.analyticsProperties(), (Map{{"session_correlation_id", a.sessionCorrelationID},
                                            {"transcription_attempt_id", a.id},
                                            {"transcription_trigger", "manual_retry"}}));
    std::string upper = kHex;
    upper[10] = 'A';
    for (const auto& [text, ok] : std::vector<std::pair<std::string, bool>>{
             {kHex, true}, {upper, false}, {kHex.substr(1), false}, {kHex + "a", false}, {"", false}})
        EXPECT_EQ(isWellFormedDiagnosticIdentifier(text), ok) << text;

    TranscriptionDiagnosticLedger ledger;
    EXPECT_TRUE(ledger.recordAttempt(session, a));
    EXPECT_FALSE(ledger.recordAttempt(session, TranscriptionDiagnosticAttempt::make(session, {})));
    EXPECT_EQ(ledger.attempts.at(session), a);
    ledger.removeAttempt(session);
    EXPECT_TRUE(ledger.attempts.empty());
}

TEST(TranscriptionDiagnostics, FailureReasonsAreGivenOnlyWithTheirStages) {
    DiarizationWorkerFailure coverage;
    coverage.code = DiarizationWorkerFailureCode::outputCoverageMismatch;
    struct Case {
        std::exception_ptr error;
        Stage stage;
        std::optional<std::string> reason;
    };
    const std::vector<Case> cases{
        {std::make_exception_ptr(E::authoritativeExtentMismatch(0, 1, 2)), Stage::speakerInputValidation,
         "frame_count_mismatch"},
        {std::make_exception_ptr(E::timelineOverlap(1, 1, 2)), Stage::speakerInference, "speaker_timeline_overlap"},
        {std::make_exception_ptr(E::timelineOverlap(1, 1, 2)), Stage::speakerInputValidation, std::nullopt},
        {std::make_exception_ptr(E::workerCoverageMismatch(1, 2)), Stage::speakerInference, "invalid_worker_output"},
        {std::make_exception_ptr(DiarizationWorkerClientError::invalidOutput("x")), Stage::speakerInference,
         "invalid_worker_output"},
        {std::make_exception_ptr(DiarizationWorkerClientError::workerFailure(coverage, std::nullopt)),
         Stage::speakerInference, "invalid_worker_output"},
        {std::make_exception_ptr(DiarizationWorkerClientError::workerFailure({}, std::nullopt)), Stage::speakerInference,
         std::nullopt},
        {nullptr, Stage::unknown, std::nullopt},
    };
    for (const auto& c : cases) {
        Map expected{{"failure_stage", rawValue(c.stage)}};
        if (c.reason) expected["failure_reason"] = *c.reason;
        EXPECT_EQ(transcriptionFailureAnalyticsProperties(c.error, c.stage), expected);
    }
}

TEST(TranscriptionDiagnostics, FiltersKeepOnlyWhatAnEventMayCarry) {
    const Map attempt{{"session_correlation_id", kHex}, {"transcription_attempt_id", kHex}, {"transcription_trigger", "initial"}};
    struct Case {
        const char* name;
        Map properties;
        std::optional<std::string> event;
        Map expected;
    };
    Map lifecycle = attempt;
    lifecycle["worker_lifecycle_event"] = "retry_started";
    Map rangeFailed = attempt;
    rangeFailed["worker_lifecycle_event"] = "range_failed";
    const std::vector<Case> cases{
        {"uncorrelated event", {{"session_correlation_id", kHex}}, "app_launched", {}},
        {"correlated event", {{"session_correlation_id", kHex}}, "recording_started", {{"session_correlation_id", kHex}}},
        {"no event", {{"session_correlation_id", kHex}}, std::nullopt, {{"session_correlation_id", kHex}}},
        {"lifecycle, not a range failure", lifecycle, std::optional<std::string>("local_model_worker_lifecycle"),
         {{"worker_lifecycle_event", "retry_started"}}},
        {"lifecycle, range failure", rangeFailed, std::optional<std::string>("local_model_worker_lifecycle"), rangeFailed},
        {"retry reason elsewhere", {{"retry_not_started_reason", "capture_active"}}, "transcription_started", {}},
        {"retry reason", {{"retry_not_started_reason", "capture_active"}}, "transcription_retry_not_started",
         {{"retry_not_started_reason", "capture_active"}}},
    };
    for (auto c : cases) {
        sanitizeTranscriptionDiagnosticProperties(c.properties, c.event);
        EXPECT_EQ(c.properties, c.expected) << c.name;
    }
    Map failed{{"failure_stage", "speaker_inference"}, {"failure_reason", "checkpoint_write_failed"}};
    sanitizeTranscriptionFailureProperties(failed, "transcription_failed");
    EXPECT_EQ(failed, (Map{{"failure_stage", "speaker_inference"}}));
    Map completed{{"failure_stage", "speaker_inference"}, {"failure_reason", "invalid_worker_output"}};
    sanitizeTranscriptionFailureProperties(completed, "transcription_completed");
    EXPECT_TRUE(completed.empty());

    Map started = attempt;
    started["session_mode"] = "in_person";
    EXPECT_TRUE(isValidTranscriptionDiagnosticEvent("transcription_started", started));
    Map extra = started;
    extra["other"] = "x";
    EXPECT_FALSE(isValidTranscriptionDiagnosticEvent("transcription_started", extra));
    EXPECT_FALSE(isValidTranscriptionDiagnosticEvent("transcription_retry_requested", started));  // trigger "initial"
    Map retry = started;
    retry["transcription_trigger"] = "manual_retry";
    EXPECT_TRUE(isValidTranscriptionDiagnosticEvent("transcription_retry_requested", retry));
    retry["session_mode"] = "telepathic";
    EXPECT_FALSE(isValidTranscriptionDiagnosticEvent("transcription_retry_requested", retry));
    EXPECT_TRUE(isValidTranscriptionDiagnosticEvent("app_launched", extra));
}

}  // namespace
}  // namespace velnor
