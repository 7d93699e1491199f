#pragma once

// A validated participant transcript as shown and sent to generation (the
// standard presentation with its labels and roles, the neutral one with
// numbered speakers and audio sources), the relabelling of flat text,
// corrections of one turn's text, and the codec of the stored row.

#include <optional>
#include <string>
#include <string_view>

#include "model/documents/note_templates.h"  // NoteGenerationContext
#include "model/presentation/participant_transcript_presentation.h"
#include "model/records.h"
#include "platform/persistence/context.h"
#include "speech/attribution/participant_transcript.h"
#include "speech/durable/durable_records.h"  // SessionRecordingMode

namespace velnor {

ParticipantTranscriptPresentation makeParticipantTranscriptPresentation(const SessionParticipantTranscriptV1& transcript);
ParticipantTranscriptPresentation makeNeutralParticipantTranscriptPresentation(const SessionParticipantTranscriptV1& transcript);
// The model's relabelling, keyed by the recording mode.
std::string neutralizeFlatTranscriptSpeakerLabels(std::string_view text, std::optional<SessionRecordingMode> mode);
bool isEligibleForTherapistCorrection(const std::vector<ParticipantTranscriptSpeakerPresentation>& speakers);
// True for therapy notes of in-person sessions with 2 to 8 speakers.
bool needsInPersonTherapistIdentification(SessionRecordingMode mode, int64_t speakerCount, NoteGenerationContext context);

// ---------------------------------------------------------------- corrections

class ParticipantTranscriptCorrectionError : public Error {
public:
    enum class Kind { structuredTranscriptUnavailable, turnNotFound, emptyTurnText, dictationHeadingCannotBeEdited };
    explicit ParticipantTranscriptCorrectionError(Kind kind);
    Kind kind() const noexcept { return kind_; }

private:
    Kind kind_;
};

SessionParticipantTranscriptV1 applyingTurnTextCorrection(const SessionParticipantTranscriptV1& transcript,
                                                          const UUID& turnID, std::string_view text);
StructuredTranscriptTurnV1 correctingTurnText(const StructuredTranscriptTurnV1& turn, std::string_view text);

// ---------------------------------------------------------------- record codec

class ParticipantTranscriptRecordCodecError : public Error {
public:
    enum class Kind {
        metadataMismatch,
        invalidPayload,
        legacyProjectionMismatch,
        flatTranscriptFingerprintMismatch,
        staleLegacyProjection,
        invalidSourceTranscriptVersionID,
        sourceTranscriptVersionMismatch,
    };
    explicit ParticipantTranscriptRecordCodecError(Kind kind, std::string field = {});
    Kind kind() const noexcept { return kind_; }
    const std::string& field() const noexcept { return field_; }  // metadataMismatch only
    bool operator==(const ParticipantTranscriptRecordCodecError& o) const { return kind_ == o.kind_ && field_ == o.field_; }

private:
    Kind kind_;
    std::string field_;
};

// "sha256:" and the lower-case hex SHA-256 of the text's UTF-8 bytes.
std::string flatTranscriptFingerprint(std::string_view text);
std::optional<std::string> nonEmptyCanonicalText(std::string_view text);

struct ValidatedParticipantTranscriptRecordPayload {
    UUID sessionID;
    int64_t schemaVersion = 0;
    std::string policyVersion;
    std::string transcriptionModelProfile;
    std::string diarizationModelProfile;
    std::string flatTranscriptFingerprint;
    std::string sourceTranscriptVersionID;
    platform::coding::Data payloadData;
    Date createdAt;
    Date updatedAt;
    bool operator==(const ValidatedParticipantTranscriptRecordPayload&) const = default;

    static ValidatedParticipantTranscriptRecordPayload make(const SessionParticipantTranscriptV1& transcript,
                                                            std::string_view sourceTranscriptVersionID, Date now);
    SessionParticipantTranscriptRecord record() const;
    static SessionParticipantTranscriptV1 decodeTranscript(const SessionParticipantTranscriptRecord& record,
                                                           std::string_view expectedFlatTranscriptText,
                                                           std::string_view expectedSourceTranscriptVersionID);
};

platform::persistence::Predicate<SessionParticipantTranscriptRecord> participantTranscriptRecordPredicate(const UUID& sessionID);
// Deletes every row of the session from the context; does not save.
void deleteParticipantTranscriptRecords(const UUID& sessionID, platform::persistence::ModelContext& context);

}  // namespace velnor
