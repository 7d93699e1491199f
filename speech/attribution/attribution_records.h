#pragma once

// The records a session's speaker attribution keeps: the working
// transcription with the identity of the transcription run it came from, the
// diarization result items, the role classification requests, answers and
// settled assignments, and the persisted diarization result. Plain values;
// their JSON keys are the field names, absent optionals are left out.
//
// Digests tie the records together: a domain text, ":" and the SHA-256 of
// the record's sorted-keys JSON (slashes escaped) in lower-case hex. A record
// holding a non-finite number cannot be digested: encoding throws.

#include <cstdint>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "model/documents/enum_coding.h"
#include "model/session_enums.h"
#include "platform/foundation/fields.h"
#include "platform/foundation/uuid.h"
#include "speech/durable/durable_records.h"  // SessionRecordingMode, TranscriptionRunCheckpoint
#include "speech/durable/transcript.h"

namespace velnor {

using platform::foundation::UUID;

// AttributionRecoveryStage is the model's (model/presentation/session_detail.h).

struct PersistedTrackTranscription {
    std::vector<TranscriptSegment> segments;
    std::vector<TranscriptToken> tokens;
    std::optional<std::vector<TranscriptWord>> timedWords;
    bool operator==(const PersistedTrackTranscription&) const = default;
    static constexpr auto fields() {
        using R = PersistedTrackTranscription;
        using platform::foundation::field;
        return std::make_tuple(field("segments", &R::segments), field("tokens", &R::tokens),
                               field("timedWords", &R::timedWords));
    }
};

struct PersistedSessionTranscription;

struct AttributionASRSourceIdentity {
    UUID sessionID;
    UUID runID;
    int64_t checkpointSchemaVersion = 0;
    std::string profileID;
    std::string profileDigest;
    std::string recordingManifestDigest;
    std::string transcriptionContentDigest;
    bool operator==(const AttributionASRSourceIdentity&) const = default;
    static constexpr auto fields() {
        using R = AttributionASRSourceIdentity;
        using platform::foundation::field;
        return std::make_tuple(field("sessionID", &R::sessionID), field("runID", &R::runID),
                               field("checkpointSchemaVersion", &R::checkpointSchemaVersion),
                               field("profileID", &R::profileID), field("profileDigest", &R::profileDigest),
                               field("recordingManifestDigest", &R::recordingManifestDigest),
                               field("transcriptionContentDigest", &R::transcriptionContentDigest));
    }

    // The checkpoint belongs to another session.
    struct IdentityError : std::runtime_error {
        IdentityError() : std::runtime_error("sessionMismatch") {}
    };
    // Throws IdentityError, or the encoder's error for a non-finite number.
    static AttributionASRSourceIdentity fromCheckpoint(const UUID& sessionID, const TranscriptionRunCheckpoint& checkpoint,
                                                       const PersistedSessionTranscription& transcription);
};

struct PersistedSessionTranscription {
    int64_t schemaVersion = 0;  // 0 legacy (no identity), 1 current
    PersistedTrackTranscription microphone;
    PersistedTrackTranscription system;
    std::vector<std::string> transcriptWarnings;
    std::optional<AttributionASRSourceIdentity> asrSourceIdentity;
    bool operator==(const PersistedSessionTranscription&) const = default;

    // "asr-content-v1:<hex>" over microphone, system and warnings.
    std::string transcriptionContentDigest() const;
    // "asr-v1:<hex>" over the whole record.
    std::string contentDigest() const;

    // The stored JSON (default encoder); decoding reads a missing or null
    // "schemaVersion" as 0 and throws platform::coding::DecodingError.
    std::string encoded() const;
    static PersistedSessionTranscription decode(std::string_view json);

    // The stored transcription when it may be reused at launch; never throws.
    static std::optional<PersistedSessionTranscription> recoverableWorkingTranscription(
        const std::optional<std::string>& data, const UUID& sessionID,
        const std::optional<TranscriptionRunCheckpoint>& checkpoint);
};

// "<domain>:<hex>" of the SHA-256 of a sorted-keys JSON text.
std::string attributionDigestOfJSON(std::string_view domain, std::string_view sortedKeysJSON);

// ---------------------------------------------------------------- diarization items

struct DiarizationSpeakerSegment {
    std::string speakerID;
    double startTimeSeconds = 0;
    double endTimeSeconds = 0;
    double qualityScore = 0;
    bool operator==(const DiarizationSpeakerSegment&) const = default;
    static constexpr auto fields() {
        using R = DiarizationSpeakerSegment;
        using platform::foundation::field;
        return std::make_tuple(field("speakerID", &R::speakerID), field("startTimeSeconds", &R::startTimeSeconds),
                               field("endTimeSeconds", &R::endTimeSeconds), field("qualityScore", &R::qualityScore));
    }
};

struct DiarizedWord {
    TranscriptWord word;
    std::optional<std::string> speakerID;
    bool operator==(const DiarizedWord&) const = default;
    static constexpr auto fields() {
        using R = DiarizedWord;
        using platform::foundation::field;
        return std::make_tuple(field("word", &R::word), field("speakerID", &R::speakerID));
    }
};

struct AnonymousSpeakerTurn {
    std::string id;
    std::optional<std::string> speakerID;
    double startTimeSeconds = 0;
    double endTimeSeconds = 0;
    std::string text;
    bool operator==(const AnonymousSpeakerTurn&) const = default;
    static constexpr auto fields() {
        using R = AnonymousSpeakerTurn;
        using platform::foundation::field;
        return std::make_tuple(field("id", &R::id), field("speakerID", &R::speakerID),
                               field("startTimeSeconds", &R::startTimeSeconds),
                               field("endTimeSeconds", &R::endTimeSeconds), field("text", &R::text));
    }
};

// ---------------------------------------------------------------- roles

enum class SpeakerRoleAssignmentSource { model, user };
enum class RoleClassificationDecision { assigned, insufficientEvidence };
enum class ReconciliationStatus { complete, partial, notRun, unavailable };
VELNOR_RAW_CASES(SpeakerRoleAssignmentSource, {SpeakerRoleAssignmentSource::model, "model"},
                 {SpeakerRoleAssignmentSource::user, "user"})
VELNOR_RAW_CASES(RoleClassificationDecision, {RoleClassificationDecision::assigned, "assigned"},
                 {RoleClassificationDecision::insufficientEvidence, "insufficient_evidence"})
VELNOR_RAW_CASES(ReconciliationStatus, {ReconciliationStatus::complete, "complete"},
                 {ReconciliationStatus::partial, "partial"}, {ReconciliationStatus::notRun, "not_run"},
                 {ReconciliationStatus::unavailable, "unavailable"})

struct SpeakerRoleReconciliationCorrection {
    std::string sourceTurnID;
    std::optional<std::string> originalText;
    std::optional<int64_t> occurrence;
    TranscriptSpeaker correctedRole = TranscriptSpeaker::unattributed;
    std::string confidence;
    std::optional<int64_t> startToken;
    std::optional<int64_t> endTokenExclusive;
    bool operator==(const SpeakerRoleReconciliationCorrection&) const = default;
    static constexpr auto fields() {
        using R = SpeakerRoleReconciliationCorrection;
        using platform::foundation::field;
        return std::make_tuple(field("sourceTurnID", &R::sourceTurnID), field("originalText", &R::originalText),
                               field("occurrence", &R::occurrence), field("correctedRole", &R::correctedRole),
                               field("confidence", &R::confidence), field("startToken", &R::startToken),
                               field("endTokenExclusive", &R::endTokenExclusive));
    }
};

struct TwoSpeakerRoleAssignment {
    std::string therapistSpeakerID;
    std::string clientSpeakerID;
    SpeakerRoleAssignmentSource source = SpeakerRoleAssignmentSource::model;
    std::string confidence;
    std::vector<std::string> evidenceTurnIDs;
    std::vector<SpeakerRoleReconciliationCorrection> reconciliationCorrections;
    bool operator==(const TwoSpeakerRoleAssignment&) const = default;
    std::string encoded() const;  // sorted keys
    static TwoSpeakerRoleAssignment decode(std::string_view json);
};

struct TwoSpeakerRoleClassificationResult {
    RoleClassificationDecision decision = RoleClassificationDecision::insufficientEvidence;
    std::optional<std::string> therapistSpeakerID;
    std::optional<std::string> clientSpeakerID;
    std::string confidence;
    std::vector<std::string> evidenceTurnIDs;
    std::vector<SpeakerRoleReconciliationCorrection> reconciliationCorrections;
    std::optional<std::string> model;
    std::optional<std::string> promptVersion;
    std::optional<ReconciliationStatus> reconciliationStatus;
    std::optional<int64_t> reconciliationCompletedWindowCount;
    std::optional<int64_t> reconciliationTotalWindowCount;
    std::optional<int64_t> reconciliationFailedWindowCount;
    bool operator==(const TwoSpeakerRoleClassificationResult&) const = default;
    std::string encoded() const;
    static TwoSpeakerRoleClassificationResult decode(std::string_view json);
};

struct InPersonTherapistRoleAssignment {
    int64_t schemaVersion = 1;
    std::string therapistSpeakerID;
    SpeakerRoleAssignmentSource source = SpeakerRoleAssignmentSource::model;
    std::string confidence;
    std::vector<std::string> evidenceTurnIDs;
    bool operator==(const InPersonTherapistRoleAssignment&) const = default;
    std::string encoded() const;
    // Refuses any schemaVersion but 1 with a data-corrupted error described
    // "Unsupported in-person therapist-role assignment version.".
    static InPersonTherapistRoleAssignment decode(std::string_view json);
};

struct InPersonTherapistRoleClassificationResult {
    RoleClassificationDecision decision = RoleClassificationDecision::insufficientEvidence;
    std::optional<std::string> therapistSpeakerID;
    std::string confidence;
    std::vector<std::string> evidenceTurnIDs;
    std::optional<std::string> model;
    std::optional<std::string> promptVersion;
    bool operator==(const InPersonTherapistRoleClassificationResult&) const = default;
    static constexpr auto fields() {
        using R = InPersonTherapistRoleClassificationResult;
        using platform::foundation::field;
        return std::make_tuple(field("decision", &R::decision), field("therapistSpeakerID", &R::therapistSpeakerID),
                               field("confidence", &R::confidence), field("evidenceTurnIDs", &R::evidenceTurnIDs),
                               field("model", &R::model), field("promptVersion", &R::promptVersion));
    }
    std::string encoded() const;
    static InPersonTherapistRoleClassificationResult decode(std::string_view json);
};

struct InPersonTherapistRoleClassificationRequest {
    struct Speaker {
        std::string speakerID;
        double firstTurnSeconds = 0;
        int64_t turnCount = 0;
        double spokenDurationSeconds = 0;
        bool operator==(const Speaker&) const = default;
        static constexpr auto fields() {
            using R = Speaker;
            using platform::foundation::field;
            return std::make_tuple(field("speakerID", &R::speakerID), field("firstTurnSeconds", &R::firstTurnSeconds),
                                   field("turnCount", &R::turnCount),
                                   field("spokenDurationSeconds", &R::spokenDurationSeconds));
        }
    };
    struct Turn {
        std::string turnID;
        std::optional<std::string> speakerID;
        std::string text;
        bool operator==(const Turn&) const = default;
        static constexpr auto fields() {
            using R = Turn;
            using platform::foundation::field;
            return std::make_tuple(field("turnID", &R::turnID), field("speakerID", &R::speakerID),
                                   field("text", &R::text));
        }
    };
    UUID sessionID;
    std::string transcriptVersionID;
    std::string diarizationVersionID;
    std::string detectorPolicyVersion;
    std::vector<Speaker> speakers;
    std::vector<Turn> turns;
    bool operator==(const InPersonTherapistRoleClassificationRequest&) const = default;
    static constexpr auto fields() {
        using R = InPersonTherapistRoleClassificationRequest;
        using platform::foundation::field;
        return std::make_tuple(field("sessionID", &R::sessionID), field("transcriptVersionID", &R::transcriptVersionID),
                               field("diarizationVersionID", &R::diarizationVersionID),
                               field("detectorPolicyVersion", &R::detectorPolicyVersion),
                               field("speakers", &R::speakers), field("turns", &R::turns));
    }

    std::string encoded() const;  // sorted keys
    static InPersonTherapistRoleClassificationRequest decode(std::string_view json);
    // 2 to 8 speakers, no speaker id twice.
    bool hasClassifiableSpeakers() const;
    // SHA-256 hex of "model=<m>\nprompt=<p>\n" followed by the sorted-keys JSON.
    std::string fingerprint(std::string_view model, std::string_view promptVersion) const;
};

// ---------------------------------------------------------------- persisted diarization

struct PersistedDiarizationResult {
    int64_t schemaVersion = 0;  // 0 unlinked, 1 linked to an ASR run
    std::string modelVersion;
    std::optional<std::string> modelID;
    std::optional<std::string> modelProfileID;
    std::vector<DiarizationSpeakerSegment> segments;
    std::vector<DiarizedWord> words;
    std::vector<AnonymousSpeakerTurn> turns;
    double assignmentCoverage = 0;
    std::optional<TwoSpeakerRoleAssignment> roleAssignment;
    std::optional<AttributionASRSourceIdentity> asrSourceIdentity;
    bool operator==(const PersistedDiarizationResult&) const = default;

    std::string encoded() const;  // stored form (default encoder)
    static PersistedDiarizationResult decode(std::string_view json);

    // "<modelVersion>:<hex>" of the whole result.
    std::string contentDigest() const;
    // The same over the fields a legacy identifier covers.
    std::string legacyPayloadDigest() const;
    // The whole-result identifier, and for schema 0 the legacy one too.
    std::set<std::string> acceptableVersionIDs() const;
    // Coverage, segments, turns and words within their ranges.
    bool hasValidTiming() const;
};

}  // namespace velnor

namespace platform::foundation {
VELNOR_CODED_ENUM(velnor::SpeakerRoleAssignmentSource)
VELNOR_CODED_ENUM(velnor::RoleClassificationDecision)
VELNOR_CODED_ENUM(velnor::ReconciliationStatus)
}  // namespace platform::foundation
