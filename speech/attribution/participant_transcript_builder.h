#pragma once

// Turns the timed words of the two tracks and the speaker segments of
// diarization into a validated participant transcript; applies role
// assignments to it; and the small projections beside it. Pure functions:
// no state, no clock, no I/O; the same input always gives the same
// transcript, turn identifiers included.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "model/presentation/transcript_utterance.h"
#include "speech/attribution/attribution_records.h"
#include "speech/attribution/participant_transcript.h"

namespace velnor {

struct SessionDiarizationFinalResult;

class ParticipantTranscriptBuilderError : public Error {
public:
    enum class Kind { invalidWordTiming, invalidWordText, invalidDiarizationSegment, invalidInPersonRoleAssignment };
    explicit ParticipantTranscriptBuilderError(Kind kind);
    Kind kind() const noexcept { return kind_; }
    bool operator==(const ParticipantTranscriptBuilderError& other) const { return kind_ == other.kind_; }

private:
    Kind kind_;
};

struct ParticipantTranscriptBuildInput {
    UUID sessionID;
    SessionRecordingMode recordingMode = SessionRecordingMode::inPerson;
    std::vector<TranscriptWord> microphoneWords;
    std::vector<TranscriptWord> systemWords;
    std::vector<DiarizationSpeakerSegment> diarizationSegments;
    std::vector<std::string> transcriptWarnings;
    std::string transcriptionModelProfile;
    std::string diarizationModelProfile;
    std::optional<std::string> runtimeVersion;
};

// A word with the speaker it was given.
struct AssignedWord {
    TranscriptWord word;
    std::optional<SessionSpeakerID> speakerID;
    ParticipantAudioSourceV1 source = ParticipantAudioSourceV1::unknown;
    TranscriptAttributionProvenanceV1 attribution = TranscriptAttributionProvenanceV1::unattributed;
    bool operator==(const AssignedWord&) const = default;
};

inline constexpr const char* kRemoteTherapistSpeakerID = "track:microphone-therapist";

struct ParticipantTranscriptBuilder {
    static SessionParticipantTranscriptV1 build(const ParticipantTranscriptBuildInput& input);
    static void validateWords(const std::vector<TranscriptWord>& words);
    static std::vector<AssignedWord> applyingVocabularyReplacements(const std::vector<AssignedWord>& words);

    static SessionParticipantTranscriptV1 applyingRoleAssignment(const InPersonTherapistRoleAssignment& assignment,
                                                                 const SessionParticipantTranscriptV1& transcript);
    static SessionParticipantTranscriptV1 applyingTwoSpeakerRoleAssignment(const TwoSpeakerRoleAssignment& assignment,
                                                                           const SessionParticipantTranscriptV1& transcript);

    static std::vector<DiarizationSpeakerSegment> diarizationSegments(const SessionDiarizationFinalResult& result);
    // (turns of confirmed lanes, sorted distinct lane ids); validates first.
    static std::pair<std::vector<AnonymousSpeakerTurn>, std::vector<std::string>> anonymousSpeakerTurns(
        const SessionParticipantTranscriptV1& transcript);
    static std::string plainWordText(const std::vector<TranscriptSegment>& segments,
                                     const std::vector<TranscriptToken>& tokens,
                                     const std::optional<std::vector<TranscriptWord>>& timedWords);
};

// The transcript's timed turns as utterances numbered without gaps.
std::vector<TranscriptUtterance> participantTranscriptUtterances(const SessionParticipantTranscriptV1& transcript);

// The word a vocabulary replacement stands for, when the run is exactly the
// one it was made for; none otherwise.
std::optional<TranscriptWord> mergedVocabularyReplacementWord(const std::vector<TranscriptWord>& words,
                                                              const TranscriptWordReplacement& replacement);

}  // namespace velnor
