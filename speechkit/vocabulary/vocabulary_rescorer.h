#pragma once

// Corrects a finished transcript toward a custom vocabulary. Spelling
// proposes, acoustics decide: a span of one to four words that is spelled
// like a term (or one of its aliases) is replaced only when the term's
// constrained-CTC score under the span, plus a context-biasing weight, beats
// the score of the words actually transcribed.
//
// Two search strategies: term-centric (the default; every term against
// windows and glued compounds of the words, plus the keyword-spotter rescue
// for small vocabularies) and word-centric (BK-tree queries per word).
// Rescoring never throws; diagnostics are written at debug level, and only
// by a rescorer created in debug mode. Immutable; calls may run concurrently.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

#include "speechkit/asr/asr_result.h"
#include "speechkit/shared/app_logger.h"
#include "speechkit/vocabulary/bk_tree.h"
#include "speechkit/vocabulary/ctc_keyword_spotter.h"
#include "speechkit/vocabulary/ctc_tokenizer.h"
#include "speechkit/vocabulary/custom_vocabulary.h"

namespace sondrel {

// Token texts that begin a word start with "▁" (U+2581) or a space.
bool isWordBoundary(const std::string& token);
std::string stripWordBoundaryPrefix(const std::string& token);

class VocabularyRescorer {
public:
    struct Config {
        bool useAdaptiveThresholds = true;
        int64_t referenceTokenCount = 3;
        int64_t shortTermCbwTaperPivot = 1;      // below 2: no taper
        float shortTermCbwTaperExponent = 2.0f;
        float spotterRescueMinSimilarity = 0.0f;
        float spotterRescueMultiWordMinSimilarity = 0.0f;
        bool spotterRescueEnabled = true;
        bool protectExactPhraseContext = false;

        // Built once, from the environment overrides, on first use.
        static const Config& defaultConfig();
        float adaptiveCbw(float baseCbw, int64_t tokenCount) const;
    };

    struct WordTiming {
        std::string word;
        double startTime = 0;
        double endTime = 0;
        bool operator==(const WordTiming&) const = default;
    };

    struct NormalizedForm {
        std::string normalized;
        int64_t wordCount = 0;
        bool operator==(const NormalizedForm&) const = default;
    };

    struct WordRange {
        int64_t lowerBound = 0;
        int64_t upperBound = 0;  // exclusive
        bool operator==(const WordRange&) const = default;
    };

    struct RescoringResult {
        std::string originalWord;
        float originalScore = 0;
        std::optional<std::string> replacementWord;
        std::optional<float> replacementScore;
        bool shouldReplace = false;
        std::string reason;
        std::optional<WordRange> sourceWordRange;
        std::optional<double> sourceStartTime;
        std::optional<double> sourceEndTime;
    };

    struct RescoreOutput {
        std::string text;
        std::vector<RescoringResult> replacements;
        bool wasModified = false;
    };

    struct CTCMatchCandidate {
        std::string originalPhrase;
        std::string vocabTerm;
        std::vector<int64_t> vocabTokens;
        float similarity = 0;
        int64_t spanLength = 1;
        std::vector<int64_t> spanIndices;
        double spanStartTime = 0;
        double spanEndTime = 0;
    };

    struct CTCMatchResult {
        bool shouldReplace = false;
        float originalScore = 0;
        float boostedVocabScore = 0;
        std::string replacement;
        std::string reason;
    };

    struct PendingReplacement {
        CTCMatchCandidate candidate;
        CTCMatchResult result;
        float similarity = 0;
    };

    struct CandidateMatch {
        CustomVocabularyTerm term;
        float similarity = 0;
        int64_t spanLength = 1;
    };

    VocabularyRescorer(CtcKeywordSpotter spotter, CustomVocabularyContext vocabulary,
                       std::shared_ptr<const CtcTokenizer> ctcTokenizer, Config config, bool useBKTree,
                       bool debugMode);

    // Loads the tokenizer from the directory (default: the CTC tokenizer's
    // default model directory); its errors reach the caller unchanged.
    static VocabularyRescorer create(CtcKeywordSpotter spotter, CustomVocabularyContext vocabulary, Config config,
                                     const std::optional<std::filesystem::path>& ctcModelDirectory,
                                     std::optional<bool> useBKTree, bool debugMode);

    RescoreOutput ctcWordRescore(const std::string& transcript, const std::vector<WordTiming>& wordTimings,
                                 const LogProbMatrix& logProbs, double frameDuration, float cbw,
                                 double marginSeconds, float minSimilarity) const;
    RescoreOutput ctcTokenRescore(const std::string& transcript, const std::vector<TokenTiming>& tokenTimings,
                                  const LogProbMatrix& logProbs, double frameDuration, float cbw,
                                  double marginSeconds, float minSimilarity) const;

    CTCMatchResult compareCtcVsCtc(const CTCMatchCandidate& candidate, const LogProbMatrix& logProbs,
                                   double frameDuration, float cbw, double marginSeconds) const;

    // Text and timing utilities.
    static std::string normalizeForMatching(const std::string& text);
    std::set<std::string> normalizedVocabularyForms() const;
    std::vector<NormalizedForm> normalizedForms(const CustomVocabularyTerm& term) const;
    static float stringSimilarity(const std::string& a, const std::string& b);
    static std::string applyingLeadingCapitalization(const std::string& from, const std::string& to);
    static std::vector<WordTiming> wordTimings(const std::vector<TokenTiming>& tokens);
    static std::vector<int64_t> wordIndices(double overlappingStart, double end, const std::vector<WordTiming>& words);

    static const std::unordered_set<std::string>& stopwords();
    static const std::unordered_set<std::string>& spanStopwords();

    const CtcKeywordSpotter& spotter() const noexcept { return spotter_; }
    const CustomVocabularyContext& vocabulary() const noexcept { return vocabulary_; }
    const Config& config() const noexcept { return config_; }
    bool useBKTree() const noexcept { return useBKTree_; }
    const std::optional<BKTree>& bkTree() const noexcept { return bkTree_; }
    int64_t bkTreeMaxDistance() const noexcept { return bkTreeMaxDistance_; }
    bool debugMode() const noexcept { return debugMode_; }

private:
    struct Working;

    RescoreOutput wordCentricRescore(const std::string& transcript, const std::vector<WordTiming>& words,
                                     const LogProbMatrix& logProbs, double frameDuration, float cbw,
                                     double marginSeconds, float minSimilarity) const;
    RescoreOutput termCentricRescore(const std::string& transcript, const std::vector<WordTiming>& words,
                                     const LogProbMatrix& logProbs, double frameDuration, float cbw,
                                     double marginSeconds, float minSimilarity) const;
    void spotterRescue(const std::vector<WordTiming>& words, const LogProbMatrix& logProbs,
                       const std::set<std::string>& vocabularyForms, std::vector<PendingReplacement>& pending,
                       double frameDuration, float cbw, double marginSeconds) const;
    std::vector<CandidateMatch> findCandidates(const std::string& word, const std::vector<std::string>& followingWords,
                                               float lowestThreshold, float defaultMinSimilarity) const;
    float shortWordThreshold(const std::string& word, const std::string& termText, float similarity,
                             float threshold) const;
    static std::string stopwordSpanLogMessage(const std::vector<std::string>& words, float threshold);
    static std::vector<std::string> wordsAtIndices(const std::vector<int64_t>& indices,
                                                   const std::vector<WordTiming>& words);
    RescoreOutput applyReplacements(std::vector<PendingReplacement> pending, std::vector<WordTiming> words) const;
    void debug(const std::string& line) const;

    // Derived once from the vocabulary: the aliases of each lower-cased
    // term text, and the set of all normalised forms.
    struct Derived;
    std::shared_ptr<const Derived> derived_;

    AppLogger logger_;
    CtcKeywordSpotter spotter_;
    CustomVocabularyContext vocabulary_;
    std::shared_ptr<const CtcTokenizer> ctcTokenizer_;
    bool debugMode_ = false;
    bool useBKTree_ = false;
    std::optional<BKTree> bkTree_;
    int64_t bkTreeMaxDistance_ = 3;
    Config config_;
};

}  // namespace sondrel
