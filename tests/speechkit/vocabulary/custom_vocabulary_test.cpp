#include <gtest/gtest.h>

#include <fstream>

#include "platform/log/log.h"
#include "speechkit/vocabulary/custom_vocabulary.h"
#include "tests/support/test_env.h"

namespace sondrel {
namespace {

namespace fs = std::filesystem;
namespace pl = platform::log;

fs::path writeFile(const std::string& name, const std::string& content) {
    const fs::path path = fs::path(velnor::test::makeTempDir("vocab")) / name;
    std::ofstream(path, std::ios::binary) << content;
    return path;
}

class CustomVocabularyFiles : public ::testing::Test {
protected:
    void SetUp() override {
        saved_ = pl::currentLogConfiguration();
        memory_ = std::make_shared<pl::MemorySink>();
        pl::LogConfiguration c;
        c.toStderr = false;
        c.memory = memory_;
        pl::configureLogging(c);
        pl::setPrivateLoggingEnabled(true);
    }
    void TearDown() override { pl::configureLogging(saved_); }

    std::vector<std::string> warnings() const {
        std::vector<std::string> out;
        for (const auto& l : memory_->lines())
            if (l.find("Term '") != std::string::npos) out.push_back(l.substr(l.find("Term '")));
        return out;
    }

    pl::LogConfiguration saved_;
    std::shared_ptr<pl::MemorySink> memory_;
};

TEST(CustomVocabularyTerm, DerivesLowercaseAndClampsSimilarity) {
    const struct {
        std::optional<float> given;
        std::optional<float> stored;
    } rows[] = {{1.7f, 1.0f}, {-0.2f, 0.0f}, {std::nanf(""), 0.0f}, {0.6f, 0.6f}, {std::nullopt, std::nullopt}};
    for (const auto& r : rows) {
        const CustomVocabularyTerm t("\u00c9COLE", 25.0f, std::nullopt, std::nullopt, std::nullopt, r.given);
        EXPECT_EQ(t.minSimilarity, r.stored);
        EXPECT_EQ(t.weight, 25.0f);
        EXPECT_EQ(t.textLowercased, "\u00e9cole");
    }
    const CustomVocabularyTerm t("Zoloft", 2.0f, std::vector<std::string>{"zolo"}, std::vector<int64_t>{1, 2});
    EXPECT_EQ(t.encodeJSON(), R"({"text":"Zoloft","weight":2.0,"aliases":["zolo"],"tokenIds":[1,2]})");
    EXPECT_EQ(CustomVocabularyTerm::decodeJSON(t.encodeJSON()), t);
}

TEST_F(CustomVocabularyFiles, JsonDocumentDefaultsAndSanitising) {
    const auto empty = CustomVocabularyContext::load(writeFile("v.json", R"({"terms": []})"));
    EXPECT_TRUE(empty.terms.empty());
    EXPECT_EQ(empty.alpha, 0.5f);
    EXPECT_EQ(empty.minCtcScore, -12.0f);
    EXPECT_EQ(empty.minSimilarity, 0.52f);
    EXPECT_EQ(empty.minCombinedConfidence, 0.54f);
    EXPECT_EQ(empty.minTermLength, 3);
    EXPECT_TRUE(warnings().empty());

    const auto v = CustomVocabularyContext::load(writeFile("v.json", R"({
      "alpha": 0.7, "minTermLength": 4, "unknown": true,
      "terms": [
        {"text": "caf\u00e9", "minSimilarity": 1.7, "weight": 25},
        {"text": "\t\n"},
        {"text": ""},
        {"text": "   "},
        {"text": "5-HT", "aliases": ["\n", "five ht"]},
        {"text": "O'Neil", "aliases": ["\t"], "minSimilarity": -0.2}
      ]})"));
    ASSERT_EQ(v.terms.size(), 4u);
    EXPECT_EQ(v.alpha, 0.7f);
    EXPECT_EQ(v.minTermLength, 4);
    EXPECT_EQ(v.terms[0].text, "caf\u00e9");
    EXPECT_EQ(v.terms[0].minSimilarity, 1.0f);
    EXPECT_EQ(v.terms[0].weight, 25.0f);
    EXPECT_EQ(v.terms[1].text, "   ");
    EXPECT_EQ(v.terms[2].aliases, (std::vector<std::string>{"five ht"}));
    EXPECT_EQ(v.terms[3].minSimilarity, 0.0f);
    EXPECT_FALSE(v.terms[3].aliases.has_value());
    EXPECT_EQ(warnings(), (std::vector<std::string>{
                              "Term 'caf\u00e9': contains diacritics - consider adding ASCII alias",
                              // The log layer writes control characters escaped.
                              "Term '\\t\\n': contains control characters",
                              "Term '\\t\\n' is empty after sanitization, skipping",
                              "Term '' is empty after sanitization, skipping",
                              "Term '5-HT': contains numbers, contains unusual characters",
                          }));
}

TEST_F(CustomVocabularyFiles, MalformedJsonFailsWhole) {
    for (const char* doc : {R"({"alpha": 1})", R"({"terms": [{"weight": 1}]})", R"({"terms": [{"text": 5}]})",
                            R"({"terms": [], "minTermLength": 2.5})", "{ not json"}) {
        EXPECT_ANY_THROW(CustomVocabularyContext::load(writeFile("bad.json", doc))) << doc;
    }
    EXPECT_ANY_THROW(CustomVocabularyContext::load("/nonexistent/vocabulary.json"));
}

TEST_F(CustomVocabularyFiles, SimpleFormatLines) {
    const auto v = CustomVocabularyContext::loadFromSimpleFormat(writeFile("v.txt",
        "# comment\n"
        "\n"
        "  sertraline  \r\n"
        "EMDR : eye movement ,, E.M.D.R ,\u2028"
        ": no term\n"
        "   # indented comment\n"
        "ratio: a:b, c\n"
        "tab\there\n"));
    ASSERT_EQ(v.terms.size(), 4u);
    EXPECT_EQ(v.terms[0].text, "sertraline");
    EXPECT_FALSE(v.terms[0].aliases.has_value());
    EXPECT_EQ(v.terms[0].weight, 10.0f);
    EXPECT_EQ(v.terms[1].text, "EMDR");
    EXPECT_EQ(v.terms[1].aliases, (std::vector<std::string>{"eye movement", "E.M.D.R"}));
    EXPECT_EQ(v.terms[2].aliases, (std::vector<std::string>{"a:b", "c"}));
    EXPECT_EQ(v.terms[3].text, "tabhere");  // control characters sanitised, silently
    EXPECT_EQ(v.minSimilarity, 0.52f);
    EXPECT_TRUE(warnings().empty());
}

TEST_F(CustomVocabularyFiles, FormatIsDetectedByTheFirstSignificantByte) {
    EXPECT_EQ(CustomVocabularyContext::loadDetectingFormat(writeFile("a", "\n\r\n  \t{\"terms\": [{\"text\": \"abc\"}]}"))
                  .terms.front()
                  .weight,
              std::nullopt);
    EXPECT_EQ(CustomVocabularyContext::loadDetectingFormat(writeFile("b", "abc\n")).terms.front().weight, 10.0f);
    const auto blank = CustomVocabularyContext::loadDetectingFormat(writeFile("c", ""));
    EXPECT_TRUE(blank.terms.empty());
    EXPECT_EQ(blank.minTermLength, 3);
}

}  // namespace
}  // namespace sondrel
