#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "speechkit/vocabulary/ctc_keyword_spotter.h"
#include "tests/speechkit/vocabulary/vocabulary_fixture.h"

namespace sondrel {
namespace {

using test::kCtcBlank;
using test::kCtcFrame;
using Match = CtcDPAlgorithm::Match;

// Rows of 3 classes (tokens 0 and 1, blank 2): each row names its winner.
LogProbMatrix rowsOf(const std::vector<int>& winners, float off = -10.0f) {
    LogProbMatrix m;
    for (int w : winners) {
        std::vector<float> row(3, off);
        row[static_cast<std::size_t>(w)] = 0;
        m.push_back(row);
    }
    return m;
}

CtcKeywordSpotter smallSpotter() {
    CtcModels models(nullptr, nullptr, CtcModels::defaultConfiguration(), {}, CtcModelVariant::ctc110m);
    return CtcKeywordSpotter(std::move(models), 2, 1.0f, 0.0f, false);
}

CustomVocabularyContext vocabularyOf(std::vector<CustomVocabularyTerm> terms) {
    return CustomVocabularyContext(std::move(terms), 0.5f, -12.0f, 0.52f, 0.54f, 3);
}

TEST(CtcDPAlgorithm, RepeatedTokensNeedABlankBetween) {
    EXPECT_TRUE(CtcDPAlgorithm::findMatches(rowsOf({0, 0}), {0, 0}, true, 2, -1e30f).empty() ||
                CtcDPAlgorithm::findMatches(rowsOf({0, 0}), {0, 0}, true, 2, -1e30f).front().score < -1e37f);
    const auto matches = CtcDPAlgorithm::findMatches(rowsOf({0, 2, 0}), {0, 0}, true, 2, -1.0f);
    ASSERT_EQ(matches.size(), 1u);
    EXPECT_EQ(matches[0], (Match{0.0f, 0, 3}));
}

TEST(CtcDPAlgorithm, TiesPreferStayingOverAdvancing) {
    // Token and blank equally likely in both frames: the token that stays
    // from frame 0 beats the one that starts at frame 1, so the match starts at 0.
    const LogProbMatrix m{{0.0f, -10.0f, 0.0f}, {0.0f, -10.0f, 0.0f}};
    const auto matches = CtcDPAlgorithm::findMatches(m, {0}, true, 2, -1.0f);
    ASSERT_EQ(matches.size(), 1u);
    EXPECT_EQ(matches[0], (Match{0.0f, 0, 2}));
}

TEST(CtcDPAlgorithm, WildcardMatchesAnyFrameForFree) {
    // Tokens [0, -1, 1]: the wildcard takes the frame between; c = 2.
    const auto matches = CtcDPAlgorithm::findMatches(rowsOf({2, 0, 2, 1, 2}), {0, -1, 1}, true, 2, -5.0f);
    ASSERT_FALSE(matches.empty());
    EXPECT_FLOAT_EQ(matches[0].score, 0.0f);
    EXPECT_EQ(matches[0].startFrame, 1);
    EXPECT_EQ(matches[0].endFrame, 4);
    EXPECT_EQ(CtcDPAlgorithm::nonWildcardCount({0, -1, 1}), 2);
    EXPECT_EQ(CtcDPAlgorithm::nonWildcardCount({-1}), 0);
}

TEST(CtcDPAlgorithm, PeaksAndMerging) {
    // Token 0 said twice, far apart: two peaks.
    const auto two = CtcDPAlgorithm::findMatches(rowsOf({0, 2, 2, 2, 1, 1, 1, 0, 2}), {0}, false, 2, -1.0f);
    EXPECT_EQ(two.size(), 2u);
    // A flat prefix score: only the last row of the plateau is a peak.
    const auto flat = CtcDPAlgorithm::findMatches(rowsOf({0, 2, 2}), {0}, true, 2, -1.0f);
    ASSERT_EQ(flat.size(), 1u);
    EXPECT_EQ(flat[0], (Match{0.0f, 0, 1}));
    EXPECT_TRUE(CtcDPAlgorithm::findMatches(rowsOf({1, 1}), {0}, true, 2, -5.0f).empty());

    const struct {
        std::vector<Match> in;
        std::vector<Match> out;
    } rows[] = {
        {{{-3.0f, 10, 20}, {-2.0f, 18, 30}}, {{-2.0f, 18, 30}}},
        {{{-2.0f, 10, 20}, {-3.0f, 18, 30}}, {{-2.0f, 10, 30}}},
        {{{-2.0f, 10, 20}, {-3.0f, 21, 30}}, {{-2.0f, 10, 20}, {-3.0f, 21, 30}}},
        {{{-3.0f, 21, 30}, {-2.0f, 10, 20}}, {{-2.0f, 10, 20}, {-3.0f, 21, 30}}},
    };
    for (const auto& r : rows) EXPECT_EQ(CtcDPAlgorithm::mergeOverlapping(r.in), r.out);
}

TEST(CtcKeywordSpotter, ConstrainedScoreOverAWindow) {
    const auto spotter = smallSpotter();
    const auto m = rowsOf({2, 0, 1, 2, 2});
    const auto s = spotter.constrainedCtcScore(m, {0, 1}, -5, 99);
    EXPECT_FLOAT_EQ(s.score, 0.0f);
    EXPECT_EQ(s.startFrame, 1);
    EXPECT_EQ(s.endFrame, 3);
    // Reported frames are relative to the whole matrix.
    const auto inner = spotter.constrainedCtcScore(m, {1}, 2, 5);
    EXPECT_EQ(inner.startFrame, 2);
    EXPECT_EQ(inner.endFrame, 3);
    const float negInf = -std::numeric_limits<float>::infinity();
    EXPECT_EQ(spotter.constrainedCtcScore(m, {}, 0, 5).score, negInf);
    EXPECT_EQ(spotter.constrainedCtcScore(m, {0}, 3, 3).score, negInf);
    EXPECT_EQ(spotter.constrainedCtcScore(m, {0, 1, 0}, 0, 2).score, negInf);
    // An impossible alignment is a huge negative number, not -infinity.
    const auto impossible = spotter.constrainedCtcScore(rowsOf({0, 0}), {0, 0}, 0, 2);
    EXPECT_TRUE(std::isfinite(impossible.score));
    EXPECT_LT(impossible.score, -1e37f);
}

TEST(CtcKeywordSpotter, SpottingFindsTermsWithTheirTimes) {
    const auto spotter = test::nullModelSpotter();
    auto term = [](const std::string& text) {
        return CustomVocabularyTerm(text, std::nullopt, std::nullopt, std::nullopt,
                                    test::characterTokenizer()->encode(text));
    };
    auto fallback = CustomVocabularyTerm("cardiology", std::nullopt, std::nullopt,
                                         test::characterTokenizer()->encode("cardiology"), std::nullopt);
    auto emptyCtc = CustomVocabularyTerm("cardiology", std::nullopt, std::nullopt,
                                         test::characterTokenizer()->encode("cardiology"), std::vector<int64_t>{});
    const auto vocabulary = vocabularyOf({term("sertraline"), term("ab"), fallback, emptyCtc, term("lamotrigine")});
    const auto logProbs = test::speak({{"the", 0}, {"cardiology", 8 * kCtcFrame}, {"sertraline", 24 * kCtcFrame}}, 48);
    // 11 tokens relax the given minimum by 8: a threshold of -3, which the
    // other terms' alignments (-7 and below) miss.
    const auto result = spotter.spotKeywordsFromLogProbs(logProbs, kCtcFrame, vocabulary, 5.0f);
    EXPECT_EQ(result.totalFrames, 48);
    EXPECT_EQ(result.frameDuration, kCtcFrame);
    std::vector<std::string> found;
    for (const auto& d : result.detections) {
        found.push_back(d.term.text);
        EXPECT_EQ(d.totalFrames, 48);
        EXPECT_DOUBLE_EQ(d.startTime, static_cast<double>(d.startFrame) * kCtcFrame);
    }
    EXPECT_EQ(found, (std::vector<std::string>{"sertraline", "cardiology"}));
    EXPECT_EQ(result.detections[0].startFrame, 24);
    EXPECT_EQ(result.detections[0].endFrame, 35);
    EXPECT_NEAR(result.detections[0].score, 0.0f, 1e-5);

    const auto none = spotter.spotKeywordsFromLogProbs({}, 0.08, vocabulary, std::nullopt);
    EXPECT_TRUE(none.detections.empty());
    EXPECT_EQ(none.frameDuration, 0.0);
}

TEST(CtcKeywordSpotter, ThresholdRelaxesWithTermLengthOnlyWhenGiven) {
    const auto spotter = smallSpotter();
    // Each token scores -4.5 per frame: 5 tokens average -4.5... plus blanks free.
    LogProbMatrix m;
    for (int i = 0; i < 12; ++i) {
        std::vector<float> row{-4.5f, -4.5f, 0.0f};
        m.push_back(row);
    }
    const std::vector<int64_t> five{0, 1, 0, 1, 0};
    auto detected = [&](std::optional<float> minScore) {
        return !spotter.spotKeywordsFromLogProbs(m, 0.1, vocabularyOf({CustomVocabularyTerm("abcde", std::nullopt,
                                                                                             std::nullopt, std::nullopt, five)}),
                                                 minScore)
                    .detections.empty();
    };
    EXPECT_TRUE(detected(-3.0f));   // -3 - (5 - 3) = -5 <= -4.5
    EXPECT_FALSE(detected(-2.0f));  // -4 > -4.5
    EXPECT_TRUE(detected(std::nullopt));  // -15
}

TEST(CtcKeywordSpotter, LogSoftmaxTemperatureAndBlankBias) {
    const LogProbMatrix raw{{1.0f, 2.0f, 3.0f}, {}};
    const auto plain = CtcKeywordSpotter::applyLogSoftmax(raw, 2, 1.0f, 0.0f);
    ASSERT_EQ(plain.size(), 2u);
    EXPECT_TRUE(plain[1].empty());
    float total = 0;
    for (float v : plain[0]) total += std::exp(v);
    EXPECT_NEAR(total, 1.0f, 1e-6);
    const auto hot = CtcKeywordSpotter::applyLogSoftmax(raw, 2, 2.0f, 0.0f);
    EXPECT_NEAR(hot[0][2] - hot[0][1], 0.5f, 1e-6);
    const auto biased = CtcKeywordSpotter::applyLogSoftmax(raw, 2, 1.0f, 0.5f);
    EXPECT_NEAR(biased[0][2], plain[0][2] - 0.5f, 1e-6);
    EXPECT_EQ(CtcKeywordSpotter::applyLogSoftmax(raw, 3, 1.0f, 0.5f)[0], plain[0]);
    const float negInf = -std::numeric_limits<float>::infinity();
    const auto avg = CtcKeywordSpotter::averageLogProbRows({negInf, std::log(0.2f)}, {negInf, std::log(0.6f)});
    EXPECT_EQ(avg[0], negInf);
    EXPECT_NEAR(avg[1], std::log(0.4f), 1e-6);
}

}  // namespace
}  // namespace sondrel
