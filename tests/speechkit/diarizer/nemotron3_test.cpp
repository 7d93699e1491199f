// The streaming Nemotron 3 diarizer: presets, the speaker-cache update and
// compaction, the incremental mel front end, and whole streams through a
// tiny model whose lane scores are planned for two tones.

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <numeric>

#include "platform/foundation/uuid.h"
#include "speechkit/audio/audio_mel_spectrogram.h"
#include "speechkit/diarizer/diarizer_error.h"
#include "speechkit/diarizer/diarizer_types.h"
#include "speechkit/diarizer/nemotron3_diarizer.h"
#include "speechkit/shared/download_error.h"
#include "tests/speechkit/diarizer/nemotron3_fixture.h"

namespace sondrel {
namespace {

namespace fs = std::filesystem;

TEST(Nemotron3Config, PresetsByNameAndTheirInt8Files) {
    const auto fast128 = Nemotron3Config::preset("fast128");
    ASSERT_TRUE(fast128);
    EXPECT_EQ(fast128->chunkLen, 128);
    EXPECT_EQ(fast128->chunkRightContext, 4);
    EXPECT_EQ(fast128->fifoLen, 40);
    EXPECT_EQ(fast128->spkcacheLen, 264);
    EXPECT_EQ(fast128->chunkMelFrames(), 1056);
    EXPECT_EQ(fast128->packedFrames(), 436);
    EXPECT_DOUBLE_EQ(fast128->latencySeconds(), 10.56);
    EXPECT_EQ(fast128->hubSubdirectory(), "monolithic/v2");
    const auto int8 = Nemotron3Config::preset("c128-split-w8a8-int8");
    ASSERT_TRUE(int8);
    EXPECT_TRUE(int8->splitGraph);
    EXPECT_EQ(int8->modelFileName, "Nemotron3Diarizer_c128_split_w8a8_int8.mlmodelc");
    EXPECT_EQ(int8->hubSubdirectory(), "split");
    for (const char* missing : {"Fast128", "fast128 ", "veryLow", "-int8", ""}) EXPECT_FALSE(Nemotron3Config::preset(missing)) << missing;
    EXPECT_EQ(Nemotron3Config::preset("verylow")->chunkLen, 6);
    EXPECT_STREQ(Nemotron3Error(Nemotron3Error::Kind::invalidState, "x").what(), "Invalid Nemotron 3 diarization state: x");
}

// Chunk outputs for a state: probabilities by row (cache, FIFO, chunk).
struct FakeCall {
    std::vector<float> embeddings, predictions, highRes;
};

FakeCall fakeCall(const Nemotron3Config& c, const Nemotron3StreamingState& state, int64_t chunkFrames, float speaker0) {
    const int64_t rows = state.spkcacheLength + state.fifoLength + chunkFrames;
    FakeCall call;
    call.embeddings.assign(std::size_t(chunkFrames * c.preEncoderDims), 1.0f);
    call.predictions.assign(std::size_t(rows * c.numSpeakers), 0.0f);
    call.highRes.assign(std::size_t(rows * c.upsampleFactor * c.numSpeakers), 0.0f);
    for (int64_t r = 0; r < rows; ++r) call.predictions[r * c.numSpeakers] = speaker0;
    for (int64_t r = 0; r < rows * c.upsampleFactor; ++r) call.highRes[r * c.numSpeakers] = speaker0;
    return call;
}

TEST(Nemotron3StateUpdate, GrowsTheCacheThenCompactsItWithSilenceSlots) {
    const auto c = *Nemotron3Config::preset("fast128");
    Nemotron3StateUpdater updater(c, std::vector<float>(512, -1.0f));
    Nemotron3StreamingState state(c);
    std::vector<int64_t> cacheLengths;
    for (int chunk = 0; chunk < 4; ++chunk) {
        const auto call = fakeCall(c, state, 132, 0.9f);
        const auto result = updater.update(state, call.embeddings, 132, call.predictions, call.highRes, 0, 4);
        EXPECT_EQ(result.frameCount, 128 * 8);
        cacheLengths.push_back(state.spkcacheLength);
        EXPECT_EQ(state.fifoLength, 40);
    }
    EXPECT_EQ(cacheLengths, (std::vector<int64_t>{88, 216, 264, 264}));
    EXPECT_TRUE(state.spkcacheCompressed);
    // Speaker 0's chosen frames, its silence slot, then the unfilled slots as silence.
    int64_t silenceRows = 0;
    for (int64_t row = 0; row < 264; ++row)
        if (state.spkcache[row * 512] == -1.0f) ++silenceRows;
    EXPECT_EQ(silenceRows, 8);  // one padding slot per speaker; speaker 0 fills the rest
    EXPECT_EQ(state.spkcachePreds[0], 0.9f);

    // A chunk without a valid core returns nothing and moves the FIFO into the cache.
    const auto call = fakeCall(c, state, 132, 0.9f);
    const auto empty = updater.update(state, call.embeddings, 0, call.predictions, call.highRes, 0, 0);
    EXPECT_EQ(empty.frameCount, 0);
    EXPECT_EQ(state.fifoLength, 0);
    EXPECT_EQ(state.spkcacheLength, 264);
    EXPECT_THROW(updater.update(state, {}, 132, {}, {}, 0, 4), Nemotron3Error);
}

TEST(Nemotron3StateUpdate, CompactionPrefersEachSpeakersConfidentFramesAndKeepsTimeOrder) {
    auto c = *Nemotron3Config::preset("fast128");
    Nemotron3StateUpdater updater(c, std::vector<float>(512, -1.0f));
    const int64_t n = 300;
    std::vector<float> embeddings(std::size_t(n * 512));
    std::vector<float> probabilities(std::size_t(n * 8), 0.0f);
    for (int64_t f = 0; f < n; ++f) {
        embeddings[f * 512] = float(f);
        probabilities[f * 8 + (f % 2)] = f % 3 == 0 ? 0.55f : 0.95f;
    }
    const auto [cache, preds] = updater.compress(embeddings, probabilities, n);
    // Slots of one speaker come in time order, speaker 0 first.
    int64_t previous = -1;
    bool sawSpeaker1 = false;
    for (int64_t row = 0; row < 264; ++row) {
        if (preds[row * 8 + 1] > 0.5f) sawSpeaker1 = true;
        if (preds[row * 8] > 0.5f) {
            EXPECT_FALSE(sawSpeaker1) << row;
            EXPECT_GT(cache[row * 512], float(previous));
            previous = int64_t(cache[row * 512]);
        }
    }
    EXPECT_TRUE(sawSpeaker1);
}

TEST(Nemotron3Frontend, StreamedMelFramesEqualTheWholeRecordingsWhateverThePieces) {
    const auto c = *Nemotron3Config::preset("fast128");
    const auto audio = test::synthesizeTones({{0, 0.7, test::kLowVoiceHz}, {0.7, 1.3, test::kHighVoiceHz}});
    // The whole recording: centre padding and pre-emphasis over the whole signal.
    AudioMelSpectrogram whole(16000, 128, 512, 160, 400, 0.97f, 1, 5.960464477539063e-08f,
                              AudioMelSpectrogram::LogFloorMode::additive, false);
    const auto reference = whole.computeFlatTransposed(audio.data(), audio.size(), 0.0f);
    ASSERT_EQ(reference.numFrames, int((audio.size() + 112) / 160 + 1));
    for (std::size_t piece : {std::size_t(1), std::size_t(160), std::size_t(4096), audio.size()}) {
        Nemotron3StreamingFrontend frontend(c);
        for (std::size_t at = 0; at < audio.size(); at += piece) {
            frontend.append(std::vector<float>(audio.begin() + at, audio.begin() + std::min(audio.size(), at + piece)));
            frontend.computeMel(false);
        }
        EXPECT_EQ(frontend.melFramesComputed(), int64_t((audio.size() - 256) / 160 + 1));
        frontend.computeMel(true);
        ASSERT_EQ(frontend.melFramesComputed(), reference.numFrames);
        const auto& cache = frontend.melCache();
        for (std::size_t i = 0; i < cache.size(); ++i)
            ASSERT_NEAR(cache[i], reference.mel[i], 1e-3f) << "piece " << piece << " value " << i;
    }
}

struct TinyModel {
    fs::path folder = fs::temp_directory_path() / ("velnor-nemotron3-" + velnor_uuid());
    static std::string velnor_uuid() { return platform::foundation::UUID::random().uuidString(); }
    TinyModel() { test::writeNemotron3Fixture(folder); }
    ~TinyModel() { fs::remove_all(folder); }
    Nemotron3Diarizer diarizer() const {
        const auto c = *Nemotron3Config::preset("fast128");
        return Nemotron3Diarizer(c, Nemotron3Models::load(c, folder, platform::coreml::MLComputeUnits::cpuAndNeuralEngine));
    }
};

std::vector<float> concatenate(const std::vector<Nemotron3ChunkResult>& results, int64_t* frames) {
    std::vector<float> out;
    for (const auto& r : results) {
        out.insert(out.end(), r.probabilities.begin(), r.probabilities.end());
        *frames += r.frameCount;
    }
    return out;
}

TEST(Nemotron3Diarizer, OneSecondGivesOneFinalChunkCutToTheRecordingsFrames) {
    TinyModel model;
    auto diarizer = model.diarizer();
    diarizer.appendAudio(std::vector<float>(16000, 0.0f));
    EXPECT_TRUE(diarizer.processBufferedAudio().empty());
    const auto results = diarizer.finishStream();
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].frameCount, 101);
    EXPECT_EQ(results[0].probabilities.size(), 808u);
    EXPECT_EQ(diarizer.streamedFrameCount(), 101);
    EXPECT_TRUE(diarizer.finishStream().empty());
    EXPECT_THROW(diarizer.appendAudio({0.0f}), Nemotron3Error);
    diarizer.reset();
    EXPECT_TRUE(diarizer.finishStream().empty());
}

TEST(Nemotron3Diarizer, TwoAlternatingVoicesFallOnTheirOwnLanesAcrossChunks) {
    TinyModel model;
    auto diarizer = model.diarizer();
    // 25 s: long enough for two full chunks and a final partial one.
    const std::vector<test::ToneSpan> plan{{0, 6, test::kLowVoiceHz},  {6, 7, 0},
                                           {7, 14, test::kHighVoiceHz}, {14, 20, test::kLowVoiceHz},
                                           {20, 25, test::kHighVoiceHz}};
    const auto audio = test::synthesizeTones(plan);
    int64_t frames = 0;
    std::vector<float> scores;
    for (std::size_t at = 0; at < audio.size(); at += 80000) {
        diarizer.appendAudio(std::vector<float>(audio.begin() + at, audio.begin() + std::min(audio.size(), at + 80000)));
        const auto part = concatenate(diarizer.processBufferedAudio(), &frames);
        scores.insert(scores.end(), part.begin(), part.end());
    }
    const auto tail = concatenate(diarizer.finishStream(), &frames);
    scores.insert(scores.end(), tail.begin(), tail.end());
    ASSERT_EQ(frames, int64_t((audio.size() + 112) / 160 + 1));
    int64_t wrong = 0;
    for (const auto& span : plan) {
        // Frames well inside each span (3 frames off each edge for the window).
        for (int64_t f = int64_t(span.startSeconds * 100) + 3; f < int64_t(span.endSeconds * 100) - 3; ++f) {
            const float lane0 = scores[f * 8], lane1 = scores[f * 8 + 1];
            const bool ok = span.frequency == test::kLowVoiceHz    ? lane0 > 0.9f && lane1 < 0.1f
                            : span.frequency == test::kHighVoiceHz ? lane1 > 0.9f && lane0 < 0.1f
                                                                   : lane0 < 0.1f && lane1 < 0.1f;
            if (!ok) ++wrong;
        }
    }
    EXPECT_EQ(wrong, 0);
}

TEST(Nemotron3Models, LoadRefusesMissingAndMisshapenFiles) {
    TinyModel model;
    const auto c = *Nemotron3Config::preset("fast128");
    std::ofstream(model.folder / "learnable_sil_emb.bin", std::ios::binary | std::ios::trunc) << std::string(2044, '\0');
    try {
        Nemotron3Models::load(c, model.folder, platform::coreml::MLComputeUnits::cpuOnly);
        ADD_FAILURE();
    } catch (const Nemotron3Error& error) {
        EXPECT_EQ(error.detail(), "learnable_sil_emb.bin has 511 floats, expected 512");
    }
    fs::remove_all(model.folder / c.modelFileName);
    EXPECT_THROW(Nemotron3Models::load(c, model.folder, platform::coreml::MLComputeUnits::cpuOnly), Nemotron3Error);
}

TEST(Nemotron3Models, TheHostCacheIsKeptOnlyForTheCurrentReleaseAndNeverDownloaded) {
    const fs::path root = fs::temp_directory_path() / ("velnor-nemotron3-cache-" + TinyModel::velnor_uuid());
    const fs::path repository = root / "nemotron-3-diarization";
    const auto c = *Nemotron3Config::preset("fast128");
    auto fill = [&](const std::string& marker) {
        fs::remove_all(repository);
        test::writeNemotron3Fixture(repository / "monolithic/v2");
        fs::rename(repository / "monolithic/v2/learnable_sil_emb.bin", repository / "learnable_sil_emb.bin");
        if (!marker.empty()) std::ofstream(repository / ".sondrel-nemotron3-weights") << marker;
    };
    fill("ga-2026-09-23 \n");
    EXPECT_NO_THROW(Nemotron3Models::loadFromHuggingFace(c, root, platform::coreml::MLComputeUnits::cpuOnly));
    EXPECT_TRUE(fs::exists(repository / "learnable_sil_emb.bin"));
    for (const std::string stale : {std::string("ga-2025-01-01"), std::string()}) {
        fill(stale);
        try {
            Nemotron3Models::loadFromHuggingFace(c, root, platform::coreml::MLComputeUnits::cpuOnly);
            ADD_FAILURE() << "a stale cache was used";
        } catch (const DownloadError& error) {
            EXPECT_EQ(error.kind(), DownloadError::Kind::networkDisabled);
        }
        EXPECT_FALSE(fs::exists(repository / "learnable_sil_emb.bin"));
    }
    fs::remove_all(root);
}

TEST(DiarizerTypes, DefaultsTimingsAndErrorTexts) {
    const auto config = DiarizerConfig::defaultConfig();
    EXPECT_EQ(config.clusteringThreshold, 0.7f);
    EXPECT_EQ(config.numClusters, -1);
    EXPECT_EQ(config.chunkDuration, 10.0f);
    const PipelineTimings timings(1, 0, 2, 3, 4, 0);
    EXPECT_DOUBLE_EQ(timings.totalInferenceSeconds, 9);
    EXPECT_DOUBLE_EQ(timings.totalProcessingSeconds, 10);
    EXPECT_DOUBLE_EQ(timings.stagePercentages().at("Speaker Clustering"), 40);
    EXPECT_DOUBLE_EQ(timings.stagePercentages().at("Audio Loading"), 0);
    EXPECT_EQ(timings.bottleneckStage(), "Speaker Clustering");
    EXPECT_TRUE(PipelineTimings().stagePercentages().empty());
    EXPECT_EQ(PipelineTimings().bottleneckStage(), "Model Compilation");
    EXPECT_EQ(PipelineTimings(0, 3, 3, 0, 0, 0).bottleneckStage(), "Audio Loading");
    const TimedSpeakerSegment a("S1", {}, 1.5f, 4.0f, 0.9f), b("S1", {}, 0, 1, 1);
    EXPECT_FLOAT_EQ(a.durationSeconds(), 2.5f);
    EXPECT_NE(a.id, b.id);
    EXPECT_EQ(DiarizerError(DiarizerError::Kind::processingFailed, "").message(), "Processing failed: ");
}

}  // namespace
}  // namespace sondrel
