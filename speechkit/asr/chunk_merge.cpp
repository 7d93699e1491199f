// Seam merging of neighbouring chunk token lists, token matching and
// splicing, and the word-level clean-up of merged tokens.

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cmath>
#include <map>

#include "speechkit/asr/chunk_processor.h"
#include "speechkit/asr/token_alignment.h"
#include "speechkit/shared/asr_constants.h"

namespace sondrel {

namespace {

constexpr double kFrameSeconds = ASRConstants::secondsPerEncoderFrame;
constexpr UChar32 kWordBoundary = 0x2581;

double startSeconds(const DecodedToken& t) { return static_cast<double>(t.timestamp) * kFrameSeconds; }

std::vector<UChar32> codePoints(std::string_view text) {
    std::vector<UChar32> out;
    int32_t i = 0;
    const auto n = static_cast<int32_t>(text.size());
    while (i < n) {
        UChar32 c;
        U8_NEXT(text.data(), i, n, c);
        out.push_back(c < 0 ? 0xFFFD : c);
    }
    return out;
}

std::string fromCodePoints(const std::vector<UChar32>& points, size_t from, size_t to) {
    std::string out;
    for (size_t i = from; i < to; ++i) {
        char buffer[4];
        int32_t length = 0;
        UBool error = false;
        U8_APPEND(buffer, length, 4, points[i], error);
        if (!error) out.append(buffer, static_cast<size_t>(length));
    }
    return out;
}

bool isPunctuationOrSymbol(UChar32 c) {
    const uint32_t mask = U_GET_GC_MASK(c);
    return (mask & (U_GC_P_MASK | U_GC_S_MASK)) != 0;
}

bool isPunctuation(UChar32 c) { return (U_GET_GC_MASK(c) & U_GC_P_MASK) != 0; }
bool isLetter(UChar32 c) { return (U_GET_GC_MASK(c) & (U_GC_L_MASK | U_GC_M_MASK)) != 0; }
// Spaces and tabs, not line breaks.
bool isSpaceOrTab(UChar32 c) { return c == '\t' || u_charType(c) == U_SPACE_SEPARATOR; }

std::string lowercased(std::string_view text) {
    std::string out;
    icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())))
        .toLower(icu::Locale::getRoot())
        .toUTF8String(out);
    return out;
}

bool beginsWord(std::string_view piece) {
    const auto points = codePoints(piece);
    return !points.empty() && (points[0] == kWordBoundary || points[0] == ' ');
}

bool isWordStart(const std::optional<WordStartSet>& set, int64_t id) { return set && set->count(id) > 0; }

}  // namespace

bool ChunkProcessor::hasWordContent(std::string_view text) {
    for (const UChar32 c : codePoints(text))
        if (!isPunctuationOrSymbol(c)) return true;
    return false;
}

std::optional<WordStartSet> ChunkProcessor::wordStartTokenIds(const Vocabulary& vocabulary) {
    if (vocabulary.empty()) return std::nullopt;
    WordStartSet ids;
    for (const auto& [id, text] : vocabulary) {
        if (text.empty()) continue;
        if (beginsWord(text) || !hasWordContent(text)) ids.insert(id);
    }
    return ids;
}

std::optional<CaseFoldMap> ChunkProcessor::caseFoldedTokenMap(const Vocabulary& vocabulary) {
    if (vocabulary.empty()) return std::nullopt;
    // Ordered by id, so the choice among several lower-case pieces is fixed.
    std::map<int, const std::string*> byId;
    for (const auto& [id, text] : vocabulary) byId.emplace(id, &text);
    std::map<std::string, std::vector<int>> groups;
    for (const auto& [id, text] : byId) groups[lowercased(*text)].push_back(id);
    CaseFoldMap map;
    for (const auto& [key, ids] : groups) {
        if (ids.size() < 2) continue;
        std::optional<int> canonical;
        for (const int id : ids)
            if (*byId.at(id) == key) {
                canonical = id;
                break;
            }
        if (!canonical) canonical = *std::min_element(ids.begin(), ids.end());
        for (const int id : ids) map[id] = *canonical;
    }
    if (map.empty()) return std::nullopt;
    return map;
}

std::vector<DecodedToken> ChunkProcessor::removeCaseVariantRepeats(const std::vector<DecodedToken>& tokens,
                                                                   const Vocabulary& vocabulary) const {
    if (vocabulary.empty() || tokens.size() < 2) return tokens;
    const auto window = static_cast<int64_t>(std::llround(overlapSeconds_ / kFrameSeconds));

    struct Word {
        std::vector<DecodedToken> tokens;
        std::string core;
        int64_t startTimestamp = 0;
        bool endsSentence = false;
    };
    auto pieceOf = [&](int64_t id) -> std::string {
        const auto it = vocabulary.find(static_cast<int>(id));
        return it == vocabulary.end() ? std::string() : it->second;
    };
    std::vector<Word> words;
    for (const auto& token : tokens) {
        if (words.empty() || beginsWord(pieceOf(token.token))) words.push_back(Word{{}, {}, token.timestamp, false});
        words.back().tokens.push_back(token);
    }
    for (auto& word : words) {
        std::vector<UChar32> joined;
        for (const auto& token : word.tokens) {
            const auto points = codePoints(pieceOf(token.token));
            const size_t skip = !points.empty() && (points[0] == kWordBoundary || points[0] == ' ') ? 1 : 0;
            joined.insert(joined.end(), points.begin() + static_cast<std::ptrdiff_t>(skip), points.end());
        }
        if (joined.empty()) continue;
        const UChar32 last = joined.back();
        word.endsSentence = last == '.' || last == '?' || last == '!' || last == ':';
        size_t from = 0, to = joined.size();
        auto trimmed = [](UChar32 c) { return isPunctuation(c) || isSpaceOrTab(c); };
        while (from < to && trimmed(joined[from])) ++from;
        while (to > from && trimmed(joined[to - 1])) --to;
        word.core = fromCodePoints(joined, from, to);
    }

    std::vector<bool> kept(words.size(), true);
    size_t previous = 0;
    for (size_t current = 1; current < words.size(); ++current) {
        const Word& p = words[previous];
        const Word& c = words[current];
        bool examined = false;
        if (!p.core.empty() && !c.core.empty() && p.core != c.core) {
            const std::string currentLower = lowercased(c.core);
            const std::string previousLower = lowercased(p.core);
            const auto firstPoints = codePoints(c.core);
            examined = currentLower == previousLower && isLetter(firstPoints.front()) && !p.endsSentence &&
                       c.startTimestamp - p.startTimestamp <= window;
            if (examined) {
                if (currentLower != c.core) {
                    kept[current] = false;  // the previous word stays the reference
                    continue;
                }
                if (previousLower != p.core) {
                    kept[previous] = false;
                    previous = current;
                    continue;
                }
                kept[current] = false;
                continue;
            }
        }
        previous = current;
    }
    std::vector<DecodedToken> out;
    for (size_t i = 0; i < words.size(); ++i)
        if (kept[i]) out.insert(out.end(), words[i].tokens.begin(), words[i].tokens.end());
    return out;
}

bool ChunkProcessor::tokensMatch(const IndexedToken& a, const IndexedToken& b, const std::optional<CaseFoldMap>& caseMap,
                                 double tolerance) {
    bool sameId = a.token.token == b.token.token;
    if (!sameId && caseMap && !caseMap->empty()) {
        const auto x = caseMap->find(a.token.token);
        const auto y = caseMap->find(b.token.token);
        sameId = x != caseMap->end() && y != caseMap->end() && x->second == y->second;
    }
    return sameId && std::fabs(a.start - b.start) < tolerance;
}

std::vector<DecodedToken> ChunkProcessor::spliceAlongMatches(const std::vector<std::pair<size_t, size_t>>& pairs,
                                                             const std::vector<IndexedToken>& leftCandidates,
                                                             const std::vector<IndexedToken>& rightCandidates,
                                                             const std::vector<DecodedToken>& left,
                                                             const std::vector<DecodedToken>& right,
                                                             const std::optional<WordStartSet>& wordStartTokenIds) {
    if (pairs.empty()) return {};
    auto li = [&](size_t k) { return static_cast<size_t>(leftCandidates[pairs[k].first].index); };
    auto ri = [&](size_t k) { return static_cast<size_t>(rightCandidates[pairs[k].second].index); };
    auto append = [](std::vector<DecodedToken>& out, const std::vector<DecodedToken>& from, size_t a, size_t b) {
        if (a < b) out.insert(out.end(), from.begin() + static_cast<std::ptrdiff_t>(a), from.begin() + static_cast<std::ptrdiff_t>(b));
    };

    std::vector<DecodedToken> out;
    append(out, left, 0, li(0));
    const size_t n = pairs.size();
    for (size_t k = 0; k < n; ++k) {
        out.push_back(left[li(k)]);
        if (k + 1 < n) {
            const size_t leftRun = li(k + 1) > li(k) + 1 ? li(k + 1) - li(k) - 1 : 0;
            const size_t rightRun = ri(k + 1) > ri(k) + 1 ? ri(k + 1) - ri(k) - 1 : 0;
            if (rightRun > leftRun) append(out, right, ri(k) + 1, ri(k + 1));
            else append(out, left, li(k) + 1, li(k + 1));
        }
    }

    const size_t t = ri(n - 1) + 1;
    if (t >= right.size()) return out;
    if (!wordStartTokenIds || isWordStart(wordStartTokenIds, right[t].token)) {
        append(out, right, t, right.size());
        return out;
    }
    // The right list continues mid-word after the last match.
    std::optional<size_t> p;
    for (size_t i = ri(n - 1) + 1; i-- > 0;)
        if (isWordStart(wordStartTokenIds, right[i].token)) {
            p = i;
            break;
        }
    std::optional<size_t> lastStart;
    for (size_t i = out.size(); i-- > 0;)
        if (isWordStart(wordStartTokenIds, out[i].token)) {
            lastStart = i;
            break;
        }
    if (p && lastStart) {
        out.resize(*lastStart);
        append(out, right, *p, right.size());
        return out;
    }
    for (size_t i = li(n - 1) + 1; i < left.size() && !isWordStart(wordStartTokenIds, left[i].token); ++i)
        out.push_back(left[i]);
    size_t q = t;
    while (q < right.size() && !isWordStart(wordStartTokenIds, right[q].token)) ++q;
    append(out, right, q < right.size() ? q : t, right.size());
    return out;
}

std::vector<DecodedToken> ChunkProcessor::mergeChunks(const std::vector<DecodedToken>& left,
                                                      const std::vector<DecodedToken>& right,
                                                      const std::optional<WordStartSet>& wordStartTokenIds,
                                                      const std::optional<CaseFoldMap>& caseMap) const {
    if (left.empty()) return right;
    if (right.empty()) return left;
    const double o = overlapSeconds_;
    const double leftEnd = startSeconds(left.back()) + kFrameSeconds;
    const double rightStart = startSeconds(right.front());
    if (leftEnd <= rightStart) {
        std::vector<DecodedToken> out = left;
        out.insert(out.end(), right.begin(), right.end());
        return out;
    }

    std::vector<IndexedToken> leftCandidates, rightCandidates;
    for (size_t i = 0; i < left.size(); ++i) {
        const double start = startSeconds(left[i]);
        if (start + kFrameSeconds > rightStart - o)
            leftCandidates.push_back({static_cast<int64_t>(i), left[i], start, start + kFrameSeconds});
    }
    for (size_t i = 0; i < right.size(); ++i) {
        const double start = startSeconds(right[i]);
        if (start < leftEnd + o)
            rightCandidates.push_back({static_cast<int64_t>(i), right[i], start, start + kFrameSeconds});
    }
    const double mid = (leftEnd + rightStart) / 2;
    const double tolerance = o * 0.5;
    auto match = [&](size_t i, size_t j) {
        return tokensMatch(leftCandidates[i], rightCandidates[j], caseMap, tolerance);
    };

    if (leftCandidates.size() >= 2 && rightCandidates.size() >= 2) {
        std::vector<std::pair<size_t, size_t>> best;
        for (size_t i = 0; i < leftCandidates.size(); ++i)
            for (size_t j = 0; j < rightCandidates.size(); ++j) {
                if (!match(i, j)) continue;
                std::vector<std::pair<size_t, size_t>> run;
                for (size_t a = i, b = j; a < leftCandidates.size() && b < rightCandidates.size() && match(a, b); ++a, ++b)
                    run.emplace_back(a, b);
                if (run.size() > best.size()) best = std::move(run);
            }
        const size_t required = leftCandidates.size() > 3 ? leftCandidates.size() / 2 : 1;
        if (!best.empty() && best.size() >= required)
            return spliceAlongMatches(best, leftCandidates, rightCandidates, left, right, wordStartTokenIds);
        const auto aligned = longestCommonSubsequence(leftCandidates.size(), rightCandidates.size(), match);
        if (!aligned.empty())
            return spliceAlongMatches(aligned, leftCandidates, rightCandidates, left, right, wordStartTokenIds);
    }

    size_t k = left.size(), K = right.size();
    for (size_t i = 0; i < left.size(); ++i)
        if (startSeconds(left[i]) >= mid) {
            k = i;
            break;
        }
    for (size_t i = 0; i < right.size(); ++i)
        if (startSeconds(right[i]) >= mid) {
            K = i;
            break;
        }
    if (wordStartTokenIds) {
        if (k > 0 && k < left.size()) {
            size_t moved = k;
            while (moved < left.size() && !isWordStart(wordStartTokenIds, left[moved].token)) ++moved;
            k = moved;  // the left count when no word starts after the cut
        }
        if (K < right.size()) {
            size_t moved = K;
            while (moved < right.size() && !isWordStart(wordStartTokenIds, right[moved].token)) ++moved;
            if (moved < right.size()) K = moved;
        }
    }
    std::vector<DecodedToken> out(left.begin(), left.begin() + static_cast<std::ptrdiff_t>(k));
    out.insert(out.end(), right.begin() + static_cast<std::ptrdiff_t>(K), right.end());
    return out;
}

}  // namespace sondrel
