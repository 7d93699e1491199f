#include <gtest/gtest.h>

#include <cmath>

#include "speechkit/asr/token_language_filter.h"

namespace sondrel {
namespace {

namespace F = TokenLanguageFilter;
constexpr int kBlank = 8192;

TEST(TokenLanguageFilterTest, ScriptSetsByCodePoint) {
    struct Case {
        const char* text;
        bool nonLatin, nonCyrillic, nonGreek;
    };
    const std::vector<Case> cases = {
        {"hello", false, true, true},
        {"123 ,.!", false, false, false},
        {"\u00e9t\u00e9", false, true, true},          // é
        {"\u043f\u0440\u0438", true, false, true},     // при
        {"\u03b1\u03b2", true, true, false},           // αβ
        {"\u1f00", true, true, false},                 // extended Greek
        {"\u0301", false, true, false},                // combining accent
        {"\u0085", true, true, true},                  // C1 control
        {"\u4e2d", true, true, true},                  // CJK
        {"\xff", true, true, true},                    // not UTF-8
    };
    for (const auto& c : cases) {
        EXPECT_EQ(F::containsNonLatin(c.text), c.nonLatin) << c.text;
        EXPECT_EQ(F::containsNonCyrillic(c.text), c.nonCyrillic) << c.text;
        EXPECT_EQ(F::containsNonGreek(c.text), c.nonGreek) << c.text;
    }
}

const Vocabulary kVocabulary = {
    {1, "\u2581hello"},         // Latin
    {2, "\u2581\u043f\u0440\u0438"},  // Cyrillic
    {3, "\u2581\u0434\u0430"},  // Cyrillic
    {4, "\u2581"},              // empty once the mark is gone
    {506, "\u2581the"},         // in the suppression set
    {1502, "\u2581and"},        // in the suppression set
    {7, "\u2581el"},
};

struct Decision {
    int token;
    float confidence;
};

Decision run(int token, std::optional<Language> language, std::vector<int> ids, std::vector<float> logits,
             const Vocabulary* vocabulary = &kVocabulary) {
    float confidence = 0.9f;
    F::apply(token, confidence, ids, logits, language, vocabulary, kBlank);
    return {token, confidence};
}

TEST(TokenLanguageFilterTest, RussianReplacesLatinTokenByBestCyrillicCandidate) {
    const auto d = run(1, Language::russian, {1, 2, 3}, {5.0f, 1.0f, 2.0f});
    EXPECT_EQ(d.token, 3);
    const float s = 1 + std::exp(-4.0f) + std::exp(-3.0f);
    EXPECT_NEAR(d.confidence, std::exp(-3.0f) / s, 1e-6);

    // No candidate fits: the token stays.
    EXPECT_EQ(run(1, Language::russian, {1, 7}, {1, 2}).token, 1);
}

TEST(TokenLanguageFilterTest, TokensPassUnchangedWhenNothingToFilter) {
    struct Case {
        const char* name;
        int token;
        std::optional<Language> language;
        const Vocabulary* vocabulary;
        std::vector<int> ids;
    };
    const Vocabulary empty;
    const std::vector<Case> cases = {
        {"english keeps Latin and ignores suppression", 506, Language::english, &kVocabulary, {7, 506}},
        {"blank is never filtered", kBlank, Language::russian, &kVocabulary, {2, 3}},
        {"no hint", 1, std::nullopt, &kVocabulary, {2, 3}},
        {"empty top-K", 1, Language::russian, &kVocabulary, {}},
        {"empty vocabulary", 1, Language::russian, &empty, {2, 3}},
        {"bare mark has no text", 4, Language::russian, &kVocabulary, {2, 3}},
        {"unknown id has no text", 99, Language::russian, &kVocabulary, {2, 3}},
    };
    for (const auto& c : cases) {
        std::vector<float> logits(c.ids.size(), 1.0f);
        const auto d = run(c.token, c.language, c.ids, logits, c.vocabulary);
        EXPECT_EQ(d.token, c.token) << c.name;
        EXPECT_EQ(d.confidence, 0.9f) << c.name;
    }
    // A decision without top-K lists is never changed.
    int token = 1;
    float confidence = 0.9f;
    F::apply(token, confidence, std::nullopt, std::nullopt, Language::russian, &kVocabulary, kBlank);
    EXPECT_EQ(token, 1);
}

TEST(TokenLanguageFilterTest, SpanishSuppressesEnglishFunctionWords) {
    // The best alternative skips blank, the suppression set and non-Latin text.
    const auto d = run(506, Language::spanish, {506, kBlank, 1502, 2, 7}, {9, 8, 7, 6, 2});
    EXPECT_EQ(d.token, 7);
    float s = 0;
    for (float l : {9.0f, 8.0f, 7.0f, 6.0f, 2.0f}) s += std::exp(l - 9.0f);
    EXPECT_NEAR(d.confidence, std::exp(2.0f - 9.0f) / s, 1e-6);
    EXPECT_EQ(F::nonEnglishSuppressedTokenIds().size(), 44u);
}

TEST(TokenLanguageFilterTest, BestCandidateProbabilityIsSoftmaxOverTopK) {
    const auto c = F::bestCandidate({1, 3}, {2.0f, 1.0f}, kVocabulary, Script::cyrillic);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->first, 3);
    EXPECT_NEAR(c->second, std::exp(-1.0f) / (1 + std::exp(-1.0f)), 1e-6);
    // Ties go to the earlier position; unpaired ids are not looked at.
    EXPECT_EQ(F::bestCandidate({2, 3, 1}, {1.0f, 1.0f}, kVocabulary, Script::cyrillic)->first, 2);
    EXPECT_FALSE(F::bestCandidate({2}, {}, kVocabulary, Script::cyrillic));
    const float inf = std::numeric_limits<float>::infinity();
    EXPECT_EQ(F::bestCandidate({2, 3}, {inf, 1.0f}, kVocabulary, Script::cyrillic)->second, 0.0f);
}

}  // namespace
}  // namespace sondrel
