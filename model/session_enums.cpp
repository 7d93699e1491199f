#include "model/session_enums.h"

namespace velnor {

const std::array<std::pair<SessionState, const char*>, 8>& EnumCases<SessionState>::table() {
    static const std::array<std::pair<SessionState, const char*>, 8> t{{
        {SessionState::draft, "draft"},
        {SessionState::recording, "recording"},
        {SessionState::paused, "paused"},
        {SessionState::processingTranscription, "processing_transcription"},
        {SessionState::processingNote, "processing_note"},
        {SessionState::complete, "complete"},
        {SessionState::transcriptionFailed, "transcription_failed"},
        {SessionState::noteFailed, "note_failed"},
    }};
    return t;
}

const std::array<std::pair<AudioAssetStatus, const char*>, 5>& EnumCases<AudioAssetStatus>::table() {
    static const std::array<std::pair<AudioAssetStatus, const char*>, 5> t{{
        {AudioAssetStatus::pending, "pending"},
        {AudioAssetStatus::recording, "recording"},
        {AudioAssetStatus::finalized, "finalized"},
        {AudioAssetStatus::pendingDeletion, "pendingDeletion"},
        {AudioAssetStatus::deleted, "deleted"},
    }};
    return t;
}

const std::array<std::pair<AudioTrackKind, const char*>, 2>& EnumCases<AudioTrackKind>::table() {
    static const std::array<std::pair<AudioTrackKind, const char*>, 2> t{{
        {AudioTrackKind::mic, "mic"},
        {AudioTrackKind::system, "system"},
    }};
    return t;
}

const std::array<std::pair<TranscriptSpeaker, const char*>, 3>& EnumCases<TranscriptSpeaker>::table() {
    static const std::array<std::pair<TranscriptSpeaker, const char*>, 3> t{{
        {TranscriptSpeaker::therapist, "therapist"},
        {TranscriptSpeaker::client, "client"},
        {TranscriptSpeaker::unattributed, "unattributed"},
    }};
    return t;
}

const std::array<std::pair<SessionDictationState, const char*>, 7>& EnumCases<SessionDictationState>::table() {
    static const std::array<std::pair<SessionDictationState, const char*>, 7> t{{
        {SessionDictationState::capturing, "capturing"},
        {SessionDictationState::transcribing, "transcribing"},
        {SessionDictationState::failed, "failed"},
        {SessionDictationState::noWordsRecognised, "noWordsRecognised"},
        {SessionDictationState::committed, "committed"},
        {SessionDictationState::discardPending, "discardPending"},
        {SessionDictationState::expired, "expired"},
    }};
    return t;
}

const std::array<std::pair<SessionAttributionWorkflowState, const char*>, 11>&
EnumCases<SessionAttributionWorkflowState>::table() {
    using S = SessionAttributionWorkflowState;
    static const std::array<std::pair<S, const char*>, 11> t{{
        {S::finalizingASR, "finalizingASR"},
        {S::diarizing, "diarizing"},
        {S::waitingForResources, "waiting_for_resources"},
        {S::classifyingRoles, "classifyingRoles"},
        {S::awaitingRoleConfirmation, "awaitingRoleConfirmation"},
        {S::restartRequiredASR, "restart_required_asr"},
        {S::restartRequiredDiarization, "restart_required_diarization"},
        {S::resumeClaimedASR, "resume_claimed_asr"},
        {S::resumeClaimedDiarization, "resume_claimed_diarization"},
        {S::finalized, "finalized"},
        {S::failed, "failed"},
    }};
    return t;
}

SessionDictationState dictationState(std::string_view stateRaw) {
    return fromRawValue<SessionDictationState>(stateRaw).value_or(SessionDictationState::failed);
}

namespace {
bool holdsDictationAddendum(const std::string& text) {
    if (text.find("Dictated by therapist") != std::string::npos) return true;
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string_view line(text.data() + start, end - start);
        while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
        while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
        if (line == "Dictated by participant") return true;
        start = end + 1;
    }
    return false;
}
}  // namespace

std::optional<SessionCaptureType> resolvedCaptureType(std::optional<SessionCaptureType> explicitType,
                                                      const std::optional<std::string>& transcriptText) {
    if (explicitType) return explicitType;
    if (transcriptText && holdsDictationAddendum(*transcriptText)) return SessionCaptureType::dictate;
    return std::nullopt;
}

std::optional<SessionCaptureType> captureTypeFromRecordingMode(std::string_view modeRaw) {
    if (modeRaw == "remote") return SessionCaptureType::remote;
    if (modeRaw == "inPerson") return SessionCaptureType::inPerson;
    if (modeRaw == "dictation") return SessionCaptureType::dictate;
    return std::nullopt;
}

}  // namespace velnor
