#include <gtest/gtest.h>

#include <fstream>

#include "speechkit/vocabulary/ctc_tokenizer.h"
#include "tests/support/test_env.h"

namespace sondrel {
namespace {

namespace fs = std::filesystem;

fs::path tokenizerDir(const std::string& json) {
    const fs::path dir = velnor::test::makeTempDir("tok");
    std::ofstream(dir / "tokenizer.json") << json;
    return dir;
}

// "▁" 1, letters, merges building "▁he", "ll", "llo".
const char* kSmallBpe = R"({
  "model": {"type": "BPE",
    "vocab": {"<unk>": 0, "\u2581": 1, "h": 2, "e": 3, "l": 4, "o": 5, "\u2581h": 6, "\u2581he": 7, "ll": 8,
              "llo": 9, "fi": 10, "f": 11, "i": 12, "\t": 13},
    "merges": ["\u2581 h", "\u2581h e", "l l", "ll o", "f i", "bad", "l l"]},
  "added_tokens": [{"content": "o", "id": 40}, {"content": 7, "id": 1}, {"content": "x"}]})";

TEST(CtcTokenizer, EncodesByRankedMerges) {
    const auto tok = CtcTokenizer::load(tokenizerDir(kSmallBpe));
    const struct {
        const char* text;
        std::vector<int64_t> with;
        std::vector<int64_t> without;
    } rows[] = {
        {"hello", {7, 9}, {2, 3, 9}},
        {"HELLO", {7, 9}, {2, 3, 9}},
        {"", {1}, {}},
        {"\ufb01", {1, 10}, {10}},          // the ligature is NFKC "fi"
        {"he  o", {7, 1, 1, 40}, {2, 3, 1, 1, 40}},  // two spaces, two marks; "o" is an added token
        {"h\tz", {6, 13, 0}, {2, 13, 0}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.text);
        EXPECT_EQ(tok->encode(r.text), r.with);
        EXPECT_EQ(tok->encodeWithoutBoundary(r.text), r.without);
    }
    EXPECT_EQ(tok->encodeVariants("hello"), (std::vector<std::vector<int64_t>>{{7, 9}, {2, 3, 9}}));
    EXPECT_EQ(tok->bpeTokenizer().merges().size(), 6u);  // "bad" has one part
}

TEST(CtcTokenizer, LoadErrorsNameTheirCause) {
    const struct {
        const char* json;
        std::string message;
    } rows[] = {
        {"[1]", "Invalid JSON: Root is not a dictionary"},
        {"{}", "Missing required field: model"},
        {R"({"model": {}})", "Missing required field: model.type"},
        {R"({"model": {"type": "WordPiece"}})", "Unsupported tokenizer type: WordPiece. Only 'BPE' is supported."},
        {R"({"model": {"type": "BPE", "merges": []}})", "Missing required field: model.vocab"},
        {R"({"model": {"type": "BPE", "vocab": {}, "merges": [["a", "b"]]}})", "Missing required field: model.merges"},
    };
    for (const auto& r : rows) {
        const fs::path dir = tokenizerDir(r.json);
        try {
            (void)BpeTokenizer::load(dir);
            ADD_FAILURE() << r.json;
        } catch (const BpeTokenizer::Error& e) {
            EXPECT_EQ(e.message(), r.message);
        }
        try {
            (void)CtcTokenizer::load(dir);
            ADD_FAILURE() << r.json;
        } catch (const CtcTokenizer::Error& e) {
            EXPECT_EQ(e.kind(), CtcTokenizer::Error::Kind::initializationFailed);
            EXPECT_EQ(e.message(), "Failed to initialize HuggingFace tokenizer: " + r.message);
        }
    }
    const fs::path none = velnor::test::makeTempDir("tok-none");
    try {
        (void)CtcTokenizer::load(none);
        ADD_FAILURE();
    } catch (const CtcTokenizer::Error& e) {
        EXPECT_EQ(e.message(), "tokenizer.json not found at " + none.string());
    }
    try {
        (void)BpeTokenizer::load(none);
        ADD_FAILURE();
    } catch (const BpeTokenizer::Error& e) {
        EXPECT_EQ(e.message(), "tokenizer.json not found at " + (none / "tokenizer.json").string());
    }
    const auto dflt = CtcTokenizer::defaultModelDirectory();
    EXPECT_EQ(dflt.filename(), "parakeet-ctc-110m-coreml");
    EXPECT_EQ(dflt.parent_path().parent_path().filename(), "Sondrel");
}

}  // namespace
}  // namespace sondrel
