// The rescorer value, its configuration and factory, the CTC-vs-CTC
// acceptance test, the gates, and the resolution of accepted replacements.

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>

#include "speechkit/vocabulary/context_biasing_constants.h"
#include "speechkit/vocabulary/rescorer_private.h"
#include "speechkit/vocabulary/text_matching.h"
#include "speechkit/vocabulary/unicode_text.h"

namespace sondrel {

namespace rescorer_detail {

std::string formatFixed(const char* format, double value) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, format, value);
    return buffer;
}

namespace {
template <class T>
std::string shortestOf(T value) {
    char buffer[64];
    const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
    std::string s(buffer, ec == std::errc() ? end : buffer);
    // Whole numbers keep one decimal, as "3.0".
    if (std::isfinite(value) && s.find_first_of(".e") == std::string::npos) s += ".0";
    return s;
}
}  // namespace

std::string shortest(double value) { return shortestOf(value); }
std::string shortest(float value) { return shortestOf(value); }

}  // namespace rescorer_detail

using rescorer_detail::formatFixed;

const VocabularyRescorer::Config& VocabularyRescorer::Config::defaultConfig() {
    static const Config config = [] {
        Config c;
        c.useAdaptiveThresholds = true;
        c.referenceTokenCount = ContextBiasingConstants::defaultReferenceTokenCount;
        c.shortTermCbwTaperPivot = ContextBiasingConstants::defaultShortTermCbwTaperPivot();
        c.shortTermCbwTaperExponent = ContextBiasingConstants::defaultShortTermCbwTaperExponent();
        c.spotterRescueMinSimilarity = ContextBiasingConstants::defaultSpotterRescueMinSimilarity();
        c.spotterRescueMultiWordMinSimilarity = ContextBiasingConstants::defaultSpotterRescueMultiWordMinSimilarity();
        c.spotterRescueEnabled = ContextBiasingConstants::defaultSpotterRescueEnabled();
        c.protectExactPhraseContext = false;
        return c;
    }();
    return config;
}

float VocabularyRescorer::Config::adaptiveCbw(float baseCbw, int64_t tokenCount) const {
    if (!useAdaptiveThresholds) return baseCbw;
    if (shortTermCbwTaperPivot >= 2 && tokenCount < shortTermCbwTaperPivot) {
        const float ratio = static_cast<float>(std::max<int64_t>(tokenCount, 1)) /
                            static_cast<float>(shortTermCbwTaperPivot);
        return baseCbw * std::pow(ratio, shortTermCbwTaperExponent);
    }
    if (tokenCount > referenceTokenCount) {
        const float ratio = static_cast<float>(tokenCount) / static_cast<float>(referenceTokenCount);
        return baseCbw * (1.0f + 0.3f * std::log2(ratio));
    }
    return baseCbw;
}

VocabularyRescorer::VocabularyRescorer(CtcKeywordSpotter spotter, CustomVocabularyContext vocabulary,
                                       std::shared_ptr<const CtcTokenizer> ctcTokenizer, Config config,
                                       bool useBKTree, bool debugMode)
    : logger_("VocabularyRescorer"),
      spotter_(std::move(spotter)),
      vocabulary_(std::move(vocabulary)),
      ctcTokenizer_(std::move(ctcTokenizer)),
      debugMode_(debugMode),
      useBKTree_(useBKTree),
      bkTreeMaxDistance_(ContextBiasingConstants::bkTreeMaxDistance),
      config_(config) {
    if (useBKTree_) bkTree_.emplace(vocabulary_.terms);
    auto derived = std::make_shared<Derived>();
    for (const auto& term : vocabulary_.terms) {
        auto& aliases = derived->aliasesByLowercased[term.textLowercased];
        if (term.aliases) aliases.insert(aliases.end(), term.aliases->begin(), term.aliases->end());
        if (auto n = normalizeForMatching(term.text); !n.empty()) derived->vocabularyForms.insert(std::move(n));
        if (term.aliases)
            for (const auto& alias : *term.aliases)
                if (auto n = normalizeForMatching(alias); !n.empty()) derived->vocabularyForms.insert(std::move(n));
    }
    derived_ = std::move(derived);
}

VocabularyRescorer VocabularyRescorer::create(CtcKeywordSpotter spotter, CustomVocabularyContext vocabulary,
                                              Config config,
                                              const std::optional<std::filesystem::path>& ctcModelDirectory,
                                              std::optional<bool> useBKTree, bool debugMode) {
    const std::filesystem::path directory = ctcModelDirectory ? *ctcModelDirectory : CtcTokenizer::defaultModelDirectory();
    auto tokenizer = CtcTokenizer::load(directory);
    return VocabularyRescorer(std::move(spotter), std::move(vocabulary), std::move(tokenizer), config,
                              useBKTree.value_or(ContextBiasingConstants::useBkTree), debugMode);
}

void VocabularyRescorer::debug(const std::string& line) const {
    if (debugMode_) logger_.debug(line);
}

VocabularyRescorer::CTCMatchResult VocabularyRescorer::compareCtcVsCtc(const CTCMatchCandidate& candidate,
                                                                       const LogProbMatrix& logProbs,
                                                                       double frameDuration, float cbw,
                                                                       double marginSeconds) const {
    const float negInf = -std::numeric_limits<float>::infinity();
    const auto marginFrames = static_cast<int64_t>(marginSeconds / frameDuration);
    const auto startFrame = static_cast<int64_t>(candidate.spanStartTime / frameDuration);
    const auto endFrame = static_cast<int64_t>(candidate.spanEndTime / frameDuration);
    const int64_t lo = std::max<int64_t>(0, startFrame - marginFrames);
    const int64_t hi = std::min<int64_t>(endFrame + marginFrames, static_cast<int64_t>(logProbs.size()));
    auto windowScore = [&](const std::vector<int64_t>& tokens) {
        return spotter_.constrainedCtcScore(logProbs, tokens, lo, hi).score;
    };

    std::vector<int64_t> vocabTokens = candidate.vocabTokens;
    float vocabScore = windowScore(vocabTokens);
    if (!ctcTokenizer_) {
        debug("  [WARN] No tokenizer - skipping CTC comparison for '" + candidate.originalPhrase + "'");
        return {false, negInf, vocabScore, candidate.vocabTerm, "No tokenizer available"};
    }
    bool boundaryTokens = true;
    const auto withoutBoundary = ctcTokenizer_->encodeWithoutBoundary(candidate.vocabTerm);
    if (!withoutBoundary.empty() && withoutBoundary != vocabTokens) {
        const float s = windowScore(withoutBoundary);
        if (s > vocabScore) {
            vocabTokens = withoutBoundary;
            vocabScore = s;
            boundaryTokens = false;
        }
    }
    const auto originalTokens = ctcTokenizer_->encode(candidate.originalPhrase);
    if (originalTokens.empty()) {
        debug("  [WARN] Empty tokens for '" + candidate.originalPhrase + "' - skipping");
        return {false, negInf, vocabScore, candidate.vocabTerm, "Empty tokens for original phrase"};
    }
    const float originalScore = windowScore(originalTokens);
    const int64_t n = static_cast<int64_t>(vocabTokens.size());
    const float cbwUsed = config_.adaptiveCbw(cbw, n);
    const float boosted = vocabScore + cbwUsed;
    const bool shouldReplace = originalScore < boosted;

    const auto phraseWords = rescorer_detail::splitWords(candidate.originalPhrase);
    const std::string firstWord = phraseWords.empty() ? candidate.originalPhrase : phraseWords.front();
    std::string replacement = applyingLeadingCapitalization(firstWord, candidate.vocabTerm);
    std::string reason = std::string(candidate.spanLength >= 2 ? "CTC-vs-CTC (multi-word)" : "CTC-vs-CTC") + ": '" +
                         candidate.vocabTerm + "'=" + formatFixed("%.2f", boosted) + " > '" +
                         candidate.originalPhrase + "'=" + formatFixed("%.2f", originalScore);
    if (debugMode_) {
        debug("  " + std::string(candidate.spanLength >= 2 ? "[MULTI] " : "") + "'" + candidate.originalPhrase +
              "' vs '" + candidate.vocabTerm + "' (sim=" + formatFixed("%.2f", candidate.similarity) +
              ", span=" + std::to_string(candidate.spanLength) + ")");
        debug("    TDT span: [" + formatFixed("%.2f", candidate.spanStartTime) + "-" +
              formatFixed("%.2f", candidate.spanEndTime) + "s]");
        debug("    CTC('" + candidate.originalPhrase + "'): " + formatFixed("%.2f", originalScore));
        const std::string weight = config_.useAdaptiveThresholds
                                       ? "adaptive=" + formatFixed("%.2f", cbwUsed) + " (base=" +
                                             rescorer_detail::shortest(cbw) + ", tokens=" + std::to_string(n) + ")"
                                       : formatFixed("%.2f", cbw);
        debug("    CTC('" + candidate.vocabTerm + "' [" + (boundaryTokens ? "boundary" : "no-boundary") +
              "]): " + formatFixed("%.2f", vocabScore) + " + cbw=" + weight + " = " + formatFixed("%.2f", boosted));
        debug(shouldReplace ? "    -> REPLACE (vocab > original)" : "    -> KEEP (vocab <= original)");
    }
    return {shouldReplace, originalScore, boosted, std::move(replacement), std::move(reason)};
}

float VocabularyRescorer::shortWordThreshold(const std::string& word, const std::string& termText, float similarity,
                                             float threshold) const {
    const auto wordCount = static_cast<int64_t>(matching::characterCount(word));
    const auto termCount = static_cast<int64_t>(matching::characterCount(termText));
    const float ratio = termCount > 0 ? static_cast<float>(wordCount) / static_cast<float>(termCount)
                                      : std::numeric_limits<float>::infinity();
    if (ratio < ContextBiasingConstants::lengthRatioThreshold &&
        wordCount <= ContextBiasingConstants::shortWordMaxLength) {
        const float raised = std::max(threshold, ContextBiasingConstants::shortWordSimilarity);
        if (similarity >= threshold)
            debug("    [LENGTH] '" + word + "' too short (ratio=" + formatFixed("%.2f", ratio) +
                  "), raising threshold to " + formatFixed("%.2f", raised));
        return raised;
    }
    return threshold;
}

std::string VocabularyRescorer::stopwordSpanLogMessage(const std::vector<std::string>& words, float threshold) {
    std::string joined;
    for (std::size_t i = 0; i < words.size(); ++i) joined += (i ? " " : "") + words[i];
    return "    [STOPWORD] span '" + joined + "' contains stopword, raising threshold to " +
           formatFixed("%.2f", threshold);
}

std::vector<std::string> VocabularyRescorer::wordsAtIndices(const std::vector<int64_t>& indices,
                                                            const std::vector<WordTiming>& words) {
    std::vector<std::string> out;
    out.reserve(indices.size());
    for (int64_t i : indices) out.push_back(words[static_cast<std::size_t>(i)].word);
    return out;
}

VocabularyRescorer::RescoreOutput VocabularyRescorer::applyReplacements(std::vector<PendingReplacement> pending,
                                                                        std::vector<WordTiming> words) const {
    auto bucket = [](float similarity) { return std::round(similarity / 0.05f); };
    std::stable_sort(pending.begin(), pending.end(), [&](const PendingReplacement& a, const PendingReplacement& b) {
        const float ba = bucket(a.similarity), bb = bucket(b.similarity);
        if (ba != bb) return ba > bb;
        if (a.candidate.spanLength != b.candidate.spanLength) return a.candidate.spanLength < b.candidate.spanLength;
        return a.similarity > b.similarity;
    });
    std::set<int64_t> replaced;
    std::vector<RescoringResult> results;
    for (const auto& p : pending) {
        const auto& indices = p.candidate.spanIndices;
        if (indices.empty()) continue;
        if (std::any_of(indices.begin(), indices.end(), [&](int64_t i) { return replaced.count(i) > 0; })) continue;
        words[static_cast<std::size_t>(indices.front())].word = p.result.replacement;
        for (std::size_t k = 1; k < indices.size(); ++k) words[static_cast<std::size_t>(indices[k])].word.clear();
        replaced.insert(indices.begin(), indices.end());
        RescoringResult r;
        r.originalWord = p.candidate.originalPhrase;
        r.originalScore = p.result.originalScore;
        r.replacementWord = p.result.replacement;
        r.replacementScore = p.result.boostedVocabScore;
        r.shouldReplace = true;
        r.reason = p.result.reason;
        r.sourceWordRange = WordRange{indices.front(), indices.front() + static_cast<int64_t>(indices.size())};
        r.sourceStartTime = p.candidate.spanStartTime;
        r.sourceEndTime = p.candidate.spanEndTime;
        results.push_back(std::move(r));
    }
    std::string text;
    for (const auto& w : words) {
        if (w.word.empty()) continue;
        if (!text.empty()) text += ' ';
        text += w.word;
    }
    if (debugMode_) {
        debug("Final: " + text);
        debug("Replacements: " + std::to_string(results.size()));
        debug(std::string(43, '='));
    }
    const bool modified = !results.empty();
    return RescoreOutput{std::move(text), std::move(results), modified};
}

VocabularyRescorer::RescoreOutput VocabularyRescorer::ctcWordRescore(const std::string& transcript,
                                                                     const std::vector<WordTiming>& wordTimings,
                                                                     const LogProbMatrix& logProbs,
                                                                     double frameDuration, float cbw,
                                                                     double marginSeconds, float minSimilarity) const {
    if (wordTimings.empty() || logProbs.empty()) return RescoreOutput{transcript, {}, false};
    if (useBKTree_)
        return wordCentricRescore(transcript, wordTimings, logProbs, frameDuration, cbw, marginSeconds, minSimilarity);
    return termCentricRescore(transcript, wordTimings, logProbs, frameDuration, cbw, marginSeconds, minSimilarity);
}

VocabularyRescorer::RescoreOutput VocabularyRescorer::ctcTokenRescore(const std::string& transcript,
                                                                      const std::vector<TokenTiming>& tokenTimings,
                                                                      const LogProbMatrix& logProbs,
                                                                      double frameDuration, float cbw,
                                                                      double marginSeconds, float minSimilarity) const {
    return ctcWordRescore(transcript, wordTimings(tokenTimings), logProbs, frameDuration, cbw, marginSeconds,
                          minSimilarity);
}

}  // namespace sondrel
