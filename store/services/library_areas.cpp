#include "store/services/library_areas.h"

#include <map>

#include "store/errors.h"

namespace velnor {

QCoro::Task<void> CaptureArea::prepareRecordedAudio(UUID, UUID, SpeechPipelineRunOptions) {
    throw AreaUnavailableError("recorded audio preparation");
    co_return;
}

QCoro::Task<void> SpeechOrchestrationArea::startTranscriptionScheduler(UUID, std::string) {
    throw AreaUnavailableError("transcription");
    co_return;
}

std::optional<ParticipantTranscriptTexts> SpeechOrchestrationArea::loadParticipantTranscriptTexts(const UUID&) {
    throw AreaUnavailableError("participant transcripts");
}

QCoro::Task<void> SpeechOrchestrationArea::regenerateNote(GeneratedNoteType, UUID) {
    throw AreaUnavailableError("note regeneration");
    co_return;
}

QCoro::Task<void> NoteGenerationArea::startNoteGeneration(UUID) {
    throw AreaUnavailableError("note generation");
    co_return;
}

QCoro::Task<std::vector<std::string>> AdditionalContextFilePicker::chooseAdditionalContextFileURLs() {
    throw AreaUnavailableError("additional-context file picker");
    co_return {};
}

std::optional<std::vector<uint8_t>> NoteGenerationArea::notesMetadataFingerprintBytes(const SessionRecord&, bool) {
    throw AreaUnavailableError("note generation source fingerprints");
}

void NoteGenerationArea::applyTranscriptEdit(const UUID&, const std::string&) {
    throw AreaUnavailableError("transcript editing");
}

bool NoteGenerationArea::applyProcessNoteEdit(const UUID&, const std::string&) {
    throw AreaUnavailableError("process note editing");
}

std::vector<SessionGroup> SessionGrouping::groups(const std::vector<SessionListItem>& sessions,
                                                  const std::vector<ClientPresentation>& clients,
                                                  const std::string& fallbackTitle) {
    std::vector<SessionGroup> result;
    std::map<UUID, size_t> groupOfClient;
    for (const auto& client : clients) {
        if (groupOfClient.count(client.id)) continue;
        groupOfClient[client.id] = result.size();
        result.push_back(SessionGroup{client.name, client.id, client.avatarColorName, {}});
    }
    SessionGroup unknown{fallbackTitle, std::nullopt, std::nullopt, {}};
    for (const auto& session : sessions) {
        auto it = session.clientID ? groupOfClient.find(*session.clientID) : groupOfClient.end();
        (it != groupOfClient.end() ? result[it->second] : unknown).sessions.push_back(session);
    }
    if (!unknown.sessions.empty()) result.push_back(std::move(unknown));
    return result;
}

}  // namespace velnor
