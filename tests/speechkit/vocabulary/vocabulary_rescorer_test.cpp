#include <gtest/gtest.h>

#include "platform/log/log.h"
#include "speechkit/vocabulary/vocabulary_rescorer.h"
#include "tests/speechkit/vocabulary/vocabulary_fixture.h"
#include "tests/support/test_env.h"

namespace sondrel {
namespace {

using test::kCtcFrame;
using WordTiming = VocabularyRescorer::WordTiming;

// Each word slot lasts 24 frames (1.5 s).
constexpr double kSlot = 24 * kCtcFrame;

CustomVocabularyTerm termWithTokens(const std::string& text) {
    return CustomVocabularyTerm(text, std::nullopt, std::nullopt, std::nullopt,
                                test::characterTokenizer()->encode(text));
}

std::vector<CustomVocabularyTerm> specialistTerms() {
    return {termWithTokens("sertraline"), termWithTokens("cardiology"),   termWithTokens("hypertension"),
            termWithTokens("Hashimoto"),  termWithTokens("cardiac arrest"), termWithTokens("lamotrigine")};
}

VocabularyRescorer makeRescorer(bool useBKTree, bool rescue, std::vector<CustomVocabularyTerm> terms = specialistTerms()) {
    VocabularyRescorer::Config config;
    config.spotterRescueEnabled = rescue;
    CustomVocabularyContext context(std::move(terms), 0.5f, -12.0f, 0.7f, 0.54f, 3);
    return VocabularyRescorer(test::nullModelSpotter(), std::move(context), test::characterTokenizer(), config,
                              useBKTree, false);
}

std::vector<WordTiming> slots(const std::vector<std::string>& words) {
    std::vector<WordTiming> out;
    for (std::size_t i = 0; i < words.size(); ++i)
        out.push_back({words[i], static_cast<double>(i) * kSlot, static_cast<double>(i + 1) * kSlot - kCtcFrame});
    return out;
}

struct RescoreCase {
    const char* name;
    std::vector<test::Spoken> audio;  // what was said, by slot start time
    std::vector<std::string> transcript;
    std::string expected;
    bool modified;
};

std::vector<RescoreCase> rescoreCases() {
    return {
        {"MisheardWordIsCorrected", {{"sertraline", 0}}, {"certraline"}, "sertraline", true},
        {"TranscribedWordTheAudioSupportsStays", {{"certraline", 0}}, {"certraline"}, "certraline", false},
        {"CapitalOfTheTranscriptCarriesOver", {{"sertraline", 0}}, {"Certraline"}, "Sertraline", true},
        {"TermWrittenInCapitalsKeepsItsSpelling", {{"hashimoto", 0}}, {"hashimodo"}, "Hashimoto", true},
        {"SplitWordIsJoined", {{"cardiology", 0}}, {"cardio", "logy"}, "cardiology", true},
        {"MultiWordTermReplacesTheWindow", {{"cardiac", 0}, {"arrest", kSlot}}, {"cardio", "arrest"},
         "cardiac arrest", true},
        {"OrdinaryWordsStay",
         {{"the", 0}, {"patient", kSlot}, {"slept", 2 * kSlot}},
         {"the", "patient", "slept"},
         "the patient slept",
         false},
        {"TermAlreadyRightStays", {{"sertraline", 0}}, {"sertraline"}, "sertraline", false},
        {"OnlyTheMisheardWordOfASentenceChanges",
         {{"she", 0}, {"takes", kSlot}, {"sertraline", 2 * kSlot}, {"daily", 3 * kSlot}},
         {"she", "takes", "sertralene", "daily"},
         "she takes sertraline daily",
         true},
    };
}

class RescorerPasses : public ::testing::TestWithParam<bool> {};

TEST_P(RescorerPasses, CorrectsMisheardTermsAndLeavesCorrectWordsAlone) {
    const auto rescorer = makeRescorer(GetParam(), false);
    for (const auto& c : rescoreCases()) {
        SCOPED_TRACE(c.name);
        const auto words = slots(c.transcript);
        const auto logProbs = test::speak(c.audio, static_cast<int64_t>(words.size()) * 24 + 8);
        const auto out = rescorer.ctcWordRescore("ignored", words, logProbs, kCtcFrame, 0.0f, 0.1, 0.7f);
        EXPECT_EQ(out.text, c.expected);
        EXPECT_EQ(out.wasModified, c.modified);
        EXPECT_EQ(out.replacements.size(), c.modified ? 1u : 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(TermCentricAndWordCentric, RescorerPasses, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "WordCentric" : "TermCentric"; });

TEST(VocabularyRescorer, ReplacementRecordsTheSourceSpanAndScores) {
    const auto rescorer = makeRescorer(false, false);
    const auto words = slots({"the", "cardio", "arrest", "was"});
    const auto logProbs = test::speak({{"the", 0}, {"cardiac", kSlot}, {"arrest", 2 * kSlot}, {"was", 3 * kSlot}}, 104);
    const auto out = rescorer.ctcWordRescore("x", words, logProbs, kCtcFrame, 0.0f, 0.1, 0.7f);
    ASSERT_EQ(out.replacements.size(), 1u);
    const auto& r = out.replacements.front();
    EXPECT_EQ(out.text, "the cardiac arrest was");
    EXPECT_EQ(r.originalWord, "cardio arrest");
    EXPECT_EQ(r.replacementWord, "cardiac arrest");
    ASSERT_TRUE(r.sourceWordRange.has_value());
    EXPECT_EQ(r.sourceWordRange->lowerBound, 1);
    EXPECT_EQ(r.sourceWordRange->upperBound, 3);
    EXPECT_DOUBLE_EQ(*r.sourceStartTime, kSlot);
    EXPECT_DOUBLE_EQ(*r.sourceEndTime, 3 * kSlot - kCtcFrame);
    EXPECT_TRUE(r.shouldReplace);
    EXPECT_LT(r.originalScore, *r.replacementScore);
    EXPECT_EQ(r.reason.rfind("CTC-vs-CTC (multi-word): 'cardiac arrest'=", 0), 0u) << r.reason;
}

TEST(VocabularyRescorer, NoWordsOrNoFramesReturnTheTranscriptItself) {
    const auto rescorer = makeRescorer(false, false);
    const auto words = slots({"certraline"});
    EXPECT_EQ(rescorer.ctcWordRescore("as given", {}, test::speak({}, 10), kCtcFrame, 0, 0.1, 0.7f).text, "as given");
    EXPECT_EQ(rescorer.ctcWordRescore("as given", words, {}, kCtcFrame, 0, 0.1, 0.7f).text, "as given");
    // Otherwise the text is rebuilt from the words even when nothing changes.
    EXPECT_EQ(rescorer.ctcWordRescore("as given", slots({"a", "b"}), test::speak({}, 60), kCtcFrame, 0, 0.1, 0.7f).text, "a b");
}

TEST(VocabularyRescorer, TermCentricPassGluesAMisheardSplitWithinTheMultiWordFloor) {
    // "sir" + "trailing" glued is 0.73 like "sertraline": enough for the
    // term-centric compound, not for the length-penalised BK-tree query.
    const auto words = slots({"she", "takes", "sir", "trailing", "daily"});
    const auto logProbs =
        test::speak({{"she", 0}, {"takes", kSlot}, {"sertraline", 2 * kSlot}, {"daily", 4 * kSlot}}, 128);
    EXPECT_EQ(makeRescorer(false, false).ctcWordRescore("", words, logProbs, kCtcFrame, 0, 0.1, 0.7f).text,
              "she takes sertraline daily");
    EXPECT_EQ(makeRescorer(true, false).ctcWordRescore("", words, logProbs, kCtcFrame, 0, 0.1, 0.7f).text,
              "she takes sir trailing daily");
}

TEST(VocabularyRescorer, StopwordIsNeverReplaced) {
    // "then" is one edit from the term "them", and the acoustics say "them".
    const auto rescorer = makeRescorer(false, false, {termWithTokens("them")});
    const auto words = slots({"then"});
    const auto out = rescorer.ctcWordRescore("", words, test::speak({{"them", 0}}, 30), kCtcFrame, 0, 0.1, 0.7f);
    EXPECT_FALSE(out.wasModified);
    EXPECT_EQ(out.text, "then");
}

TEST(VocabularyRescorer, SpotterRescueFindsTermsTheSpellingSearchMisses) {
    const std::vector<std::string> transcript{"lamb", "oh", "tree", "gene"};
    std::vector<WordTiming> words;
    for (std::size_t i = 0; i < transcript.size(); ++i)
        words.push_back({transcript[i], static_cast<double>(i) * 4 * kCtcFrame, static_cast<double>(i + 1) * 4 * kCtcFrame - kCtcFrame});
    const auto logProbs = test::speak({{"lamotrigine", 0}}, 24);
    const auto without = makeRescorer(false, false).ctcWordRescore("", words, logProbs, kCtcFrame, 0, 0.1, 0.7f);
    EXPECT_FALSE(without.wasModified);
    const auto with = makeRescorer(false, true).ctcWordRescore("", words, logProbs, kCtcFrame, 0, 0.1, 0.7f);
    EXPECT_EQ(with.text, "lamotrigine");
    // A vocabulary of more than ten terms never runs the rescue.
    auto many = specialistTerms();
    for (const char* extra : {"fluoxetine", "citalopram", "venlafaxine", "mirtazapine", "quetiapine"})
        many.push_back(termWithTokens(extra));
    ASSERT_EQ(many.size(), 11u);
    EXPECT_FALSE(makeRescorer(false, true, many).ctcWordRescore("", words, logProbs, kCtcFrame, 0, 0.1, 0.7f).wasModified);
}

TEST(VocabularyRescorer, OverlappingCandidatesResolveByBucketThenShorterSpan) {
    // Both "hyper tension" (compound, span 2) and nothing else compete; the
    // compound wins and the second word disappears.
    const auto rescorer = makeRescorer(false, false);
    const auto words = slots({"hyper", "tension"});
    const auto out = rescorer.ctcWordRescore("", words, test::speak({{"hypertension", 0}}, 56), kCtcFrame, 0, 0.1, 0.7f);
    EXPECT_EQ(out.text, "hypertension");
    ASSERT_EQ(out.replacements.size(), 1u);
    EXPECT_EQ(out.replacements[0].sourceWordRange->upperBound, 2);
}

TEST(VocabularyRescorer, OverlapsInOneSimilarityBucketGoToTheShorterSpan) {
    // A weight of 50 lets the acoustics accept both: "sertraline" over the
    // first word (0.900) and "sertralinxs" over both words glued (0.909)
    // fall in one 0.05 bucket, so the one-word span wins despite the lower
    // similarity, and the second candidate, sharing a word, is dropped.
    const auto rescorer = makeRescorer(false, false, {termWithTokens("sertraline"), termWithTokens("sertralinxs")});
    const auto out = rescorer.ctcWordRescore("", slots({"sertralina", "s"}), test::speak({{"sertraline", 0}}, 56),
                                             kCtcFrame, 50.0f, 0.1, 0.7f);
    EXPECT_EQ(out.text, "sertraline s");
    ASSERT_EQ(out.replacements.size(), 1u);
    // In a higher bucket the longer span wins.
    const auto higher = makeRescorer(false, false, {termWithTokens("sertraline"), termWithTokens("sertralinas")});
    EXPECT_EQ(higher.ctcWordRescore("", slots({"sertralina", "s"}), test::speak({{"sertraline", 0}}, 56), kCtcFrame,
                                    50.0f, 0.1, 0.7f)
                  .text,
              "sertralinas");
}

TEST(VocabularyRescorer, TokenTimingsAreGroupedIntoWords) {
    const auto rescorer = makeRescorer(false, false);
    std::vector<TokenTiming> tokens{{"\u2581cert", 1, 0.0, 0.5, 1}, {"raline", 2, 0.5, kSlot - kCtcFrame, 1}};
    const auto out = rescorer.ctcTokenRescore("", tokens, test::speak({{"sertraline", 0}}, 30), kCtcFrame, 0, 0.1, 0.7f);
    EXPECT_EQ(out.text, "sertraline");
}

TEST(VocabularyRescorer, WithoutTokenizerNothingIsReplaced) {
    CustomVocabularyContext context(specialistTerms(), 0.5f, -12.0f, 0.7f, 0.54f, 3);
    const VocabularyRescorer rescorer(test::nullModelSpotter(), context, nullptr, VocabularyRescorer::Config{}, false, false);
    const auto out = rescorer.ctcWordRescore("", slots({"certraline"}), test::speak({{"sertraline", 0}}, 30), kCtcFrame, 0,
                                             0.1, 0.7f);
    EXPECT_FALSE(out.wasModified);
}

TEST(VocabularyRescorer, DiagnosticsOnlyInDebugMode) {
    namespace pl = platform::log;
    const auto saved = pl::currentLogConfiguration();
    auto memory = std::make_shared<pl::MemorySink>();
    pl::LogConfiguration c;
    c.toStderr = false;
    c.memory = memory;
    c.minimumLevel = pl::Level::debug;
    pl::configureLogging(c);
    pl::setPrivateLoggingEnabled(true);
    auto lines = [&](bool debugMode) {
        memory->clear();
        CustomVocabularyContext context(specialistTerms(), 0.5f, -12.0f, 0.7f, 0.54f, 3);
        VocabularyRescorer::Config config;
        config.spotterRescueEnabled = false;
        const VocabularyRescorer r(test::nullModelSpotter(), context, test::characterTokenizer(), config, false, debugMode);
        (void)r.ctcWordRescore("", slots({"certraline"}), test::speak({{"sertraline", 0}}, 30), kCtcFrame, 0, 0.1, 0.7f);
        std::string all;
        for (const auto& l : memory->lines()) all += l + "\n";
        return all;
    };
    const std::string debugLines = lines(true);
    const std::string quiet = lines(false);
    pl::configureLogging(saved);
    EXPECT_NE(debugLines.find("=== VocabularyRescorer (Constrained CTC - Term-Centric) ==="), std::string::npos);
    EXPECT_NE(debugLines.find("'certraline' vs 'sertraline' (sim=0.90, span=1)"), std::string::npos) << debugLines;
    EXPECT_NE(debugLines.find("    -> REPLACE (vocab > original)"), std::string::npos);
    EXPECT_NE(debugLines.find("Final: sertraline"), std::string::npos);
    EXPECT_EQ(quiet.find("VocabularyRescorer"), std::string::npos) << quiet;
}

TEST(VocabularyRescorerConfig, AdaptiveWeightFollowsTheTokenCount) {
    VocabularyRescorer::Config c;
    const struct {
        int64_t tokens;
        float pivot1;
        float pivot5;
    } rows[] = {{0, 1.0f, 0.04f}, {1, 1.0f, 0.04f}, {2, 1.0f, 0.16f}, {3, 1.0f, 0.36f}, {4, 1.1245f, 0.64f},
                {5, 1.2211f, 1.2211f}, {6, 1.3f, 1.3f}, {12, 1.6f, 1.6f}, {24, 1.9f, 1.9f}};
    VocabularyRescorer::Config tapered;
    tapered.shortTermCbwTaperPivot = 5;
    for (const auto& r : rows) {
        SCOPED_TRACE(r.tokens);
        EXPECT_NEAR(c.adaptiveCbw(1.0f, r.tokens), r.pivot1, 1e-4);
        EXPECT_NEAR(tapered.adaptiveCbw(1.0f, r.tokens), r.pivot5, 1e-4);
    }
    c.useAdaptiveThresholds = false;
    EXPECT_EQ(c.adaptiveCbw(3.0f, 24), 3.0f);
}

TEST(VocabularyRescorerFactory, LoadsTheTokenizerAndBuildsTheTreeOnlyWhenAsked) {
    const std::filesystem::path dir = velnor::test::makeTempDir("factory");
    test::writeCharacterTokenizer(dir);
    CustomVocabularyContext context(specialistTerms(), 0.5f, -12.0f, 0.7f, 0.54f, 3);
    const auto plain = VocabularyRescorer::create(test::nullModelSpotter(), context, VocabularyRescorer::Config{}, dir,
                                                  std::nullopt, false);
    EXPECT_FALSE(plain.useBKTree());
    EXPECT_FALSE(plain.bkTree().has_value());
    const auto tree = VocabularyRescorer::create(test::nullModelSpotter(), context, VocabularyRescorer::Config{}, dir,
                                                 true, false);
    ASSERT_TRUE(tree.bkTree().has_value());
    EXPECT_EQ(tree.bkTree()->count(), 6);
    EXPECT_EQ(tree.bkTreeMaxDistance(), 3);
    const std::filesystem::path empty = velnor::test::makeTempDir("factory-empty");
    try {
        (void)VocabularyRescorer::create(test::nullModelSpotter(), context, VocabularyRescorer::Config{}, empty,
                                         std::nullopt, false);
        FAIL() << "expected a tokenizer error";
    } catch (const CtcTokenizer::Error& e) {
        EXPECT_EQ(e.message(), "tokenizer.json not found at " + empty.string());
    }
}

}  // namespace
}  // namespace sondrel
