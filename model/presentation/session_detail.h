#pragma once

// The published detail of the selected session, the small values the detail
// screen exchanges with the store, and the values derived from a detail.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/documents/ask_conversation.h"
#include "model/documents/generated_notes_metadata.h"
#include "model/documents/generated_session_document.h"
#include "model/documents/note_templates.h"
#include "model/documents/recording_segment.h"
#include "model/presentation/date_format.h"
#include "model/presentation/participant_transcript_presentation.h"
#include "model/presentation/session_prep.h"
#include "model/presentation/transcript_utterance.h"
#include "model/session_enums.h"

namespace velnor {

enum class DetailTab { context, transcript, processNote };
VELNOR_RAW_CASES(DetailTab, {DetailTab::context, "Prep"}, {DetailTab::transcript, "Transcript"},
                 {DetailTab::processNote, "Note"})

enum class AttributionRecoveryStage { asr, diarization };
VELNOR_RAW_CASES(AttributionRecoveryStage, {AttributionRecoveryStage::asr, "asr"},
                 {AttributionRecoveryStage::diarization, "diarization"})

// The session's audio files as shown; paths are absolute file paths.
struct AudioAssetPresentation {
    std::optional<std::string> therapistTrackPath;
    std::optional<std::string> clientTrackPath;
    AudioAssetStatus therapistTrackStatus = AudioAssetStatus::pending;
    AudioAssetStatus clientTrackStatus = AudioAssetStatus::pending;
    int64_t captureSampleRate = 0;
    int64_t captureChannelCount = 0;
    std::optional<uint64_t> startedAtHostTime;
    std::optional<uint64_t> endedAtHostTime;
    bool operator==(const AudioAssetPresentation&) const = default;
};

struct ContextDictationPresentation {
    std::optional<UUID> sessionID;
    ContextDictationStatus status = ContextDictationStatus::idle;
    double level = 0;
    bool operator==(const ContextDictationPresentation&) const = default;
};

struct AudioInputDevicePresentation {
    uint32_t id = 0;
    std::string uid;
    std::string name;
    bool isDefault = false;
    bool isExternal = false;
    uint32_t transportType = 0;
    bool isHeadsetMicrophone = false;
    bool operator==(const AudioInputDevicePresentation&) const = default;
};

struct SessionProcessingRecoveryRequirement {
    AttributionRecoveryStage stage = AttributionRecoveryStage::asr;
    std::string message;
    bool operator==(const SessionProcessingRecoveryRequirement&) const = default;
};

enum class TranscriptionFailureKind { noUsableSpeech, lowStorageAudioSaved, lowStorageUnverifiedTracks, interruptedRecording };

// The recognised kind of a stored transcription failure message, if any.
std::optional<TranscriptionFailureKind> classifyTranscriptionFailure(const std::optional<std::string>& message);

// The two "try again in a few minutes" note failure messages.
bool isRetryLaterGenerationMessage(const std::optional<std::string>& message);

// Relabels a flat transcript for a non-therapy note (speaker attribution
// provides it).
class FlatTranscriptLabelNeutralizer {
public:
    virtual ~FlatTranscriptLabelNeutralizer() = default;
    virtual std::string neutralize(std::string_view flatTranscript, std::optional<SessionCaptureType> captureType) const = 0;
};

inline constexpr const char* kDefaultNoteTemplatePreferenceKey = "tarnwick.Velnor.defaultNoteTemplate";
inline constexpr const char* kFallbackNoteTemplateID = "psychodynamic-note";

struct SessionDetailPresentation {
    UUID id;
    std::string title;
    std::optional<std::string> subtitle;
    std::optional<UUID> clientID;
    std::optional<std::string> clientName;
    std::optional<std::string> clientAvatarColorName;
    bool isArchived = false;
    SessionState state = SessionState::draft;
    std::optional<Date> startedAt;
    std::optional<Date> endedAt;
    std::optional<int64_t> durationSeconds;
    std::optional<SessionCaptureType> captureType;
    std::optional<Date> recordingActiveStartedAt;
    std::optional<Date> recordingPausedAt;
    std::optional<double> recordingAccumulatedDurationSeconds;
    std::optional<std::string> contextText;
    std::optional<std::string> contextVersionID;
    std::optional<std::string> additionalContextText;
    bool hasPriorSessionsForClient = false;
    std::optional<std::string> transcriptText;
    std::optional<ParticipantTranscriptPresentation> participantTranscript;
    std::optional<std::string> noteGenerationTranscriptText;
    std::optional<std::string> transcriptVersionID;
    std::optional<std::string> processNoteText;
    std::optional<std::string> processNoteTemplateID;
    std::optional<GeneratedNotesMetadata> noteGenerationMetadata;
    std::vector<GeneratedSessionDocument> generatedDocuments;
    std::vector<AskVelnorConversationMessage> askVelnorConversation;
    std::optional<std::string> calendarEventID;
    std::optional<std::string> calendarID;
    std::optional<Date> calendarEventEndAt;
    std::optional<std::string> calendarMeetingURLString;
    std::optional<std::string> transcriptionErrorMessage;
    std::optional<SessionCaptureWarning> captureRecoveryWarning;
    std::optional<UUID> dictationWithoutWordsID;
    std::optional<bool> verifiedRetryAudioAvailable;
    bool transcriptHasMissingSpeakerLabels = false;
    std::optional<std::string> noteErrorMessage;
    std::optional<SessionProcessingRecoveryRequirement> processingRecoveryRequirement;
    Date createdAt;
    Date updatedAt;
    std::optional<AudioAssetPresentation> audioAsset;
    std::vector<TranscriptUtterance> utterances;
    std::optional<SessionPrepPresentation> sessionPrep;

    std::string displayTitle(DateTimeDisplayFormat format, const DisplayTimeZone& zone = DisplayTimeZone::current()) const;

    // The note template that applies: the session's, else the stored default
    // preference, else the fallback; retired and unknown ids give the fallback.
    std::string resolvedNoteTemplateID(const std::optional<std::string>& defaultTemplatePreference,
                                       const NoteTemplateLookup& templates) const;

    // The transcript text note generation and the assistant work from.
    std::optional<std::string> noteGenerationTranscript(const std::optional<std::string>& defaultTemplatePreference,
                                                        const NoteTemplateLookup& templates,
                                                        const FlatTranscriptLabelNeutralizer& neutralizer) const;

    bool isRecordingOrPaused() const {
        return state == SessionState::recording || state == SessionState::paused;
    }

    bool canRetrySavedAudio() const;

    bool processNoteOutdatedByTranscript() const;
    bool processNoteOutdatedByContext(const std::optional<std::string>& defaultTemplatePreference,
                                      const NoteTemplateLookup& templates) const;
    std::optional<ProcessNoteSourceOutcome> applicableProcessNoteAttemptOutcome(
        const std::optional<std::string>& defaultTemplatePreference, const NoteTemplateLookup& templates) const;

    bool operator==(const SessionDetailPresentation&) const = default;
};

}  // namespace velnor

namespace platform::foundation {
VELNOR_CODED_ENUM(velnor::DetailTab)
VELNOR_CODED_ENUM(velnor::AttributionRecoveryStage)
}  // namespace platform::foundation
