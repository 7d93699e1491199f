#include <gtest/gtest.h>

#include <cmath>

#include "platform/dispatch/cancellation.h"
#include "speechkit/asr/asr_result.h"
#include "speechkit/asr/tdt_decoder.h"
#include "tests/speechkit/asr/parakeet_fixture.h"
#include "tests/support/test_env.h"

namespace sondrel {
namespace {

using platform::coreml::MLDictionaryFeatureProvider;
using platform::coreml::MLFeatureValue;
using platform::coreml::MLMultiArray;
using platform::coreml::MLMultiArrayDataType;
using test::PlannedToken;
namespace fs = std::filesystem;

std::string failureOf(const std::function<void()>& fn) {
    try {
        fn();
    } catch (const ASRError& e) {
        return e.detail();
    }
    return "no failure";
}

class TdtDecoderTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        const fs::path dir = velnor::test::makeTempDir("tdt");
        decoder_ = test::loadModel(test::writeModel(dir, "Decoder", test::decoderModel()));
        joint_ = test::loadModel(test::writeModel(dir, "Joint", test::jointModel()));
        badJoint_ = test::loadModel(test::writeModel(dir, "BadJoint", test::jointModel(test::kBlank, 10)));
    }
    static void TearDownTestSuite() {
        decoder_.reset();
        joint_.reset();
        badJoint_.reset();
    }

    TdtWindowInput window(const std::vector<int>& codes, int frames) const {
        TdtWindowInput in;
        in.encoderOutput = test::oneHotEncoderOutput(codes);
        in.encoderSequenceLength = static_cast<int>(codes.size());
        in.actualAudioFrames = frames;
        in.decoderModel = decoder_.get();
        in.jointModel = joint_.get();
        return in;
    }

    static std::vector<PlannedToken> alternating(int from, int to) {
        std::vector<PlannedToken> plan;
        for (int f = from; f <= to; ++f) plan.push_back({f, f % 2 + 1, 1});
        return plan;
    }

    static inline std::shared_ptr<const platform::coreml::MLModel> decoder_, joint_, badJoint_;
};

TEST_F(TdtDecoderTest, PlannedWindowDecodesToPlannedTokensAndDurations) {
    // Frame 13 is skipped by the three-frame duration of frame 12; the token
    // on the last frame only comes out in the final flush.
    const std::vector<PlannedToken> plan = {{10, 1, 1}, {11, 2, 0}, {12, 3, 3}, {13, 4, 1},
                                            {15, 5, 2}, {17, 6, 4}, {187, 9, 1}};
    auto in = window(test::plannedCodes(plan), test::kFrames);
    in.isLastChunk = true;
    TdtDecoderState state = TdtDecoderState::make(2);
    const auto hidden = state.hiddenState;

    TdtDecoderV3 decoder{ASRConfig{}};
    const TdtHypothesis h = decoder.decodeWithTimings(in, state);

    EXPECT_EQ(h.ySequence, (std::vector<int>{1, 2, 3, 5, 6, 9}));
    EXPECT_EQ(h.timestamps, (std::vector<int>{10, 11, 12, 15, 17, 187}));
    EXPECT_EQ(h.tokenDurations, (std::vector<int>{1, 0, 3, 2, 4, 1}));
    EXPECT_EQ(h.tokenConfidences, std::vector<float>(6, 0.9f));
    EXPECT_NEAR(h.score, 5.4f, 1e-5);
    EXPECT_EQ(h.lastToken, 9);

    // The recurrent state was written in place through output backings: one
    // priming step plus one step per token, and the cell holds the last token.
    EXPECT_EQ(state.hiddenState, hidden);
    EXPECT_EQ(h.decState->hiddenState, hidden);
    EXPECT_EQ(state.hiddenState->value({1, 0, 639}), 7.0);
    EXPECT_EQ(state.cellState->value({0, 0, 0}), 9.0);
    EXPECT_EQ(state.lastToken, 9);
    EXPECT_FALSE(state.predictorOutput);
    EXPECT_FALSE(state.timeJump);
}

TEST_F(TdtDecoderTest, TimeMajorEncoderOutputDecodesTheSame) {
    const std::vector<PlannedToken> plan = {{3, 1, 1}, {4, 2, 2}};
    auto in = window(test::plannedCodes(plan, 20), 20);
    in.encoderOutput = test::oneHotEncoderOutput(test::plannedCodes(plan, 20), true);
    TdtDecoderState state(2);
    const auto h = TdtDecoderV3{ASRConfig{}}.decodeWithTimings(in, state);
    EXPECT_EQ(h.ySequence, (std::vector<int>{1, 2}));
    EXPECT_EQ(h.timestamps, (std::vector<int>{3, 4}));
}

TEST_F(TdtDecoderTest, OvershootCarriesToTheNextWindow) {
    // Frame 28's duration of 3 leaves the 30 usable frames: not emitted, and
    // the next window starts one frame in.
    TdtDecoderState state(2);
    TdtDecoderV3 decoder{ASRConfig{}};
    auto first = window(test::plannedCodes({{27, 1, 1}, {28, 2, 3}}, 40), 30);
    const auto h1 = decoder.decodeWithTimings(first, state);
    EXPECT_EQ(h1.ySequence, (std::vector<int>{1}));
    EXPECT_EQ(state.timeJump, 1);
    EXPECT_EQ(state.lastToken, 1);
    ASSERT_TRUE(state.predictorOutput);

    // No priming now: the cached projection of token 1 is used.
    auto second = window(test::plannedCodes({{0, 3, 1}, {1, 4, 1}}, 40), 40);
    second.globalFrameOffset = 100;
    const double stepsBefore = state.hiddenState->value(0);
    const auto h2 = decoder.decodeWithTimings(second, state);
    EXPECT_EQ(h2.ySequence, (std::vector<int>{4}));
    EXPECT_EQ(h2.timestamps, (std::vector<int>{101}));
    EXPECT_EQ(state.hiddenState->value(0), stepsBefore + 1);
}

TEST_F(TdtDecoderTest, StartFrameFollowsJumpAdjustmentAndOverride) {
    struct Case {
        std::optional<int> jump;
        int adjustment;
        std::optional<int> override_;
        int firstFrame;
    };
    const std::vector<Case> cases = {
        {std::nullopt, 4, std::nullopt, 4}, {0, 0, std::nullopt, 25}, {3, 10, std::nullopt, 13},
        {-20, 10, std::nullopt, 0},         {3, 10, 7, 7},
    };
    for (const auto& c : cases) {
        TdtDecoderState state(2);
        state.timeJump = c.jump;
        auto in = window(test::plannedCodes(alternating(0, 39), 40), 40);
        in.contextFrameAdjustment = c.adjustment;
        in.startFrameOverride = c.override_;
        const auto h = TdtDecoderV3{ASRConfig{}}.decodeWithTimings(in, state);
        ASSERT_FALSE(h.timestamps.empty());
        EXPECT_EQ(h.timestamps.front(), c.firstFrame) << c.adjustment;
    }
}

TEST_F(TdtDecoderTest, NothingToDecodeLeavesTheStateAlone) {
    struct Case {
        const char* name;
        int sequenceLength;
        int frames;
        int adjustment;
    };
    for (const auto& c : std::vector<Case>{{"one encoder frame", 1, 1, 0}, {"start past the audio", 40, 10, 10}}) {
        TdtDecoderState state(2);
        state.timeJump = 5;
        auto in = window(test::plannedCodes(alternating(0, 39), 40), c.frames);
        in.encoderSequenceLength = c.sequenceLength;
        in.startFrameOverride = c.adjustment;
        const auto h = TdtDecoderV3{ASRConfig{}}.decodeWithTimings(in, state);
        EXPECT_TRUE(h.ySequence.empty()) << c.name;
        EXPECT_EQ(h.score, 0.0f) << c.name;
        EXPECT_EQ(state.timeJump, 5) << c.name;
        EXPECT_FALSE(state.predictorOutput) << c.name;
        EXPECT_EQ(state.hiddenState->value(0), 0.0) << c.name;
    }
}

TEST_F(TdtDecoderTest, TokenCapAndMinimumEmitFrame) {
    ASRConfig config;
    config.tdtConfig.maxTokensPerChunk = 4;
    TdtDecoderState state(2);
    auto in = window(test::plannedCodes(alternating(0, 29), 30), 30);
    in.globalFrameOffset = 100;
    in.minimumEmitFrame = 102;
    const auto h = TdtDecoderV3{config}.decodeWithTimings(in, state);
    // Frames 0 and 1 are decoded and fed to the decoder but not recorded;
    // they count towards the cap of four, and the fifth token ends the loop.
    EXPECT_EQ(h.timestamps, (std::vector<int>{102, 103}));
    EXPECT_EQ(h.lastToken, 2);  // frame 3 holds token 2
    EXPECT_EQ(state.lastToken, 2);
    EXPECT_EQ(state.hiddenState->value(0), 5.0);  // priming + 4 tokens
    EXPECT_EQ(state.timeJump, 5 - 30);
}

TEST_F(TdtDecoderTest, PunctuationDropsTheCachedProjection) {
    TdtDecoderState state(2);
    auto in = window(test::plannedCodes({{2, 1, 1}, {3, 200, 1}}, 20), 20);
    const auto h = TdtDecoderV3{ASRConfig{}}.decodeWithTimings(in, state);
    EXPECT_EQ(h.ySequence, (std::vector<int>{1, 7883}));
    EXPECT_EQ(state.lastToken, 7883);
    EXPECT_FALSE(state.predictorOutput);
    ASSERT_TRUE(state.timeJump);
}

TEST_F(TdtDecoderTest, FinalFlushRotatesFramesWithinItsBudgetAndBlankLimit) {
    // Frame 15's four-frame duration jumps over frame 18, and the main loop
    // ends at frame 19 with a blank (E = 20). The flush looks at frames 19,
    // 19, 18, 19, ...: its third attempt finds token 2 on frame 18 and emits
    // it at frame min(L, ti) = 19 with the looked-up duration.
    struct Case {
        const char* name;
        int maxSymbolsPerStep;
        int consecutiveBlankLimit;
        int maxTokensPerChunk;
        bool isLastChunk;
        std::optional<int> minimumEmitFrame;
        std::vector<int> tokens;
        std::vector<int> frames;
    };
    const std::vector<Case> cases = {
        {"defaults", 10, 5, 150, true, std::nullopt, {1, 2}, {15, 19}},
        {"two blanks end it", 10, 2, 150, true, std::nullopt, {1}, {15}},
        {"budget of two attempts", 2, 5, 150, true, std::nullopt, {1}, {15}},
        {"budget of three attempts", 3, 5, 150, true, std::nullopt, {1, 2}, {15, 19}},
        {"no flush without symbols per step", 0, 5, 150, true, std::nullopt, {1}, {15}},
        {"no flush before the last window", 10, 5, 150, false, std::nullopt, {1}, {15}},
        {"the token cap does not apply", 10, 5, 1, true, std::nullopt, {1, 2}, {15, 19}},
        {"the minimum emit frame does", 10, 5, 150, true, 16, {2}, {19}},
    };
    for (const auto& c : cases) {
        ASRConfig config;
        config.tdtConfig.maxSymbolsPerStep = c.maxSymbolsPerStep;
        config.tdtConfig.consecutiveBlankLimit = c.consecutiveBlankLimit;
        config.tdtConfig.maxTokensPerChunk = c.maxTokensPerChunk;
        TdtDecoderState state(2);
        auto in = window(test::plannedCodes({{15, 1, 4}, {18, 2, 1}}, 20), 20);
        in.isLastChunk = c.isLastChunk;
        in.minimumEmitFrame = c.minimumEmitFrame;
        const auto h = TdtDecoderV3{config}.decodeWithTimings(in, state);
        EXPECT_EQ(h.ySequence, c.tokens) << c.name;
        EXPECT_EQ(h.timestamps, c.frames) << c.name;
        EXPECT_EQ(h.tokenDurations.size(), c.tokens.size()) << c.name;
        if (c.tokens.size() == 2) {
            EXPECT_EQ(h.tokenDurations[1], 1) << c.name;
        }
        EXPECT_EQ(state.lastToken, c.tokens.back()) << c.name;
        if (c.isLastChunk) {
            EXPECT_FALSE(state.timeJump) << c.name;
            EXPECT_FALSE(state.predictorOutput) << c.name;
        } else {
            EXPECT_EQ(state.timeJump, 0) << c.name;  // the last blank advanced to E exactly
            EXPECT_TRUE(state.predictorOutput) << c.name;
        }
    }
}

TEST_F(TdtDecoderTest, LanguageHintSwapsOutOfScriptTokens) {
    Vocabulary vocabulary = test::plannedVocabulary();
    vocabulary[101] = "\u2581\u043f\u0440\u0438";
    TdtDecoderState state(2);
    auto in = window(test::plannedCodes({{2, 1, 1}}, 20), 20);
    in.language = Language::russian;
    in.vocabulary = &vocabulary;
    const auto h = TdtDecoderV3{ASRConfig{}}.decodeWithTimings(in, state);
    ASSERT_EQ(h.ySequence, (std::vector<int>{101}));
    EXPECT_NEAR(h.tokenConfidences[0], std::exp(-1.0f) / (1 + std::exp(-1.0f)), 1e-6);
}

TEST_F(TdtDecoderTest, FailuresKeepTokenAndJump) {
    TdtDecoderState state(2);
    state.timeJump = 2;
    auto in = window(test::plannedCodes({{4, 1, 1}}, 20), 20);
    in.jointModel = badJoint_.get();
    try {
        TdtDecoderV3{ASRConfig{}}.decodeWithTimings(in, state);
        FAIL() << "expected a failure";
    } catch (const ASRError& e) {
        EXPECT_EQ(e.message(), "ASR processing failed: Duration bin index out of range: 11");
    }
    EXPECT_EQ(state.timeJump, 2);
    EXPECT_FALSE(state.lastToken);

    platform::dispatch::CancellationSource source;
    source.cancel();
    auto cancelled = window(test::plannedCodes({{4, 1, 1}}, 20), 20);
    cancelled.cancellation = source.token();
    EXPECT_THROW(TdtDecoderV3{ASRConfig{}}.decodeWithTimings(cancelled, state), platform::dispatch::CancelledError);
}

// (A joint without one of its three outputs is refused by the model layer
// already, for the output backing names an output the model lacks.)
TEST_F(TdtDecoderTest, MalformedJointOutputsAreProcessingFailures) {
    struct Case {
        const char* outputs;  // the dictionary the joint returns
        const char* described;
        std::string failure;
    };
    const std::string one = "torch.full([1, 1, 1], 1, dtype=3)";
    const std::string prob = "torch.full([1, 1, 1], 0.9, dtype=6)";
    const std::vector<Case> cases = {
        {R"({"token_id": ONE, "token_prob": PROB, "duration": ONE, "top_k_ids": torch.zeros([2], dtype=3)})",
         R"({"name": "token_id", "type": "int32", "shape": [1, 1, 1]},
            {"name": "token_prob", "type": "float32", "shape": [1, 1, 1]},
            {"name": "duration", "type": "int32", "shape": [1, 1, 1]},
            {"name": "top_k_ids", "type": "int32", "shape": [2]})",
         "Joint decision top-K outputs must be present as a pair (top_k_ids + top_k_logits)"},
        {R"({"token_id": ONE, "token_prob": PROB, "duration": ONE, "top_k_ids": torch.zeros([5], dtype=3),
             "top_k_logits": torch.zeros([4], dtype=6)})",
         R"({"name": "token_id", "type": "int32", "shape": [1, 1, 1]},
            {"name": "token_prob", "type": "float32", "shape": [1, 1, 1]},
            {"name": "duration", "type": "int32", "shape": [1, 1, 1]},
            {"name": "top_k_ids", "type": "int32", "shape": [5]},
            {"name": "top_k_logits", "type": "float32", "shape": [4]})",
         "Joint decision top-K length mismatch: 5 vs 4"},
    };
    const fs::path dir = velnor::test::makeTempDir("tdt-joint");
    int index = 0;
    for (const auto& c : cases) {
        std::string outputs = c.outputs;
        for (auto [from, to] : {std::pair<std::string, std::string>{"ONE", one}, {"PROB", prob}})
            for (size_t p; (p = outputs.find(from)) != std::string::npos;) outputs.replace(p, from.size(), to);
        const test::ModelSources m{
            "\ndef forward(self, inputs: Dict[str, Tensor]) -> Dict[str, Tensor]:\n    return " + outputs + "\n",
            R"({"inputs": [{"name": "encoder_step", "type": "float32", "shape": [1, 1024, 1]},
                           {"name": "decoder_step", "type": "float32", "shape": [1, 640, 1]}],
                "outputs": [)" + std::string(c.described) + "]}"};
        const auto joint = test::loadModel(test::writeModel(dir, "J" + std::to_string(index++), m));
        TdtDecoderState state(2);
        auto in = window(test::plannedCodes({}, 10), 10);
        in.jointModel = joint.get();
        in.language = Language::german;
        EXPECT_EQ(failureOf([&] { TdtDecoderV3{ASRConfig{}}.decodeWithTimings(in, state); }), c.failure);
    }
}

// The delicate rules of the greedy loop, each with planned tokens and
// durations. A frame may hold a second, weaker code: once the decoder has
// been fed the frame's first token, the joint emits that second token on the
// same frame.
struct TwoCodeFrame {
    int frame;
    PlannedToken first;
    std::optional<PlannedToken> second;
};

std::shared_ptr<MLMultiArray> twoCodeEncoderOutput(const std::vector<TwoCodeFrame>& frames, int count) {
    auto array = test::oneHotEncoderOutput(std::vector<int>(static_cast<size_t>(count), 0));  // blanks
    for (const auto& f : frames) {
        array->setValue({0, 0, f.frame}, 0.0);
        array->setValue({0, f.first.token * 5 + f.first.bin, f.frame}, 1.0);
        if (f.second) array->setValue({0, f.second->token * 5 + f.second->bin, f.frame}, 0.5);
    }
    return array;
}

struct LoopCase {
    const char* name;
    std::vector<TwoCodeFrame> frames;
    int maxSymbolsPerStep = 10;
    int maxTokensPerChunk = 150;
    std::vector<int> tokens;
    std::vector<int> timestamps;
    std::vector<int> durations;
};

TEST_F(TdtDecoderTest, LoopRulesOfSymbolsPerFrame) {
    // Token t at frame f is written {f, {f, t, bin}}.
    const std::vector<LoopCase> cases = {
        {"a second zero-duration token on a frame moves on one frame",
         {{5, {5, 1, 0}, PlannedToken{5, 2, 0}}, {6, {6, 3, 1}, std::nullopt}},
         10, 150, {1, 2, 3}, {5, 5, 6}, {0, 1, 1}},
        {"a non-blank second token keeps its own duration",
         {{5, {5, 1, 0}, PlannedToken{5, 2, 2}}, {7, {7, 3, 1}, std::nullopt}},
         10, 150, {1, 2, 3}, {5, 5, 7}, {0, 2, 1}},
        {"two symbols on a frame reach a limit of two and push the frame index on",
         {{5, {5, 1, 0}, PlannedToken{5, 2, 0}}, {6, {6, 3, 1}, std::nullopt}, {7, {7, 4, 1}, std::nullopt}},
         2, 150, {1, 2, 4}, {5, 5, 7}, {0, 1, 1}},
        {"a limit of three is not reached by two symbols",
         {{5, {5, 1, 0}, PlannedToken{5, 2, 0}}, {6, {6, 3, 1}, std::nullopt}, {7, {7, 4, 1}, std::nullopt}},
         3, 150, {1, 2, 3, 4}, {5, 5, 6, 7}, {0, 1, 1, 1}},
        {"a limit of one pushes on after every emission",
         {{5, {5, 1, 0}, PlannedToken{5, 2, 0}}, {6, {6, 3, 1}, std::nullopt}},
         1, 150, {1, 3}, {5, 6}, {0, 1}},
        {"a limit of one keeps zero-duration tokens at the last usable frame until the cap",
         {{19, {19, 1, 0}, PlannedToken{19, 2, 0}}},
         1, 5, {1, 2, 1, 2, 1}, {19, 19, 19, 19, 19}, {0, 0, 0, 0, 0}},
    };
    for (const auto& c : cases) {
        ASRConfig config;
        config.tdtConfig.maxSymbolsPerStep = c.maxSymbolsPerStep;
        config.tdtConfig.maxTokensPerChunk = c.maxTokensPerChunk;
        TdtDecoderState state(2);
        auto in = window(std::vector<int>(20, 0), 20);
        in.encoderOutput = twoCodeEncoderOutput(c.frames, 20);
        const auto h = TdtDecoderV3{config}.decodeWithTimings(in, state);
        EXPECT_EQ(h.ySequence, c.tokens) << c.name;
        EXPECT_EQ(h.timestamps, c.timestamps) << c.name;
        EXPECT_EQ(h.tokenDurations, c.durations) << c.name;
    }
}

TEST_F(TdtDecoderTest, TheFlushAdvancesByTheLookedUpDuration) {
    // The token cap ends the main loop at frame 5 (its last decision points
    // to frame 8), so the flush starts at frame 8: token 4 there has a
    // duration of 3, which takes the flush's own index to 11, 12 and 13 over
    // its next three attempts (frames L, E - 2, then 13).
    ASRConfig config;
    config.tdtConfig.maxTokensPerChunk = 2;
    TdtDecoderState state(2);
    auto in = window(test::plannedCodes({{2, 1, 1}, {3, 2, 2}, {5, 3, 3}, {8, 4, 3}, {11, 6, 1}, {13, 5, 1}}, 20), 20);
    in.isLastChunk = true;
    const auto h = TdtDecoderV3{config}.decodeWithTimings(in, state);
    EXPECT_EQ(h.ySequence, (std::vector<int>{1, 2, 4, 5}));
    EXPECT_EQ(h.timestamps, (std::vector<int>{2, 3, 8, 13}));
    EXPECT_EQ(h.tokenDurations, (std::vector<int>{1, 2, 3, 1}));
}

TEST_F(TdtDecoderTest, TheFlushSkipsTheLanguageFilter) {
    // Token 1 ("▁he") is swapped for its Cyrillic alternative in the main
    // loop; the same token found by the flush on the last frame is kept.
    Vocabulary vocabulary = test::plannedVocabulary();
    vocabulary[101] = "\u2581\u043f\u0440\u0438";
    TdtDecoderState state(2);
    auto in = window(test::plannedCodes({{2, 1, 1}, {19, 1, 1}}, 20), 20);
    in.language = Language::russian;
    in.vocabulary = &vocabulary;
    in.isLastChunk = true;
    const auto h = TdtDecoderV3{ASRConfig{}}.decodeWithTimings(in, state);
    EXPECT_EQ(h.ySequence, (std::vector<int>{101, 1}));
    EXPECT_EQ(h.timestamps, (std::vector<int>{2, 19}));
}

TEST_F(TdtDecoderTest, PrimingStartsFromAZeroedRecurrentState) {
    TdtDecoderState state(2);
    for (int64_t i = 0; i < state.hiddenState->count(); ++i) state.hiddenState->setValue(i, 5.0);
    for (int64_t i = 0; i < state.cellState->count(); ++i) state.cellState->setValue(i, 3.0);
    auto in = window(test::plannedCodes({{2, 1, 1}}, 20), 20);
    const auto h = TdtDecoderV3{ASRConfig{}}.decodeWithTimings(in, state);
    EXPECT_EQ(h.ySequence, (std::vector<int>{1}));
    // One priming step and one step for the token, counted from zero.
    EXPECT_EQ(state.hiddenState->value(0), 2.0);
    EXPECT_EQ(state.hiddenState->value({1, 0, 639}), 2.0);
}

TEST_F(TdtDecoderTest, UnrecordedTokensStillBecomeTheLastTokenAndFeedTheDecoder) {
    TdtDecoderState state(2);
    auto in = window(test::plannedCodes({{2, 1, 1}, {3, 2, 1}}, 20), 20);
    in.minimumEmitFrame = 10;
    const auto h = TdtDecoderV3{ASRConfig{}}.decodeWithTimings(in, state);
    EXPECT_TRUE(h.ySequence.empty());
    EXPECT_EQ(h.score, 0.0f);
    EXPECT_EQ(h.lastToken, 2);
    EXPECT_EQ(state.lastToken, 2);
    EXPECT_EQ(state.cellState->value(0), 2.0);   // the decoder was fed token 2 last
    EXPECT_EQ(state.hiddenState->value(0), 3.0);  // priming + two tokens
}

// Model-facing steps over hand-made arrays.

std::shared_ptr<MLMultiArray> projection(std::vector<int64_t> shape,
                                         MLMultiArrayDataType type = MLMultiArrayDataType::float32) {
    auto a = MLMultiArray::make(std::move(shape), type);
    for (int64_t i = 0; i < a->count(); ++i) a->setValue(i, static_cast<double>(i));
    return a;
}

TEST(TdtDecoderSteps, PrepareDecoderStepChecksTheProjection) {
    struct Case {
        std::vector<int64_t> shape;
        MLMultiArrayDataType type;
        std::string failure;
    };
    const auto f32 = MLMultiArrayDataType::float32;
    const std::vector<Case> cases = {
        {{1, 640, 1}, f32, ""},
        {{1, 1, 640}, f32, ""},
        {{1, 640}, f32, "Invalid decoder projection rank: [1, 640]"},
        {{2, 640, 1}, f32, "Unsupported decoder batch dimension: 2"},
        {{1, 640, 1}, MLMultiArrayDataType::float16, "Unsupported decoder projection type: float16"},
        {{1, 640, 2}, f32, "Decoder projection time axis must be 1: [1, 640, 2]"},
        {{1, 320, 1}, f32, "Decoder projection hidden size mismatch: [1, 320, 1]"},
        {{1, 640, 640}, f32, "Decoder projection time axis must be 1: [1, 640, 640]"},
    };
    for (const auto& c : cases) {
        const auto p = projection(c.shape, c.type);
        if (c.failure.empty()) {
            // The destination has padded rows (stride 16 along the hidden axis).
            const auto out = TdtDecoderV3::prepareDecoderStep(*p);
            ASSERT_EQ(out->strides()[1], 16);
            for (int64_t i : {0, 1, 639}) EXPECT_EQ(out->value({0, i, 0}), static_cast<double>(i));
        } else {
            EXPECT_EQ(failureOf([&] { TdtDecoderV3::prepareDecoderStep(*p); }), c.failure);
        }
    }
    const auto wrong = MLMultiArray::make({1, 640, 2}, MLMultiArrayDataType::float32);
    EXPECT_EQ(failureOf([&] { TdtDecoderV3::prepareDecoderStep(*projection({1, 640, 1}), wrong); }),
              "Prepared decoder step shape mismatch: 1x640x2");
}

TEST(TdtDecoderSteps, OptionalOutputsAndDurationBins) {
    auto ids = MLMultiArray::make({5}, MLMultiArrayDataType::int32);
    auto floats = MLMultiArray::make({4}, MLMultiArrayDataType::float32);
    for (int i = 0; i < 5; ++i) ids->setValue(i, i + 10);
    MLDictionaryFeatureProvider provider({{"top_k_ids", MLFeatureValue(ids)}, {"top_k_logits", MLFeatureValue(floats)}});
    EXPECT_EQ(*TdtDecoderV3::int32Array("top_k_ids", provider), (std::vector<int>{10, 11, 12, 13, 14}));
    EXPECT_EQ(TdtDecoderV3::float32Array("top_k_logits", provider)->size(), 4u);
    EXPECT_FALSE(TdtDecoderV3::int32Array("missing", provider));
    EXPECT_EQ(failureOf([&] { TdtDecoderV3::int32Array("top_k_logits", provider); }),
              "Expected Int32 for top_k_logits, got 65568");
    EXPECT_EQ(failureOf([&] { TdtDecoderV3::float32Array("top_k_ids", provider); }),
              "Expected Float32 for top_k_ids, got 131104");

    const std::vector<int> bins{0, 1, 2, 3, 4};
    EXPECT_EQ(TdtDecoderV3::duration(4, bins), 4);
    EXPECT_EQ(failureOf([&] { TdtDecoderV3::duration(-1, bins); }), "Duration bin index out of range: -1");
    EXPECT_EQ(failureOf([&] { TdtDecoderV3::duration(5, bins); }), "Duration bin index out of range: 5");
}

TEST(EncoderFrameViewTest, ReadsEitherLayout) {
    struct Case {
        std::vector<int64_t> shape;
        int64_t validLength;
        int hiddenAxis;
        int64_t count;
    };
    for (const auto& c : std::vector<Case>{{{1, 1024, 188}, 150, 1, 150},
                                           {{1, 188, 1024}, 500, 2, 188},
                                           {{1, 1024, 1024}, 1024, 1, 1024}}) {
        EncoderFrameView view(MLMultiArray::make(c.shape, MLMultiArrayDataType::float32), c.validLength, 1024);
        EXPECT_EQ(view.hiddenAxis(), c.hiddenAxis);
        EXPECT_EQ(view.timeAxis(), 3 - c.hiddenAxis);
        EXPECT_EQ(view.count(), c.count);
    }
    const auto f32 = [](std::vector<int64_t> s) { return MLMultiArray::make(std::move(s), MLMultiArrayDataType::float32); };
    EXPECT_EQ(failureOf([&] { EncoderFrameView(f32({1, 1024}), 1, 1024); }), "Invalid encoder output shape: [1, 1024]");
    EXPECT_EQ(failureOf([&] { EncoderFrameView(f32({2, 1024, 4}), 1, 1024); }), "Unsupported batch dimension: 2");
    EXPECT_EQ(failureOf([&] { EncoderFrameView(f32({1, 512, 4}), 1, 1024); }),
              "Encoder hidden size mismatch: [1, 512, 4], expected 1024");
    EXPECT_EQ(failureOf([&] { EncoderFrameView(f32({1, 1024, 4}), 0, 1024); }), "Encoder output has no frames");
    EXPECT_EQ(failureOf([&] {
                  EncoderFrameView(MLMultiArray::make({1, 1024, 4}, MLMultiArrayDataType::float16), 4, 1024);
              }),
              "Unsupported encoder output type: float16");
}

TEST(EncoderFrameViewTest, CopiesFramesThroughPaddedStrides) {
    // [1, hidden 3, frames 5] with the frame axis padded to 16 elements.
    auto array = MLMultiArray::make({1, 3, 5}, MLMultiArrayDataType::float32, {48, 16, 1});
    for (int64_t h = 0; h < 3; ++h)
        for (int64_t t = 0; t < 5; ++t) array->setValue({0, h, t}, static_cast<double>(10 * t + h));
    EncoderFrameView view(array, 5, 3);
    float destination[6] = {-1, -1, -1, -1, -1, -1};
    view.copyFrame(4, destination, 2);
    EXPECT_EQ(destination[0], 40);
    EXPECT_EQ(destination[2], 41);
    EXPECT_EQ(destination[4], 42);
    EXPECT_EQ(destination[1], -1);
    EXPECT_EQ(failureOf([&] { view.copyFrame(5, destination, 1); }), "Encoder frame index out of range: 5");
    EXPECT_EQ(failureOf([&] { view.copyFrame(-1, destination, 1); }), "Encoder frame index out of range: -1");
}

TEST(TdtDecoderStateTest, ResetKeepsArraysAndUpdateTakesWhatIsThere) {
    TdtDecoderState state(1);
    EXPECT_EQ(state.hiddenState->shape(), (std::vector<int64_t>{1, 1, 640}));
    const auto hidden = state.hiddenState;
    hidden->setValue(3, 2.5);
    state.lastToken = 4;
    state.timeJump = 1;
    state.predictorOutput = hidden;
    state.reset();
    EXPECT_EQ(state.hiddenState, hidden);
    EXPECT_EQ(hidden->value(3), 0.0);
    EXPECT_FALSE(state.lastToken || state.timeJump || state.predictorOutput);

    auto newCell = MLMultiArray::make({1, 1, 640}, MLMultiArrayDataType::float32);
    state.updateRecurrentState(MLDictionaryFeatureProvider({{"c_out", MLFeatureValue(newCell)}}));
    EXPECT_EQ(state.hiddenState, hidden);
    EXPECT_EQ(state.cellState, newCell);

    // Copies share the arrays.
    TdtDecoderState copy = state;
    copy.hiddenState->setValue(0, 1.0);
    EXPECT_EQ(state.hiddenState->value(0), 1.0);

    EXPECT_EQ(TdtDecoderV2::configuration(ASRConfig{}).tdtConfig.blankId, 1024);
    ASRConfig v2;
    v2.tdtConfig.blankId = 1024;
    v2.seamGapRepair = false;
    EXPECT_FALSE(TdtDecoderV2::configuration(v2).seamGapRepair);  // already 1024: unchanged
}

}  // namespace
}  // namespace sondrel
