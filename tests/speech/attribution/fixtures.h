#pragma once

// Small transcripts for the attribution tests: one therapist and one client,
// acoustic lanes with consistent evidence, and golden files.

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "speech/attribution/participant_transcript.h"

namespace velnor::testing_attribution {

inline UUID uuid(const char* text) { return *UUID::fromString(text); }

inline const UUID kSession = uuid("3F2504E0-4F89-11D3-9A0C-0305E82C3301");

inline ParticipantTranscriptModelProvenanceV1 provenance(std::optional<std::string> labelPolicy = std::nullopt) {
    return {"parakeet-tdt-v3", "nemotron3-streaming", kConfirmedParticipantsPolicy, std::string("1.0 (1)"),
            std::move(labelPolicy)};
}

inline SessionSpeakerV1 trackSpeaker(std::string id, SessionParticipantRoleV1 role, ParticipantDisplayLabelV1 label,
                                     ParticipantAudioSourceV1 source = ParticipantAudioSourceV1::microphone) {
    SessionSpeakerV1 s;
    s.id = {std::move(id)};
    s.source = source;
    s.role = role;
    s.roleProvenance = ParticipantRoleProvenanceV1::trackRouting;
    s.displayLabel = label;
    return s;
}

inline SessionSpeakerV1 laneSpeaker(std::string lane, double seconds, double share, bool dominant,
                                    ParticipantDisplayLabelV1 label, std::optional<double> firstSpeech = 0.0,
                                    ParticipantAudioSourceV1 source = ParticipantAudioSourceV1::microphone) {
    SessionSpeakerV1 s;
    s.id = {"acoustic:" + lane};
    s.acousticLaneID = lane;
    s.source = source;
    const bool substantial = dominant || (seconds >= 10 && share >= 0.05);
    s.disposition = substantial ? SessionSpeakerDispositionV1::confirmed : SessionSpeakerDispositionV1::phantom;
    s.displayLabel = label;
    s.firstSubstantiveSpeechSeconds = firstSpeech;
    s.finalizedActivity = FinalizedSpeakerActivityV1{seconds, share, dominant};
    return s;
}

inline StructuredTranscriptTurnV1 turn(int64_t index, std::optional<std::string> speaker, std::string text,
                                       std::optional<double> start, std::optional<double> end,
                                       ParticipantAudioSourceV1 source, TranscriptAttributionProvenanceV1 attribution) {
    StructuredTranscriptTurnV1 t;
    t.id = nameBasedID("test-turn:" + std::to_string(index) + ":" + text);
    t.orderIndex = index;
    if (speaker) t.speakerID = SessionSpeakerID{*speaker};
    t.startTimeSeconds = start;
    t.endTimeSeconds = end;
    t.text = std::move(text);
    t.source = source;
    t.attribution = attribution;
    return t;
}

inline StructuredTranscriptTurnV1 warning(int64_t index, std::string text) {
    return turn(index, std::nullopt, std::move(text), std::nullopt, std::nullopt, ParticipantAudioSourceV1::unknown,
                TranscriptAttributionProvenanceV1::unattributed);
}

// A therapist and a client, both track-routed, one turn each.
inline SessionParticipantTranscriptV1 therapistAndClient(const std::string& a = "Hello there.",
                                                         const std::string& b = "Hi doctor.") {
    SessionParticipantTranscriptV1 t;
    t.schemaVersion = 2;
    t.sessionID = kSession;
    t.speakers = {trackSpeaker("therapist", SessionParticipantRoleV1::therapist, ParticipantDisplayLabelV1::therapist),
                  trackSpeaker("client", SessionParticipantRoleV1::client, ParticipantDisplayLabelV1::client,
                               ParticipantAudioSourceV1::systemAudio)};
    t.turns = {turn(0, "therapist", a, 0.0, 1.0, ParticipantAudioSourceV1::microphone,
                    TranscriptAttributionProvenanceV1::direct),
               turn(1, "client", b, 1.5, 2.0, ParticipantAudioSourceV1::systemAudio,
                    TranscriptAttributionProvenanceV1::direct)};
    t.provenance = provenance();
    return t;
}

inline std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Golden bytes; VELNOR_UPDATE_GOLDEN=1 writes them anew.
inline std::string golden(const std::string& name, const std::string& produced) {
    const std::string path = std::string(VELNOR_ATTRIBUTION_GOLDEN_DIR) + "/" + name;
    if (const char* update = std::getenv("VELNOR_UPDATE_GOLDEN"); update && std::string(update) == "1") {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << produced;
    }
    return readFile(path);
}

}  // namespace velnor::testing_attribution
