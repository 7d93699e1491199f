#include "model/presentation/session_detail.h"

#include "model/documents/text.h"

namespace velnor {

namespace {
constexpr std::string_view kRawAudioRetentionSentence =
    "Raw audio is available for transcription retry for up to 7 days. After that, Velnor deletes it automatically.";
constexpr std::string_view kUnreadableSystemAudioMessage =
    "Velnor could not recover readable system audio from this recording. The recording was preserved where possible.";
}  // namespace

std::optional<TranscriptionFailureKind> classifyTranscriptionFailure(const std::optional<std::string>& message) {
    if (!message) return std::nullopt;
    std::string_view text = text::trimmed(*message);
    if (text.size() >= kRawAudioRetentionSentence.size() &&
        text.substr(text.size() - kRawAudioRetentionSentence.size()) == kRawAudioRetentionSentence) {
        text.remove_suffix(kRawAudioRetentionSentence.size());
        text = text::trimmed(text);
    }
    if (text ==
            "Velnor stopped recording because free storage is low. Your recorded audio has been saved. Free some "
            "space before transcribing the saved audio." ||
        text == "Your recording is saved. Free at least 1 GB of storage before processing it, then retry transcription.")
        return TranscriptionFailureKind::lowStorageAudioSaved;
    if (text ==
        "Velnor stopped recording because free storage is low. The source files have been retained, but at least one "
        "audio track could not be verified. Free some space before retrying recovery.")
        return TranscriptionFailureKind::lowStorageUnverifiedTracks;
    if (text ==
        "Velnor saved the recording up to the interruption, but some client audio may be missing. You can transcribe "
        "the saved audio, but please review the transcript carefully.")
        return TranscriptionFailureKind::interruptedRecording;
    if (text == "Velnor could not detect usable speech in the recording.") return TranscriptionFailureKind::noUsableSpeech;
    return std::nullopt;
}

bool isRetryLaterGenerationMessage(const std::optional<std::string>& message) {
    return message && (*message == "Your transcript is saved. Try again in a few minutes." ||
                       *message == "Your previous Note and transcript are still saved. Try again in a few minutes.");
}

std::string SessionDetailPresentation::displayTitle(DateTimeDisplayFormat format, const DisplayTimeZone& zone) const {
    if (!title.empty()) return title;
    return formatLongDate(startedAt.value_or(createdAt), format, zone);
}

std::string SessionDetailPresentation::resolvedNoteTemplateID(const std::optional<std::string>& defaultTemplatePreference,
                                                              const NoteTemplateLookup& templates) const {
    const std::string candidate = processNoteTemplateID ? *processNoteTemplateID
                                  : defaultTemplatePreference ? *defaultTemplatePreference
                                                              : std::string(kFallbackNoteTemplateID);
    if (candidate == "uk-clinical-note" || candidate == "brief_ehr_record_request_clinical_note_v1")
        return kFallbackNoteTemplateID;
    if (const auto found = templates.templateWithID(candidate)) return found->id;
    return kFallbackNoteTemplateID;
}

std::optional<std::string> SessionDetailPresentation::noteGenerationTranscript(
    const std::optional<std::string>& defaultTemplatePreference, const NoteTemplateLookup& templates,
    const FlatTranscriptLabelNeutralizer& neutralizer) const {
    const auto found = templates.templateWithID(resolvedNoteTemplateID(defaultTemplatePreference, templates));
    const bool neutralize = found && found->generationContext != NoteGenerationContext::therapy;
    auto relabel = [&](std::string_view text) {
        return neutralize ? neutralizer.neutralize(text, captureType) : std::string(text);
    };
    if (participantTranscript) return participantTranscript->displayText;
    if (noteGenerationTranscriptText) {
        const auto trimmed = text::trimmed(*noteGenerationTranscriptText);
        if (!trimmed.empty()) return relabel(trimmed);
    }
    if (!transcriptText) return std::nullopt;
    return relabel(*transcriptText);
}

bool SessionDetailPresentation::canRetrySavedAudio() const {
    if (state != SessionState::transcriptionFailed || !audioAsset) return false;
    if (transcriptionErrorMessage && *transcriptionErrorMessage == kUnreadableSystemAudioMessage) return false;
    if (audioAsset->therapistTrackStatus == AudioAssetStatus::pendingDeletion ||
        audioAsset->clientTrackStatus == AudioAssetStatus::pendingDeletion)
        return false;
    if (verifiedRetryAudioAvailable) return *verifiedRetryAudioAvailable;
    return audioAsset->therapistTrackPath.has_value() || audioAsset->clientTrackPath.has_value();
}

bool SessionDetailPresentation::processNoteOutdatedByTranscript() const {
    return velnor::processNoteOutdatedByTranscript(noteGenerationMetadata, transcriptVersionID, processNoteText);
}

bool SessionDetailPresentation::processNoteOutdatedByContext(const std::optional<std::string>& defaultTemplatePreference,
                                                             const NoteTemplateLookup& templates) const {
    return velnor::processNoteOutdatedByContext(noteGenerationMetadata, contextVersionID, processNoteText,
                                                processNoteTemplateID,
                                                resolvedNoteTemplateID(defaultTemplatePreference, templates), templates);
}

std::optional<ProcessNoteSourceOutcome> SessionDetailPresentation::applicableProcessNoteAttemptOutcome(
    const std::optional<std::string>& defaultTemplatePreference, const NoteTemplateLookup& templates) const {
    return velnor::applicableProcessNoteAttemptOutcome(
        noteGenerationMetadata, transcriptVersionID, resolvedNoteTemplateID(defaultTemplatePreference, templates),
        templates);
}

}  // namespace velnor
