#include "speech/attribution/transcript_text.h"

#include <algorithm>
#include <cmath>

#include "model/documents/text.h"
#include "platform/foundation/uuid.h"
#include "speech/attribution/participant_transcript.h"
#include "speech/attribution/unicode_text.h"

namespace velnor {

namespace {

constexpr const char* kInterruptionPrefix = "[Velnor recording warning: Audio was interrupted at approximately ";
constexpr double kSecondsPerWord = 0.35;
constexpr double kMinimumEstimatedSeconds = 1.0;
constexpr double kShortestOverlapBase = 0.1;
constexpr double kMinimumOverlapShare = 0.45;
constexpr double kStartTolerance = 1.25;
constexpr double kLongerListOverlap = 0.78;
constexpr double kShorterListOverlap = 0.9;
constexpr double kOrderTieTolerance = 0.01;

// Split at every line break, then rejoin and split at line feeds: a CR LF
// leaves an empty line between.
std::vector<std::string_view> linesOf(std::string_view s) { return text::splitLines(s); }

std::string joinLines(const std::vector<std::string>& lines) {
    std::vector<std::string_view> views(lines.begin(), lines.end());
    return text::join(views, "\n");
}

bool isLineBreak(char c) { return c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view trimLineBreaks(std::string_view s) {
    // Line breaks only (also NEL, LS, PS in UTF-8).
    auto breakAtStart = [](std::string_view v) -> size_t {
        if (v.empty()) return 0;
        if (isLineBreak(v[0])) return 1;
        if (v.substr(0, 2) == "\xC2\x85") return 2;
        if (v.substr(0, 3) == "\xE2\x80\xA8" || v.substr(0, 3) == "\xE2\x80\xA9") return 3;
        return 0;
    };
    auto breakAtEnd = [](std::string_view v) -> size_t {
        if (v.empty()) return 0;
        if (isLineBreak(v.back())) return 1;
        if (v.size() >= 2 && v.substr(v.size() - 2) == "\xC2\x85") return 2;
        if (v.size() >= 3 && (v.substr(v.size() - 3) == "\xE2\x80\xA8" || v.substr(v.size() - 3) == "\xE2\x80\xA9")) return 3;
        return 0;
    };
    while (size_t n = breakAtStart(s)) s.remove_prefix(n);
    while (size_t n = breakAtEnd(s)) s.remove_suffix(n);
    return s;
}

struct LabelKind {
    std::string label;
    std::optional<TranscriptSpeaker> kind;
};

const std::vector<LabelKind>& flatLabels() {
    static const std::vector<LabelKind> labels = [] {
        std::vector<LabelKind> out{{"Therapist", TranscriptSpeaker::therapist},
                                   {"Client", TranscriptSpeaker::client},
                                   {"Partner 1", TranscriptSpeaker::client},
                                   {"Partner 2", TranscriptSpeaker::client}};
        for (int i = 1; i <= 8; ++i) out.push_back({"Speaker " + std::to_string(i), TranscriptSpeaker::unattributed});
        out.push_back({"Unattributed", TranscriptSpeaker::unattributed});
        for (const auto& l : clientOrdinalLabels()) out.push_back({l, TranscriptSpeaker::client});
        return out;
    }();
    return labels;
}

void add(RoleWordCounts& counts, std::optional<TranscriptSpeaker> kind, int64_t n) {
    if (kind == TranscriptSpeaker::therapist) counts.therapist += n;
    else if (kind == TranscriptSpeaker::client) counts.client += n;
    else counts.unattributed += n;
}

struct EchoWords {
    std::vector<std::string> words;
    bool substantive = false;
};

EchoWords echoWords(std::string_view s) {
    EchoWords w;
    w.words = attribution_text::lowercasedAlphanumericWords(s);
    size_t letters = 0;
    for (const auto& x : w.words) letters += attribution_text::graphemeCount(x);
    w.substantive = w.words.size() > 3 || letters >= 24;
    return w;
}

double segmentEnd(const TranscriptSegment& s, size_t wordCount) {
    if (s.endTimeSeconds && *s.endTimeSeconds > s.startTimeSeconds) return *s.endTimeSeconds;
    return s.startTimeSeconds + std::max(kMinimumEstimatedSeconds, kSecondsPerWord * static_cast<double>(wordCount));
}

const char* roleLabel(TranscriptSpeaker s) {
    switch (s) {
        case TranscriptSpeaker::therapist: return "Therapist";
        case TranscriptSpeaker::client: return "Client";
        default: return "Unattributed";
    }
}

}  // namespace

bool transcriptHasSpeakerLabelWarning(std::string_view input) {
    for (auto line : linesOf(input))
        if (line == kSpeakerSeparationWarning || line == kSpeakerRestorationWarning || line == kUnlabelledTranscriptNotice)
            return true;
    return false;
}

std::string transcriptWarningDisplayText(std::string_view input) {
    std::vector<std::string> out;
    for (auto line : linesOf(input)) {
        if (line == kSpeakerSeparationWarning || line == kSpeakerRestorationWarning || line == kUnlabelledTranscriptNotice) {
            out.emplace_back(kUnlabelledTranscriptNotice);
            continue;
        }
        if (text::startsWith(line, kInterruptionPrefix)) {
            const auto rest = line.substr(std::string_view(kInterruptionPrefix).size());
            std::vector<std::string_view> parts;
            for (auto p : text::splitOn(rest, "."))
                if (!p.empty()) parts.push_back(p);
            if (!parts.empty() && parts[0].find(':') != std::string_view::npos) {
                out.push_back("Audio was interrupted around " + std::string(parts[0]) + ". Some audio may be missing here.");
                continue;
            }
        }
        out.emplace_back(line);
    }
    return joinLines(out);
}

std::string transcriptTextWithoutSpeakerLabels(std::string_view input) {
    std::vector<std::string> out;
    for (auto line : linesOf(input)) {
        if (text::trimmedWhitespace(line) == kSpeakerSeparationWarning) continue;
        for (std::string_view label : {"Therapist\t", "Client\t", "Unattributed\t"}) {
            if (text::startsWith(line, label)) {
                line.remove_prefix(label.size());
                break;
            }
        }
        out.emplace_back(line);
    }
    return std::string(trimLineBreaks(joinLines(out)));
}

std::string unattributedFlatTranscriptText(std::string_view input) {
    std::vector<std::string> out;
    for (auto line : linesOf(input))
        out.push_back(text::trimmed(line).empty() ? std::string() : "Unattributed\t" + std::string(line));
    return joinLines(out);
}

std::pair<std::optional<TranscriptSpeaker>, std::string> classifyFlatTranscriptLine(std::string_view line) {
    for (const auto& l : flatLabels()) {
        if (line.size() > l.label.size() && text::startsWith(line, l.label) &&
            (line[l.label.size()] == '\t' || line[l.label.size()] == ':'))
            return {l.kind, std::string(line.substr(l.label.size() + 1))};
    }
    return {std::nullopt, std::string(line)};
}

int64_t transcriptWordCount(std::string_view s) {
    return static_cast<int64_t>(attribution_text::alphanumericWords(s).size());
}

RoleWordCounts flatTranscriptWordCountsByRole(std::string_view input) {
    std::vector<std::string_view> lines;
    for (auto line : linesOf(input)) {
        const auto t = text::trimmed(line);
        if (!t.empty()) lines.push_back(t);
    }
    RoleWordCounts counts;
    std::optional<TranscriptSpeaker> current;
    for (auto line : lines) {
        if (line == kDictationHeadingText) {
            current = TranscriptSpeaker::therapist;
            continue;
        }
        auto [kind, rest] = classifyFlatTranscriptLine(line);
        if (kind) current = kind;
        add(counts, current, transcriptWordCount(rest));
    }
    return counts;
}

RoleWordCounts participantTranscriptWordCountsByRole(const SessionParticipantTranscriptV1& transcript) {
    transcript.validate();
    const auto dictation = transcript.dictationTextTurnIDs();
    std::map<SessionSpeakerID, const SessionSpeakerV1*> byID;
    for (const auto& s : transcript.speakers) byID[s.id] = &s;
    RoleWordCounts counts;
    for (const auto& turn : transcript.turns) {
        if (turn.isBare()) continue;
        const int64_t n = transcriptWordCount(turn.text);
        if (dictation.count(turn.id)) {
            counts.therapist += n;
            continue;
        }
        std::optional<TranscriptSpeaker> kind;
        if (turn.speakerID) {
            const auto it = byID.find(*turn.speakerID);
            if (it != byID.end() && it->second->role == SessionParticipantRoleV1::therapist) kind = TranscriptSpeaker::therapist;
            if (it != byID.end() && it->second->role == SessionParticipantRoleV1::client) kind = TranscriptSpeaker::client;
        }
        add(counts, kind, n);
    }
    return counts;
}

std::map<std::string, int64_t> wordMultiset(const std::vector<std::string>& words) {
    std::map<std::string, int64_t> out;
    for (const auto& w : words) ++out[w];
    return out;
}

bool isEchoDuplicateWordList(const std::vector<std::string>& a, const std::vector<std::string>& b) {
    if (a.empty() || b.empty()) return false;
    const auto ma = wordMultiset(a);
    const auto mb = wordMultiset(b);
    int64_t shared = 0;
    for (const auto& [w, n] : ma) {
        const auto it = mb.find(w);
        if (it != mb.end()) shared += std::min(n, it->second);
    }
    const double longer = static_cast<double>(std::max(a.size(), b.size()));
    const double shorter = static_cast<double>(std::min(a.size(), b.size()));
    if (static_cast<double>(shared) / longer >= kLongerListOverlap) return true;
    return static_cast<double>(shared) / shorter >= kShorterListOverlap;
}

AssembledUtterances assembleTranscriptUtterances(const std::vector<TranscriptSegment>& microphoneSegments,
                                                 const std::vector<TranscriptSegment>& systemSegments) {
    std::vector<EchoWords> systemWords;
    systemWords.reserve(systemSegments.size());
    for (const auto& s : systemSegments) systemWords.push_back(echoWords(s.text));

    std::vector<const TranscriptSegment*> combined;
    for (const auto& m : microphoneSegments) {
        bool keep = true;
        if (m.speaker == TranscriptSpeaker::therapist && m.sourceTrack == AudioTrackKind::mic) {
            const auto M = echoWords(m.text);
            if (M.substantive && !systemSegments.empty()) {
                const double mStart = m.startTimeSeconds;
                const double mEnd = segmentEnd(m, M.words.size());
                for (size_t i = 0; i < systemSegments.size() && keep; ++i) {
                    const auto& s = systemSegments[i];
                    if (s.speaker != TranscriptSpeaker::client || s.sourceTrack != AudioTrackKind::system) continue;
                    const auto& S = systemWords[i];
                    const double sEnd = segmentEnd(s, S.words.size());
                    const double shorter = std::min(mEnd - mStart, sEnd - s.startTimeSeconds);
                    const double overlap = std::min(mEnd, sEnd) - std::max(mStart, s.startTimeSeconds);
                    const bool together =
                        (overlap > 0 && overlap / (shorter < kShortestOverlapBase ? kShortestOverlapBase : shorter) >=
                                            kMinimumOverlapShare) ||
                        std::fabs(mStart - s.startTimeSeconds) <= kStartTolerance;
                    if (together && S.substantive && isEchoDuplicateWordList(M.words, S.words)) keep = false;
                }
            }
        }
        if (keep) combined.push_back(&m);
    }
    for (const auto& s : systemSegments) combined.push_back(&s);

    std::vector<size_t> order(combined.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    // A merge sort by hand: the tie tolerance makes the order intransitive,
    // which the standard algorithms do not allow.
    auto precedes = [&](size_t a, size_t b) {
        const double sa = combined[a]->startTimeSeconds;
        const double sb = combined[b]->startTimeSeconds;
        if (std::fabs(sa - sb) < kOrderTieTolerance) return a < b;
        return sa < sb;
    };
    std::vector<size_t> scratch(order.size());
    for (size_t width = 1; width < order.size(); width *= 2) {
        for (size_t lo = 0; lo < order.size(); lo += 2 * width) {
            const size_t mid = std::min(lo + width, order.size());
            const size_t hi = std::min(lo + 2 * width, order.size());
            size_t i = lo, j = mid, k = lo;
            while (i < mid && j < hi) scratch[k++] = precedes(order[j], order[i]) ? order[j++] : order[i++];
            while (i < mid) scratch[k++] = order[i++];
            while (j < hi) scratch[k++] = order[j++];
        }
        order.swap(scratch);
    }

    AssembledUtterances out;
    for (size_t i = 0; i < order.size(); ++i) {
        const auto& s = *combined[order[i]];
        TranscriptUtterance u;
        u.id = platform::foundation::UUID::random();
        u.speaker = s.speaker;
        u.startTimeSeconds = s.startTimeSeconds;
        u.endTimeSeconds = s.endTimeSeconds;
        u.text = std::string(text::trimmed(s.text));
        u.sourceTrack = s.sourceTrack;
        u.orderIndex = static_cast<int64_t>(i);
        out.utterances.push_back(std::move(u));
    }
    out.roleLabeledText = roleLabeledUtteranceText(out.utterances);
    return out;
}

std::string roleLabeledUtteranceText(const std::vector<TranscriptUtterance>& utterances) {
    std::vector<std::string> lines;
    for (const auto& u : utterances) lines.push_back(std::string(roleLabel(u.speaker)) + "\t" + u.text);
    return joinLines(lines);
}

std::string trackLabeledUtteranceText(const std::vector<TranscriptUtterance>& utterances) {
    std::vector<std::string> lines;
    for (const auto& u : utterances)
        lines.push_back(std::string(u.sourceTrack == AudioTrackKind::system ? "System audio" : "Microphone") + "\t" + u.text);
    return joinLines(lines);
}

std::string joinedUtteranceText(const std::vector<TranscriptUtterance>& utterances) {
    std::vector<std::string> lines;
    for (const auto& u : utterances) lines.push_back(u.text);
    return joinLines(lines);
}

}  // namespace velnor
