#include "speech/attribution/participant_transcript.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "model/documents/text.h"
#include "platform/coding/json.h"
#include "platform/crypto/sha256.h"
#include "speech/attribution/unicode_text.h"

namespace velnor {

namespace {

using Kind = ParticipantTranscriptValidationError::Kind;
namespace ut = attribution_text;

[[noreturn]] void fail(Kind kind, std::optional<int64_t> value = std::nullopt) {
    throw ParticipantTranscriptValidationError(kind, value);
}

const char* const kCaseNames[] = {
    "unsupportedSchemaVersion",
    "tooManyAcousticSpeakers",
    "invalidProvenance",
    "duplicateSpeakerID",
    "invalidSpeakerID",
    "duplicateAcousticLaneID",
    "invalidAcousticLaneID",
    "duplicateDisplayLabel",
    "multipleTherapists",
    "invalidRoleConfidence",
    "roleConfidenceWithoutRole",
    "invalidFirstSpeechTime",
    "phantomHasParticipantRole",
    "roleDisplayMismatch",
    "roleProvenanceMismatch",
    "incompleteSpeakerEvidence",
    "speakerDispositionEvidenceMismatch",
    "invalidDominantSpeakerEvidence",
    "inconsistentSpeakerSpeechShare",
    "invalidClientTopology",
    "invalidPartnerOrdering",
    "duplicateTurnID",
    "invalidTurnOrder",
    "emptyTurnText",
    "incompleteTurnTiming",
    "invalidTurnTiming",
    "nonMonotonicTurnTiming",
    "turnReferencesUnconfirmedSpeaker",
    "attributedTurnMissingSpeaker",
    "attributionSpeakerMismatch",
    "genericClientRequiresSystemAudio",
    "invalidSpeakerEvidence",
    "invalidConfirmationPolicy",
};

std::string describe(Kind kind, std::optional<int64_t> value) {
    std::string name = ParticipantTranscriptValidationError::caseName(kind);
    if (value) name += "(" + std::to_string(*value) + ")";
    return "The structured participant transcript is invalid (" + name + ").";
}

// Unique under canonical equivalence.
template <class Range, class Key>
bool allDistinct(const Range& items, Key key) {
    std::set<std::string> seen;
    for (const auto& item : items)
        if (!seen.insert(ut::nfc(key(item))).second) return false;
    return true;
}

bool isSpeakerLabel(ParticipantDisplayLabelV1 label, int64_t schemaVersion) {
    const int highest = schemaVersion == 1 ? 4 : 8;
    for (int n = 1; n <= highest; ++n)
        if (label == speakerLabel(n)) return true;
    return false;
}

bool idPrecedes(const SessionSpeakerID& a, const SessionSpeakerID& b) { return ut::nfc(a.rawValue) < ut::nfc(b.rawValue); }

void validateSpeaker(const SessionParticipantTranscriptV1& t, const SessionSpeakerV1& s) {
    if (s.roleConfidence && (!std::isfinite(*s.roleConfidence) || *s.roleConfidence < 0 || *s.roleConfidence > 1))
        fail(Kind::invalidRoleConfidence);
    if (s.firstSubstantiveSpeechSeconds &&
        (!std::isfinite(*s.firstSubstantiveSpeechSeconds) || *s.firstSubstantiveSpeechSeconds < 0))
        fail(Kind::invalidFirstSpeechTime);
    if (s.disposition == SessionSpeakerDispositionV1::phantom &&
        (s.role || s.roleProvenance != ParticipantRoleProvenanceV1::unavailable))
        fail(Kind::phantomHasParticipantRole);
    if (!s.role && s.roleConfidence) fail(Kind::roleConfidenceWithoutRole);
    if (s.acousticLaneID) {
        if (!s.finalizedActivity) fail(Kind::incompleteSpeakerEvidence);
        if (t.provenance.participantPolicyVersion != kConfirmedParticipantsPolicy) fail(Kind::invalidSpeakerEvidence);
        const auto& a = *s.finalizedActivity;
        if (!std::isfinite(a.coalescedSpeechDurationSeconds) || a.coalescedSpeechDurationSeconds < 0 ||
            !std::isfinite(a.speechShare) || a.speechShare < 0 || a.speechShare > 1)
            fail(Kind::invalidSpeakerEvidence);
    } else if (s.finalizedActivity || s.disposition != SessionSpeakerDispositionV1::confirmed ||
               (s.roleProvenance != ParticipantRoleProvenanceV1::trackRouting &&
                s.roleProvenance != ParticipantRoleProvenanceV1::legacyRecovered)) {
        fail(Kind::incompleteSpeakerEvidence);
    }
    if (!s.role) {
        if (s.roleProvenance != ParticipantRoleProvenanceV1::unavailable) fail(Kind::roleProvenanceMismatch);
        if (!isSpeakerLabel(s.displayLabel, t.schemaVersion)) fail(Kind::roleDisplayMismatch);
    } else if (*s.role == SessionParticipantRoleV1::therapist) {
        if (s.displayLabel != ParticipantDisplayLabelV1::therapist) fail(Kind::roleDisplayMismatch);
        if (s.roleProvenance == ParticipantRoleProvenanceV1::unavailable) fail(Kind::roleProvenanceMismatch);
    } else {
        if (s.displayLabel != ParticipantDisplayLabelV1::client && s.displayLabel != ParticipantDisplayLabelV1::partner1 &&
            s.displayLabel != ParticipantDisplayLabelV1::partner2)
            fail(Kind::roleDisplayMismatch);
        if (s.roleProvenance == ParticipantRoleProvenanceV1::unavailable) fail(Kind::roleProvenanceMismatch);
    }
}

void validateEvidenceGroup(const std::vector<const SessionSpeakerV1*>& group) {
    double total = 0;
    for (const auto* s : group) total += s->finalizedActivity->coalescedSpeechDurationSeconds;
    if (!std::isfinite(total) || !(total > 0)) fail(Kind::invalidDominantSpeakerEvidence);
    const SessionSpeakerV1* top = group.front();
    for (const auto* s : group) {
        const double d = s->finalizedActivity->coalescedSpeechDurationSeconds;
        const double topD = top->finalizedActivity->coalescedSpeechDurationSeconds;
        if (d > topD || (d == topD && idPrecedes(s->id, top->id))) top = s;
    }
    for (const auto* s : group) {
        const auto& a = *s->finalizedActivity;
        const double share = a.coalescedSpeechDurationSeconds / total;
        const bool isTop = ut::canonicallyEqual(s->id.rawValue, top->id.rawValue);
        if (!(std::fabs(a.speechShare - share) <= 1e-9)) fail(Kind::inconsistentSpeakerSpeechShare);
        if (a.isDominantSpeaker != isTop) fail(Kind::invalidDominantSpeakerEvidence);
        if (!std::isfinite(a.coalescedSpeechDurationSeconds) || a.coalescedSpeechDurationSeconds < 0 ||
            !std::isfinite(share) || share < 0 || share > 1)
            fail(Kind::invalidSpeakerEvidence);
        const bool substantial = (share >= kConfirmedSpeakerMinimumShare &&
                                  a.coalescedSpeechDurationSeconds >= kConfirmedSpeakerMinimumSpeechSeconds) ||
                                 isTop;
        const auto expected =
            substantial ? SessionSpeakerDispositionV1::confirmed : SessionSpeakerDispositionV1::phantom;
        if (s->disposition != expected) fail(Kind::speakerDispositionEvidenceMismatch);
    }
}

void validateTurns(const SessionParticipantTranscriptV1& t) {
    std::set<UUID> ids;
    for (const auto& turn : t.turns)
        if (!ids.insert(turn.id).second) fail(Kind::duplicateTurnID);
    for (size_t i = 0; i < t.turns.size(); ++i)
        if (t.turns[i].orderIndex != static_cast<int64_t>(i)) fail(Kind::invalidTurnOrder);
    std::set<std::string> confirmed;
    for (const auto& s : t.speakers)
        if (s.disposition == SessionSpeakerDispositionV1::confirmed) confirmed.insert(ut::nfc(s.id.rawValue));
    std::optional<double> lastStart;
    for (const auto& turn : t.turns) {
        if (ut::isBlank(turn.text)) fail(Kind::emptyTurnText);
        if (turn.endTimeSeconds) {
            if (!turn.startTimeSeconds) fail(Kind::incompleteTurnTiming);
            const double start = *turn.startTimeSeconds;
            const double end = *turn.endTimeSeconds;
            if (!std::isfinite(start) || !std::isfinite(end) || start < 0 || start > end) fail(Kind::invalidTurnTiming);
            if (lastStart && start < *lastStart) fail(Kind::nonMonotonicTurnTiming);
            lastStart = start;
        } else if (turn.startTimeSeconds) {
            fail(Kind::incompleteTurnTiming);
        }
        using A = TranscriptAttributionProvenanceV1;
        if (turn.speakerID) {
            if (!confirmed.count(ut::nfc(turn.speakerID->rawValue))) fail(Kind::turnReferencesUnconfirmedSpeaker);
            if (turn.attribution == A::genericClient || turn.attribution == A::unattributed)
                fail(Kind::attributionSpeakerMismatch);
        } else {
            if (turn.attribution == A::genericClient && turn.source != ParticipantAudioSourceV1::systemAudio)
                fail(Kind::genericClientRequiresSystemAudio);
            if (turn.attribution == A::direct || turn.attribution == A::reassigned)
                fail(Kind::attributedTurnMissingSpeaker);
        }
    }
}

std::vector<const StructuredTranscriptTurnV1*> turnsInOrder(const SessionParticipantTranscriptV1& t) {
    std::vector<const StructuredTranscriptTurnV1*> out;
    for (const auto& turn : t.turns) out.push_back(&turn);
    std::stable_sort(out.begin(), out.end(), [](auto* a, auto* b) { return a->orderIndex < b->orderIndex; });
    return out;
}

// The stored JSON form, through the record coders: identifiers as bare texts.
struct SpeakerJSON {
    std::string id;
    std::optional<std::string> acousticLaneID;
    ParticipantAudioSourceV1 source{};
    SessionSpeakerDispositionV1 disposition{};
    std::optional<SessionParticipantRoleV1> role;
    ParticipantRoleProvenanceV1 roleProvenance{};
    std::optional<double> roleConfidence;
    ParticipantDisplayLabelV1 displayLabel{};
    std::optional<double> firstSubstantiveSpeechSeconds;
    std::optional<FinalizedSpeakerActivityV1> finalizedActivity;
    static constexpr auto fields() {
        using R = SpeakerJSON;
        using platform::foundation::field;
        return std::make_tuple(field("id", &R::id), field("acousticLaneID", &R::acousticLaneID),
                               field("source", &R::source), field("disposition", &R::disposition),
                               field("role", &R::role), field("roleProvenance", &R::roleProvenance),
                               field("roleConfidence", &R::roleConfidence), field("displayLabel", &R::displayLabel),
                               field("firstSubstantiveSpeechSeconds", &R::firstSubstantiveSpeechSeconds),
                               field("finalizedActivity", &R::finalizedActivity));
    }
};

struct TurnJSON {
    UUID id;
    int64_t orderIndex = 0;
    std::optional<std::string> speakerID;
    std::optional<double> startTimeSeconds;
    std::optional<double> endTimeSeconds;
    std::string text;
    ParticipantAudioSourceV1 source{};
    TranscriptAttributionProvenanceV1 attribution{};
    static constexpr auto fields() {
        using R = TurnJSON;
        using platform::foundation::field;
        return std::make_tuple(field("id", &R::id), field("orderIndex", &R::orderIndex),
                               field("speakerID", &R::speakerID), field("startTimeSeconds", &R::startTimeSeconds),
                               field("endTimeSeconds", &R::endTimeSeconds), field("text", &R::text),
                               field("source", &R::source), field("attribution", &R::attribution));
    }
};

struct TranscriptJSON {
    int64_t schemaVersion = 0;
    UUID sessionID;
    std::vector<SpeakerJSON> speakers;
    std::vector<TurnJSON> turns;
    ParticipantTranscriptModelProvenanceV1 provenance;
    static constexpr auto fields() {
        using R = TranscriptJSON;
        using platform::foundation::field;
        return std::make_tuple(field("schemaVersion", &R::schemaVersion), field("sessionID", &R::sessionID),
                               field("speakers", &R::speakers), field("turns", &R::turns),
                               field("provenance", &R::provenance));
    }
};

}  // namespace

ParticipantTranscriptValidationError::ParticipantTranscriptValidationError(Kind kind, std::optional<int64_t> value)
    : Error(describe(kind, value)), kind_(kind), value_(value) {}

std::string ParticipantTranscriptValidationError::caseName(Kind kind) { return kCaseNames[static_cast<size_t>(kind)]; }

std::string displayText(ParticipantDisplayLabelV1 label) {
    switch (label) {
        case ParticipantDisplayLabelV1::therapist: return "Therapist";
        case ParticipantDisplayLabelV1::client: return "Client";
        case ParticipantDisplayLabelV1::partner1: return "Partner 1";
        case ParticipantDisplayLabelV1::partner2: return "Partner 2";
        case ParticipantDisplayLabelV1::unattributed: return "Unattributed";
        default: break;
    }
    return "Speaker " + std::to_string(static_cast<int>(label) - static_cast<int>(ParticipantDisplayLabelV1::speaker1) + 1);
}

ParticipantDisplayLabelV1 speakerLabel(int number) {
    return static_cast<ParticipantDisplayLabelV1>(static_cast<int>(ParticipantDisplayLabelV1::speaker1) + number - 1);
}

bool StructuredTranscriptTurnV1::isBare() const {
    return !speakerID && !startTimeSeconds && !endTimeSeconds && source == ParticipantAudioSourceV1::unknown &&
           attribution == TranscriptAttributionProvenanceV1::unattributed;
}

bool StructuredTranscriptTurnV1::isDictationHeading() const {
    return isBare() && (text == kDictationHeadingText || text == kNeutralDictationHeadingText);
}

std::vector<SessionSpeakerV1> SessionParticipantTranscriptV1::confirmedSpeakers() const {
    std::vector<SessionSpeakerV1> out;
    for (const auto& s : speakers)
        if (s.disposition == SessionSpeakerDispositionV1::confirmed) out.push_back(s);
    return out;
}

const SessionParticipantTranscriptV1& SessionParticipantTranscriptV1::validate() const {
    if (schemaVersion != 1 && schemaVersion != 2) fail(Kind::unsupportedSchemaVersion, schemaVersion);
    const auto acoustic = std::count_if(speakers.begin(), speakers.end(), [](auto& s) { return s.acousticLaneID.has_value(); });
    if (acoustic > (schemaVersion == 1 ? 4 : 8)) fail(Kind::tooManyAcousticSpeakers, acoustic);
    for (const auto* p : {&provenance.transcriptionModelProfile, &provenance.diarizationModelProfile,
                          &provenance.participantPolicyVersion})
        if (!ut::isCanonical(*p)) fail(Kind::invalidProvenance);

    if (!allDistinct(speakers, [](auto& s) { return s.id.rawValue; })) fail(Kind::duplicateSpeakerID);
    for (const auto& s : speakers)
        if (!ut::isCanonical(s.id.rawValue)) fail(Kind::invalidSpeakerID);
    std::vector<std::string> lanes;
    for (const auto& s : speakers)
        if (s.acousticLaneID) lanes.push_back(*s.acousticLaneID);
    if (!allDistinct(lanes, [](auto& l) { return l; })) fail(Kind::duplicateAcousticLaneID);
    for (const auto& l : lanes)
        if (!ut::isCanonical(l)) fail(Kind::invalidAcousticLaneID);
    std::set<ParticipantDisplayLabelV1> labels;
    for (const auto& s : speakers)
        if (!labels.insert(s.displayLabel).second) fail(Kind::duplicateDisplayLabel);
    const auto confirmed = confirmedSpeakers();
    if (std::count_if(confirmed.begin(), confirmed.end(),
                      [](auto& s) { return s.role == SessionParticipantRoleV1::therapist; }) > 1)
        fail(Kind::multipleTherapists);
    for (const auto& s : speakers) validateSpeaker(*this, s);

    std::vector<const SessionSpeakerV1*> clients;
    for (const auto& s : confirmed)
        if (s.role == SessionParticipantRoleV1::client) clients.push_back(&s);
    using L = ParticipantDisplayLabelV1;
    const bool topologyOK =
        clients.empty() || (clients.size() == 1 && clients[0]->displayLabel == L::client) ||
        (clients.size() == 2 && ((clients[0]->displayLabel == L::partner1 && clients[1]->displayLabel == L::partner2) ||
                                 (clients[0]->displayLabel == L::partner2 && clients[1]->displayLabel == L::partner1)));
    if (!topologyOK) fail(Kind::invalidClientTopology);

    const SessionSpeakerV1* partner1 = nullptr;
    const SessionSpeakerV1* partner2 = nullptr;
    for (const auto& s : confirmed) {
        if (!partner1 && s.displayLabel == L::partner1) partner1 = &s;
        if (!partner2 && s.displayLabel == L::partner2) partner2 = &s;
    }
    if (partner1 && partner2) {
        const auto& a = partner1->firstSubstantiveSpeechSeconds;
        const auto& b = partner2->firstSubstantiveSpeechSeconds;
        if (!a || !b || !(*a < *b || (*a == *b && idPrecedes(partner1->id, partner2->id))))
            fail(Kind::invalidPartnerOrdering);
    }

    for (auto source : allCases<ParticipantAudioSourceV1>()) {
        std::vector<const SessionSpeakerV1*> group;
        for (const auto& s : speakers)
            if (s.finalizedActivity && s.source == source) group.push_back(&s);
        if (!group.empty()) validateEvidenceGroup(group);
    }
    validateTurns(*this);
    return *this;
}

ConfirmationPolicy validatedConfirmationPolicy(std::string version, double minimumSpeechSeconds, double minimumShare) {
    if (ut::isBlank(version)) fail(Kind::invalidConfirmationPolicy);
    if (!std::isfinite(minimumSpeechSeconds) || minimumSpeechSeconds < 0) fail(Kind::invalidConfirmationPolicy);
    if (!std::isfinite(minimumShare) || minimumShare < 0 || minimumShare > 1) fail(Kind::invalidConfirmationPolicy);
    if (version == kConfirmedParticipantsPolicy &&
        (minimumSpeechSeconds != kConfirmedSpeakerMinimumSpeechSeconds || minimumShare != kConfirmedSpeakerMinimumShare))
        fail(Kind::invalidConfirmationPolicy);
    return {std::move(version), minimumSpeechSeconds, minimumShare};
}

std::map<SessionSpeakerID, std::string> SessionParticipantTranscriptV1::displayLabelTextsBySpeakerID() const {
    std::map<SessionSpeakerID, std::string> out;
    for (const auto& s : speakers) out[s.id] = displayText(s.displayLabel);
    if (provenance.labelPolicyVersion == std::optional<std::string>(kTherapistAndClientsLabelPolicy)) {
        std::vector<const SessionSpeakerV1*> clients;
        for (const auto& s : speakers)
            if (s.disposition == SessionSpeakerDispositionV1::confirmed && s.role != SessionParticipantRoleV1::therapist)
                clients.push_back(&s);
        std::stable_sort(clients.begin(), clients.end(), [](auto* a, auto* b) {
            const double ta = a->firstSubstantiveSpeechSeconds.value_or(std::numeric_limits<double>::infinity());
            const double tb = b->firstSubstantiveSpeechSeconds.value_or(std::numeric_limits<double>::infinity());
            if (ta != tb) return ta < tb;
            return idPrecedes(a->id, b->id);
        });
        for (size_t i = 0; i < clients.size(); ++i)
            out[clients[i]->id] = clients.size() == 1 ? std::string("Client") : "Client " + std::to_string(i + 1);
    }
    return out;
}

std::set<UUID> SessionParticipantTranscriptV1::dictationTextTurnIDs() const {
    std::set<UUID> out;
    bool afterHeading = false;
    for (const auto* turn : turnsInOrder(*this)) {
        if (afterHeading && !turn->speakerID && !turn->startTimeSeconds && !turn->endTimeSeconds &&
            turn->source == ParticipantAudioSourceV1::microphone &&
            turn->attribution == TranscriptAttributionProvenanceV1::unattributed)
            out.insert(turn->id);
        afterHeading = turn->isDictationHeading();
    }
    return out;
}

std::string SessionParticipantTranscriptV1::flatTranscriptText(bool usesDisplayLabels) const {
    validate();
    std::map<std::string, const SessionSpeakerV1*> byID;
    for (const auto& s : speakers) byID[s.id.rawValue] = &s;
    const auto labels = displayLabelTextsBySpeakerID();
    const auto dictation = dictationTextTurnIDs();
    std::string out;
    bool first = true;
    bool previousBare = false;
    for (const auto* turn : turnsInOrder(*this)) {
        std::string line;
        const bool bare = turn->isBare();
        if (bare || (usesDisplayLabels && dictation.count(turn->id))) {
            line = turn->text;
        } else {
            std::string label;
            if (turn->speakerID) {
                const auto* speaker = byID.count(turn->speakerID->rawValue) ? byID[turn->speakerID->rawValue] : nullptr;
                if (usesDisplayLabels) {
                    const auto it = labels.find(*turn->speakerID);
                    label = it != labels.end() ? it->second : speaker ? displayText(speaker->displayLabel) : "Unattributed";
                } else {
                    const auto role = speaker ? speaker->role : std::nullopt;
                    label = role == SessionParticipantRoleV1::therapist ? "Therapist"
                            : role == SessionParticipantRoleV1::client  ? "Client"
                                                                         : "Unattributed";
                }
            } else {
                label = turn->attribution == TranscriptAttributionProvenanceV1::genericClient ? "Client" : "Unattributed";
            }
            line = label + "\t" + turn->text;
        }
        if (!first) out += previousBare && !bare ? "\n\n" : "\n";
        out += line;
        first = false;
        previousBare = bare;
    }
    return out;
}

SessionParticipantTranscriptV1 SessionParticipantTranscriptV1::appendingDictationAddendum(std::string_view dictationText,
                                                                                          const UUID& dictationID) const {
    validate();
    const std::string body = normalizedTurnText(dictationText);
    if (body.empty()) fail(Kind::emptyTurnText);
    const UUID headingID = legacyTurnID(dictationID, 0, "dictation-addendum-heading-v1");
    const UUID textID = legacyTurnID(dictationID, 1, "dictation-addendum-text-v1");
    for (const auto& turn : turns)
        if (turn.id == headingID || turn.id == textID) fail(Kind::duplicateTurnID);
    SessionParticipantTranscriptV1 out = *this;
    const auto n = static_cast<int64_t>(turns.size());
    StructuredTranscriptTurnV1 heading;
    heading.id = headingID;
    heading.orderIndex = n;
    heading.text = kDictationHeadingText;
    heading.source = ParticipantAudioSourceV1::unknown;
    heading.attribution = TranscriptAttributionProvenanceV1::unattributed;
    StructuredTranscriptTurnV1 text;
    text.id = textID;
    text.orderIndex = n + 1;
    text.text = body;
    text.source = ParticipantAudioSourceV1::microphone;
    text.attribution = TranscriptAttributionProvenanceV1::unattributed;
    out.turns.push_back(heading);
    out.turns.push_back(text);
    out.validate();
    return out;
}

const std::vector<std::string>& clientOrdinalLabels() {
    static const std::vector<std::string> labels = [] {
        std::vector<std::string> out;
        for (int i = 1; i <= 8; ++i) out.push_back("Client " + std::to_string(i));
        return out;
    }();
    return labels;
}

UUID nameBasedID(std::string_view name) {
    const auto digest = platform::crypto::sha256(name);
    std::array<uint8_t, 16> bytes{};
    std::copy_n(digest.begin(), 16, bytes.begin());
    bytes[6] = static_cast<uint8_t>((bytes[6] & 0x0F) | 0x50);
    bytes[8] = static_cast<uint8_t>((bytes[8] & 0x3F) | 0x80);
    return UUID(bytes);
}

UUID legacyTurnID(const UUID& id, int64_t index, std::string_view name) {
    return nameBasedID("velnor-legacy-turn-v1:" + id.uuidString() + ":" + std::to_string(index) + ":" + std::string(name));
}

std::string normalizedTurnText(std::string_view input) {
    std::vector<std::string_view> parts;
    for (auto line : text::splitLines(input)) {
        const auto t = text::trimmed(line);
        if (!t.empty()) parts.push_back(t);
    }
    return text::join(parts, " ");
}

std::string encodeParticipantTranscriptSortedKeys(const SessionParticipantTranscriptV1& t) {
    TranscriptJSON j;
    j.schemaVersion = t.schemaVersion;
    j.sessionID = t.sessionID;
    for (const auto& s : t.speakers)
        j.speakers.push_back({s.id.rawValue, s.acousticLaneID, s.source, s.disposition, s.role, s.roleProvenance,
                              s.roleConfidence, s.displayLabel, s.firstSubstantiveSpeechSeconds, s.finalizedActivity});
    for (const auto& turn : t.turns) {
        std::optional<std::string> speaker;
        if (turn.speakerID) speaker = turn.speakerID->rawValue;
        j.turns.push_back({turn.id, turn.orderIndex, speaker, turn.startTimeSeconds, turn.endTimeSeconds, turn.text,
                           turn.source, turn.attribution});
    }
    j.provenance = t.provenance;
    return platform::coding::json::encode(j, platform::coding::json::Profile::sortedKeys());
}

SessionParticipantTranscriptV1 decodeParticipantTranscript(std::string_view json) {
    const auto j = platform::coding::json::decode<TranscriptJSON>(json);
    SessionParticipantTranscriptV1 t;
    t.schemaVersion = j.schemaVersion;
    t.sessionID = j.sessionID;
    for (const auto& s : j.speakers)
        t.speakers.push_back({SessionSpeakerID{s.id}, s.acousticLaneID, s.source, s.disposition, s.role,
                              s.roleProvenance, s.roleConfidence, s.displayLabel, s.firstSubstantiveSpeechSeconds,
                              s.finalizedActivity});
    for (const auto& turn : j.turns) {
        std::optional<SessionSpeakerID> speaker;
        if (turn.speakerID) speaker = SessionSpeakerID{*turn.speakerID};
        t.turns.push_back({turn.id, turn.orderIndex, speaker, turn.startTimeSeconds, turn.endTimeSeconds, turn.text,
                           turn.source, turn.attribution});
    }
    t.provenance = j.provenance;
    return t;
}

}  // namespace velnor
