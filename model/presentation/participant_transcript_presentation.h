#pragma once

// The attributed transcript as shown. Built by speaker attribution; declared
// here because the session detail carries it.

#include <optional>
#include <string>
#include <vector>

#include "model/documents/enum_coding.h"
#include "platform/foundation/uuid.h"

namespace velnor {

// A speaker of a transcript, by its text; equal and ordered as the text.
struct SessionSpeakerID {
    std::string rawValue;
    auto operator<=>(const SessionSpeakerID&) const = default;
};

enum class SessionParticipantRoleV1 { therapist, client };
VELNOR_RAW_CASES(SessionParticipantRoleV1, {SessionParticipantRoleV1::therapist, "therapist"},
                 {SessionParticipantRoleV1::client, "client"})

struct ParticipantTranscriptSpeakerPresentation {
    SessionSpeakerID id;
    std::string displayLabel;
    std::optional<SessionParticipantRoleV1> role;
    bool operator==(const ParticipantTranscriptSpeakerPresentation&) const = default;
};

struct ParticipantTranscriptTurnPresentation {
    enum class Kind { speech, recordingWarning, dictationHeading, dictationText };
    platform::foundation::UUID id;
    std::optional<SessionSpeakerID> speakerID;
    std::optional<std::string> displayLabel;
    std::string text;
    Kind kind = Kind::speech;
    bool operator==(const ParticipantTranscriptTurnPresentation&) const = default;
};

struct ParticipantTranscriptPresentation {
    std::vector<ParticipantTranscriptSpeakerPresentation> speakers;
    std::vector<ParticipantTranscriptTurnPresentation> turns;
    std::string displayText;
    bool operator==(const ParticipantTranscriptPresentation&) const = default;
};

}  // namespace velnor

namespace platform::foundation {
VELNOR_CODED_ENUM(velnor::SessionParticipantRoleV1)
}
