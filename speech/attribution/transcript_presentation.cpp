#include "speech/attribution/transcript_presentation.h"

#include <algorithm>
#include <limits>
#include <map>

#include "model/documents/text.h"
#include "model/presentation/transcript_utterance.h"
#include "platform/crypto/sha256.h"
#include "speech/attribution/unicode_text.h"

namespace velnor {

namespace {

using Kind = ParticipantTranscriptTurnPresentation::Kind;
using Src = ParticipantAudioSourceV1;

std::string sourceLabel(Src source) {
    switch (source) {
        case Src::microphone: return "Local audio";
        case Src::systemAudio: return "Remote audio";
        default: return "Unattributed";
    }
}

const char* correctionMessage(ParticipantTranscriptCorrectionError::Kind kind) {
    using K = ParticipantTranscriptCorrectionError::Kind;
    switch (kind) {
        case K::structuredTranscriptUnavailable:
            return "The structured transcript is unavailable. Velnor preserved the existing transcript.";
        case K::turnNotFound: return "That transcript turn is no longer available.";
        case K::emptyTurnText: return "A transcript turn cannot be empty.";
        case K::dictationHeadingCannotBeEdited:
            return "The dictation heading identifies the source of the clarification. Edit its text below the heading.";
    }
    return "";
}

const char* codecMessage(ParticipantTranscriptRecordCodecError::Kind kind) {
    using K = ParticipantTranscriptRecordCodecError::Kind;
    switch (kind) {
        case K::metadataMismatch:
            return "The structured participant transcript metadata is inconsistent. The stored data has been preserved.";
        case K::invalidPayload:
            return "Velnor could not read the structured participant transcript. The stored data has been preserved.";
        default:
            return "The structured participant transcript does not match the session transcript. The stored data has "
                   "been preserved.";
    }
}

}  // namespace

ParticipantTranscriptPresentation makeParticipantTranscriptPresentation(const SessionParticipantTranscriptV1& t) {
    t.validate();
    const auto labels = t.displayLabelTextsBySpeakerID();
    const auto dictation = t.dictationTextTurnIDs();
    std::map<SessionSpeakerID, const SessionSpeakerV1*> byID;
    for (const auto& s : t.speakers) byID[s.id] = &s;
    auto labelOf = [&](const SessionSpeakerID& id) {
        const auto it = labels.find(id);
        if (it != labels.end()) return it->second;
        const auto s = byID.find(id);
        return s != byID.end() ? displayText(s->second->displayLabel) : std::string("Unattributed");
    };
    ParticipantTranscriptPresentation p;
    for (const auto& s : t.confirmedSpeakers()) p.speakers.push_back({s.id, labelOf(s.id), s.role});
    std::vector<const StructuredTranscriptTurnV1*> turns;
    for (const auto& turn : t.turns) turns.push_back(&turn);
    std::stable_sort(turns.begin(), turns.end(), [](auto* a, auto* b) { return a->orderIndex < b->orderIndex; });
    for (const auto* turn : turns) {
        ParticipantTranscriptTurnPresentation tp;
        tp.id = turn->id;
        tp.speakerID = turn->speakerID;
        tp.text = turn->text;
        if (turn->isDictationHeading()) {
            tp.kind = Kind::dictationHeading;
        } else if (dictation.count(turn->id)) {
            tp.kind = Kind::dictationText;
        } else if (turn->speakerID) {
            tp.kind = Kind::speech;
            tp.displayLabel = labelOf(*turn->speakerID);
        } else if (turn->isBare()) {
            tp.kind = Kind::recordingWarning;
        } else {
            tp.kind = Kind::speech;
            tp.displayLabel =
                turn->attribution == TranscriptAttributionProvenanceV1::genericClient ? "Client" : "Unattributed";
        }
        p.turns.push_back(std::move(tp));
    }
    p.displayText = t.flatTranscriptText(true);
    return p;
}

ParticipantTranscriptPresentation makeNeutralParticipantTranscriptPresentation(const SessionParticipantTranscriptV1& t) {
    const auto standard = makeParticipantTranscriptPresentation(t);
    std::map<SessionSpeakerID, int64_t> firstAppearance;
    for (const auto& turn : t.turns)
        if (turn.speakerID) {
            auto [it, inserted] = firstAppearance.emplace(*turn.speakerID, turn.orderIndex);
            if (!inserted) it->second = std::min(it->second, turn.orderIndex);
        }
    auto confirmed = t.confirmedSpeakers();
    std::stable_sort(confirmed.begin(), confirmed.end(), [&](const auto& a, const auto& b) {
        const auto fa = firstAppearance.count(a.id) ? firstAppearance[a.id] : std::numeric_limits<int64_t>::max();
        const auto fb = firstAppearance.count(b.id) ? firstAppearance[b.id] : std::numeric_limits<int64_t>::max();
        if (fa != fb) return fa < fb;
        return a.id.rawValue < b.id.rawValue;
    });
    ParticipantTranscriptPresentation p;
    std::map<SessionSpeakerID, std::string> neutral;
    int counter = 0;
    for (const auto& s : confirmed) {
        std::string label;
        if (s.acousticLaneID && s.roleProvenance != ParticipantRoleProvenanceV1::legacyRecovered)
            label = "Speaker " + std::to_string(++counter);
        else
            label = sourceLabel(s.source);
        neutral[s.id] = label;
        p.speakers.push_back({s.id, label, std::nullopt});
    }
    std::map<UUID, const StructuredTranscriptTurnV1*> turnsByID;
    for (const auto& turn : t.turns) turnsByID[turn.id] = &turn;
    for (const auto& st : standard.turns) {
        ParticipantTranscriptTurnPresentation tp;
        tp.id = st.id;
        tp.speakerID = st.speakerID;
        tp.kind = st.kind;
        tp.text = st.text;
        if (st.kind == Kind::speech) {
            tp.displayLabel = st.speakerID && neutral.count(*st.speakerID) ? neutral[*st.speakerID]
                                                                           : sourceLabel(turnsByID[st.id]->source);
        } else if (st.kind == Kind::dictationHeading) {
            tp.text = kNeutralDictationHeadingText;
        }
        p.turns.push_back(std::move(tp));
    }
    std::string text;
    for (size_t i = 0; i < p.turns.size(); ++i) {
        const auto& turn = p.turns[i];
        if (i > 0) {
            const auto previous = p.turns[i - 1].kind;
            const bool blankLine = (previous == Kind::recordingWarning || previous == Kind::dictationHeading) &&
                                   turn.kind != Kind::recordingWarning;
            text += blankLine ? "\n\n" : "\n";
        }
        if (turn.displayLabel) text += *turn.displayLabel + "\t";
        text += turn.text;
    }
    p.displayText = std::move(text);
    return p;
}

std::string neutralizeFlatTranscriptSpeakerLabels(std::string_view text, std::optional<SessionRecordingMode> mode) {
    std::optional<SessionCaptureType> capture;
    if (mode == SessionRecordingMode::remote) capture = SessionCaptureType::remote;
    else if (mode == SessionRecordingMode::inPerson) capture = SessionCaptureType::inPerson;
    else if (mode == SessionRecordingMode::dictation) capture = SessionCaptureType::dictate;
    return neutralizeFlatTranscriptSpeakerLabels(text, capture);
}

bool isEligibleForTherapistCorrection(const std::vector<ParticipantTranscriptSpeakerPresentation>& speakers) {
    const auto therapists = std::count_if(speakers.begin(), speakers.end(),
                                          [](const auto& s) { return s.role == SessionParticipantRoleV1::therapist; });
    return speakers.size() >= 2 && speakers.size() <= 8 && therapists == 1;
}

bool needsInPersonTherapistIdentification(SessionRecordingMode mode, int64_t speakerCount, NoteGenerationContext context) {
    return context == NoteGenerationContext::therapy && mode == SessionRecordingMode::inPerson && speakerCount >= 2 && speakerCount <= 8;
}

// ---------------------------------------------------------------- corrections

ParticipantTranscriptCorrectionError::ParticipantTranscriptCorrectionError(Kind kind)
    : Error(correctionMessage(kind)), kind_(kind) {}

StructuredTranscriptTurnV1 correctingTurnText(const StructuredTranscriptTurnV1& turn, std::string_view text) {
    if (turn.isDictationHeading())
        throw ParticipantTranscriptCorrectionError(ParticipantTranscriptCorrectionError::Kind::dictationHeadingCannotBeEdited);
    auto out = turn;
    out.text = std::string(text);
    return out;
}

SessionParticipantTranscriptV1 applyingTurnTextCorrection(const SessionParticipantTranscriptV1& transcript,
                                                          const UUID& turnID, std::string_view text) {
    transcript.validate();
    auto out = transcript;
    const auto it = std::find_if(out.turns.begin(), out.turns.end(), [&](const auto& t) { return t.id == turnID; });
    if (it == out.turns.end())
        throw ParticipantTranscriptCorrectionError(ParticipantTranscriptCorrectionError::Kind::turnNotFound);
    *it = correctingTurnText(*it, text);
    out.validate();
    return out;
}

// ---------------------------------------------------------------- record codec

ParticipantTranscriptRecordCodecError::ParticipantTranscriptRecordCodecError(Kind kind, std::string field)
    : Error(codecMessage(kind)), kind_(kind), field_(std::move(field)) {}

std::string flatTranscriptFingerprint(std::string_view text) { return "sha256:" + platform::crypto::sha256Hex(text); }

std::optional<std::string> nonEmptyCanonicalText(std::string_view text) {
    if (text.empty() || text::trimmed(text).size() != text.size()) return std::nullopt;
    return std::string(text);
}

ValidatedParticipantTranscriptRecordPayload ValidatedParticipantTranscriptRecordPayload::make(
    const SessionParticipantTranscriptV1& transcript, std::string_view sourceTranscriptVersionID, Date now) {
    using K = ParticipantTranscriptRecordCodecError::Kind;
    const auto v1 = transcript.validate();
    const std::string a = v1.flatTranscriptText(false);
    const auto v2 = v1.validate();
    const std::string c = v2.flatTranscriptText(false);
    if (c != a) throw ParticipantTranscriptRecordCodecError(K::legacyProjectionMismatch);
    if (!nonEmptyCanonicalText(sourceTranscriptVersionID))
        throw ParticipantTranscriptRecordCodecError(K::invalidSourceTranscriptVersionID);
    const std::string json = encodeParticipantTranscriptSortedKeys(v2);
    ValidatedParticipantTranscriptRecordPayload p;
    p.sessionID = v2.sessionID;
    p.schemaVersion = v2.schemaVersion;
    p.policyVersion = v2.provenance.participantPolicyVersion;
    p.transcriptionModelProfile = v2.provenance.transcriptionModelProfile;
    p.diarizationModelProfile = v2.provenance.diarizationModelProfile;
    p.flatTranscriptFingerprint = velnor::flatTranscriptFingerprint(c);
    p.sourceTranscriptVersionID = std::string(sourceTranscriptVersionID);
    p.payloadData.assign(json.begin(), json.end());
    p.createdAt = now;
    p.updatedAt = now;
    return p;
}

SessionParticipantTranscriptRecord ValidatedParticipantTranscriptRecordPayload::record() const {
    SessionParticipantTranscriptRecord r;
    r.sessionID = sessionID;
    r.schemaVersion = schemaVersion;
    r.policyVersion = policyVersion;
    r.transcriptionModelProfile = transcriptionModelProfile;
    r.diarizationModelProfile = diarizationModelProfile;
    r.flatTranscriptFingerprint = flatTranscriptFingerprint;
    r.sourceTranscriptVersionID = sourceTranscriptVersionID;
    r.payloadData = payloadData;
    r.createdAt = createdAt;
    r.updatedAt = updatedAt;
    return r;
}

SessionParticipantTranscriptV1 ValidatedParticipantTranscriptRecordPayload::decodeTranscript(
    const SessionParticipantTranscriptRecord& row, std::string_view expectedFlatTranscriptText,
    std::string_view expectedSourceTranscriptVersionID) {
    using K = ParticipantTranscriptRecordCodecError::Kind;
    SessionParticipantTranscriptV1 t;
    try {
        t = decodeParticipantTranscript(std::string_view(reinterpret_cast<const char*>(row.payloadData.data()),
                                                         row.payloadData.size()));
        t.validate();
    } catch (...) {
        throw ParticipantTranscriptRecordCodecError(K::invalidPayload);
    }
    namespace ut = attribution_text;
    if (row.sessionID != t.sessionID) throw ParticipantTranscriptRecordCodecError(K::metadataMismatch, "sessionID");
    if (row.schemaVersion != t.schemaVersion) throw ParticipantTranscriptRecordCodecError(K::metadataMismatch, "schemaVersion");
    if (!ut::canonicallyEqual(row.policyVersion, t.provenance.participantPolicyVersion))
        throw ParticipantTranscriptRecordCodecError(K::metadataMismatch, "policyVersion");
    if (!ut::canonicallyEqual(row.transcriptionModelProfile, t.provenance.transcriptionModelProfile))
        throw ParticipantTranscriptRecordCodecError(K::metadataMismatch, "transcriptionModelProfile");
    if (!ut::canonicallyEqual(row.diarizationModelProfile, t.provenance.diarizationModelProfile))
        throw ParticipantTranscriptRecordCodecError(K::metadataMismatch, "diarizationModelProfile");
    if (!ut::canonicallyEqual(row.sourceTranscriptVersionID, expectedSourceTranscriptVersionID) ||
        !nonEmptyCanonicalText(row.sourceTranscriptVersionID))
        throw ParticipantTranscriptRecordCodecError(K::sourceTranscriptVersionMismatch);
    const std::string flat = t.flatTranscriptText(false);
    if (velnor::flatTranscriptFingerprint(flat) != row.flatTranscriptFingerprint)
        throw ParticipantTranscriptRecordCodecError(K::flatTranscriptFingerprintMismatch);
    if (!ut::canonicallyEqual(flat, expectedFlatTranscriptText))
        throw ParticipantTranscriptRecordCodecError(K::staleLegacyProjection);
    return t;
}

platform::persistence::Predicate<SessionParticipantTranscriptRecord> participantTranscriptRecordPredicate(const UUID& sessionID) {
    return platform::persistence::Predicate<SessionParticipantTranscriptRecord>::equal(
        &SessionParticipantTranscriptRecord::sessionID, sessionID);
}

void deleteParticipantTranscriptRecords(const UUID& sessionID, platform::persistence::ModelContext& context) {
    platform::persistence::FetchDescriptor<SessionParticipantTranscriptRecord> d;
    d.predicate = participantTranscriptRecordPredicate(sessionID);
    for (const auto& row : context.fetch(d)) context.remove(row);
}

}  // namespace velnor
