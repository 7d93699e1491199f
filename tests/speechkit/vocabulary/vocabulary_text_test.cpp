#include <gtest/gtest.h>
#include <stdlib.h>

#include "speechkit/shared/string_utils.h"
#include "speechkit/vocabulary/bk_tree.h"
#include "speechkit/vocabulary/unicode_text.h"
#include "speechkit/vocabulary/context_biasing_constants.h"
#include "speechkit/vocabulary/vocabulary_rescorer.h"
#include "tests/speechkit/vocabulary/vocabulary_fixture.h"

namespace sondrel {
namespace {

namespace C = ContextBiasingConstants;
using WordTiming = VocabularyRescorer::WordTiming;

TEST(ContextBiasingConstants, VocabularySizeTiers) {
    const struct {
        int64_t size;
        float minSimilarity;
    } rows[] = {{-1, 0.50f}, {0, 0.50f}, {10, 0.50f}, {11, 0.55f}, {100, 0.55f}, {101, 0.60f}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.size);
        EXPECT_EQ(C::rescorerConfig(r.size), (C::VocabSizeConfig{r.minSimilarity, 4.5f}));
    }
}

TEST(ContextBiasingConstants, OverridesParseStrictlyAndFallBackSilently) {
    EXPECT_EQ(C::parseIntegerOverride("+5"), 5);
    EXPECT_EQ(C::parseIntegerOverride("-7"), -7);
    EXPECT_EQ(C::parseIntegerOverride("-9223372036854775808"), INT64_MIN);
    for (const char* bad : {" 5", "5.0", "", "+", "9223372036854775808", "5 "}) EXPECT_FALSE(C::parseIntegerOverride(bad)) << bad;
    EXPECT_EQ(C::parseFloatOverride("1.5"), 1.5f);
    EXPECT_EQ(C::parseFloatOverride("0x1p1"), 2.0f);
    for (const char* bad : {"1.5x", " 1.5", "\t1", "", "1.5 "}) EXPECT_FALSE(C::parseFloatOverride(bad)) << bad;
    EXPECT_EQ(C::parseBoolOverride("OFF"), false);
    EXPECT_EQ(C::parseBoolOverride("No"), false);
    EXPECT_EQ(C::parseBoolOverride("Yes"), true);
    EXPECT_FALSE(C::parseBoolOverride(" off"));
    EXPECT_FALSE(C::parseBoolOverride("maybe"));

    ::setenv("VARNE_CBW_TAPER_PIVOT", "+5", 1);
    ::setenv("VARNE_CBW_TAPER_EXP", "1.5z", 1);
    ::setenv("VARNE_SPOTTER_RESCUE", "OFF", 1);
    EXPECT_EQ(C::defaultShortTermCbwTaperPivot(), 5);
    EXPECT_EQ(C::defaultShortTermCbwTaperExponent(), 2.0f);
    EXPECT_FALSE(C::defaultSpotterRescueEnabled());
    ::setenv("VARNE_SPOTTER_RESCUE", " off", 1);
    EXPECT_TRUE(C::defaultSpotterRescueEnabled());
    ::unsetenv("VARNE_CBW_TAPER_PIVOT");
    ::unsetenv("VARNE_CBW_TAPER_EXP");
    ::unsetenv("VARNE_SPOTTER_RESCUE");
    EXPECT_EQ(C::defaultShortTermCbwTaperPivot(), 1);
    EXPECT_EQ(C::defaultSpotterRescueMinSimilarity(), 0.0f);
}

TEST(RescorerText, NormalizeForMatching) {
    const struct {
        const char* in;
        const char* out;
    } rows[] = {{"Dr. O'Neil-Smith,  MD", "dr o'neil-smith md"},
                {"A.B.C.", "abc"},
                {"a , b", "a b"},
                {"24/7", "247"},
                {"one\r\ntwo", "one two"},
                {"", ""},
                {"?!.", ""},
                {" \t\n ", ""},
                {"Ünïcödé Wörd", "ünïcödé wörd"},
                {"a\u00a0b", "ab"}};
    for (const auto& r : rows) EXPECT_EQ(VocabularyRescorer::normalizeForMatching(r.in), r.out) << r.in;
}

TEST(RescorerText, SimilarityAndCapitalization) {
    EXPECT_EQ(VocabularyRescorer::stringSimilarity("", ""), 1.0f);
    EXPECT_EQ(VocabularyRescorer::stringSimilarity("abc", ""), 0.0f);
    EXPECT_EQ(VocabularyRescorer::stringSimilarity("Sertraline", "sERTRALINE"), 1.0f);
    EXPECT_FLOAT_EQ(VocabularyRescorer::stringSimilarity("cardio arrest", "cardiac arrest"), 1.0f - 2.0f / 14.0f);
    // Characters, not bytes: one accented letter is one edit.
    EXPECT_FLOAT_EQ(VocabularyRescorer::stringSimilarity("cafe", "caf\u00e9"), 0.75f);
    EXPECT_FLOAT_EQ(VocabularyRescorer::stringSimilarity("cafe\u0301", "caf\u00e9"), 1.0f);

    const struct {
        const char* from;
        const char* to;
        const char* out;
    } rows[] = {{"Cardio", "cardiology", "Cardiology"}, {"cardio", "cardiology", "cardiology"},
                {"", "cardiology", "cardiology"},      {"Cardio", "5ht", "5ht"},
                {"Cardio", "EMDR", "EMDR"},            {"\u00c9cole", "\u00e9cole", "\u00c9cole"}};
    for (const auto& r : rows)
        EXPECT_EQ(VocabularyRescorer::applyingLeadingCapitalization(r.from, r.to), r.out) << r.from << " " << r.to;
}

TEST(RescorerText, WordBoundariesAndTokenGrouping) {
    EXPECT_TRUE(isWordBoundary("\u2581he"));
    EXPECT_TRUE(isWordBoundary(" he"));
    EXPECT_FALSE(isWordBoundary(""));
    EXPECT_FALSE(isWordBoundary("he"));
    EXPECT_EQ(stripWordBoundaryPrefix("\u2581\u2581x"), "\u2581x");
    EXPECT_EQ(stripWordBoundaryPrefix("x"), "x");

    const std::vector<TokenTiming> tokens{{"\u2581he", 1, 0.0, 0.1, 1}, {"llo", 2, 0.1, 0.2, 1},
                                          {"<blank>", 3, 0.2, 0.3, 1},  {"\u2581", 4, 0.3, 0.4, 1},
                                          {"world", 5, 0.5, 0.6, 1},    {"", 6, 0.6, 0.7, 1}};
    EXPECT_EQ(VocabularyRescorer::wordTimings(tokens),
              (std::vector<WordTiming>{{"hello", 0.0, 0.2}, {"world", 0.5, 0.6}}));
    const std::vector<TokenTiming> noMarker{{"ab", 1, 0.0, 0.1, 1}, {"\u2581c", 2, 0.1, 0.2, 1}};
    EXPECT_EQ(VocabularyRescorer::wordTimings(noMarker),
              (std::vector<WordTiming>{{"ab", 0.0, 0.1}, {"c", 0.1, 0.2}}));
}

TEST(RescorerText, WordIndicesOfATimeSpan) {
    const std::vector<WordTiming> words{{"a", 0.0, 1.0}, {"b", 1.0, 2.0}, {"c", 3.0, 4.0}, {"d", 4.0, 5.0}};
    const struct {
        double start, end;
        std::vector<int64_t> expected;
    } rows[] = {{1.0, 1.0, {}},          {0.5, 1.5, {0, 1}}, {1.0, 1.5, {0, 1}},  // touching counts
                {2.2, 2.4, {1}},         {2.6, 2.9, {2}},    {3.5, 4.5, {2, 3}},
                {5.5, 6.0, {3}},         {-1.0, 0.0, {0}}};
    for (const auto& r : rows)
        EXPECT_EQ(VocabularyRescorer::wordIndices(r.start, r.end, words), r.expected) << r.start << "-" << r.end;
    EXPECT_TRUE(VocabularyRescorer::wordIndices(0, 1, {}).empty());
}

TEST(RescorerText, NormalizedFormsCollectAliasesOfEqualTerms) {
    std::vector<CustomVocabularyTerm> terms{
        CustomVocabularyTerm("EMDR", std::nullopt, std::vector<std::string>{"E.M.D.R.", "eye movement"}),
        CustomVocabularyTerm("emdr", std::nullopt, std::vector<std::string>{"Eye-movement therapy", "eye movement"}),
        CustomVocabularyTerm("?!")};
    const VocabularyRescorer r(test::nullModelSpotter(), CustomVocabularyContext(terms, 0.5f, -12, 0.7f, 0.54f, 3),
                               nullptr, VocabularyRescorer::Config{}, false, false);
    EXPECT_EQ(r.normalizedForms(terms[1]),
              (std::vector<VocabularyRescorer::NormalizedForm>{
                  {"emdr", 1}, {"eye movement", 2}, {"eye-movement therapy", 2}}));
    EXPECT_TRUE(r.normalizedForms(terms[2]).empty());
    EXPECT_EQ(r.normalizedVocabularyForms(),
              (std::set<std::string>{"emdr", "eye movement", "eye-movement therapy"}));
}

TEST(BKTree, SearchFindsTermsWithinTheDistance) {
    const std::vector<CustomVocabularyTerm> terms{CustomVocabularyTerm("Cardiology"), CustomVocabularyTerm("cardiology"),
                                                  CustomVocabularyTerm("sertraline"), CustomVocabularyTerm("caf\u00e9"),
                                                  CustomVocabularyTerm(""), CustomVocabularyTerm("cardiac")};
    const BKTree tree(terms);
    EXPECT_EQ(tree.count(), 6);
    EXPECT_FALSE(tree.isEmpty());
    auto found = [&](const std::string& q, int64_t d) {
        std::multiset<std::pair<std::string, int64_t>> out;
        for (const auto& r : tree.search(q, d)) out.insert({r.term.text, r.distance});
        return out;
    };
    EXPECT_EQ(found("CARDIOLOGY", 0), (std::multiset<std::pair<std::string, int64_t>>{{"Cardiology", 0}, {"cardiology", 0}}));
    EXPECT_EQ(found("cafe", 1), (std::multiset<std::pair<std::string, int64_t>>{{"caf\u00e9", 1}}));
    EXPECT_EQ(found("", 0), (std::multiset<std::pair<std::string, int64_t>>{{"", 0}}));
    EXPECT_EQ(found("", 4), (std::multiset<std::pair<std::string, int64_t>>{{"", 0}, {"caf\u00e9", 4}}));
    EXPECT_EQ(found("cardio", 4).size(), 4u);  // both cardiologies and café at 4, cardiac at 2
    EXPECT_TRUE(found("cardiology", -1).empty());
    // The search finds exactly what a scan of every term finds.
    for (const char* q : {"sertralin", "cardiak", "xyz", "cardiologist", "CAFE"})
        for (int64_t d = 0; d <= 5; ++d) {
            std::size_t scan = 0;
            for (const auto& t : terms)
                if (static_cast<int64_t>(StringUtils::levenshteinDistance(unicode::lowercased(q), t.textLowercased)) <= d)
                    ++scan;
            EXPECT_EQ(tree.search(q, d).size(), scan) << q << " " << d;
        }
    const BKTree empty({});
    EXPECT_TRUE(empty.isEmpty());
    EXPECT_EQ(empty.count(), 0);
    EXPECT_TRUE(empty.search("x", 10).empty());
}

}  // namespace
}  // namespace sondrel
