// The vocabulary engine over a resources folder written by the test: the
// shipped specialist vocabulary, tiny TorchScript CTC models whose
// log-probabilities spell what the audio "says", and a character tokenizer.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "platform/crypto/sha256.h"
#include "tests/speechkit/vocabulary/ctc_model_fixture.h"
#include "tests/speechkit/vocabulary/vocabulary_fixture.h"
#include "tests/support/test_env.h"
#include "workers/child/vocabulary_engine.h"

namespace velnor {
namespace {

namespace fs = std::filesystem;
using Kind = ParakeetVocabularyModelError::Kind;

std::string shippedVocabulary() {
    std::ifstream in(VELNOR_SPECIALIST_VOCABULARY, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// A complete resources folder; returns it.
fs::path writeResources(const std::string& vocabularyDocument = shippedVocabulary()) {
    const fs::path resources = velnor::test::makeTempDir("resources");
    std::ofstream(resources / kSpecialistVocabularyFile, std::ios::binary) << vocabularyDocument;
    const fs::path models = resources / kVocabularyModelFolder;
    sondrel::test::writeCtcModels(models, 1025);
    sondrel::test::writeCtcVocabulary(models, 1024);
    sondrel::test::writeCharacterTokenizer(models);
    return resources;
}

std::string digestOf(const std::string& text) { return platform::crypto::sha256Hex(text); }

// Frames of 0.1 s: the characters of each spoken word (after "▁"), blanks elsewhere.
std::vector<float> audioSaying(const std::vector<std::pair<std::string, int64_t>>& wordsAtFrames, int64_t frames) {
    std::vector<int64_t> classes(static_cast<size_t>(frames), 1024);
    for (const auto& [word, at] : wordsAtFrames) {
        int64_t f = at;
        classes[static_cast<size_t>(f++)] = 1;
        int64_t previous = 1;
        for (char c : word) {
            const int64_t id = sondrel::test::tokenId(c);
            if (id == previous) ++f;
            classes[static_cast<size_t>(f++)] = id;
            previous = id;
        }
    }
    return sondrel::test::classSamples(classes, frames * sondrel::test::kSamplesPerFrame, 1024);
}

std::unique_ptr<ParakeetVocabularyInferenceEngine> loadEngine(const fs::path& resources) {
    return makeVocabularyEngineFactory([resources] { return std::optional<fs::path>(resources); })();
}

TEST(VocabularyEngine, ShippedVocabularyMatchesItsBuiltInDigest) {
    EXPECT_EQ(digestOf(shippedVocabulary()), kSpecialistVocabularyManifestSHA256);
}

TEST(VocabularyEngine, CorrectsMisheardTermsAndLeavesTheRestAlone) {
    auto engine = loadEngine(writeResources());
    const struct {
        const char* name;
        std::vector<std::pair<std::string, int64_t>> audio;
        std::vector<VocabularySourceWord> words;
        std::vector<VocabularyCorrectionProposal> expected;
    } rows[] = {
        {"misheard medication",
         {{"she", 0}, {"takes", 5}, {"sertraline", 12}},
         {{"she", 0.0, 0.4}, {"takes", 0.5, 1.1}, {"certraline", 1.2, 2.3}},
         {{2, 3, "sertraline"}}},
        {"words as said stay", {{"she", 0}, {"takes", 5}}, {{"she", 0.0, 0.4}, {"takes", 0.5, 1.1}}, {}},
        {"split term joined",
         {{"cardiology", 2}},
         {{"cardio", 0.2, 0.8}, {"logy", 0.9, 1.3}},
         {{0, 2, "cardiology"}}},
        {"capitalised term keeps its capitals",
         {{"ptsd", 3}},
         {{"ptsp", 0.3, 0.8}},
         {{0, 1, "PTSD"}}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(engine->correct(audioSaying(r.audio, 40), r.words), r.expected);
    }
    EXPECT_TRUE(engine->correct({}, {}).empty());  // no words: no model runs, even without audio
}

TEST(VocabularyEngine, LoadRefusesDataThatIsNotAsShipped) {
    std::string oneByteOff = shippedVocabulary();
    oneByteOff[oneByteOff.find("sertraline")] = 'S';
    auto expectInvalid = [](const fs::path& resources, const std::string& digest) {
        try {
            (void)SondrelVocabularyEngine::load(resources, digest);
            ADD_FAILURE() << "loaded";
        } catch (const ParakeetVocabularyModelError& e) {
            EXPECT_EQ(e.kind(), Kind::invalidVocabulary);
        }
    };
    {
        SCOPED_TRACE("a changed byte fails the digest");
        expectInvalid(writeResources(oneByteOff), std::string(kSpecialistVocabularyManifestSHA256));
    }
    auto withTerms = [](int count, bool duplicateId) {
        std::string doc = "{\"version\": \"specialist-vocabulary-v2\", \"terms\": [";
        for (int i = 0; i < count; ++i)
            doc += std::string(i ? "," : "") + "{\"id\": \"t" + std::to_string(duplicateId && i == 1 ? 0 : i) +
                   "\", \"text\": \"term\", \"category\": \"c\"}";
        return doc + "]}";
    };
    for (const auto& [name, doc] : std::vector<std::pair<std::string, std::string>>{
             {"48 terms", withTerms(48, false)}, {"50 terms", withTerms(50, false)}, {"repeated id", withTerms(49, true)},
             {"other version", "{\"version\": \"v1\", \"terms\": []}"}}) {
        SCOPED_TRACE(name);
        expectInvalid(writeResources(doc), digestOf(doc));
    }
    {
        SCOPED_TRACE("keys 7 and +7 denote one id");
        const fs::path resources = writeResources();
        std::string table = "{\"+7\": \"x\"";
        for (int id = 0; id < 1023; ++id) table += ", \"" + std::to_string(id) + "\": \"t\"";
        std::ofstream(resources / kVocabularyModelFolder / "vocab.json") << table << "}";
        expectInvalid(resources, std::string(kSpecialistVocabularyManifestSHA256));
        sondrel::test::writeCtcVocabulary(resources / kVocabularyModelFolder, 1023);
        expectInvalid(resources, std::string(kSpecialistVocabularyManifestSHA256));
    }
    {
        SCOPED_TRACE("a term's token id above 1023");
        const fs::path resources = writeResources();
        const fs::path tokenizer = resources / kVocabularyModelFolder / "tokenizer.json";
        std::ifstream in(tokenizer);
        std::stringstream s;
        s << in.rdbuf();
        std::string json = s.str();
        json.replace(json.find("\"z\": 27"), 7, "\"z\": 2000");
        std::ofstream(tokenizer) << json;
        expectInvalid(resources, std::string(kSpecialistVocabularyManifestSHA256));  // "mentalization"
    }
    try {
        (void)makeVocabularyEngineFactory([] { return std::optional<fs::path>(); })();
        ADD_FAILURE();
    } catch (const ParakeetVocabularyModelError& e) {
        EXPECT_EQ(e.kind(), Kind::unavailable);
    }
}

TEST(VocabularyEngine, UntrustworthyReplacementsFailTheWholeCorrection) {
    const std::set<std::string> terms{"sertraline", "cardiology", "ptsd"};
    const std::vector<VocabularySourceWord> words{
        {"a", 0, 1}, {"certraline", 1, 2}, {"cardio", 2, 3}, {"logy", 3, 4}, {"b", 4, 5}, {"c", 5, 6}};
    using R = SondrelVocabularyEngine::Replacement;
    const R good{std::make_pair(int64_t{1}, int64_t{2}), "sertraline", true, "certraline"};
    EXPECT_EQ(SondrelVocabularyEngine::checkedProposals({good}, words, terms),
              (std::vector<VocabularyCorrectionProposal>{{1, 2, "sertraline"}}));
    EXPECT_EQ(SondrelVocabularyEngine::checkedProposals({{std::make_pair(int64_t{0}, int64_t{1}), "PTSD", true, "a"}},
                                                        words, terms)
                  .front()
                  .replacement,
              "PTSD");
    const struct {
        const char* name;
        std::vector<R> replacements;
    } bad[] = {
        {"no range", {{std::nullopt, "sertraline", true, "certraline"}}},
        {"no replacement", {{std::make_pair(int64_t{1}, int64_t{2}), std::nullopt, true, "certraline"}}},
        {"not replaced", {{std::make_pair(int64_t{1}, int64_t{2}), "sertraline", false, "certraline"}}},
        {"negative start", {{std::make_pair(int64_t{-1}, int64_t{2}), "sertraline", true, "certraline"}}},
        {"beyond the words", {{std::make_pair(int64_t{5}, int64_t{7}), "sertraline", true, "c"}}},
        {"empty range", {{std::make_pair(int64_t{1}, int64_t{1}), "sertraline", true, ""}}},
        {"alias, not a term", {{std::make_pair(int64_t{1}, int64_t{2}), "zoloft", true, "certraline"}}},
        {"phrase differs from the words", {{std::make_pair(int64_t{2}, int64_t{4}), "cardiology", true, "cardio logi"}}},
        {"five words", {{std::make_pair(int64_t{0}, int64_t{5}), "cardiology", true, "a certraline cardio logy b"}}},
        {"shared word", {good, {std::make_pair(int64_t{1}, int64_t{3}), "cardiology", true, "certraline cardio"}}},
    };
    for (const auto& b : bad) {
        SCOPED_TRACE(b.name);
        try {
            (void)SondrelVocabularyEngine::checkedProposals(b.replacements, words, terms);
            ADD_FAILURE() << "accepted";
        } catch (const ParakeetVocabularyModelError& e) {
            EXPECT_EQ(e.kind(), Kind::invalidModelOutput);
        }
    }
}

}  // namespace
}  // namespace velnor
