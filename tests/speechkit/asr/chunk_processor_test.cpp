// Long audio: chunk geometry and plans, seam merging, splicing, word-level
// clean-up, and whole transcriptions across chunk seams with planned tokens.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>

#include "speechkit/asr/asr_manager.h"
#include "speechkit/asr/chunk_processor.h"
#include "speechkit/asr/token_alignment.h"
#include "speechkit/audio/audio_sample_source.h"
#include "speechkit/shared/model_hub.h"
#include "tests/speechkit/asr/parakeet_fixture.h"
#include "tests/support/test_env.h"

namespace sondrel {
namespace {

using Decision = ChunkProcessor::ChunkStartDecision;
namespace fs = std::filesystem;

ChunkProcessor processorOver(std::vector<float> samples) {
    return ChunkProcessor(std::make_shared<ArrayAudioSampleSource>(std::move(samples)));
}

DecodedToken tok(int64_t id, int64_t frame) { return {id, frame, 0.9f, 1}; }

std::vector<int64_t> ids(const std::vector<DecodedToken>& tokens) {
    std::vector<int64_t> out;
    for (const auto& t : tokens) out.push_back(t.token);
    return out;
}

// Word starts: ids 1, 3, 4, 5, 6, 7, 10 ("▁"), 9 (","); 2 and 8 continue words.
const Vocabulary& vocabulary() {
    static const Vocabulary v = test::plannedVocabulary();
    return v;
}

TEST(ChunkGeometryTest, ShippedAndPlainGeometry) {
    const auto p = processorOver(std::vector<float>(480000));
    ASRConfig config;
    const auto shipped = p.geometry(config, AsrModelVersion::v3);
    EXPECT_EQ(shipped.contextSamples, 1280);
    EXPECT_EQ(shipped.chunkSamples, 238080);
    EXPECT_EQ(shipped.overlapSamples, 32000);
    EXPECT_EQ(shipped.strideSamples, 206080);
    EXPECT_EQ(shipped.warmupPrefixSamples, 0);
    config.melChunkContext = false;
    const auto plain = p.geometry(config, AsrModelVersion::v3);
    EXPECT_EQ(plain.contextSamples, 0);
    EXPECT_EQ(plain.chunkSamples, 239360);
    EXPECT_EQ(plain.strideSamples, 207360);
    EXPECT_EQ(p.strideSamples(239360), 207360);

    EXPECT_EQ(p.fixedChunkStarts(206080), (std::vector<Decision>{{0, false}, {206080, false}, {412160, false}}));
    EXPECT_EQ(processorOver({}).fixedChunkStarts(206080), (std::vector<Decision>{{0, false}}));
}

TEST(ChunkGeometryTest, AdaptivePlanFindsQuietPointsOrFallsBack) {
    // Equal positive energy everywhere: no dip, the nominal start stands.
    const auto flat = processorOver(std::vector<float>(480000, 0.5f));
    EXPECT_EQ(flat.planChunkStarts(239360, 207360, false),
              (std::vector<Decision>{{0, false}, {207360, false}, {414720, false}}));

    // Silence: the first candidate of the wide window wins.
    const auto silent = processorOver(std::vector<float>(480000, 0.0f));
    const auto quiet = silent.planChunkStarts(239360, 207360, false);
    ASSERT_EQ(quiet.size(), 3u);
    EXPECT_EQ(quiet[1].start, (207360 / 1280 - 50) * 1280);

    // A loud signal with one silent gap near the nominal start: the gap is chosen.
    std::vector<float> speech(480000, 0.5f);
    const int64_t gap = (207360 / 1280 - 20) * 1280;
    std::fill(speech.begin() + gap - 1280, speech.begin() + gap + 1280, 0.0f);
    const auto dip = processorOver(speech);
    EXPECT_EQ(dip.planChunkStarts(239360, 207360, false)[1], (Decision{gap, false}));
    // With warm-up prefixes and loud audio at the nominal start and at the
    // chunk end a dip would give, the nominal start is kept instead.
    EXPECT_EQ(dip.planChunkStarts(239360, 207360, true)[1], (Decision{207360, false}));
    // A quieter nominal start keeps the dip, with a warm-up since speech follows it.
    std::fill(speech.begin() + 207360 - 1280, speech.begin() + 207360 + 1280, 0.3f);
    EXPECT_EQ(processorOver(speech).planChunkStarts(239360, 207360, true)[1], (Decision{gap, true}));

    EXPECT_TRUE(silent.speechFollows(479990));  // reaching the end counts as speech
    EXPECT_FALSE(silent.speechFollows(1000));
    EXPECT_TRUE(dip.speechFollows(gap + 1280 - 400));
    EXPECT_DOUBLE_EQ(flat.meanEnergy(0, 1280), 0.25);
    EXPECT_DOUBLE_EQ(flat.meanEnergy(-5000, 1280), 0.0);
}

TEST(TokenAlignmentTest, LongestCommonSubsequence) {
    const std::vector<int> a{1, 2, 3}, b{2, 3, 4}, c{3, 4}, d{1, 2};
    auto eq = [](const std::vector<int>& l, const std::vector<int>& r) {
        return [&l, &r](size_t i, size_t j) { return l[i] == r[j]; };
    };
    using Pairs = std::vector<std::pair<size_t, size_t>>;
    EXPECT_EQ(longestCommonSubsequence(3, 3, eq(a, b)), (Pairs{{1, 0}, {2, 1}}));
    EXPECT_EQ(longestCommonSubsequence(2, 2, eq(d, c)), Pairs{});
    const std::vector<int> e{5, 1, 5, 2}, f{1, 7, 2, 5};
    EXPECT_EQ(longestCommonSubsequence(4, 4, eq(e, f)), (Pairs{{1, 0}, {3, 2}}));
}

TEST(SeamMergeTest, MatchingRule) {
    auto at = [](int64_t id, int64_t frame) {
        return IndexedToken{0, tok(id, frame), frame * 0.08, frame * 0.08 + 0.08};
    };
    EXPECT_TRUE(ChunkProcessor::tokensMatch(at(5, 40), at(5, 52), std::nullopt, 1.0));
    EXPECT_FALSE(ChunkProcessor::tokensMatch(at(5, 40), at(5, 53), std::nullopt, 1.0));
    EXPECT_FALSE(ChunkProcessor::tokensMatch(at(5, 0), at(5, 25), std::nullopt, 2.0));  // exactly the tolerance
    const CaseFoldMap map{{15, 27}, {27, 27}};
    EXPECT_TRUE(ChunkProcessor::tokensMatch(at(15, 40), at(27, 41), map, 1.0));
    EXPECT_FALSE(ChunkProcessor::tokensMatch(at(15, 40), at(27, 41), std::nullopt, 1.0));
    EXPECT_FALSE(ChunkProcessor::tokensMatch(at(15, 40), at(27, 41), CaseFoldMap{}, 1.0));
}

TEST(SeamMergeTest, MergeCases) {
    const auto p = processorOver(std::vector<float>(16000));
    const auto starts = ChunkProcessor::wordStartTokenIds(vocabulary());
    struct Case {
        const char* name;
        std::vector<DecodedToken> left, right;
        bool wordStarts;
        std::vector<int64_t> expected;
    };
    const std::vector<Case> cases = {
        {"left empty", {}, {tok(1, 5)}, true, {1}},
        {"right empty", {tok(1, 5)}, {}, true, {1}},
        {"no overlap in time", {tok(1, 99)}, {tok(3, 150)}, true, {1, 3}},
        // The left list ends exactly where the right one starts: no overlap,
        // although the repeated id would otherwise be taken for one token.
        {"touching lists", {tok(4, 97), tok(1, 99)}, {tok(4, 100), tok(5, 101)}, true, {4, 1, 4, 5}},
        // Both decodings agree on the overlap: joined along the run.
        {"exact run",
         {tok(1, 100), tok(2, 101), tok(3, 110), tok(4, 120), tok(5, 130)},
         {tok(3, 110), tok(4, 120), tok(5, 130), tok(6, 140)},
         true,
         {1, 2, 3, 4, 5, 6}},
        // The right decoding drifted by a frame and heard one token differently.
        {"alignment fallback",
         {tok(1, 100), tok(3, 110), tok(4, 120), tok(5, 130), tok(7, 140), tok(6, 150)},
         {tok(3, 111), tok(10, 121), tok(5, 131), tok(7, 141), tok(6, 151), tok(4, 170)},
         true,
         {1, 3, 4, 5, 7, 6, 4}},
        // One right candidate only: cut at the middle of the overlap (frame 108).
        {"midpoint cut without word starts", {tok(4, 100), tok(7, 106), tok(8, 110)}, {tok(8, 105), tok(10, 200)},
         false, {4, 7, 10}},
        // With word starts the left word "to-day" straddling the middle stays whole.
        {"midpoint cut keeps words", {tok(4, 100), tok(7, 106), tok(8, 110)}, {tok(8, 105), tok(10, 200)}, true,
         {4, 7, 8, 10}},
        // Candidates on both sides that never match: the midpoint decides.
        {"nothing matches", {tok(1, 100), tok(3, 104), tok(4, 108)}, {tok(5, 103), tok(6, 106), tok(10, 109)}, false,
         {1, 3, 6, 10}},
    };
    for (const auto& c : cases) {
        const auto merged = p.mergeChunks(c.left, c.right, c.wordStarts ? starts : std::nullopt, std::nullopt);
        EXPECT_EQ(ids(merged), c.expected) << c.name;
    }
}

TEST(SeamMergeTest, SpliceRunsAndTails) {
    auto candidates = [](const std::vector<DecodedToken>& list) {
        std::vector<IndexedToken> out;
        for (size_t i = 0; i < list.size(); ++i)
            out.push_back({static_cast<int64_t>(i), list[i], list[i].timestamp * 0.08, list[i].timestamp * 0.08 + 0.08});
        return out;
    };
    const auto starts = ChunkProcessor::wordStartTokenIds(vocabulary());
    using Pairs = std::vector<std::pair<size_t, size_t>>;
    // Between two matches the longer run wins; the left one on a tie.
    const std::vector<DecodedToken> left{tok(1, 1), tok(4, 2), tok(5, 3), tok(6, 4)};
    const std::vector<DecodedToken> right{tok(1, 1), tok(7, 2), tok(8, 3), tok(9, 4), tok(6, 5), tok(10, 6)};
    EXPECT_EQ(ids(ChunkProcessor::spliceAlongMatches(Pairs{{0, 0}, {3, 4}}, candidates(left), candidates(right), left,
                                                     right, starts)),
              (std::vector<int64_t>{1, 7, 8, 9, 6, 10}));
    const std::vector<DecodedToken> right2{tok(1, 1), tok(7, 2), tok(8, 3), tok(6, 5)};
    EXPECT_EQ(ids(ChunkProcessor::spliceAlongMatches(Pairs{{0, 0}, {3, 3}}, candidates(left), candidates(right2), left,
                                                     right2, starts)),
              (std::vector<int64_t>{1, 4, 5, 6}));
    EXPECT_TRUE(ChunkProcessor::spliceAlongMatches({}, {}, {}, left, right, starts).empty());

    // The right list continues mid-word ("day" after "▁to"): the result's own
    // partial word is dropped and the right word is taken whole.
    const std::vector<DecodedToken> l{tok(3, 1), tok(7, 2), tok(8, 3)};
    const std::vector<DecodedToken> r{tok(3, 1), tok(7, 2), tok(2, 3), tok(10, 4)};
    EXPECT_EQ(ids(ChunkProcessor::spliceAlongMatches(Pairs{{0, 0}}, candidates(l), candidates(r), l, r, starts)),
              (std::vector<int64_t>{3, 7, 2, 10}));
    // Without a word-start set the tail follows the last match directly.
    EXPECT_EQ(ids(ChunkProcessor::spliceAlongMatches(Pairs{{0, 0}, {1, 1}}, candidates(l), candidates(r), l, r,
                                                     std::nullopt)),
              (std::vector<int64_t>{3, 7, 2, 10}));
    // No word start before the match in the right list: the left word is
    // finished, then the right list resumes at its next word start.
    const std::vector<DecodedToken> l2{tok(2, 1), tok(8, 2), tok(10, 3)};
    const std::vector<DecodedToken> r2{tok(2, 1), tok(8, 2), tok(4, 3)};
    EXPECT_EQ(ids(ChunkProcessor::spliceAlongMatches(Pairs{{0, 0}}, candidates(l2), candidates(r2), l2, r2, starts)),
              (std::vector<int64_t>{2, 8, 4}));
}

TEST(WordCleanupTest, WordContentStartsAndCaseFolding) {
    EXPECT_FALSE(ChunkProcessor::hasWordContent(""));
    EXPECT_FALSE(ChunkProcessor::hasWordContent("..."));
    EXPECT_FALSE(ChunkProcessor::hasWordContent("\u2581"));
    EXPECT_TRUE(ChunkProcessor::hasWordContent(" "));
    EXPECT_TRUE(ChunkProcessor::hasWordContent("4"));

    EXPECT_FALSE(ChunkProcessor::wordStartTokenIds({}));
    const auto starts = *ChunkProcessor::wordStartTokenIds(vocabulary());
    EXPECT_EQ(starts, (WordStartSet{1, 3, 4, 5, 6, 7, 9, 10}));

    const auto map = ChunkProcessor::caseFoldedTokenMap({{7, "\u2581Hello"}, {9, "\u2581hello"}, {4, "x"}});
    ASSERT_TRUE(map);
    EXPECT_EQ(*map, (CaseFoldMap{{7, 9}, {9, 9}}));
    EXPECT_EQ(*ChunkProcessor::caseFoldedTokenMap({{3, "\u2581HELLO"}, {7, "\u2581Hello"}}), (CaseFoldMap{{3, 3}, {7, 3}}));
    EXPECT_FALSE(ChunkProcessor::caseFoldedTokenMap(vocabulary()));
    EXPECT_FALSE(ChunkProcessor::caseFoldedTokenMap({}));
}

TEST(WordCleanupTest, CaseVariantRepeats) {
    const Vocabulary v{{1, "\u2581The"},  {2, "\u2581the"}, {3, "\u2581US"},  {4, "\u2581us"}, {5, "\u2581Paris"},
                       {6, "."},          {7, "\u2581paris"}, {8, "\u25814th"}, {9, "\u25814TH"}, {10, "s"}};
    const auto p = processorOver(std::vector<float>(16000));
    struct Case {
        const char* name;
        std::vector<DecodedToken> tokens;
        std::vector<int64_t> expected;
    };
    const std::vector<Case> cases = {
        {"upper first is dropped", {tok(1, 100), tok(2, 103)}, {2}},
        {"upper second is dropped", {tok(2, 100), tok(1, 103)}, {2}},
        {"too far apart", {tok(1, 100), tok(2, 130)}, {1, 2}},
        {"exact repeats untouched", {tok(2, 100), tok(2, 101)}, {2, 2}},
        {"after a sentence end", {tok(5, 100), tok(6, 101), tok(7, 103)}, {5, 6, 7}},
        {"acronym", {tok(3, 100), tok(4, 101)}, {4}},
        {"digits never examined", {tok(8, 100), tok(9, 101)}, {8, 9}},
        {"continuation opens the first word", {tok(10, 99), tok(1, 100), tok(2, 101)}, {10, 2}},
        // The unknown piece joins "The", and goes with it.
        {"unknown id joins the previous word", {tok(1, 100), tok(42, 101), tok(2, 102)}, {2}},
    };
    for (const auto& c : cases) EXPECT_EQ(ids(p.removeCaseVariantRepeats(c.tokens, v)), c.expected) << c.name;
    EXPECT_EQ(ids(p.removeCaseVariantRepeats({tok(1, 100), tok(2, 103)}, {})), (std::vector<int64_t>{1, 2}));
}

// Whole transcriptions through the real window pipeline and TDT decoding.
class LongAudioTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ModelHub::setOfflineMode(true);
        root_ = velnor::test::makeTempDir("long-audio-models");
        test::writeV3Folder(root_);
        models_ = AsrModels::load(root_ / "any-folder-name");
    }
    static void TearDownTestSuite() { models_.reset(); }

    static ASRConfig workerConfig(int64_t concurrency = 1) {
        return ASRConfig(16000, TdtConfig{}, 1024, concurrency, true, 480000, true, false, false, 1.5);
    }
    static inline fs::path root_;
    static inline std::optional<AsrModels> models_;
};

// The codes of a plan placed at global frames of a long recording.
TEST_F(LongAudioTest, TokensAcrossSeamsAppearOnce) {
    // 30 s: chunks [0, 238080), [204800, 444160) and [410880, 480000); the
    // overlaps are frames 161..185 and 322..346.
    const std::vector<test::PlannedToken> plan = {
        {10, 1, 1},  {11, 2, 1},  {100, 3, 1},  {160, 4, 1},  {165, 5, 1}, {170, 6, 1},  {180, 7, 1},
        {181, 8, 1}, {185, 9, 1}, {186, 10, 1}, {250, 1, 1},  {251, 2, 1}, {323, 3, 1},  {330, 4, 1},
        {345, 5, 1}, {346, 6, 1}, {347, 7, 1},  {348, 8, 1},  {370, 10, 1}, {373, 9, 1}};
    AsrManager manager(workerConfig(), models_);
    TdtDecoderState state(2);
    auto stream = manager.transcriptionProgressStream();
    const ASRResult result = manager.transcribe(plannedRecording(plan, 480000), state);
    EXPECT_EQ(result.text, "hello world how are you today, fine hello world how are you today fine,");
    ASSERT_TRUE(result.tokenTimings);
    ASSERT_EQ(result.tokenTimings->size(), plan.size());
    // Timings carry the decoder's one-frame emission delay, in every chunk alike.
    for (size_t i = 0; i < plan.size(); ++i)
        EXPECT_NEAR((*result.tokenTimings)[i].startTime, (plan[i].frame - 1) * 0.08, 1e-9) << i;
    EXPECT_DOUBLE_EQ(result.duration, 30.0);
    EXPECT_EQ(state.hiddenState->value(0), 0.0);  // the caller's state was not used

    std::vector<double> progress;
    while (auto p = stream->next()) progress.push_back(*p);
    ASSERT_EQ(progress.size(), 4u);  // start, two chunks that are not last, finish
    EXPECT_DOUBLE_EQ(progress[1], 0.496);
    EXPECT_NEAR(progress[2], 444160.0 / 480000.0, 1e-12);
    EXPECT_DOUBLE_EQ(progress[3], 1.0);
}

TEST_F(LongAudioTest, WorkerPoolKeepsChunkOrderAndEmptyAudioGivesNothing) {
    std::vector<test::PlannedToken> plan;
    for (int frame = 5; frame < 1400; frame += 23) plan.push_back({frame, 1 + (frame / 23) % 10, 1});
    const auto audio = plannedRecording(plan, 1400 * 1280);
    TdtDecoderState state(2);
    AsrManager one(workerConfig(1), models_);
    AsrManager three(workerConfig(3), models_);
    const auto sequential = one.transcribe(audio, state);
    const auto pooled = three.transcribe(audio, state);
    EXPECT_EQ(pooled.text, sequential.text);
    EXPECT_EQ(pooled.tokenTimings, sequential.tokenTimings);
    EXPECT_EQ(sequential.tokenTimings->size(), plan.size());

    const auto silence = one.transcribe(std::vector<float>(480000, 0.0f), state);
    EXPECT_EQ(silence.text, "");
    ASSERT_TRUE(silence.tokenTimings);
    EXPECT_TRUE(silence.tokenTimings->empty());
}

// A mono 32-bit float WAV file, written by hand.
void writeFloatWav(const fs::path& file, const std::vector<float>& samples) {
    std::ofstream out(file, std::ios::binary);
    auto u32 = [&](uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
    auto u16 = [&](uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
    const auto bytes = static_cast<uint32_t>(samples.size() * 4);
    out << "RIFF";
    u32(bytes + 36);
    out << "WAVEfmt ";
    u32(16);
    u16(3);  // IEEE float
    u16(1);
    u32(16000);
    u32(64000);
    u16(4);
    u16(32);
    out << "data";
    u32(bytes);
    out.write(reinterpret_cast<const char*>(samples.data()), bytes);
}

TEST_F(LongAudioTest, DiskBackedSourceSeamAndCancellation) {
    const std::vector<test::PlannedToken> plan = {{20, 3, 1}, {175, 4, 1}, {186, 5, 1}};
    AsrManager manager(workerConfig(), models_);
    // Two chunks for 238081 samples: the second reads one context frame and 26
    // real frames. "how" sits on the first chunk's last frame and again at the
    // start of the second: it must appear once. The audio is read through a
    // mapped scratch file.
    const fs::path folder = velnor::test::makeTempDir("disk-backed");
    writeFloatWav(folder / "range.wav", plannedRecording(plan, 238081));
    const auto made = AudioSourceFactory().makeDiskBackedSource(folder / "range.wav", 16000);
    ASSERT_EQ(made.source->sampleCount(), 238081);
    ChunkProcessor processor(made.source);
    std::vector<double> progress;
    const auto result =
        processor.process(manager, manager.clock()->monotonic(), [&](double p) { progress.push_back(p); }, std::nullopt);
    EXPECT_EQ(result.text, "world how are");
    EXPECT_EQ(progress, (std::vector<double>{238080.0 / 238081.0}));

    platform::dispatch::CancellationSource cancel;
    cancel.cancel();
    ChunkProcessor cancelled(made.source);
    EXPECT_THROW(cancelled.process(manager, manager.clock()->monotonic(), nullptr, std::nullopt, cancel.token()),
                 platform::dispatch::CancelledError);
}

TEST_F(LongAudioTest, AFailingChunkFailsTheWholeTranscription) {
    // A joint that names a duration bin the decoder does not have.
    const fs::path folder = velnor::test::makeTempDir("bad-joint");
    AsrModels broken = *models_;
    broken.joint = test::loadModel(test::writeModel(folder, "JointDecisionv3", test::jointModel(test::kBlank, 7)));
    std::vector<test::PlannedToken> plan;
    for (int frame = 5; frame < 1400; frame += 50) plan.push_back({frame, 3, 1});
    for (const int64_t concurrency : {1, 3}) {
        AsrManager manager(workerConfig(concurrency), broken);
        TdtDecoderState state(2);
        try {
            manager.transcribe(plannedRecording(plan, 1400 * 1280), state);
            ADD_FAILURE() << "no error with " << concurrency << " workers";
        } catch (const ASRError& e) {
            EXPECT_EQ(e.kind(), ASRError::Kind::processingFailed) << concurrency;
        }
    }
}

}  // namespace
}  // namespace sondrel
