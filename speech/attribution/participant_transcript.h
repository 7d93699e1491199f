#pragma once

// The speaker-attributed transcript of one session: its speakers with roles,
// labels and speech evidence, its ordered turns, and the provenance of the
// models and policies that made it. Plain immutable values; every change
// returns a new value that is validated before it is returned.
//
// Validation checks its rules in a fixed order and throws the first failure;
// it never repairs. The flat text renders a validated transcript as one line
// per turn, either with the labels the user sees or with role labels only.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <map>
#include <tuple>
#include <vector>

#include "model/documents/enum_coding.h"
#include "model/error.h"
#include "model/presentation/participant_transcript_presentation.h"  // SessionSpeakerID, SessionParticipantRoleV1
#include "platform/foundation/fields.h"
#include "platform/foundation/uuid.h"

namespace velnor {

using platform::foundation::UUID;

enum class ParticipantAudioSourceV1 { microphone, systemAudio, unknown };
enum class SessionSpeakerDispositionV1 { confirmed, phantom };
enum class ParticipantRoleProvenanceV1 { trackRouting, model, user, legacyRecovered, unavailable };
enum class TranscriptAttributionProvenanceV1 { direct, reassigned, genericClient, unattributed, legacyRecovered };
enum class ParticipantDisplayLabelV1 {
    therapist,
    client,
    partner1,
    partner2,
    speaker1,
    speaker2,
    speaker3,
    speaker4,
    speaker5,
    speaker6,
    speaker7,
    speaker8,
    unattributed,
};

VELNOR_RAW_CASES(ParticipantAudioSourceV1, {ParticipantAudioSourceV1::microphone, "microphone"},
                 {ParticipantAudioSourceV1::systemAudio, "system_audio"}, {ParticipantAudioSourceV1::unknown, "unknown"})
VELNOR_RAW_CASES(SessionSpeakerDispositionV1, {SessionSpeakerDispositionV1::confirmed, "confirmed"},
                 {SessionSpeakerDispositionV1::phantom, "phantom"})
VELNOR_RAW_CASES(ParticipantRoleProvenanceV1, {ParticipantRoleProvenanceV1::trackRouting, "track_routing"},
                 {ParticipantRoleProvenanceV1::model, "model"}, {ParticipantRoleProvenanceV1::user, "user"},
                 {ParticipantRoleProvenanceV1::legacyRecovered, "legacy_recovered"},
                 {ParticipantRoleProvenanceV1::unavailable, "unavailable"})
VELNOR_RAW_CASES(TranscriptAttributionProvenanceV1, {TranscriptAttributionProvenanceV1::direct, "direct"},
                 {TranscriptAttributionProvenanceV1::reassigned, "reassigned"},
                 {TranscriptAttributionProvenanceV1::genericClient, "generic_client"},
                 {TranscriptAttributionProvenanceV1::unattributed, "unattributed"},
                 {TranscriptAttributionProvenanceV1::legacyRecovered, "legacy_recovered"})
VELNOR_RAW_CASES(ParticipantDisplayLabelV1, {ParticipantDisplayLabelV1::therapist, "therapist"},
                 {ParticipantDisplayLabelV1::client, "client"}, {ParticipantDisplayLabelV1::partner1, "partner_1"},
                 {ParticipantDisplayLabelV1::partner2, "partner_2"}, {ParticipantDisplayLabelV1::speaker1, "speaker_1"},
                 {ParticipantDisplayLabelV1::speaker2, "speaker_2"}, {ParticipantDisplayLabelV1::speaker3, "speaker_3"},
                 {ParticipantDisplayLabelV1::speaker4, "speaker_4"}, {ParticipantDisplayLabelV1::speaker5, "speaker_5"},
                 {ParticipantDisplayLabelV1::speaker6, "speaker_6"}, {ParticipantDisplayLabelV1::speaker7, "speaker_7"},
                 {ParticipantDisplayLabelV1::speaker8, "speaker_8"},
                 {ParticipantDisplayLabelV1::unattributed, "unattributed"})

// "Therapist", "Client", "Partner 1", "Speaker 3", "Unattributed", ...
std::string displayText(ParticipantDisplayLabelV1 label);
// speaker1 for 1 ... speaker8 for 8.
ParticipantDisplayLabelV1 speakerLabel(int number);

struct FinalizedSpeakerActivityV1 {
    double coalescedSpeechDurationSeconds = 0;
    double speechShare = 0;
    bool isDominantSpeaker = false;
    bool operator==(const FinalizedSpeakerActivityV1&) const = default;
    static constexpr auto fields() {
        using R = FinalizedSpeakerActivityV1;
        using platform::foundation::field;
        return std::make_tuple(field("coalescedSpeechDurationSeconds", &R::coalescedSpeechDurationSeconds),
                               field("speechShare", &R::speechShare),
                               field("isDominantSpeaker", &R::isDominantSpeaker));
    }
};

struct SessionSpeakerV1 {
    SessionSpeakerID id;
    std::optional<std::string> acousticLaneID;
    ParticipantAudioSourceV1 source = ParticipantAudioSourceV1::unknown;
    SessionSpeakerDispositionV1 disposition = SessionSpeakerDispositionV1::confirmed;
    std::optional<SessionParticipantRoleV1> role;
    ParticipantRoleProvenanceV1 roleProvenance = ParticipantRoleProvenanceV1::unavailable;
    std::optional<double> roleConfidence;
    ParticipantDisplayLabelV1 displayLabel = ParticipantDisplayLabelV1::speaker1;
    std::optional<double> firstSubstantiveSpeechSeconds;
    std::optional<FinalizedSpeakerActivityV1> finalizedActivity;  // exactly for acoustic speakers
    bool operator==(const SessionSpeakerV1&) const = default;
};

struct StructuredTranscriptTurnV1 {
    UUID id;
    int64_t orderIndex = 0;
    std::optional<SessionSpeakerID> speakerID;
    std::optional<double> startTimeSeconds;
    std::optional<double> endTimeSeconds;
    std::string text;
    ParticipantAudioSourceV1 source = ParticipantAudioSourceV1::unknown;
    TranscriptAttributionProvenanceV1 attribution = TranscriptAttributionProvenanceV1::unattributed;
    bool operator==(const StructuredTranscriptTurnV1&) const = default;

    // No speaker, no times, source unknown, attribution unattributed: a
    // warning line or a dictation heading.
    bool isBare() const;
    // A bare turn reading "Dictated by therapist" or "Dictated by participant".
    bool isDictationHeading() const;
};

struct ParticipantTranscriptModelProvenanceV1 {
    std::string transcriptionModelProfile;
    std::string diarizationModelProfile;
    std::string participantPolicyVersion;
    std::optional<std::string> runtimeVersion;
    std::optional<std::string> labelPolicyVersion;
    bool operator==(const ParticipantTranscriptModelProvenanceV1&) const = default;
    static constexpr auto fields() {
        using R = ParticipantTranscriptModelProvenanceV1;
        using platform::foundation::field;
        return std::make_tuple(field("transcriptionModelProfile", &R::transcriptionModelProfile),
                               field("diarizationModelProfile", &R::diarizationModelProfile),
                               field("participantPolicyVersion", &R::participantPolicyVersion),
                               field("runtimeVersion", &R::runtimeVersion),
                               field("labelPolicyVersion", &R::labelPolicyVersion));
    }
};

inline constexpr const char* kConfirmedParticipantsPolicy = "confirmed-participants-v1";
inline constexpr const char* kTherapistAndClientsLabelPolicy = "therapist-and-clients-v1";
inline constexpr double kConfirmedSpeakerMinimumSpeechSeconds = 10.0;
inline constexpr double kConfirmedSpeakerMinimumShare = 0.05;
inline constexpr const char* kDictationHeadingText = "Dictated by therapist";
inline constexpr const char* kNeutralDictationHeadingText = "Dictated by participant";

class ParticipantTranscriptValidationError : public Error {
public:
    enum class Kind {
        unsupportedSchemaVersion,
        tooManyAcousticSpeakers,
        invalidProvenance,
        duplicateSpeakerID,
        invalidSpeakerID,
        duplicateAcousticLaneID,
        invalidAcousticLaneID,
        duplicateDisplayLabel,
        multipleTherapists,
        invalidRoleConfidence,
        roleConfidenceWithoutRole,
        invalidFirstSpeechTime,
        phantomHasParticipantRole,
        roleDisplayMismatch,
        roleProvenanceMismatch,
        incompleteSpeakerEvidence,
        speakerDispositionEvidenceMismatch,
        invalidDominantSpeakerEvidence,
        inconsistentSpeakerSpeechShare,
        invalidClientTopology,
        invalidPartnerOrdering,
        duplicateTurnID,
        invalidTurnOrder,
        emptyTurnText,
        incompleteTurnTiming,
        invalidTurnTiming,
        nonMonotonicTurnTiming,
        turnReferencesUnconfirmedSpeaker,
        attributedTurnMissingSpeaker,
        attributionSpeakerMismatch,
        genericClientRequiresSystemAudio,
        invalidSpeakerEvidence,
        invalidConfirmationPolicy,
    };
    // The two carrying cases take their integer; every other case none.
    explicit ParticipantTranscriptValidationError(Kind kind, std::optional<int64_t> value = std::nullopt);

    Kind kind() const noexcept { return kind_; }
    std::optional<int64_t> value() const noexcept { return value_; }
    bool operator==(const ParticipantTranscriptValidationError& other) const {
        return kind_ == other.kind_ && value_ == other.value_;
    }
    static std::string caseName(Kind kind);

private:
    Kind kind_;
    std::optional<int64_t> value_;
};

struct SessionParticipantTranscriptV1 {
    int64_t schemaVersion = 2;
    UUID sessionID;
    std::vector<SessionSpeakerV1> speakers;
    std::vector<StructuredTranscriptTurnV1> turns;
    ParticipantTranscriptModelProvenanceV1 provenance;
    bool operator==(const SessionParticipantTranscriptV1&) const = default;

    std::vector<SessionSpeakerV1> confirmedSpeakers() const;

    // Returns the transcript unchanged or throws the first failing rule.
    const SessionParticipantTranscriptV1& validate() const;

    // One line per turn; throws the validation error.
    std::string flatTranscriptText(bool usesDisplayLabels) const;
    // Speaker id -> the label text shown (relabelled as clients under the
    // therapist-and-clients label policy).
    std::map<SessionSpeakerID, std::string> displayLabelTextsBySpeakerID() const;
    // Ids of the turns that directly follow a dictation heading and carry its text.
    std::set<UUID> dictationTextTurnIDs() const;
    // The dictation as a heading turn and a text turn with ids derived from
    // dictationID; throws emptyTurnText, duplicateTurnID or a validation error.
    SessionParticipantTranscriptV1 appendingDictationAddendum(std::string_view dictationText,
                                                              const UUID& dictationID) const;
};

// Checks a participant confirmation policy; throws invalidConfirmationPolicy.
struct ConfirmationPolicy {
    std::string version;
    double minimumSpeechSeconds = 0;
    double minimumShare = 0;
};
ConfirmationPolicy validatedConfirmationPolicy(std::string version, double minimumSpeechSeconds,
                                               double minimumShare);

// "Client 1" ... "Client 8".
const std::vector<std::string>& clientOrdinalLabels();

// The first 16 bytes of SHA-256(name) marked as a name-based version-5 UUID.
UUID nameBasedID(std::string_view name);
// nameBasedID of "velnor-legacy-turn-v1:<UUID>:<index>:<name>".
UUID legacyTurnID(const UUID& id, int64_t index, std::string_view name);
// The text's lines trimmed, empty ones dropped, joined with single spaces.
std::string normalizedTurnText(std::string_view text);

// JSON of the stored form; decoding does not validate.
std::string encodeParticipantTranscriptSortedKeys(const SessionParticipantTranscriptV1& transcript);
// Throws platform::coding::DecodingError when unreadable.
SessionParticipantTranscriptV1 decodeParticipantTranscript(std::string_view json);

}  // namespace velnor

namespace platform::foundation {
VELNOR_CODED_ENUM(velnor::ParticipantAudioSourceV1)
VELNOR_CODED_ENUM(velnor::SessionSpeakerDispositionV1)
VELNOR_CODED_ENUM(velnor::ParticipantRoleProvenanceV1)
VELNOR_CODED_ENUM(velnor::TranscriptAttributionProvenanceV1)
VELNOR_CODED_ENUM(velnor::ParticipantDisplayLabelV1)
}  // namespace platform::foundation
