#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>

#include "platform/foundation/clock.h"
#include "speechkit/asr/asr_manager.h"
#include "speechkit/shared/coreml_helpers.h"
#include "speechkit/shared/model_hub.h"
#include "tests/speechkit/asr/parakeet_fixture.h"
#include "tests/support/test_env.h"

namespace sondrel {
namespace {

using platform::coreml::MLMultiArrayDataType;
using test::PlannedToken;
namespace fs = std::filesystem;

// The recording plan of a 15 s window: "hello world, fine", the last word on
// the window's final frame.
const std::vector<PlannedToken> kPlan = {{10, 1, 1}, {11, 2, 2}, {20, 3, 0}, {30, 9, 1}, {187, 10, 1}};

class AsrManagerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ModelHub::setOfflineMode(true);
        root_ = velnor::test::makeTempDir("asr-models");
        test::writeV3Folder(root_);
        v3_ = AsrModels::load(root_ / "any-folder-name");
    }
    static void TearDownTestSuite() { v3_.reset(); }

    void SetUp() override { unsetenv("TDT_EMISSION_DELAY_FRAMES"); }

    std::unique_ptr<AsrManager> manager(std::optional<AsrModels> models = v3_) {
        return std::make_unique<AsrManager>(ASRConfig{}, std::move(models), clock_);
    }

    static inline fs::path root_;
    static inline std::optional<AsrModels> v3_;
    std::shared_ptr<platform::foundation::ManualClock> clock_ = std::make_shared<platform::foundation::ManualClock>();
};

TEST_F(AsrManagerTest, FifteenSecondWindowTranscribesToThePlannedTokensAndTimings) {
    auto asr = manager(std::nullopt);
    asr->loadModels(*v3_);
    ASSERT_TRUE(asr->isAvailable());
    TdtDecoderState state = TdtDecoderState::make(asr->decoderLayerCount());

    const ASRResult result = asr->transcribe(test::plannedWindow(kPlan), state);

    EXPECT_EQ(result.text, "hello world, fine");
    EXPECT_FLOAT_EQ(result.confidence, 0.9f);
    EXPECT_DOUBLE_EQ(result.duration, 15.0);
    EXPECT_EQ(result.processingTime, 0.0);  // the injected clock did not move
    ASSERT_TRUE(result.tokenTimings);
    struct Expected {
        const char* text;
        double start, end;
        TokenTimingEndSource source;
        int64_t frames;
    };
    const std::vector<Expected> expected = {
        {" he", 0.72, 0.80, TokenTimingEndSource::predictedDuration, 1},
        {"llo", 0.80, 0.96, TokenTimingEndSource::predictedDuration, 2},
        {" world", 1.52, 2.32, TokenTimingEndSource::nextTokenStart, 0},
        {",", 2.32, 2.40, TokenTimingEndSource::predictedDuration, 1},
        {" fine", 14.88, 14.96, TokenTimingEndSource::predictedDuration, 1},
    };
    ASSERT_EQ(result.tokenTimings->size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        const TokenTiming& t = (*result.tokenTimings)[i];
        EXPECT_EQ(t.token, expected[i].text);
        EXPECT_NEAR(t.startTime, expected[i].start, 1e-9) << i;
        EXPECT_NEAR(t.endTime, expected[i].end, 1e-9) << i;
        EXPECT_EQ(t.endTimeSource, expected[i].source) << i;
        EXPECT_EQ(t.rawDurationFrames, expected[i].frames) << i;
        EXPECT_FLOAT_EQ(t.confidence, 0.9f);
    }
    // The caller's state went through the window and was left for the next.
    EXPECT_EQ(state.lastToken, 10);
    EXPECT_EQ(state.hiddenState->value(0), 6.0);
    EXPECT_FALSE(state.timeJump);
}

TEST_F(AsrManagerTest, SamplesArePaddedAndTheirLengthDecidesTheAudioFrames) {
    auto asr = manager();
    // 4800 samples (0.3 s) round up to 5120 = 4 frames; a code beyond them is never read.
    std::vector<float> shortAudio = test::plannedWindow({{1, 1, 1}}, 4800);
    TdtDecoderState state(2);
    const auto r = asr->transcribe(shortAudio, state);
    EXPECT_EQ(r.text, "he");
    EXPECT_DOUBLE_EQ(r.duration, 0.3);

    const std::vector<float> window = test::plannedWindow({{5, 1, 1}});
    struct Case {
        std::optional<int> audioLength;
        size_t tokens;
    };
    for (const auto& c : std::vector<Case>{{5120, 0}, {std::nullopt, 1}}) {
        TdtDecoderState s(2);
        WindowOptions options;
        options.audioLength = c.audioLength;
        options.isLastChunk = true;
        const auto w = asr->runWindowInference(window, s, options);
        EXPECT_EQ(w.encoderSequenceLength, c.audioLength ? 4 : 188);
        EXPECT_EQ(w.hypothesis.ySequence.size(), c.tokens);
    }

    EXPECT_THROW(
        {
            try {
                asr->transcribe(std::vector<float>(1000, 0.0f), state);
            } catch (const ASRError& e) {
                EXPECT_EQ(e.kind(), ASRError::Kind::invalidAudioData);
                throw;
            }
        },
        ASRError);

    EXPECT_EQ(padToEncoderFrameMultiple(std::vector<float>(1281), true).second, 2560);
    EXPECT_EQ(padToEncoderFrameMultiple(std::vector<float>(1281), true).first.size(), 2560u);
    EXPECT_EQ(padToEncoderFrameMultiple(std::vector<float>(239361), true).second, 239361);
    EXPECT_EQ(padToEncoderFrameMultiple(std::vector<float>(1281), false).second, 1281);
}

TEST_F(AsrManagerTest, WithoutModelsEveryTranscriptionFails) {
    auto asr = manager(std::nullopt);
    EXPECT_FALSE(asr->isAvailable());
    EXPECT_EQ(asr->decoderLayerCount(), 2);
    TdtDecoderState state(2);
    auto stream = asr->transcriptionProgressStream();
    for (size_t n : {size_t{16000}, size_t{240001}}) {
        try {
            asr->transcribe(std::vector<float>(n, 0.0f), state);
            FAIL();
        } catch (const ASRError& e) {
            EXPECT_EQ(e.kind(), ASRError::Kind::notInitialized);
        }
    }
    // Only the long one touched the progress session, and failed it.
    EXPECT_EQ(stream->next(), 0.0);
    EXPECT_THROW(stream->next(), ASRError);
}

TEST_F(AsrManagerTest, LongAudioGoesToTheChunkProcessor) {
    auto asr = manager();
    TdtDecoderState state(2);
    auto stream = asr->transcriptionProgressStream();
    // One sample past a window: two chunks, each on its own decoder state.
    std::vector<float> audio = test::plannedWindow({{10, 3, 1}}, 240001);
    audio[186 * 1280] = 4 * 5 + 1;  // past the first chunk's last frame
    EXPECT_EQ(asr->transcribe(audio, state).text, "world how");
    std::vector<double> values;
    while (auto v = stream->next()) values.push_back(*v);
    EXPECT_EQ(values, (std::vector<double>{0.0, 238080.0 / 240001.0, 1.0}));
    EXPECT_EQ(state.hiddenState->value(0), 0.0);  // the caller's state was not used
}

TEST_F(AsrManagerTest, AvailabilityFollowsTheModelSet) {
    AsrModels noEncoder = *v3_;
    noEncoder.encoder.reset();
    EXPECT_FALSE(manager(noEncoder)->isAvailable());
    noEncoder.version = AsrModelVersion::tdtCtc110m;
    auto fused = manager(noEncoder);
    EXPECT_TRUE(fused->isAvailable());
    EXPECT_EQ(fused->decoderLayerCount(), 1);

    auto asr = manager();
    asr->reset();
    EXPECT_TRUE(asr->isAvailable());
    asr->cleanup();
    EXPECT_FALSE(asr->isAvailable());
    EXPECT_EQ(asr->convertTokensToText({1, 2, 3}), "hello world");
}

TEST_F(AsrManagerTest, OtherVersionsDecodeWithTheirBlankAndWidth) {
    const fs::path dir = velnor::test::makeTempDir("asr-versions");
    // Version 2: blank 1024 although the configuration says 8192.
    AsrModels v2 = *v3_;
    v2.version = AsrModelVersion::v2;
    v2.joint = test::loadModel(test::writeModel(dir, "JointV2", test::jointModel(1024)));
    // The fused version: no encoder, 512-wide frames, one decoder layer.
    AsrModels fused = v2;
    fused.version = AsrModelVersion::tdtCtc110m;
    fused.encoder.reset();
    fused.preprocessor = test::loadModel(test::writeModel(dir, "Fused", test::fusedPreprocessorModel(512)));
    fused.decoder = test::loadModel(test::writeModel(dir, "Decoder1", test::decoderModel(1)));
    fused.joint = test::loadModel(test::writeModel(dir, "Joint512", test::jointModel(1024, 0, 512)));

    for (const AsrModels& set : {v2, fused}) {
        auto asr = manager(set);
        TdtDecoderState state = TdtDecoderState::make(asr->decoderLayerCount());
        const auto r = asr->transcribe(test::plannedWindow(kPlan), state, Language::russian);
        EXPECT_EQ(r.text, "hello world, fine");  // and no hint was applied
        EXPECT_EQ(r.tokenTimings->size(), kPlan.size());
    }
}

TEST_F(AsrManagerTest, LanguageHintReachesOnlyTheV3Decoder) {
    // The joint offers token + 100 as its second choice; give those ids
    // Cyrillic texts so that a Russian hint, when applied, swaps every Latin
    // word of the plan (the comma fits either script). Every token here
    // advances a frame and none is left for the final flush, where the
    // filter never runs.
    const std::vector<PlannedToken> plan = {{10, 1, 1}, {11, 2, 2}, {20, 3, 1}, {30, 9, 1}, {40, 10, 1}};
    const fs::path dir = velnor::test::makeTempDir("asr-hint");
    AsrModels base = *v3_;
    base.vocabulary[101] = "\u2581\u043f\u0440\u0438";
    base.vocabulary[102] = "\u0432\u0435\u0442";
    base.vocabulary[103] = "\u2581\u043c\u0438\u0440";
    base.vocabulary[110] = "\u2581\u0434\u0430";
    struct Case {
        AsrModelVersion version;
        int jointBlank;
        std::string text;
    };
    const std::vector<Case> cases = {
        {AsrModelVersion::v3, 8192, "\u043f\u0440\u0438\u0432\u0435\u0442 \u043c\u0438\u0440, \u0434\u0430"},
        {AsrModelVersion::tdtJa, 3072, "hello world, fine"},
        {AsrModelVersion::v2, 1024, "hello world, fine"},
    };
    for (const auto& c : cases) {
        AsrModels set = base;
        set.version = c.version;
        set.joint = test::loadModel(
            test::writeModel(dir, "Joint" + std::to_string(c.jointBlank), test::jointModel(c.jointBlank)));
        auto asr = manager(set);
        TdtDecoderState state(2);
        const auto r = asr->transcribe(test::plannedWindow(plan), state, Language::russian);
        EXPECT_EQ(r.text, c.text) << static_cast<int>(c.version);
        ASSERT_EQ(r.tokenTimings->size(), plan.size());
        const float expected = c.version == AsrModelVersion::v3 ? std::exp(-1.0f) / (1 + std::exp(-1.0f)) : 0.9f;
        EXPECT_NEAR((*r.tokenTimings)[0].confidence, expected, 1e-6) << static_cast<int>(c.version);

        // Without a hint every version decodes the plan as it is.
        TdtDecoderState fresh(2);
        EXPECT_EQ(asr->transcribe(test::plannedWindow(plan), fresh).text, "hello world, fine");
    }
}

TEST_F(AsrManagerTest, EncoderInputsComeFromThePreprocessorOutputOrInput) {
    const fs::path dir = velnor::test::makeTempDir("asr-encoder-input");
    const auto needs = [&](const std::string& name, const std::string& extra) {
        test::ModelSources m = test::encoderModel();
        m.description = R"({"inputs": [{"name": "mel", "type": "float32", "shape": [1, 188]},
                                       {"name": ")" + extra + R"(", "type": "int32", "shape": [1]}],
                            "outputs": [{"name": "encoder", "type": "float32", "shape": [1, 1024, 188]}]})";
        return test::loadModel(test::writeModel(dir, name, m));
    };
    auto asr = manager();
    const auto input = asr->preparePreprocessorInput(std::vector<float>(240000, 0.0f), 5120);
    auto preprocessed = AsrManager::makeFeatureProvider(
        {{"mel", platform::coreml::MLMultiArray::make({1, 188}, MLMultiArrayDataType::float32)},
         {"mel_length", platform::coreml::MLMultiArray::make({1}, MLMultiArrayDataType::int32)}});

    const auto same = AsrManager::makeEncoderInput(*needs("A", "mel_length"), preprocessed, *input);
    EXPECT_EQ(same.get(), preprocessed.get());
    const auto mixed = AsrManager::makeEncoderInput(*needs("B", "audio_length"), preprocessed, *input);
    EXPECT_EQ(mixed->featureNames(), (std::set<std::string>{"audio_length", "mel"}));
    EXPECT_EQ(mixed->featureValue("audio_length")->multiArrayValue()->value(0), 5120.0);
    try {
        AsrManager::makeEncoderInput(*needs("C", "bogus"), preprocessed, *input);
        FAIL();
    } catch (const ASRError& e) {
        EXPECT_EQ(e.detail(),
                  "Missing required encoder input: bogus. Available inputs: mel, mel_length, "
                  "fallback inputs: audio_length, audio_signal");
    }
    MLArrayCache::shared().returnArray(input->featureValue("audio_signal")->multiArrayValue());
}

TEST_F(AsrManagerTest, TheBorrowedWindowArrayGoesBackOnFailure) {
    auto asr = manager();
    auto& cache = MLArrayCache::shared();
    const size_t before = cache.cachedCount({1, 240000}, MLMultiArrayDataType::float32);
    ASSERT_GT(before, 0u);
    platform::dispatch::CancellationSource source;
    source.cancel();
    WindowOptions options;
    options.cancellation = source.token();
    TdtDecoderState state(2);
    EXPECT_THROW(asr->runWindowInference(std::vector<float>(240000, 0.0f), state, options),
                 platform::dispatch::CancelledError);
    EXPECT_EQ(cache.cachedCount({1, 240000}, MLMultiArrayDataType::float32), before);
}

// An encoder whose "encoder_length" holds no element fails like a missing one.
TEST_F(AsrManagerTest, AnEmptyEncoderLengthIsAProcessingFailure) {
    const fs::path root = velnor::test::makeTempDir("asr-empty-length");
    const fs::path repo = test::writeV3Folder(root);
    auto encoder = test::encoderModel();
    encoder.source = R"(
def forward(self, inputs: Dict[str, Tensor]) -> Dict[str, Tensor]:
    codes = torch.round(inputs["mel"]).to(4).reshape(-1)
    rows = torch.arange(1024).unsqueeze(1)
    hot = (rows == codes.unsqueeze(0)).to(6)
    return {"encoder": hot.unsqueeze(0), "encoder_length": torch.zeros([0], dtype=3)}
)";
    const std::string from = R"({"name": "encoder_length", "type": "int32", "shape": [1]})";
    encoder.description.replace(encoder.description.find(from), from.size(),
                                R"({"name": "encoder_length", "type": "int32", "shape": [0]})");
    fs::remove_all(repo / "Encoder.mlmodelc");
    test::writeModel(repo, "Encoder", encoder);
    auto asr = manager(AsrModels::load(root / "any-folder-name"));
    TdtDecoderState state(2);
    try {
        asr->runWindowInference(std::vector<float>(240000, 0.0f), state, WindowOptions{});
        FAIL() << "no failure";
    } catch (const ASRError& e) {
        EXPECT_EQ(e.detail(), "Invalid encoder output length");
    }
}

}  // namespace
}  // namespace sondrel
