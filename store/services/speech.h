#pragma once

// What the store holds of local speech: admission, transcription,
// diarization and speaker attribution. The services are reached through
// these interfaces; their behaviour arrives with the speech areas.

#include <optional>
#include <string>
#include <vector>

#include "model/diarization_deferral.h"
#include "platform/foundation/uuid.h"
#include "speech/admission/local_speech_resource_admission.h"
#include "speech/admission/session_resource_telemetry.h"
#include "capture/echo/processing_progress.h"

namespace velnor {

using platform::foundation::UUID;

// ---- local speech admission: the arbiter, the admission and the session
// resource telemetry come from speech/admission.

// ---- transcription

class TranscriptionService {
public:
    virtual ~TranscriptionService() = default;
};

// The compute headroom at one moment.
struct TranscriptionComputeHeadroomSnapshot {
    bool hasHeadroom = true;
    std::string reason;
    std::string telemetrySummary;
    bool operator==(const TranscriptionComputeHeadroomSnapshot&) const = default;
};

// ---- diarization

// The live diarization controller's client (speech/diarization/live); the
// store only hands one on.
class SessionDiarizationClient;

// ---- speaker attribution: the two role questions the store presents

struct SpeakerRoleConfirmationPresentation {
    UUID sessionID;
    std::string speakerOneID;
    std::string speakerTwoID;
    std::string speakerOneExcerpt;
    std::string speakerTwoExcerpt;
    bool operator==(const SpeakerRoleConfirmationPresentation&) const = default;
};

struct InPersonTherapistRoleConfirmationPresentation {
    enum class Mode { requiredDuringProcessing, completedSessionCorrection };
    struct SpeakerOption {
        std::string speakerID;
        std::string displayLabel;  // "speaker1" ... "speaker8"
        std::string excerpt;
        bool operator==(const SpeakerOption&) const = default;
    };

    UUID sessionID;
    std::vector<SpeakerOption> speakers;
    Mode mode = Mode::requiredDuringProcessing;
    std::optional<std::string> suggestedTherapistSpeakerID;
    bool operator==(const InPersonTherapistRoleConfirmationPresentation&) const = default;
};

}  // namespace velnor

