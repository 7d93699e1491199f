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

struct SessionProcessingProgress {
    enum class Stage { preparingAudio, transcribing, identifyingSpeakers, labellingSpeakers, savingTranscript };
    // What views see.
    struct Snapshot {
        Stage stage = Stage::preparingAudio;
        int percent = 0;
        bool operator==(const Snapshot&) const = default;
    };

    UUID token;
    double audioSeconds = 0;
    bool includesSpeakerLabels = false;
    Stage stage = Stage::preparingAudio;
    double activeStageSeconds = 0;
    double measuredFraction = 0;
    double displayedPercent = 0;
    bool isComplete = false;
    bool operator==(const SessionProcessingProgress&) const = default;

    // Moves a progress of this run forward only; a finished one stays.
    void advance(Stage target, const UUID& runToken) {
        if (runToken != token || isComplete || target <= stage) return;
        stage = target;
        activeStageSeconds = 0;
    }
};

// ---- diarization

class SessionDiarizationClient {
public:
    virtual ~SessionDiarizationClient() = default;
};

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

