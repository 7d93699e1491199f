// The rescorer's three candidate searches: the term-centric pass (the
// default), the word-centric pass over the BK-tree, and the keyword-spotter
// rescue of the term-centric pass.

#include <algorithm>
#include <cmath>
#include <map>

#include "speechkit/vocabulary/context_biasing_constants.h"
#include "speechkit/vocabulary/rescorer_private.h"
#include "speechkit/vocabulary/text_matching.h"
#include "speechkit/vocabulary/unicode_text.h"

namespace sondrel {

using rescorer_detail::formatFixed;

namespace {

constexpr float kMultiWordFloor = 0.55f;
constexpr float kGlueGuardSimilarity = 0.9f;
constexpr int64_t kMaxRescueSpanWords = 4;

std::string joinedWords(const std::vector<VocabularyRescorer::WordTiming>& words, std::size_t from, std::size_t count) {
    std::string out;
    for (std::size_t i = from; i < from + count; ++i) {
        if (i > from) out += ' ';
        out += words[i].word;
    }
    return out;
}

std::vector<int64_t> indexRange(std::size_t from, std::size_t count) {
    std::vector<int64_t> out(count);
    for (std::size_t i = 0; i < count; ++i) out[i] = static_cast<int64_t>(from + i);
    return out;
}

std::vector<std::string> normalizedWords(const std::vector<VocabularyRescorer::WordTiming>& words) {
    std::vector<std::string> norm;
    norm.reserve(words.size());
    for (const auto& w : words) norm.push_back(VocabularyRescorer::normalizeForMatching(w.word));
    return norm;
}

}  // namespace

VocabularyRescorer::RescoreOutput VocabularyRescorer::termCentricRescore(
    const std::string&, const std::vector<WordTiming>& words, const LogProbMatrix& logProbs, double frameDuration,
    float cbw, double marginSeconds, float minSimilarity) const {
    const std::vector<std::string> norm = normalizedWords(words);
    std::vector<matching::Characters> normChars;
    normChars.reserve(norm.size());
    for (const auto& n : norm) normChars.push_back(matching::characters(n));
    const std::set<std::string>& vocabularyForms = derived_->vocabularyForms;
    if (debugMode_) {
        debug("=== VocabularyRescorer (Constrained CTC - Term-Centric) ===");
        debug("Words: " + std::to_string(words.size()) + ", Frames: " + std::to_string(logProbs.size()));
        debug("Frame duration: " + formatFixed("%.4f", frameDuration) + "s");
        debug("CBW: " + rescorer_detail::shortest(cbw) + ", Margin: " + rescorer_detail::shortest(marginSeconds) +
              "s, MinSimilarity: " + rescorer_detail::shortest(minSimilarity));
    }
    std::vector<PendingReplacement> pending;
    std::map<std::pair<std::size_t, std::size_t>, std::pair<std::string, matching::Characters>> windowCache;
    const std::size_t wordCount = words.size();

    auto propose = [&](const CustomVocabularyTerm& term, const std::vector<int64_t>& tokens, std::string original,
                       float similarity, std::size_t from, std::size_t length) {
        CTCMatchCandidate candidate{std::move(original), term.text, tokens, similarity,
                                    static_cast<int64_t>(length), indexRange(from, length), words[from].startTime,
                                    words[from + length - 1].endTime};
        auto result = compareCtcVsCtc(candidate, logProbs, frameDuration, cbw, marginSeconds);
        if (result.shouldReplace) pending.push_back({std::move(candidate), std::move(result), similarity});
    };

    for (const auto& term : vocabulary_.terms) {
        const auto termLength = static_cast<int64_t>(matching::characterCount(term.text));
        if (termLength < vocabulary_.minTermLength) {
            debug("  Skipping '" + term.text + "': too short (" + std::to_string(termLength) + " < " +
                  std::to_string(vocabulary_.minTermLength) + " chars)");
            continue;
        }
        const auto& tokens = term.spottingTokens();
        if (!tokens || tokens->empty()) continue;
        const auto forms = normalizedForms(term);
        if (forms.empty()) continue;
        std::set<std::string> formSet;
        std::vector<matching::Characters> multi, single;
        int64_t maxW = 0, minW = std::numeric_limits<int64_t>::max();
        for (const auto& f : forms) {
            formSet.insert(f.normalized);
            if (f.wordCount >= 2) {
                multi.push_back(matching::characters(f.normalized));
                maxW = std::max(maxW, f.wordCount);
                minW = std::min(minW, f.wordCount);
            } else if (f.wordCount == 1) {
                single.push_back(matching::characters(f.normalized));
            }
        }
        const std::string nt = normalizeForMatching(term.text);
        const auto termWords = rescorer_detail::splitWords(nt);
        const float t0 = term.minSimilarity.value_or(minSimilarity);
        // Exact similarities are needed only where they can reach the term's
        // threshold (every gate only raises it); diagnostics want them all.
        const float floor = debugMode_ ? -1.0f : t0;
        auto bestOver = [&](const std::vector<matching::Characters>& set, const matching::Characters& text) {
            float best = 0;
            bool any = false;
            for (const auto& f : set) {
                const float s = matching::similarityReaching(text, f, floor);
                if (!any || s > best) best = s;
                any = true;
            }
            return best;
        };

        // Windows of two or three words against the multi-word forms.
        if (!multi.empty()) {
            for (int64_t L = std::max<int64_t>(2, minW); L <= std::min<int64_t>(3, maxW); ++L) {
                if (static_cast<std::size_t>(L) > wordCount) break;
                const auto len = static_cast<std::size_t>(L);
                for (std::size_t s = 0; s + len <= wordCount; ++s) {
                    if (config_.protectExactPhraseContext && !termWords.empty() && termWords.size() < len) {
                        bool inside = false;
                        for (std::size_t off = 0; off + termWords.size() <= len && !inside; ++off)
                            inside = std::equal(termWords.begin(), termWords.end(), norm.begin() + s + off);
                        if (inside) continue;
                    }
                    auto cached = windowCache.find({s, s + len});
                    if (cached == windowCache.end()) {
                        std::string text = normalizeForMatching(joinedWords(words, s, len));
                        auto chars = matching::characters(text);
                        cached = windowCache.emplace(std::make_pair(s, s + len), std::make_pair(std::move(text), std::move(chars))).first;
                    }
                    const std::string& windowText = cached->second.first;
                    if (windowText.empty()) continue;
                    const float similarity = bestOver(multi, cached->second.second);
                    if (windowText == nt) continue;
                    if (vocabularyForms.count(windowText) && !formSet.count(windowText)) {
                        debug("  [MULTI] Skipping '" + term.text + "': phrase '" + joinedWords(words, s, len) +
                              "' matches another vocab term");
                        continue;
                    }
                    const float threshold = std::max(t0, kMultiWordFloor);
                    if (similarity >= threshold) propose(term, *tokens, joinedWords(words, s, len), similarity, s, len);
                }
            }
        }

        // Single words, possibly glued to the next one or two.
        if (!single.empty()) {
            auto nearForm = [&](const matching::Characters& text) {
                for (const auto& f : single)
                    if (matching::similarityReaching(text, f, kGlueGuardSimilarity) >= kGlueGuardSimilarity) return true;
                return false;
            };
            for (std::size_t k = 0; k < wordCount; ++k) {
                const std::string& w = norm[k];
                if (w.empty() || w == nt) continue;
                if (vocabularyForms.count(w) && !formSet.count(w)) {
                    debug("  Skipping '" + term.text + "': word '" + words[k].word + "' matches another vocab term");
                    continue;
                }
                float best = bestOver(single, normChars[k]);
                std::size_t L = 1;
                const bool hasNext = k + 1 < wordCount && !norm[k + 1].empty();
                if (hasNext) {
                    const bool nextNear = nearForm(normChars[k + 1]);
                    if (termLength >= 4 && !nextNear) {
                        const float s2 = bestOver(single, matching::characters(w + norm[k + 1]));
                        if (s2 > best) {
                            best = s2;
                            L = 2;
                        }
                    }
                    if (k + 2 < wordCount && !norm[k + 2].empty() && termLength >= 8 && !nextNear &&
                        !nearForm(normChars[k + 2])) {
                        const float s3 = bestOver(single, matching::characters(w + norm[k + 1] + norm[k + 2]));
                        if (s3 > best) {
                            best = s3;
                            L = 3;
                        }
                    }
                }
                float threshold = L >= 2 ? std::max(t0, kMultiWordFloor) : t0;
                if (L == 1) {
                    threshold = shortWordThreshold(w, term.text, best, threshold);
                    if (stopwords().count(w)) {
                        debug("    [STOPWORD] '" + w + "' is a stopword, skipping replacement with '" + term.text + "'");
                        continue;
                    }
                } else {
                    for (std::size_t i = k; i < k + L; ++i) {
                        if (spanStopwords().count(norm[i])) {
                            threshold = std::max(threshold, ContextBiasingConstants::stopwordSpanSimilarity);
                            if (debugMode_)
                                debug(stopwordSpanLogMessage(std::vector<std::string>(norm.begin() + k, norm.begin() + k + L),
                                                             threshold));
                            break;
                        }
                    }
                }
                if (best >= threshold) {
                    std::string original = L == 1 ? words[k].word : joinedWords(words, k, L);
                    propose(term, *tokens, std::move(original), best, k, L);
                }
            }
        }
    }

    if (config_.spotterRescueEnabled &&
        static_cast<int64_t>(vocabulary_.terms.size()) <= ContextBiasingConstants::largeVocabThreshold)
        spotterRescue(words, logProbs, vocabularyForms, pending, frameDuration, cbw, marginSeconds);
    return applyReplacements(std::move(pending), words);
}

void VocabularyRescorer::spotterRescue(const std::vector<WordTiming>& words, const LogProbMatrix& logProbs,
                                       const std::set<std::string>& vocabularyForms,
                                       std::vector<PendingReplacement>& pending, double frameDuration, float cbw,
                                       double marginSeconds) const {
    auto detections = spotter_.spotKeywordsFromLogProbs(logProbs, frameDuration, vocabulary_, -10.0f).detections;
    if (detections.empty()) return;
    std::stable_sort(detections.begin(), detections.end(),
                     [](const auto& a, const auto& b) { return a.score > b.score; });
    std::set<std::string> seen;
    for (const auto& d : detections) {
        const auto& term = d.term;
        if (static_cast<int64_t>(matching::characterCount(term.text)) < vocabulary_.minTermLength) continue;
        const auto span = wordIndices(d.startTime, d.endTime, words);
        if (span.empty() || static_cast<int64_t>(span.size()) > kMaxRescueSpanWords) continue;
        const std::string key =
            term.textLowercased + ":" + std::to_string(span.front()) + ":" + std::to_string(span.size());
        if (!seen.insert(key).second) continue;
        const std::string phrase = joinedWords(words, static_cast<std::size_t>(span.front()), span.size());
        const std::string p = normalizeForMatching(phrase);
        if (vocabularyForms.count(p) || p == normalizeForMatching(term.text)) continue;
        const auto& tokens = term.spottingTokens();
        if (!tokens || tokens->empty()) continue;
        bool allStopwords = true;
        for (int64_t i : span)
            if (!stopwords().count(normalizeForMatching(words[static_cast<std::size_t>(i)].word))) {
                allStopwords = false;
                break;
            }
        if (allStopwords) continue;
        float similarity = 0;
        for (const auto& f : normalizedForms(term)) similarity = std::max(similarity, stringSimilarity(p, f.normalized));
        const float floor = span.size() == 1 ? config_.spotterRescueMinSimilarity
                                             : config_.spotterRescueMultiWordMinSimilarity;
        const float threshold = std::max(floor, term.minSimilarity.value_or(0.0f));
        if (similarity < threshold) {
            debug("  [SPOTTER-RESCUE] Skipping '" + term.text + "' over '" + phrase + "': similarity " +
                  formatFixed("%.2f", similarity) + " < floor " + formatFixed("%.2f", threshold) +
                  " (span=" + std::to_string(span.size()) + ")");
            continue;
        }
        CTCMatchCandidate candidate{phrase, term.text, *tokens, similarity, static_cast<int64_t>(span.size()), span,
                                    words[static_cast<std::size_t>(span.front())].startTime,
                                    words[static_cast<std::size_t>(span.back())].endTime};
        auto result = compareCtcVsCtc(candidate, logProbs, frameDuration, cbw, marginSeconds);
        if (result.shouldReplace) {
            debug("  [SPOTTER-RESCUE] '" + phrase + "' \u2192 '" + term.text + "' spotter=" + formatFixed("%.2f", d.score) +
                  ", sim=" + formatFixed("%.2f", similarity));
            pending.push_back({std::move(candidate), std::move(result), similarity});
        }
    }
}

std::vector<VocabularyRescorer::CandidateMatch> VocabularyRescorer::findCandidates(
    const std::string& word, const std::vector<std::string>& followingWords, float lowestThreshold,
    float defaultMinSimilarity) const {
    std::vector<CandidateMatch> candidates;
    if (!bkTree_) return candidates;
    const float r = 1.0f - lowestThreshold;
    auto radius = [&](const std::string& q, int64_t cap, bool atLeastThree) {
        auto count = static_cast<int64_t>(matching::characterCount(q));
        if (atLeastThree) count = std::max<int64_t>(count, 3);
        return std::min<int64_t>(cap, static_cast<int64_t>(r * static_cast<float>(count)));
    };
    auto threshold = [&](const CustomVocabularyTerm& t) { return t.minSimilarity.value_or(defaultMinSimilarity); };
    auto penalty = [](const std::string& a, const std::string& b) {
        const auto ca = static_cast<float>(matching::characterCount(a));
        const auto cb = static_cast<float>(matching::characterCount(b));
        const float hi = std::max(ca, cb);
        return hi == 0 ? 1.0f : std::sqrt(std::min(ca, cb) / hi);
    };
    auto query = [&](const std::string& q, int64_t maxDistance, int64_t span, bool withPenalty) {
        for (const auto& hit : bkTree_->search(q, maxDistance)) {
            float s = stringSimilarity(q, hit.normalizedText);
            if (withPenalty) s *= penalty(q, hit.normalizedText);
            if (s >= threshold(hit.term)) candidates.push_back({hit.term, s, span});
        }
    };
    query(word, radius(word, bkTreeMaxDistance_, true), 1, false);
    if (!followingWords.empty()) {
        const std::string q2 = word + followingWords[0];
        query(q2, radius(q2, bkTreeMaxDistance_, true), 2, true);
    }
    if (followingWords.size() >= 2) {
        const std::string q3 = word + followingWords[0] + followingWords[1];
        if (matching::characterCount(q3) > 5) query(q3, radius(q3, bkTreeMaxDistance_, false), 3, true);
    }
    if (!followingWords.empty()) {
        const std::size_t last = std::min<std::size_t>(followingWords.size(), 3) + 1;
        for (std::size_t i = 2; i <= last; ++i) {
            std::string phrase = word;
            for (std::size_t k = 0; k + 1 < i; ++k) phrase += " " + followingWords[k];
            query(phrase, radius(phrase, bkTreeMaxDistance_ + 1, true), static_cast<int64_t>(i), false);
        }
    }
    std::stable_sort(candidates.begin(), candidates.end(), [](const CandidateMatch& a, const CandidateMatch& b) {
        if (a.similarity != b.similarity) return a.similarity > b.similarity;
        return a.spanLength > b.spanLength;
    });
    return candidates;
}

VocabularyRescorer::RescoreOutput VocabularyRescorer::wordCentricRescore(
    const std::string&, const std::vector<WordTiming>& words, const LogProbMatrix& logProbs, double frameDuration,
    float cbw, double marginSeconds, float minSimilarity) const {
    const std::vector<std::string> norm = normalizedWords(words);
    const std::set<std::string>& vocabularyForms = derived_->vocabularyForms;
    if (debugMode_) {
        debug("=== VocabularyRescorer (Constrained CTC - Word-Centric) ===");
        debug("Words: " + std::to_string(words.size()) + ", Frames: " + std::to_string(logProbs.size()) +
              ", Vocab: " + std::to_string(vocabulary_.terms.size()));
        debug("Frame duration: " + formatFixed("%.4f", frameDuration) + "s");
        debug("CBW: " + rescorer_detail::shortest(cbw) + ", Margin: " + rescorer_detail::shortest(marginSeconds) +
              "s, MinSimilarity: " + rescorer_detail::shortest(minSimilarity));
        debug("Mode: BK-tree O(W \u00d7 log V)");
    }
    float lowest = minSimilarity;
    for (const auto& t : vocabulary_.terms) lowest = std::min(lowest, t.minSimilarity.value_or(minSimilarity));
    std::vector<PendingReplacement> pending;
    for (std::size_t j = 0; j < words.size(); ++j) {
        const std::string& w = norm[j];
        if (w.empty()) continue;
        std::vector<std::string> following;
        for (std::size_t k = j + 1; k < words.size() && k <= j + 3 && !norm[k].empty(); ++k) following.push_back(norm[k]);
        const auto candidates = findCandidates(w, following, lowest, minSimilarity);
        if (candidates.empty()) continue;
        if (debugMode_) {
            std::string list;
            for (std::size_t c = 0; c < candidates.size() && c < 5; ++c)
                list += (c ? ", " : "") + candidates[c].term.text + "(sim=" + formatFixed("%.2f", candidates[c].similarity) +
                        ", span=" + std::to_string(candidates[c].spanLength) + ")";
            debug("  '" + words[j].word + "' -> " + std::to_string(candidates.size()) + " candidates: " + list);
        }
        for (const auto& candidate : candidates) {
            const auto& term = candidate.term;
            if (static_cast<int64_t>(matching::characterCount(term.text)) < vocabulary_.minTermLength) continue;
            const auto& tokens = term.spottingTokens();
            if (!tokens || tokens->empty()) continue;
            const auto L = static_cast<std::size_t>(candidate.spanLength);
            if (j + L > words.size()) continue;
            const std::string original = L == 1 ? words[j].word : joinedWords(words, j, L);
            std::string spanText = w;
            for (std::size_t k = j + 1; k < j + L; ++k) spanText += " " + norm[k];
            if (spanText == normalizeForMatching(term.text)) continue;
            if (vocabularyForms.count(spanText)) {
                bool own = false;
                for (const auto& f : normalizedForms(term))
                    if (f.normalized == spanText) own = true;
                if (!own) {
                    debug("  Skipping '" + term.text + "': phrase '" + original + "' matches another vocab term");
                    continue;
                }
            }
            float threshold = term.minSimilarity.value_or(minSimilarity);
            if (L >= 2) threshold = std::max(threshold, kMultiWordFloor);
            if (L == 1) {
                threshold = shortWordThreshold(w, term.text, candidate.similarity, threshold);
                if (stopwords().count(w)) {
                    debug("    [STOPWORD] '" + w + "' is a stopword, skipping replacement with '" + term.text + "'");
                    continue;
                }
            } else {
                const std::vector<std::string> spanWords(norm.begin() + static_cast<std::ptrdiff_t>(j),
                                                         norm.begin() + static_cast<std::ptrdiff_t>(j + L));
                if (std::any_of(spanWords.begin(), spanWords.end(), [](const std::string& s) { return spanStopwords().count(s) > 0; })) {
                    threshold = std::max(threshold, ContextBiasingConstants::stopwordSpanSimilarity);
                    debug(stopwordSpanLogMessage(spanWords, threshold));
                }
            }
            if (candidate.similarity < threshold) continue;
            CTCMatchCandidate match{original, term.text, *tokens, candidate.similarity, candidate.spanLength,
                                    indexRange(j, L), words[j].startTime, words[j + L - 1].endTime};
            auto result = compareCtcVsCtc(match, logProbs, frameDuration, cbw, marginSeconds);
            if (result.shouldReplace) pending.push_back({std::move(match), std::move(result), candidate.similarity});
        }
    }
    return applyReplacements(std::move(pending), words);
}

}  // namespace sondrel
