// Keyword spotting over a log-probability matrix: the constrained-CTC
// dynamic programme, peak picking, merging, and the windowed score that the
// vocabulary rescorer compares terms with.

#include <algorithm>
#include <cmath>
#include <limits>

#include "speechkit/vocabulary/context_biasing_constants.h"
#include "speechkit/vocabulary/ctc_keyword_spotter.h"
#include "speechkit/vocabulary/unicode_text.h"

namespace sondrel {

namespace CtcDPAlgorithm {

namespace {

constexpr float kF = 3.4028235e38f;
constexpr float kImpossibleBelow = -1.7014117e38f;  // at or below: impossible

enum class SymbolKind : uint8_t { token, blank, wildcard };
struct ExpandedSymbol {
    SymbolKind kind;
    int64_t id;
};

std::vector<ExpandedSymbol> expandTokens(const std::vector<int64_t>& tokenIds) {
    std::vector<ExpandedSymbol> e;
    e.reserve(2 * tokenIds.size() + 1);
    e.push_back({SymbolKind::blank, 0});
    for (int64_t id : tokenIds) {
        if (id == ContextBiasingConstants::wildcardTokenId) e.push_back({SymbolKind::wildcard, 0});
        else e.push_back({SymbolKind::token, id});
        e.push_back({SymbolKind::blank, 0});
    }
    return e;
}

}  // namespace

int64_t nonWildcardCount(const std::vector<int64_t>& tokenIds) {
    return static_cast<int64_t>(std::count_if(tokenIds.begin(), tokenIds.end(), [](int64_t id) {
        return id != ContextBiasingConstants::wildcardTokenId;
    }));
}

PrefixTables fillTables(const LogProbMatrix& logProbs, std::size_t rowBegin, std::size_t rowEnd,
                        const std::vector<int64_t>& tokenIds, int64_t blankId) {
    const std::size_t T = rowEnd - rowBegin;
    const std::size_t n = tokenIds.size();
    PrefixTables out;
    out.P.assign(T + 1, std::vector<float>(n + 1, -kF));
    out.PB.assign(T + 1, std::vector<int64_t>(n + 1, 0));
    out.PC.assign(T + 1, std::vector<int64_t>(n + 1, 0));
    for (std::size_t r = 0; r <= T; ++r) out.P[r][0] = 0;
    if (n == 0) return out;

    const auto E = expandTokens(tokenIds);
    const std::size_t S = E.size();
    // Two rows of A, B and C are enough: the prefix tables keep what is read later.
    std::vector<float> prevA(S, -kF), curA(S, -kF);
    std::vector<int64_t> prevB(S, 0), curB(S, 0), prevC(S, 0), curC(S, 0);
    auto recordPrefix = [&](std::size_t r, const std::vector<float>& A, const std::vector<int64_t>& B,
                            const std::vector<int64_t>& C) {
        for (std::size_t i = 1; i <= n; ++i) {
            const float g = A[2 * i - 1];
            const float h = A[2 * i];
            if (h > g) {
                out.P[r][i] = h;
                out.PB[r][i] = B[2 * i];
                out.PC[r][i] = C[2 * i];
            } else {
                out.P[r][i] = g;
                out.PB[r][i] = B[2 * i - 1];
                out.PC[r][i] = C[2 * i - 1];
            }
        }
    };
    prevA[0] = 0;
    prevB[0] = 0;
    recordPrefix(0, prevA, prevB, prevC);
    for (std::size_t r = 1; r <= T; ++r) {
        const std::vector<float>& x = logProbs[rowBegin + r - 1];
        const int64_t V = static_cast<int64_t>(x.size());
        // B and C of an impossible state keep the values of the row before
        // (their initial 0 in the full tables); only possible states are read.
        std::fill(curA.begin(), curA.end(), -kF);
        std::fill(curB.begin(), curB.end(), 0);
        std::fill(curC.begin(), curC.end(), 0);
        curA[0] = 0;
        curB[0] = static_cast<int64_t>(r);
        for (std::size_t s = 1; s < S; ++s) {
            float emission;
            switch (E[s].kind) {
                case SymbolKind::token: emission = (E[s].id >= 0 && E[s].id < V) ? x[E[s].id] : -kF; break;
                case SymbolKind::blank: emission = (blankId >= 0 && blankId < V) ? x[blankId] : 0.0f; break;
                default: emission = 0.0f; break;
            }
            const float stay = prevA[s];
            const float advance = prevA[s - 1];
            float skip = -kF;
            if (s >= 2) {
                const bool allowed =
                    (E[s].kind == SymbolKind::token &&
                     !(E[s - 2].kind == SymbolKind::token && E[s - 2].id == E[s].id)) ||
                    (E[s].kind == SymbolKind::wildcard && E[s - 2].kind != SymbolKind::wildcard);
                if (allowed) skip = prevA[s - 2];
            }
            float chosen;
            std::size_t from;
            if (stay >= advance) {
                chosen = stay;
                from = s;
                if (skip > stay) { chosen = skip; from = s - 2; }
            } else {
                chosen = advance;
                from = s - 1;
                if (skip > advance) { chosen = skip; from = s - 2; }
            }
            if (chosen <= kImpossibleBelow) {
                curA[s] = -kF;
                continue;
            }
            curA[s] = emission + chosen;
            curB[s] = prevB[from];
            curC[s] = E[s].kind == SymbolKind::blank ? prevC[from] : static_cast<int64_t>(r);
        }
        recordPrefix(r, curA, curB, curC);
        std::swap(prevA, curA);
        std::swap(prevB, curB);
        std::swap(prevC, curC);
    }
    return out;
}

std::vector<Match> mergeOverlapping(std::vector<Match> matches) {
    std::stable_sort(matches.begin(), matches.end(),
                     [](const Match& a, const Match& b) { return a.startFrame < b.startFrame; });
    std::vector<Match> merged;
    for (const Match& m : matches) {
        if (!merged.empty() && merged.back().endFrame >= m.startFrame) {
            Match& last = merged.back();
            const int64_t start = last.score < m.score ? m.startFrame : last.startFrame;
            last = Match{std::max(last.score, m.score), start, std::max(last.endFrame, m.endFrame)};
        } else {
            merged.push_back(m);
        }
    }
    return merged;
}

std::vector<Match> findMatches(const LogProbMatrix& logProbs, const std::vector<int64_t>& tokenIds,
                               bool mergeOverlaps, int64_t blankId, float threshold) {
    const std::size_t n = tokenIds.size();
    const std::size_t T = logProbs.size();
    if (n == 0 || T == 0 || T < n) return {};
    const PrefixTables tables = fillTables(logProbs, 0, T, tokenIds, blankId);
    const float c = static_cast<float>(std::max<int64_t>(nonWildcardCount(tokenIds), 1));
    auto value = [&](std::size_t r) { return tables.P[r][n] / c; };
    std::vector<Match> matches;
    for (std::size_t r = n; r <= T; ++r) {
        const float v = value(r);
        const float previous = r > n ? value(r - 1) : -kF;
        const float next = r < T ? value(r + 1) : -kF;
        if (previous <= v && next < v && v >= threshold)
            matches.push_back({v, tables.PB[r][n], tables.PC[r][n]});
    }
    if (matches.empty()) {
        std::size_t best = n;
        for (std::size_t r = n + 1; r <= T; ++r)
            if (value(r) > value(best)) best = r;
        if (value(best) >= threshold) matches.push_back({value(best), tables.PB[best][n], tables.PC[best][n]});
    }
    return mergeOverlaps ? mergeOverlapping(std::move(matches)) : matches;
}

}  // namespace CtcDPAlgorithm

CtcKeywordSpotter::ConstrainedScore CtcKeywordSpotter::constrainedCtcScore(const LogProbMatrix& logProbs,
                                                                          const std::vector<int64_t>& tokenIds,
                                                                          int64_t startFrame,
                                                                          int64_t endFrame) const {
    const int64_t lo = std::max<int64_t>(0, startFrame);
    const int64_t hi = std::min<int64_t>(endFrame, static_cast<int64_t>(logProbs.size()));
    const float negInf = -std::numeric_limits<float>::infinity();
    if (tokenIds.empty() || lo >= hi) return {negInf, lo, lo};
    const std::size_t rows = static_cast<std::size_t>(hi - lo);
    const std::size_t n = tokenIds.size();
    if (rows < n) return {negInf, lo, lo};
    const auto tables = CtcDPAlgorithm::fillTables(logProbs, static_cast<std::size_t>(lo),
                                                   static_cast<std::size_t>(hi), tokenIds, blankId_);
    float best = kImpossibleScore;
    std::size_t bestRow = 0;
    for (std::size_t r = n; r <= rows; ++r)
        if (tables.P[r][n] > best) {
            best = tables.P[r][n];
            bestRow = r;
        }
    const float c = static_cast<float>(std::max<int64_t>(CtcDPAlgorithm::nonWildcardCount(tokenIds), 1));
    return {tables.P[bestRow][n] / c, lo + tables.PB[bestRow][n], lo + tables.PC[bestRow][n]};
}

std::vector<CtcKeywordSpotter::KeywordDetection> CtcKeywordSpotter::searchTerms(
    const LogProbMatrix& logProbs, double frameDuration, const CustomVocabularyContext& vocabulary,
    std::optional<float> minScore) const {
    std::vector<KeywordDetection> detections;
    const int64_t totalFrames = static_cast<int64_t>(logProbs.size());
    for (const auto& term : vocabulary.terms) {
        const int64_t characters = static_cast<int64_t>(unicode::characterCount(term.text));
        if (characters < vocabulary.minTermLength) {
            if (debugMode_)
                logger_.debug("  Skipping '" + term.text + "': too short (" + std::to_string(characters) + " < " +
                              std::to_string(vocabulary.minTermLength) + " chars)");
            continue;
        }
        const auto& tokens = term.spottingTokens();
        if (!tokens || tokens->empty()) continue;
        const int64_t n = static_cast<int64_t>(tokens->size());
        const float threshold =
            minScore ? *minScore - static_cast<float>(std::max<int64_t>(
                                       0, n - ContextBiasingConstants::baselineTokenCountForThreshold)) *
                                       ContextBiasingConstants::thresholdRelaxationPerToken
                     : ContextBiasingConstants::defaultMinSpotterScore;
        for (const auto& m : CtcDPAlgorithm::findMatches(logProbs, *tokens, true, blankId_, threshold)) {
            detections.push_back(KeywordDetection{term, m.score, totalFrames, m.startFrame, m.endFrame,
                                                  static_cast<double>(m.startFrame) * frameDuration,
                                                  static_cast<double>(m.endFrame) * frameDuration});
        }
    }
    return detections;
}

CtcKeywordSpotter::SpotKeywordsResult CtcKeywordSpotter::spotKeywordsFromLogProbs(
    const LogProbMatrix& logProbs, double frameDuration, const CustomVocabularyContext& customVocabulary,
    std::optional<float> minScore) const {
    if (logProbs.empty()) return {};
    SpotKeywordsResult result;
    result.detections = searchTerms(logProbs, frameDuration, customVocabulary, minScore);
    result.logProbs = logProbs;
    result.frameDuration = frameDuration;
    result.totalFrames = static_cast<int64_t>(logProbs.size());
    return result;
}

CtcKeywordSpotter::SpotKeywordsResult CtcKeywordSpotter::spotKeywordsWithLogProbs(
    const std::vector<float>& audioSamples, const CustomVocabularyContext& customVocabulary,
    std::optional<float> minScore) const {
    CtcLogProbResult inference = computeLogProbs(audioSamples);
    if (inference.logProbs.empty()) return {};
    SpotKeywordsResult result;
    result.detections = searchTerms(inference.logProbs, inference.frameDuration, customVocabulary, minScore);
    for (auto& d : result.detections) d.totalFrames = inference.totalFrames;
    result.logProbs = std::move(inference.logProbs);
    result.frameDuration = inference.frameDuration;
    result.totalFrames = inference.totalFrames;
    return result;
}

}  // namespace sondrel
