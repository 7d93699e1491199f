#pragma once

// Asynchronous job records (submit answer, status request and answer) and
// the in-person speaker-role classification body with its request key.

#include <optional>
#include <string>
#include <vector>

#include "generation/icd10.h"
#include "generation/wire.h"
#include "generation/document_records.h"
#include "model/presentation/session_prep.h"
#include "speech/attribution/attribution_records.h"

namespace velnor {

struct ProxyGenerationJobSubmitResponseBody {
    std::optional<std::string> requestID;
    std::optional<std::string> jobID;
    std::optional<std::string> status;
    std::optional<double> pollAfterSeconds;
    static constexpr auto fields() {
        using R = ProxyGenerationJobSubmitResponseBody;
        using platform::foundation::field;
        return std::make_tuple(field("requestID", &R::requestID), field("jobID", &R::jobID),
                               field("status", &R::status), field("pollAfterSeconds", &R::pollAfterSeconds));
    }
};

struct ProxyGenerationJobStatusRequestBody {
    std::string requestID;
    std::string jobID;
    std::optional<bool> includePartialResult;
    ProxyLegalAcceptance legalAcceptance;
    static constexpr auto fields() {
        using R = ProxyGenerationJobStatusRequestBody;
        using platform::foundation::field;
        return std::make_tuple(field("requestID", &R::requestID), field("jobID", &R::jobID),
                               field("includePartialResult", &R::includePartialResult),
                               field("legalAcceptance", &R::legalAcceptance));
    }
};

enum class SpeakerRoleDecision { assigned, insufficientEvidence };
VELNOR_RAW_CASES(SpeakerRoleDecision, {SpeakerRoleDecision::assigned, "assigned"},
                 {SpeakerRoleDecision::insufficientEvidence, "insufficient_evidence"})

struct ProxyGenerationJobStatusResponseBody {
    std::optional<std::string> requestID;
    std::optional<std::string> jobID;
    std::optional<std::string> status;
    std::optional<double> pollAfterSeconds;
    std::optional<bool> metadataPending;
    std::optional<std::string> error;
    std::optional<std::string> code;
    std::optional<std::string> sessionSubtitle;
    std::optional<std::string> riskSafeguardingStatus;
    std::optional<NoteGenerationResult::ProcessNote> processNote;
    std::optional<NoteGenerationResult::ICD10Coding> icdCoding;
    std::optional<ReportGenerationResult::Report> report;
    std::optional<SessionPrepContent> sessionPrep;
    std::optional<std::vector<std::string>> sourceLimitations;
    std::optional<std::vector<std::string>> warnings;
    std::optional<SpeakerRoleDecision> decision;
    std::optional<std::string> therapistSpeakerID;
    std::optional<std::string> clientSpeakerID;
    std::optional<std::string> confidence;
    std::optional<std::vector<std::string>> evidenceTurnIDs;
    // Turn-level corrections of the attributed roles, kept as sent (objects).
    std::optional<std::vector<json::Value>> reconciliationCorrections;
    std::optional<std::string> model;
    std::optional<std::string> promptVersion;
    std::optional<std::string> reconciliationStatus;
    std::optional<int64_t> reconciliationCompletedWindowCount;
    std::optional<int64_t> reconciliationTotalWindowCount;
    std::optional<int64_t> reconciliationFailedWindowCount;
    static constexpr auto fields() {
        using R = ProxyGenerationJobStatusResponseBody;
        using platform::foundation::field;
        return std::make_tuple(
            field("requestID", &R::requestID), field("jobID", &R::jobID), field("status", &R::status),
            field("pollAfterSeconds", &R::pollAfterSeconds), field("metadata_pending", &R::metadataPending),
            field("error", &R::error), field("code", &R::code), field("session_subtitle", &R::sessionSubtitle),
            field("risk_safeguarding_status", &R::riskSafeguardingStatus), field("process_note", &R::processNote),
            field("icd_coding", &R::icdCoding), field("report", &R::report), field("session_prep", &R::sessionPrep),
            field("source_limitations", &R::sourceLimitations), field("warnings", &R::warnings),
            field("decision", &R::decision), field("therapistSpeakerID", &R::therapistSpeakerID),
            field("clientSpeakerID", &R::clientSpeakerID), field("confidence", &R::confidence),
            field("evidenceTurnIDs", &R::evidenceTurnIDs),
            field("reconciliationCorrections", &R::reconciliationCorrections), field("model", &R::model),
            field("promptVersion", &R::promptVersion), field("reconciliationStatus", &R::reconciliationStatus),
            field("reconciliationCompletedWindowCount", &R::reconciliationCompletedWindowCount),
            field("reconciliationTotalWindowCount", &R::reconciliationTotalWindowCount),
            field("reconciliationFailedWindowCount", &R::reconciliationFailedWindowCount));
    }
    // Decodes; a correction that is not an object fails the whole answer.
    static ProxyGenerationJobStatusResponseBody decode(std::string_view bytes);
};

inline constexpr const char* kSpeakerRolePipelineVersion = "velnor_speaker_role_pipeline_v7_luna_role_only_2to8";

struct ProxyInPersonTherapistRoleRequestBody {
    struct SessionMetadata {
        std::string sessionId;
        static constexpr auto fields() {
            using platform::foundation::field;
            return std::make_tuple(field("sessionId", &SessionMetadata::sessionId));
        }
    };
    std::string requestID;
    std::string generationContractVersion = kGenerationContractVersion;
    std::string promptVersion = kSpeakerRolePipelineVersion;
    std::string transcriptVersionID;
    std::string diarizationVersionID;
    std::string detectorPolicyVersion;
    SessionMetadata sessionMetadata;
    std::vector<InPersonTherapistRoleClassificationRequest::Speaker> speakers;
    std::vector<InPersonTherapistRoleClassificationRequest::Turn> turns;
    ProxyLegalAcceptance legalAcceptance;
    static constexpr auto fields() {
        using R = ProxyInPersonTherapistRoleRequestBody;
        using platform::foundation::field;
        return std::make_tuple(
            field("requestID", &R::requestID), field("generationContractVersion", &R::generationContractVersion),
            field("promptVersion", &R::promptVersion), field("transcriptVersionID", &R::transcriptVersionID),
            field("diarizationVersionID", &R::diarizationVersionID),
            field("detectorPolicyVersion", &R::detectorPolicyVersion), field("sessionMetadata", &R::sessionMetadata),
            field("speakers", &R::speakers), field("turns", &R::turns), field("legalAcceptance", &R::legalAcceptance));
    }
    static ProxyInPersonTherapistRoleRequestBody make(const InPersonTherapistRoleClassificationRequest& request,
                                                      std::string requestID, ProxyLegalAcceptance acceptance);
};

// "classify-speaker-roles:" + digest of the pipeline, the session, the three
// versions and the digests of the speaker and turn lists.
std::string speakerRoleClassificationRequestKey(const InPersonTherapistRoleClassificationRequest& request,
                                                const std::string& pipelineVersion);

}  // namespace velnor

namespace platform::foundation {
VELNOR_CODED_ENUM(velnor::SpeakerRoleDecision)
}
