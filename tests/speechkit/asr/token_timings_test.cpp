#include <gtest/gtest.h>

#include <cstdlib>

#include "speechkit/asr/token_alignment.h"
#include "speechkit/asr/token_timings.h"
#include "speechkit/shared/app_logger.h"

namespace sondrel {
namespace {

class EnvGuard {
public:
    explicit EnvGuard(const char* value) {
        if (value) setenv("TDT_EMISSION_DELAY_FRAMES", value, 1);
        else unsetenv("TDT_EMISSION_DELAY_FRAMES");
    }
    ~EnvGuard() { unsetenv("TDT_EMISSION_DELAY_FRAMES"); }
};

const Vocabulary kVocabulary = {{10, "\u2581he"}, {11, "llo"}, {12, "\u2581world"}, {13, ""}};

struct Expected {
    double start, end;
    TokenTimingEndSource source;
    std::optional<int64_t> raw;
};

void expectTimings(const std::vector<TokenTiming>& got, const std::vector<Expected>& want) {
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
        EXPECT_NEAR(got[i].startTime, want[i].start, 1e-9) << i;
        EXPECT_NEAR(got[i].endTime, want[i].end, 1e-9) << i;
        EXPECT_EQ(got[i].endTimeSource, want[i].source) << i;
        EXPECT_EQ(got[i].rawDurationFrames, want[i].raw) << i;
    }
}

TEST(MakeTokenTimings, EndsFromDurationsNextTokenOrOneFrame) {
    EnvGuard env(nullptr);
    const auto timings = makeTokenTimings(kVocabulary, {10, 11, 12}, {10, 12, 20}, {0.9f, 0.8f, 0.7f}, {0, 3, 0});
    expectTimings(timings, {{0.72, 0.88, TokenTimingEndSource::nextTokenStart, 0},
                            {0.88, 1.12, TokenTimingEndSource::predictedDuration, 3},
                            {1.52, 1.60, TokenTimingEndSource::singleFrame, 0}});
    EXPECT_EQ(timings[0].token, " he");
    EXPECT_EQ(timings[1].token, "llo");
    EXPECT_EQ(timings[2].confidence, 0.7f);

    expectTimings(makeTokenTimings(kVocabulary, {10, 11, 12}, {10, 12, 20}, {1, 1, 1}, {}),
                  {{0.72, 0.88, TokenTimingEndSource::nextTokenStart, std::nullopt},
                   {0.88, 1.52, TokenTimingEndSource::nextTokenStart, std::nullopt},
                   {1.52, 1.60, TokenTimingEndSource::singleFrame, std::nullopt}});
}

TEST(MakeTokenTimings, SortsByFrameAndNamesUnknownIds) {
    EnvGuard env(nullptr);
    const auto timings = makeTokenTimings(kVocabulary, {12, 99, 10}, {30, 0, 30}, {1, 1, 1}, {});
    ASSERT_EQ(timings.size(), 3u);
    EXPECT_EQ(timings[0].token, "token_99");
    EXPECT_EQ(timings[0].startTime, 0.0);  // frame 0 does not go negative
    EXPECT_EQ(timings[1].tokenId, 12);    // equal frames keep their order
    EXPECT_EQ(timings[2].tokenId, 10);
    // The next token at the same frame still leaves one frame.
    EXPECT_NEAR(timings[1].endTime - timings[1].startTime, 0.08, 1e-9);
}

TEST(MakeTokenTimings, EmissionDelayComesFromTheEnvironment) {
    struct Case {
        const char* value;
        double firstStart;
    };
    for (const Case& c : std::vector<Case>{{nullptr, 0.72}, {"0", 0.80}, {"3", 0.56}, {"abc", 0.72}, {"2x", 0.72}}) {
        EnvGuard env(c.value);
        const auto t = makeTokenTimings(kVocabulary, {10}, {10}, {1}, {});
        ASSERT_EQ(t.size(), 1u);
        EXPECT_NEAR(t[0].startTime, c.firstStart, 1e-9) << (c.value ? c.value : "unset");
    }
}

TEST(MakeTokenTimings, MismatchedListsGiveNothing) {
    EXPECT_TRUE(makeTokenTimings(kVocabulary, {10, 11, 12}, {1, 2}, {1, 1, 1}, {}).empty());
    EXPECT_TRUE(makeTokenTimings(kVocabulary, {10}, {1}, {}, {}).empty());
    EXPECT_TRUE(makeTokenTimings(kVocabulary, {}, {}, {}, {}).empty());
}

TEST(CalculateConfidence, MeanClampedWithFallbacks) {
    const AppLogger logger("ASR");
    EXPECT_FLOAT_EQ(calculateConfidence(logger, 2, true, {0.9f, 0.9f}), 0.1f);
    EXPECT_FLOAT_EQ(calculateConfidence(logger, 2, false, {0.95f, 0.05f}), 0.5f);
    EXPECT_FLOAT_EQ(calculateConfidence(logger, 1, false, {0.02f}), 0.1f);
    EXPECT_FLOAT_EQ(calculateConfidence(logger, 3, false, {0.9f, 0.9f}), 0.5f);
    EXPECT_FLOAT_EQ(calculateConfidence(logger, 0, false, {}), 0.5f);
}

TEST(ConvertTokensToText, JoinsPiecesIntoWords) {
    EXPECT_EQ(convertTokensToText(kVocabulary, {10, 11, 12}), "hello world");
    EXPECT_EQ(convertTokensToText(kVocabulary, {10, 99, 13, 11}), "hello");
    EXPECT_EQ(convertTokensToText(kVocabulary, {}), "");
}

TEST(ConvertTokensToText, TrimsUnicodeWhiteSpaceButNotLineBreaks) {
    const Vocabulary pieces = {{1, "\u3000\u00a0\t\u2581hi"}, {2, "\u2003"}, {3, "\n"}, {4, "\u202f"}, {5, "\u2581\u2581"}};
    EXPECT_EQ(convertTokensToText(pieces, {1, 2}), "hi");
    EXPECT_EQ(convertTokensToText(pieces, {1, 3, 4}), "hi\n");
    EXPECT_EQ(convertTokensToText(pieces, {3, 1}), "\n\u3000\u00a0\t hi");  // only the ends are trimmed
    EXPECT_EQ(convertTokensToText(pieces, {5, 2}), "");
}

TEST(RemoveBoundaryDuplicates, DropsRepeatedFront) {
    const AppLogger logger("ASR");
    const ASRConfig config;
    struct Case {
        const char* name;
        std::vector<int> previous, current;
        std::vector<int> remaining;
        int removed;
    };
    const std::vector<Case> cases = {
        {"exact overlap", {1, 5, 6, 7}, {6, 7, 9}, {9}, 2},
        {"single id is never an overlap", {1, 2}, {2, 3}, {2, 3}, 0},
        {"punctuation then overlap", {4, 5, 7883}, {7883, 4, 5, 9}, {9}, 3},
        {"punctuation alone", {1, 7883}, {7883, 2}, {2}, 1},
        {"duplicate run further in", {1, 2, 3, 4, 5}, {9, 4, 5, 6}, {6}, 3},
        {"nothing repeated", {1, 2}, {3, 4}, {3, 4}, 0},
    };
    for (const auto& c : cases) {
        const auto [remaining, removed] = removeBoundaryDuplicates(logger, config, c.previous, c.current, 12);
        EXPECT_EQ(remaining, c.remaining) << c.name;
        EXPECT_EQ(removed, c.removed) << c.name;
    }
}

TEST(TokenAlignment, SuffixPrefixAndBoundedSearch) {
    using M = TokenSequenceMatch;
    EXPECT_EQ(findSuffixPrefixOverlap({1, 2, 3, 4}, {3, 4, 5}, 10), (M{2, 0, 2}));
    EXPECT_FALSE(findSuffixPrefixOverlap({1, 2, 3, 4}, {3, 4, 5}, 1));
    EXPECT_EQ(findSuffixPrefixOverlap({7, 7, 7}, {7, 7, 7, 7}, 10), (M{0, 0, 3}));
    EXPECT_EQ(findBoundedDuplicateSequence({1, 2, 3, 4, 5}, {9, 4, 5, 6}, 3, 2), (M{3, 1, 2}));
    EXPECT_FALSE(findBoundedDuplicateSequence({1, 2, 3, 4, 5}, {9, 4, 5, 6}, 3, 1));
    EXPECT_EQ(findBoundedDuplicateSequence({1, 2, 3, 1, 2, 3}, {1, 2, 3}, 6, 5), (M{0, 0, 3}));
}

}  // namespace
}  // namespace sondrel
