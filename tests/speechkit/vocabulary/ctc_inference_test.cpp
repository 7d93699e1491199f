#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

#include "speechkit/asr/asr_models.h"
#include "speechkit/asr/asr_result.h"
#include "speechkit/vocabulary/ctc_keyword_spotter.h"
#include "tests/speechkit/vocabulary/ctc_model_fixture.h"
#include "tests/speechkit/vocabulary/vocabulary_fixture.h"
#include "tests/support/test_env.h"

namespace sondrel {
namespace {

namespace fs = std::filesystem;
using test::CtcOutputLayout;

constexpr int64_t kClasses = 5;  // four tokens and the blank (4)

CtcKeywordSpotter spotterOver(CtcOutputLayout layout) {
    const fs::path dir = velnor::test::makeTempDir("ctc-models");
    test::writeCtcModels(dir, kClasses, layout);
    test::writeCtcVocabulary(dir, kClasses - 1);
    return CtcKeywordSpotter(CtcModels::loadDirect(dir, CtcModelVariant::ctc110m), kClasses - 1, 1.0f, 0.0f, false);
}

int64_t argmax(const std::vector<float>& row) {
    return static_cast<int64_t>(std::max_element(row.begin(), row.end()) - row.begin());
}

TEST(CtcInference, OneWindowIsTrimmedToTheRealSamples) {
    for (auto layout : {CtcOutputLayout::rank3Raw, CtcOutputLayout::rank4Raw, CtcOutputLayout::rank3PostSoftmaxOnly}) {
        SCOPED_TRACE(static_cast<int>(layout));
        const auto spotter = spotterOver(layout);
        const auto r = spotter.computeLogProbs(test::classSamples({0, 1, 4, 2, 3}, 100000, 4));
        // 100000 samples of 1600 per frame: ceil(62.5) = 63 frames.
        ASSERT_EQ(r.totalFrames, 63);
        EXPECT_EQ(r.audioSamplesUsed, 100000);
        EXPECT_DOUBLE_EQ(r.frameDuration, 100000.0 / 63 / 16000);
        ASSERT_EQ(r.logProbs[0].size(), 5u);
        EXPECT_EQ(argmax(r.logProbs[0]), 0);
        EXPECT_EQ(argmax(r.logProbs[3]), 2);
        EXPECT_EQ(argmax(r.logProbs[62]), 4);
        float total = 0;
        for (float v : r.logProbs[1]) total += std::exp(v);
        EXPECT_NEAR(total, 1.0f, 1e-5);
    }
}

TEST(CtcInference, LongAudioRunsInOverlappingChunksAveragedAtTheSeams) {
    const auto spotter = spotterOver(CtcOutputLayout::rank3Raw);
    // 450000 samples: chunks [0, 240000), [208000, 448000), [416000, 450000).
    std::vector<int64_t> classes(282, 4);
    for (int64_t f = 0; f < 282; ++f) classes[static_cast<std::size_t>(f)] = f % 5;
    // Frame 140 of the first chunk and frame 10 of the second (sample 224000)
    // are the same audio frame of the whole recording.
    const auto audio = test::classSamples(classes, 450000, 4);
    const auto r = spotter.computeLogProbs(audio);
    EXPECT_DOUBLE_EQ(r.frameDuration, 0.1);
    // 150 + (150 - 20) + (22 - 20) joined rows.
    EXPECT_EQ(r.totalFrames, 282);
    EXPECT_EQ(r.audioSamplesUsed, 450000);
    EXPECT_EQ(argmax(r.logProbs[140]), 140 % 5);
    EXPECT_EQ(argmax(r.logProbs[200]), 200 % 5);
    EXPECT_EQ(argmax(r.logProbs[281]), 281 % 5);
    // One window exactly: no chunking.
    EXPECT_EQ(spotter.computeLogProbs(std::vector<float>(240000, 4.0f / 1024)).totalFrames, 150);
    EXPECT_EQ(spotter.computeLogProbs({}).totalFrames, 0);
}

TEST(CtcInference, SpottingFromAudioFindsThePlannedTokens) {
    const auto spotter = spotterOver(CtcOutputLayout::rank3Raw);
    CustomVocabularyContext vocabulary({CustomVocabularyTerm("abc", std::nullopt, std::nullopt, std::nullopt,
                                                             std::vector<int64_t>{1, 2, 3})},
                                       0.5f, -12.0f, 0.52f, 0.54f, 3);
    const auto result = spotter.spotKeywordsWithLogProbs(test::classSamples({4, 4, 1, 2, 3, 4}, 16000, 4), vocabulary,
                                                         std::nullopt);
    ASSERT_EQ(result.detections.size(), 1u);
    EXPECT_EQ(result.detections[0].startFrame, 2);
    EXPECT_EQ(result.detections[0].endFrame, 5);
    EXPECT_EQ(result.totalFrames, 10);
}

TEST(CtcModelsLoading, FilesAndVocabulary) {
    const fs::path dir = velnor::test::makeTempDir("ctc-files");
    EXPECT_FALSE(CtcModels::modelsExist(dir));
    try {
        (void)CtcModels::loadDirect(dir, CtcModelVariant::ctc110m);
        ADD_FAILURE();
    } catch (const AsrModelsError& e) {
        EXPECT_EQ(e.kind(), AsrModelsError::Kind::modelNotFound);
        EXPECT_EQ(e.detail(), "MelSpectrogram");
    }
    test::writeCtcModels(dir, kClasses);
    EXPECT_FALSE(CtcModels::modelsExist(dir));  // no vocab.json yet
    std::ofstream(dir / "vocab.json") << R"({"0": "a", "x": "b", "+2": "c", "-1": "d"})";
    EXPECT_TRUE(CtcModels::modelsExist(dir));
    EXPECT_EQ(CtcModels::loadVocabulary(dir), (std::map<int64_t, std::string>{{-1, "d"}, {0, "a"}, {2, "c"}}));
    std::ofstream(dir / "vocab.json") << R"({"0": "a", "1": 5})";
    EXPECT_TRUE(CtcModels::loadVocabulary(dir).empty());
    std::ofstream(dir / "vocab.json") << R"(["a"])";
    EXPECT_TRUE(CtcModels::loadDirect(dir, CtcModelVariant::ctc06b).vocabulary().empty());

    EXPECT_EQ(ctc_model_variant::fromRawValue("ctc110m"), CtcModelVariant::ctc110m);
    EXPECT_EQ(ctc_model_variant::fromRawValue("ctc06b"), CtcModelVariant::ctc06b);
    EXPECT_FALSE(ctc_model_variant::fromRawValue("CTC110M"));
    const auto cache = CtcModels::defaultCacheDirectory(CtcModelVariant::ctc110m);
    EXPECT_EQ(cache.filename(), "parakeet-ctc-110m-coreml");
    EXPECT_EQ(cache.parent_path().filename(), "Models");
    EXPECT_EQ(cache.parent_path().parent_path().filename(), "Sondrel");
    // Present models are not fetched again.
    const fs::path ready = CtcModels::defaultCacheDirectory(CtcModelVariant::ctc110m);
    test::writeCtcModels(ready, kClasses);
    test::writeCtcVocabulary(ready, 4);
    EXPECT_EQ(CtcModels::download(std::nullopt, CtcModelVariant::ctc110m, false), ready);
}

TEST(CtcModelsLoading, ThroughTheHubFromTheDefaultCacheWithCtcTokensForTheTerms) {
    const fs::path cache = CtcModels::defaultCacheDirectory(CtcModelVariant::ctc06b);
    test::writeCtcModels(cache, 1025);
    test::writeCtcVocabulary(cache, 1024);
    test::writeCharacterTokenizer(cache);
    const auto models = CtcModels::load(cache, CtcModelVariant::ctc06b);
    EXPECT_EQ(models.vocabulary().size(), 1024u);
    EXPECT_EQ(models.variant(), CtcModelVariant::ctc06b);
    EXPECT_EQ(models.configuration().computeUnits, platform::coreml::MLComputeUnits::cpuAndNeuralEngine);
    EXPECT_TRUE(models.configuration().allowLowPrecisionAccumulationOnGPU);

    const fs::path file = fs::path(velnor::test::makeTempDir("vocab")) / "terms.json";
    std::ofstream(file) << R"({"minSimilarity": 0.6, "terms": [
        {"text": "Ab", "tokenIds": [900], "ctcTokenIds": [901], "aliases": ["a b"], "minSimilarity": 0.8}]})";
    const auto [vocabulary, loaded] = CustomVocabularyContext::loadWithCtcTokens(file.string(), CtcModelVariant::ctc06b);
    ASSERT_EQ(vocabulary.terms.size(), 1u);
    EXPECT_EQ(vocabulary.minSimilarity, 0.6f);
    const auto& term = vocabulary.terms.front();
    // The text's own encoding, with the word boundary; the file's ids are not carried.
    EXPECT_EQ(term.ctcTokenIds, (std::vector<int64_t>{1, 2, 3}));
    EXPECT_FALSE(term.tokenIds);
    EXPECT_EQ(term.aliases, (std::vector<std::string>{"a b"}));
    EXPECT_EQ(term.minSimilarity, 0.8f);
    EXPECT_EQ(loaded.vocabulary().size(), 1024u);
}

}  // namespace
}  // namespace sondrel
