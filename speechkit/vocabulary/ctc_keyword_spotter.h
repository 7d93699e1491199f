#pragma once

// The CTC keyword spotter: turns 16 kHz mono audio into per-frame CTC
// log-probabilities (one row per encoder frame, one column per class: the
// vocabulary tokens and the blank), and finds where vocabulary terms occur
// in such a matrix with a constrained-CTC dynamic programme.
//
// Audio of up to 15 s runs as one window of the models' fixed 240000-sample
// input; longer audio runs in chunks overlapping by 2 s, joined by averaging
// the probabilities of the overlapping frames.

#include <cstdint>
#include <optional>
#include <tuple>
#include <vector>

#include "speechkit/shared/app_logger.h"
#include "speechkit/vocabulary/ctc_models.h"
#include "speechkit/vocabulary/custom_vocabulary.h"

namespace platform::coreml {
class MLMultiArray;
}

namespace sondrel {

using LogProbMatrix = std::vector<std::vector<float>>;

// An impossible state of the dynamic programmes.
inline constexpr float kImpossibleScore = -3.4028235e38f;

class CtcKeywordSpotter {
public:
    static constexpr int64_t sampleRate = 16000;
    static constexpr int64_t maxModelSamples = 240000;
    static constexpr int64_t chunkOverlapSamples = 32000;

    struct CtcLogProbResult {
        LogProbMatrix logProbs;
        double frameDuration = 0;
        int64_t totalFrames = 0;
        int64_t audioSamplesUsed = 0;
    };

    struct KeywordDetection {
        CustomVocabularyTerm term;
        float score = 0;
        int64_t totalFrames = 0;
        int64_t startFrame = 0;
        int64_t endFrame = 0;  // one past the last emitting frame
        double startTime = 0;
        double endTime = 0;
    };

    struct SpotKeywordsResult {
        std::vector<KeywordDetection> detections;
        LogProbMatrix logProbs;
        double frameDuration = 0;
        int64_t totalFrames = 0;
    };

    struct ConstrainedScore {
        float score = 0;
        int64_t startFrame = 0;
        int64_t endFrame = 0;
    };

    CtcKeywordSpotter(CtcModels models, int64_t blankId, float temperature, float blankBias, bool debugMode);

    const CtcModels& models() const noexcept { return models_; }
    int64_t blankId() const noexcept { return blankId_; }
    float temperature() const noexcept { return temperature_; }
    float blankBias() const noexcept { return blankBias_; }
    bool debugMode() const noexcept { return debugMode_; }

    // Inference. Failures are ASRError::processingFailed, or the model
    // layer's own errors.
    CtcLogProbResult computeLogProbs(const std::vector<float>& audioSamples) const;
    CtcLogProbResult computeWindowLogProbs(const std::vector<float>& audioSamples) const;
    CtcLogProbResult computeChunkedLogProbs(const std::vector<float>& audioSamples) const;
    static LogProbMatrix applyLogSoftmax(const LogProbMatrix& rawLogits, int64_t blankId, float temperature,
                                         float blankBias);
    // The log of the mean of two rows' probabilities, column by column.
    static std::vector<float> averageLogProbRows(const std::vector<float>& a, const std::vector<float>& b);

    // Spotting.
    SpotKeywordsResult spotKeywordsWithLogProbs(const std::vector<float>& audioSamples,
                                                const CustomVocabularyContext& customVocabulary,
                                                std::optional<float> minScore) const;
    SpotKeywordsResult spotKeywordsFromLogProbs(const LogProbMatrix& logProbs, double frameDuration,
                                                const CustomVocabularyContext& customVocabulary,
                                                std::optional<float> minScore) const;
    ConstrainedScore constrainedCtcScore(const LogProbMatrix& logProbs, const std::vector<int64_t>& tokenIds,
                                         int64_t startFrame, int64_t endFrame) const;

private:
    std::vector<KeywordDetection> searchTerms(const LogProbMatrix& logProbs, double frameDuration,
                                              const CustomVocabularyContext& vocabulary,
                                              std::optional<float> minScore) const;
    std::vector<float> logSoftmaxRow(std::vector<float> row) const;
    LogProbMatrix convertCtcOutput(const platform::coreml::MLMultiArray& output) const;

    AppLogger logger_;
    CtcModels models_;
    int64_t blankId_;
    float temperature_;
    float blankBias_;
    bool debugMode_;
};

// The constrained-CTC dynamic programme over a log-probability matrix.
namespace CtcDPAlgorithm {

struct PrefixTables {
    // Row r: the state after the first r frames; column i: the best path
    // that has emitted the first i tokens (score, first frame, one past the
    // last token frame).
    std::vector<std::vector<float>> P;
    std::vector<std::vector<int64_t>> PB;
    std::vector<std::vector<int64_t>> PC;
};

struct Match {
    float score = 0;
    int64_t startFrame = 0;
    int64_t endFrame = 0;
    bool operator==(const Match&) const = default;
};

PrefixTables fillTables(const LogProbMatrix& logProbs, std::size_t rowBegin, std::size_t rowEnd,
                        const std::vector<int64_t>& tokenIds, int64_t blankId);
int64_t nonWildcardCount(const std::vector<int64_t>& tokenIds);
std::vector<Match> findMatches(const LogProbMatrix& logProbs, const std::vector<int64_t>& tokenIds,
                               bool mergeOverlaps, int64_t blankId, float threshold);
std::vector<Match> mergeOverlapping(std::vector<Match> matches);

}  // namespace CtcDPAlgorithm

}  // namespace sondrel
