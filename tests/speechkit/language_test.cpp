#include "speechkit/shared/language.h"

#include <gtest/gtest.h>

#include <set>

#include "speechkit/shared/string_utils.h"

namespace sondrel {
namespace {

TEST(Language, CodesAreExactAndScriptsFollowTheTable) {
    struct Case {
        const char* code;
        std::optional<Language> language;
        Script script;
    };
    const Case cases[] = {
        {"en", Language::english, Script::latin},    {"sr", Language::serbian, Script::cyrillic},
        {"el", Language::greek, Script::greek},      {"mt", Language::maltese, Script::latin},
        {"bs", Language::bosnian, Script::latin},    {"hr", Language::croatian, Script::latin},
        {"uk", Language::ukrainian, Script::cyrillic}, {"be", Language::belarusian, Script::cyrillic},
        {"EN", std::nullopt, Script::latin},         {"", std::nullopt, Script::latin},
        {"eng", std::nullopt, Script::latin},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        EXPECT_EQ(language::fromRawValue(c.code), c.language);
        if (c.language) {
            EXPECT_EQ(language::script(*c.language), c.script);
            EXPECT_EQ(language::rawValue(*c.language), c.code);
        }
    }
}

TEST(Language, AllCasesAreTwentyEightDistinctCodesInOrder) {
    const auto& all = language::allCases();
    EXPECT_EQ(all.front(), Language::english);
    EXPECT_EQ(all.back(), Language::greek);
    std::set<std::string_view> codes;
    int cyrillic = 0;
    for (Language l : all) {
        codes.insert(language::rawValue(l));
        EXPECT_EQ(language::rawValue(l).size(), 2u);
        if (language::script(l) == Script::cyrillic) ++cyrillic;
    }
    EXPECT_EQ(codes.size(), 28u);
    EXPECT_EQ(cyrillic, 5);
}

TEST(EditDistance, CountsUserPerceivedCharacters) {
    struct Case {
        const char* a;
        const char* b;
        std::size_t distance;
    };
    const Case cases[] = {
        {"", "abc", 3},
        {"abc", "", 3},
        {"", "", 0},
        {"kitten", "sitting", 3},
        {"ab", "ba", 2},                              // no transposition step
        {"caf\xC3\xA9", "cafe\xCC\x81", 0},           // precomposed vs combining accent
        {"\xC3\xA9", "e", 1},
        {"\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD", "", 1},  // thumbs up with skin tone: one character
        {"flaw", "lawn", 2},
        {"\xD0\xBC\xD0\xB8\xD1\x80", "\xD0\xBC\xD0\xB0\xD1\x80", 1},  // Cyrillic
    };
    for (const auto& c : cases) {
        EXPECT_EQ(StringUtils::levenshteinDistance(std::string_view(c.a), std::string_view(c.b)), c.distance)
            << c.a << " / " << c.b;
    }
}

TEST(EditDistance, WorksOnAnySequenceOfComparableElements) {
    EXPECT_EQ(StringUtils::levenshteinDistance(std::vector<int>{1, 2, 3, 4}, std::vector<int>{1, 3, 4, 5}), 2u);
    EXPECT_EQ(StringUtils::levenshteinDistance(std::vector<std::string>{"the", "cat"}, std::vector<std::string>{}), 2u);
}

}  // namespace
}  // namespace sondrel
