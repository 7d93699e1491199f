#include "speech/attribution/participant_transcript_builder.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <map>

#include "model/documents/text.h"
#include "speech/diarization/session_diarization.h"
#include "speech/attribution/unicode_text.h"

namespace velnor {

namespace {

using BuilderKind = ParticipantTranscriptBuilderError::Kind;
using VKind = ParticipantTranscriptValidationError::Kind;
using Src = ParticipantAudioSourceV1;
using Attr = TranscriptAttributionProvenanceV1;

constexpr int kMostAcousticLanes = 8;
constexpr double kNearbyReassignmentSeconds = 0.25;
constexpr double kTurnGapSeconds = 1.5;
constexpr int64_t kMostReplacedWords = 4;
constexpr double kTiny = std::numeric_limits<double>::denorm_min();

const char* builderMessage(BuilderKind kind) {
    switch (kind) {
        case BuilderKind::invalidWordTiming: return "The transcript contains invalid word timing.";
        case BuilderKind::invalidWordText: return "The transcript contains an empty word.";
        case BuilderKind::invalidDiarizationSegment: return "Speaker separation returned an invalid segment.";
        case BuilderKind::invalidInPersonRoleAssignment:
            return "The therapist role assignment does not match the confirmed in-person speakers.";
    }
    return "";
}

[[noreturn]] void refuse(BuilderKind kind) { throw ParticipantTranscriptBuilderError(kind); }

struct LaneEvidence {
    std::string laneID;
    SessionSpeakerID speakerID;
    Src source = Src::microphone;
    double durationSeconds = 0;
    double firstSpeechSeconds = 0;
};

struct PendingTurn {
    std::optional<SessionSpeakerID> speakerID;
    Src source = Src::unknown;
    Attr attribution = Attr::unattributed;
    double startTimeSeconds = 0;
    double endTimeSeconds = 0;
    std::vector<std::string_view> words;
};

void validateSegments(const std::vector<DiarizationSpeakerSegment>& segments) {
    for (const auto& s : segments) {
        if (s.speakerID.empty() || text::trimmed(s.speakerID).size() != s.speakerID.size())
            refuse(BuilderKind::invalidDiarizationSegment);
        if (!std::isfinite(s.startTimeSeconds) || !std::isfinite(s.endTimeSeconds) || !std::isfinite(s.qualityScore) ||
            s.startTimeSeconds < 0 || s.startTimeSeconds > s.endTimeSeconds)
            refuse(BuilderKind::invalidDiarizationSegment);
    }
}

std::vector<LaneEvidence> laneEvidence(const std::vector<DiarizationSpeakerSegment>& segments, bool remote) {
    std::map<std::string, std::vector<std::pair<double, double>>> groups;
    for (const auto& s : segments) {
        auto& g = groups[s.speakerID];
        if (s.startTimeSeconds < s.endTimeSeconds) g.emplace_back(s.startTimeSeconds, s.endTimeSeconds);
    }
    std::vector<LaneEvidence> lanes;
    for (auto& [id, pairs] : groups) {
        std::sort(pairs.begin(), pairs.end());
        std::vector<std::pair<double, double>> merged;
        for (const auto& p : pairs) {
            if (!merged.empty() && p.first <= merged.back().second)
                merged.back().second = std::max(merged.back().second, p.second);
            else
                merged.push_back(p);
        }
        double duration = 0;
        for (const auto& m : merged) duration += m.second - m.first;
        if (!(duration > 0)) continue;
        lanes.push_back({id, SessionSpeakerID{"acoustic:" + id}, remote ? Src::systemAudio : Src::microphone, duration,
                         merged.front().first});
    }
    std::sort(lanes.begin(), lanes.end(), [](const auto& a, const auto& b) {
        if (a.firstSpeechSeconds != b.firstSpeechSeconds) return a.firstSpeechSeconds < b.firstSpeechSeconds;
        return a.speakerID.rawValue < b.speakerID.rawValue;
    });
    return lanes;
}

std::vector<SessionSpeakerV1> acousticSpeakers(const std::vector<LaneEvidence>& lanes) {
    if (lanes.size() > static_cast<size_t>(kMostAcousticLanes))
        throw ParticipantTranscriptValidationError(VKind::tooManyAcousticSpeakers, static_cast<int64_t>(lanes.size()));
    std::vector<SessionSpeakerV1> speakers;
    if (lanes.empty()) return speakers;
    double total = 0;
    for (const auto& l : lanes) total += l.durationSeconds;
    const LaneEvidence* dominant = &lanes.front();
    for (const auto& l : lanes)
        if (l.durationSeconds > dominant->durationSeconds ||
            (l.durationSeconds == dominant->durationSeconds && l.speakerID.rawValue < dominant->speakerID.rawValue))
            dominant = &l;
    const auto policy = validatedConfirmationPolicy(kConfirmedParticipantsPolicy, kConfirmedSpeakerMinimumSpeechSeconds,
                                                    kConfirmedSpeakerMinimumShare);
    for (const auto& l : lanes) {
        const double share = l.durationSeconds / total;
        if (!std::isfinite(l.durationSeconds) || l.durationSeconds < 0 || !std::isfinite(share) || share < 0 || share > 1)
            throw ParticipantTranscriptValidationError(VKind::invalidSpeakerEvidence);
        const bool isDominant = l.speakerID == dominant->speakerID;
        const bool phantom =
            !isDominant && (l.durationSeconds < policy.minimumSpeechSeconds || share < policy.minimumShare);
        SessionSpeakerV1 s;
        s.id = l.speakerID;
        s.acousticLaneID = l.laneID;
        s.source = l.source;
        s.disposition = phantom ? SessionSpeakerDispositionV1::phantom : SessionSpeakerDispositionV1::confirmed;
        s.roleProvenance = ParticipantRoleProvenanceV1::unavailable;
        s.firstSubstantiveSpeechSeconds = l.firstSpeechSeconds;
        s.finalizedActivity = FinalizedSpeakerActivityV1{l.durationSeconds, share, isDominant};
        speakers.push_back(std::move(s));
    }
    int number = 1;
    for (auto disposition : {SessionSpeakerDispositionV1::confirmed, SessionSpeakerDispositionV1::phantom})
        for (auto& s : speakers)
            if (s.disposition == disposition) s.displayLabel = speakerLabel(number++);
    return speakers;
}

struct WordMatcher {
    std::vector<DiarizationSpeakerSegment> segments;   // by start, end, speaker
    std::vector<const DiarizationSpeakerSegment*> confirmed;
    const std::map<std::string, SessionSpeakerID>* laneMap = nullptr;

    static double overlap(const TranscriptWord& w, const DiarizationSpeakerSegment& s) {
        const double o = std::min(w.endTimeSeconds, s.endTimeSeconds) - std::max(w.startTimeSeconds, s.startTimeSeconds);
        if (o > 0) return o;
        if (w.startTimeSeconds == w.endTimeSeconds && s.startTimeSeconds <= w.startTimeSeconds &&
            w.endTimeSeconds <= s.endTimeSeconds)
            return kTiny;
        return 0;
    }

    // Whether candidate a (with overlap oa) ranks before b (with ob).
    static bool ranksBefore(const DiarizationSpeakerSegment& a, double oa, const DiarizationSpeakerSegment& b, double ob) {
        if (oa != ob) return oa > ob;
        if (a.qualityScore != b.qualityScore) return a.qualityScore > b.qualityScore;
        const double fa = oa / std::max(a.endTimeSeconds - a.startTimeSeconds, kTiny);
        const double fb = ob / std::max(b.endTimeSeconds - b.startTimeSeconds, kTiny);
        if (fa != fb) return fa > fb;
        if (a.startTimeSeconds != b.startTimeSeconds) return a.startTimeSeconds < b.startTimeSeconds;
        if (a.endTimeSeconds != b.endTimeSeconds) return a.endTimeSeconds < b.endTimeSeconds;
        return a.speakerID < b.speakerID;
    }

    template <class Range>
    static const DiarizationSpeakerSegment* best(const TranscriptWord& w, const Range& candidates) {
        const DiarizationSpeakerSegment* found = nullptr;
        double foundOverlap = 0;
        for (const auto& c : candidates) {
            const DiarizationSpeakerSegment& s = deref(c);
            const double o = overlap(w, s);
            if (!(o > 0)) continue;
            if (!found || ranksBefore(s, o, *found, foundOverlap)) {
                found = &s;
                foundOverlap = o;
            }
        }
        return found;
    }
    static const DiarizationSpeakerSegment& deref(const DiarizationSpeakerSegment& s) { return s; }
    static const DiarizationSpeakerSegment& deref(const DiarizationSpeakerSegment* s) { return *s; }

    AssignedWord assign(const TranscriptWord& w, Src source) const {
        if (const auto* direct = best(w, segments)) {
            const auto it = laneMap->find(direct->speakerID);
            if (it != laneMap->end()) return {w, it->second, source, Attr::direct};
        }
        if (const auto* overlapping = best(w, confirmed))
            return {w, laneMap->at(overlapping->speakerID), source, Attr::reassigned};
        const DiarizationSpeakerSegment* nearest = nullptr;
        double nearestGap = 0;
        for (const auto* s : confirmed) {
            double gap;
            if (overlap(w, *s) > 0) gap = 0;
            else if (s->startTimeSeconds >= w.endTimeSeconds) gap = s->startTimeSeconds - w.endTimeSeconds;
            else gap = w.startTimeSeconds - s->endTimeSeconds;
            if (gap > kNearbyReassignmentSeconds) continue;
            const bool better =
                !nearest || gap < nearestGap ||
                (gap == nearestGap &&
                 std::tie(s->startTimeSeconds, s->endTimeSeconds, s->speakerID) <
                     std::tie(nearest->startTimeSeconds, nearest->endTimeSeconds, nearest->speakerID));
            if (better) {
                nearest = s;
                nearestGap = gap;
            }
        }
        if (nearest) return {w, laneMap->at(nearest->speakerID), source, Attr::reassigned};
        return {w, std::nullopt, source, Attr::unattributed};
    }
};

std::string timeBits(double seconds) { return std::to_string(std::bit_cast<uint64_t>(seconds)); }


}  // namespace

ParticipantTranscriptBuilderError::ParticipantTranscriptBuilderError(Kind kind) : Error(builderMessage(kind)), kind_(kind) {}

void ParticipantTranscriptBuilder::validateWords(const std::vector<TranscriptWord>& words) {
    for (const auto& w : words) {
        if (!std::isfinite(w.startTimeSeconds) || !std::isfinite(w.endTimeSeconds) || !std::isfinite(w.confidence) ||
            w.startTimeSeconds < 0 || w.startTimeSeconds > w.endTimeSeconds || w.confidence < 0 || w.confidence > 1)
            refuse(BuilderKind::invalidWordTiming);
    }
    for (const auto& w : words)
        if (text::trimmed(w.text).empty()) refuse(BuilderKind::invalidWordText);
}

std::optional<TranscriptWord> mergedVocabularyReplacementWord(const std::vector<TranscriptWord>& words,
                                                              const TranscriptWordReplacement& replacement) {
    // The transcript model's own check is the one routine for both.
    return collapsedWord(replacement, words);
}

std::vector<AssignedWord> ParticipantTranscriptBuilder::applyingVocabularyReplacements(const std::vector<AssignedWord>& words) {
    std::vector<AssignedWord> out;
    out.reserve(words.size());
    for (size_t i = 0; i < words.size();) {
        const auto& first = words[i];
        const auto& r = first.word.vocabularyReplacement;
        if (r && r->sourceWordCount >= 1 && r->sourceWordCount <= kMostReplacedWords &&
            i + static_cast<size_t>(r->sourceWordCount) <= words.size()) {
            const size_t n = static_cast<size_t>(r->sourceWordCount);
            bool same = true;
            std::vector<TranscriptWord> run;
            for (size_t k = i; k < i + n; ++k) {
                const auto& w = words[k];
                same = same && w.source == first.source && w.speakerID == first.speakerID &&
                       w.attribution == first.attribution;
                run.push_back(w.word);
            }
            if (same) {
                if (auto merged = mergedVocabularyReplacementWord(run, *r)) {
                    out.push_back({*merged, first.speakerID, first.source, first.attribution});
                    i += n;
                    continue;
                }
            }
        }
        out.push_back(first);
        ++i;
    }
    return out;
}

SessionParticipantTranscriptV1 ParticipantTranscriptBuilder::build(const ParticipantTranscriptBuildInput& input) {
    std::vector<TranscriptWord> all = input.microphoneWords;
    all.insert(all.end(), input.systemWords.begin(), input.systemWords.end());
    validateWords(all);
    validateSegments(input.diarizationSegments);

    const bool remote = input.recordingMode == SessionRecordingMode::remote;
    const auto lanes = laneEvidence(input.diarizationSegments, remote);
    auto acoustic = acousticSpeakers(lanes);

    std::vector<SessionSpeakerV1> speakers;
    if (remote) {
        SessionSpeakerV1 therapist;
        therapist.id = {kRemoteTherapistSpeakerID};
        therapist.source = Src::microphone;
        therapist.disposition = SessionSpeakerDispositionV1::confirmed;
        therapist.role = SessionParticipantRoleV1::therapist;
        therapist.roleProvenance = ParticipantRoleProvenanceV1::trackRouting;
        therapist.displayLabel = ParticipantDisplayLabelV1::therapist;
        for (const auto& w : input.microphoneWords)
            if (!therapist.firstSubstantiveSpeechSeconds || w.startTimeSeconds < *therapist.firstSubstantiveSpeechSeconds)
                therapist.firstSubstantiveSpeechSeconds = w.startTimeSeconds;
        speakers.push_back(std::move(therapist));
    }
    speakers.insert(speakers.end(), acoustic.begin(), acoustic.end());

    std::map<std::string, SessionSpeakerID> laneMap;
    for (const auto& s : acoustic)
        if (s.disposition == SessionSpeakerDispositionV1::confirmed) laneMap.emplace(*s.acousticLaneID, s.id);
    WordMatcher matcher;
    matcher.segments = input.diarizationSegments;
    std::sort(matcher.segments.begin(), matcher.segments.end(), [](const auto& a, const auto& b) {
        return std::tie(a.startTimeSeconds, a.endTimeSeconds, a.speakerID) <
               std::tie(b.startTimeSeconds, b.endTimeSeconds, b.speakerID);
    });
    for (const auto& s : matcher.segments)
        if (laneMap.count(s.speakerID)) matcher.confirmed.push_back(&s);
    matcher.laneMap = &laneMap;

    std::vector<AssignedWord> assigned;
    assigned.reserve(all.size());
    for (const auto& w : input.microphoneWords) {
        if (remote) assigned.push_back({w, SessionSpeakerID{kRemoteTherapistSpeakerID}, Src::microphone, Attr::direct});
        else assigned.push_back(matcher.assign(w, Src::microphone));
    }
    for (const auto& w : input.systemWords) {
        if (remote) assigned.push_back(matcher.assign(w, Src::systemAudio));
        else assigned.push_back({w, std::nullopt, Src::systemAudio, Attr::unattributed});
    }
    assigned = applyingVocabularyReplacements(assigned);

    const std::string session = input.sessionID.uuidString();
    std::vector<StructuredTranscriptTurnV1> turns;
    for (const auto& line : input.transcriptWarnings) {
        const std::string trimmed(text::trimmed(line));
        if (trimmed.empty()) continue;
        StructuredTranscriptTurnV1 t;
        t.orderIndex = static_cast<int64_t>(turns.size());
        t.id = nameBasedID("velnor-participant-warning-v1:" + session + ":" + std::to_string(t.orderIndex) + ":" + trimmed);
        t.text = trimmed;
        t.source = Src::unknown;
        t.attribution = Attr::unattributed;
        turns.push_back(std::move(t));
    }
    const int64_t warningCount = static_cast<int64_t>(turns.size());

    std::stable_sort(assigned.begin(), assigned.end(),
                     [](const auto& a, const auto& b) { return a.word.startTimeSeconds < b.word.startTimeSeconds; });
    std::vector<PendingTurn> closed;
    std::optional<PendingTurn> pending;
    for (const auto& w : assigned) {
        if (pending && pending->speakerID == w.speakerID && pending->source == w.source &&
            pending->attribution == w.attribution && w.word.startTimeSeconds - pending->endTimeSeconds <= kTurnGapSeconds) {
            pending->words.push_back(w.word.text);
            pending->endTimeSeconds = std::max(pending->endTimeSeconds, w.word.endTimeSeconds);
            continue;
        }
        if (pending) closed.push_back(std::move(*pending));
        pending = PendingTurn{w.speakerID, w.source, w.attribution, w.word.startTimeSeconds, w.word.endTimeSeconds,
                              {w.word.text}};
    }
    if (pending) closed.push_back(std::move(*pending));
    for (size_t p = 0; p < closed.size(); ++p) {
        const auto& c = closed[p];
        StructuredTranscriptTurnV1 t;
        t.orderIndex = warningCount + static_cast<int64_t>(p);
        t.speakerID = c.speakerID;
        t.startTimeSeconds = c.startTimeSeconds;
        t.endTimeSeconds = c.endTimeSeconds;
        t.text = std::string(text::trimmed(text::join(c.words, " ")));
        t.source = c.source;
        t.attribution = c.attribution;
        t.id = nameBasedID("velnor-participant-turn-v1:" + session + ":" + std::to_string(t.orderIndex) + ":" +
                           (c.speakerID ? c.speakerID->rawValue : std::string("none")) + ":" + rawValue(c.source) + ":" +
                           rawValue(c.attribution) + ":" + timeBits(c.startTimeSeconds) + ":" +
                           timeBits(c.endTimeSeconds) + ":" + t.text);
        turns.push_back(std::move(t));
    }

    SessionParticipantTranscriptV1 transcript;
    transcript.schemaVersion = 2;
    transcript.sessionID = input.sessionID;
    transcript.speakers = std::move(speakers);
    transcript.turns = std::move(turns);
    transcript.provenance = {input.transcriptionModelProfile, input.diarizationModelProfile, kConfirmedParticipantsPolicy,
                             input.runtimeVersion, std::string(kTherapistAndClientsLabelPolicy)};
    transcript.validate();
    return transcript;
}

SessionParticipantTranscriptV1 ParticipantTranscriptBuilder::applyingRoleAssignment(
    const InPersonTherapistRoleAssignment& assignment, const SessionParticipantTranscriptV1& transcript) {
    transcript.validate();
    const auto confirmed = transcript.confirmedSpeakers();
    std::vector<const SessionSpeakerV1*> acoustic;
    for (const auto& s : confirmed)
        if (s.acousticLaneID) acoustic.push_back(&s);
    if (acoustic.size() < 2 || acoustic.size() > 8) refuse(BuilderKind::invalidInPersonRoleAssignment);
    if (acoustic.size() != confirmed.size()) refuse(BuilderKind::invalidInPersonRoleAssignment);
    for (const auto* s : acoustic)
        if (s->source != Src::microphone) refuse(BuilderKind::invalidInPersonRoleAssignment);
    const SessionSpeakerV1* therapist = nullptr;
    for (const auto* s : acoustic)
        if (!therapist && attribution_text::canonicallyEqual(*s->acousticLaneID, assignment.therapistSpeakerID)) therapist = s;
    if (!therapist) refuse(BuilderKind::invalidInPersonRoleAssignment);
    const SessionSpeakerID therapistID = therapist->id;

    std::vector<const SessionSpeakerV1*> order;
    for (const auto& s : transcript.speakers) order.push_back(&s);
    std::stable_sort(order.begin(), order.end(), [](auto* a, auto* b) {
        const bool ca = a->disposition == SessionSpeakerDispositionV1::confirmed;
        const bool cb = b->disposition == SessionSpeakerDispositionV1::confirmed;
        if (ca != cb) return ca;
        const double ta = a->firstSubstantiveSpeechSeconds.value_or(std::numeric_limits<double>::max());
        const double tb = b->firstSubstantiveSpeechSeconds.value_or(std::numeric_limits<double>::max());
        if (ta != tb) return ta < tb;
        return a->id.rawValue < b->id.rawValue;
    });
    std::map<SessionSpeakerID, int> numbers;
    for (size_t i = 0; i < order.size(); ++i) numbers[order[i]->id] = static_cast<int>(i) + 1;

    const auto provenance = assignment.source == SpeakerRoleAssignmentSource::user ? ParticipantRoleProvenanceV1::user
                                                                                    : ParticipantRoleProvenanceV1::model;
    SessionParticipantTranscriptV1 out = transcript;
    out.schemaVersion = 2;
    for (auto& s : out.speakers) {
        if (s.disposition == SessionSpeakerDispositionV1::phantom || !s.acousticLaneID) continue;
        s.roleConfidence.reset();
        if (s.id == therapistID) {
            s.role = SessionParticipantRoleV1::therapist;
            s.roleProvenance = provenance;
            s.displayLabel = ParticipantDisplayLabelV1::therapist;
        } else {
            s.role.reset();
            s.roleProvenance = ParticipantRoleProvenanceV1::unavailable;
            const int n = numbers[s.id];
            // A ninth position cannot carry a Speaker label; validation refuses it.
            s.displayLabel = n <= 8 ? speakerLabel(n) : ParticipantDisplayLabelV1::unattributed;
        }
    }
    out.provenance.labelPolicyVersion = kTherapistAndClientsLabelPolicy;
    out.validate();
    return out;
}

SessionParticipantTranscriptV1 ParticipantTranscriptBuilder::applyingTwoSpeakerRoleAssignment(
    const TwoSpeakerRoleAssignment& assignment, const SessionParticipantTranscriptV1& transcript) {
    transcript.validate();
    std::set<std::string> lanes;
    for (const auto& s : transcript.speakers)
        if (s.disposition == SessionSpeakerDispositionV1::confirmed && s.acousticLaneID)
            lanes.insert(attribution_text::nfc(*s.acousticLaneID));
    const std::set<std::string> named{attribution_text::nfc(assignment.therapistSpeakerID),
                                      attribution_text::nfc(assignment.clientSpeakerID)};
    if (lanes.size() != 2 || named.size() != 2 || lanes != named) refuse(BuilderKind::invalidInPersonRoleAssignment);
    const InPersonTherapistRoleAssignment inPerson{1, assignment.therapistSpeakerID, assignment.source,
                                                   assignment.confidence, assignment.evidenceTurnIDs};
    auto out = applyingRoleAssignment(inPerson, transcript);
    for (auto& s : out.speakers) {
        if (s.acousticLaneID && attribution_text::canonicallyEqual(*s.acousticLaneID, assignment.clientSpeakerID)) {
            s.role = SessionParticipantRoleV1::client;
            s.roleProvenance = assignment.source == SpeakerRoleAssignmentSource::user ? ParticipantRoleProvenanceV1::user
                                                                                       : ParticipantRoleProvenanceV1::model;
            s.roleConfidence.reset();
            s.displayLabel = ParticipantDisplayLabelV1::client;
        }
    }
    out.validate();
    return out;
}

std::vector<DiarizationSpeakerSegment> ParticipantTranscriptBuilder::diarizationSegments(
    const SessionDiarizationFinalResult& result) {
    std::vector<DiarizationSpeakerSegment> out;
    for (const auto& lane : result.lanes)
        for (const auto& s : lane.segments)
            out.push_back({lane.laneID, s.startTimeSeconds, s.endTimeSeconds, s.qualityScore});
    return out;
}

std::pair<std::vector<AnonymousSpeakerTurn>, std::vector<std::string>> ParticipantTranscriptBuilder::anonymousSpeakerTurns(
    const SessionParticipantTranscriptV1& transcript) {
    transcript.validate();
    std::map<SessionSpeakerID, std::string> lanes;
    for (const auto& s : transcript.speakers)
        if (s.disposition == SessionSpeakerDispositionV1::confirmed && s.acousticLaneID) lanes[s.id] = *s.acousticLaneID;
    std::set<std::string> ids;
    for (const auto& [id, lane] : lanes) ids.insert(lane);
    std::vector<AnonymousSpeakerTurn> turns;
    for (const auto& t : transcript.turns) {
        if (!t.speakerID || !t.startTimeSeconds || !t.endTimeSeconds) continue;
        const auto it = lanes.find(*t.speakerID);
        if (it == lanes.end()) continue;
        turns.push_back({t.id.lowercaseString(), it->second, *t.startTimeSeconds, *t.endTimeSeconds, t.text});
    }
    return {std::move(turns), std::vector<std::string>(ids.begin(), ids.end())};
}

std::vector<TranscriptUtterance> participantTranscriptUtterances(const SessionParticipantTranscriptV1& transcript) {
    transcript.validate();
    std::map<SessionSpeakerID, const SessionSpeakerV1*> byID;
    for (const auto& s : transcript.speakers) byID[s.id] = &s;
    std::vector<const StructuredTranscriptTurnV1*> turns;
    for (const auto& t : transcript.turns) turns.push_back(&t);
    std::stable_sort(turns.begin(), turns.end(), [](auto* a, auto* b) { return a->orderIndex < b->orderIndex; });
    std::vector<TranscriptUtterance> out;
    for (const auto* t : turns) {
        if (!t->startTimeSeconds) continue;
        TranscriptUtterance u;
        u.id = t->id;
        u.speaker = TranscriptSpeaker::unattributed;
        if (t->speakerID) {
            const auto it = byID.find(*t->speakerID);
            if (it != byID.end() && it->second->role == SessionParticipantRoleV1::therapist) u.speaker = TranscriptSpeaker::therapist;
            if (it != byID.end() && it->second->role == SessionParticipantRoleV1::client) u.speaker = TranscriptSpeaker::client;
        }
        u.startTimeSeconds = *t->startTimeSeconds;
        u.endTimeSeconds = t->endTimeSeconds;
        u.text = t->text;
        u.sourceTrack = t->source == Src::systemAudio ? AudioTrackKind::system : AudioTrackKind::mic;
        u.orderIndex = static_cast<int64_t>(out.size());
        out.push_back(std::move(u));
    }
    return out;
}

std::string ParticipantTranscriptBuilder::plainWordText(const std::vector<TranscriptSegment>& segments,
                                                        const std::vector<TranscriptToken>& tokens,
                                                        const std::optional<std::vector<TranscriptWord>>& timedWords) {
    const std::vector<TranscriptWord> words = timedWords ? *timedWords : TranscriptWordBuilder::words(tokens);
    std::vector<std::string_view> parts;
    std::vector<AssignedWord> merged;
    if (!words.empty()) {
        validateWords(words);
        std::vector<AssignedWord> assigned;
        for (const auto& w : words) assigned.push_back({w, std::nullopt, Src::microphone, Attr::direct});
        merged = applyingVocabularyReplacements(assigned);
        for (const auto& w : merged) parts.push_back(w.word.text);
    } else {
        for (const auto& s : segments) parts.push_back(s.text);
    }
    return std::string(text::trimmed(text::join(parts, " ")));
}

}  // namespace velnor
