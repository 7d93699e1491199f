#include <gtest/gtest.h>

#include <filesystem>

#include "platform/audio/audio_file.h"
#include "platform/audio/audio_format.h"
#include "platform/log/log.h"
#include "speech/durable/mic_energy_filter.h"
#include "speech/durable/range_merger.h"
#include "tests/speech/durable/durable_fixtures.h"

namespace velnor {
namespace {

using namespace velnor::testing;
using Merger = TranscriptionRangeResultMerger;

TranscriptToken word(int64_t id, const std::string& text, double start, double end, double confidence = 0.9) {
    return {id, "\u2581" + text, start, end - start, end, confidence, std::nullopt};
}

// Words w0, w1, ... one every 0.5 s from `from` (track seconds) to `to`,
// minus `offset` (the range start), with ids equal to their index.
std::vector<TranscriptToken> wordsBetween(double from, double to, double offset, const std::string& prefix = "w") {
    std::vector<TranscriptToken> out;
    for (int i = int(from * 2); i < int(to * 2); ++i) {
        const double t = i * 0.5;
        out.push_back(word(i, prefix + std::to_string(i), t - offset, t + 0.4 - offset));
    }
    return out;
}

std::vector<std::string> texts(const std::vector<TranscriptToken>& tokens) {
    std::vector<std::string> out;
    for (const auto& t : tokens) out.push_back(t.text);
    return out;
}

// A sealed 16 kHz mic track of `frames` whose planned jobs succeed with the
// given results, in order.
TranscriptionTrackCheckpoint succeededTrack(int64_t frames, const std::vector<TranscriptionRangeResult>& results) {
    auto run = plannedRun(frames, true);
    auto track = run.tracks[0];
    EXPECT_EQ(track.jobs.size(), results.size());
    for (size_t i = 0; i < results.size(); ++i) {
        track.jobs[i].beginAttempt(kAttempt, kT0);
        track.jobs[i].markSucceeded(results[i], kAttempt, kT0);
    }
    return track;
}

TranscriptionRangeResult resultOf(std::vector<TranscriptToken> tokens) {
    TranscriptionRangeResult r;
    r.tokens = std::move(tokens);
    return r;
}

TEST(RangeResultMerger, EmptyAndSingleRange) {
    auto none = plannedRun(2000000, true).tracks[0];
    const auto empty = Merger::merge(none, TranscriptionPipelineProfile::system());
    EXPECT_TRUE(empty.tokens.empty() && empty.segments.empty() && !empty.timedWords);

    const auto track = succeededTrack(16000 * 10, {resultOf({word(1, "Hello.", 1.0, 1.4), word(2, "Again", 3.0, 3.5)})});
    const auto merged = Merger::merge(track, TranscriptionPipelineProfile::system());
    ASSERT_EQ(merged.tokens.size(), 2u);
    ASSERT_EQ(merged.segments.size(), 2u);  // split by the gap of more than 0.85 s
    EXPECT_EQ(merged.segments[0].text, "Hello.");
    EXPECT_EQ(merged.segments[1].text, "Again");
    EXPECT_EQ(merged.segments[1].endTimeSeconds, 3.5);
    EXPECT_EQ(merged.segments[0].speaker, TranscriptSpeaker::therapist);
}

TEST(RangeResultMerger, JoinsAgreeingOverlapsOnceAndCutsOthersAtTheirMidpoint) {
    // Ranges [0, 90 s) and [82.5 s, 125 s): both recognise the overlap.
    const double second = 82.5;
    const auto first = wordsBetween(60, 90, 0);
    auto next = wordsBetween(second, 125, second);
    const auto track = succeededTrack(2000000, {resultOf(first), resultOf(next)});
    const auto merged = Merger::merge(track, TranscriptionPipelineProfile::system());
    const auto expected = texts(wordsBetween(60, 125, 0));
    EXPECT_EQ(texts(merged.tokens), expected);
    EXPECT_DOUBLE_EQ(merged.tokens.back().startTimeSeconds, 124.5);  // shifted by the range start

    // Only three tokens in a row agree: no run to join along, so the overlap
    // is cut at the midpoint of the time both lists cover (89.9 s and 82.5 s:
    // 86.2 s), each word kept once.
    auto differing = next;
    for (size_t i = 3; i < differing.size(); i += 4) differing[i].text = "\u2581other";
    const auto cut = Merger::merge(succeededTrack(2000000, {resultOf(first), resultOf(differing)}),
                                   TranscriptionPipelineProfile::system());
    ASSERT_EQ(cut.tokens.size(), expected.size());
    EXPECT_EQ(cut.tokens[(86 - 60) * 2].text, "\u2581w172");
    EXPECT_DOUBLE_EQ(cut.tokens[(86 - 60) * 2 + 1].startTimeSeconds, 86.5);
    EXPECT_EQ(cut.tokens[(86 - 60) * 2 + 1].text, differing[8].text);
}

TEST(RangeResultMerger, StitchRules) {
    const auto merged = wordsBetween(80, 90, 0);
    // Next list starting no more than 0.25 s before the merged end: no run
    // is searched; the lists are cut at the midpoint of the 0.25 s both
    // cover, so the word both recognised is kept once.
    auto late = wordsBetween(89.5, 95, 0);
    late.front().startTimeSeconds = merged.back().endTimeSeconds - 0.25;
    EXPECT_EQ(Merger::stitch(merged, late, 7.5, 82.5, 90).size(), merged.size() + late.size() - 1);
    // Lists that do not overlap in time are joined whole.
    const auto after = wordsBetween(90, 95, 0);
    EXPECT_EQ(Merger::stitch(merged, after, 7.5, 82.5, 90).size(), merged.size() + after.size());
    // A run of four that lies far outside the window does not cut.
    const auto next = wordsBetween(82.5, 95, 0);
    EXPECT_LT(Merger::stitch(merged, next, 7.5, 82.5, 90).size(), merged.size() + next.size());
    EXPECT_EQ(Merger::stitch(merged, next, 7.5, 40, 60).size(), merged.size() + next.size());
    // An empty window appends.
    EXPECT_EQ(Merger::stitch(merged, next, 7.5, 90, 90).size(), merged.size() + next.size());
}

// Two equally long agreeing runs: the one that ends first wins, so the
// next list's second run is kept after the cut.
TEST(RangeResultMerger, StitchTakesTheEarliestOfEquallyLongRuns) {
    auto run = [](double from) {
        std::vector<TranscriptToken> out;
        const char* names[] = {"a", "b", "c", "d"};
        for (int i = 0; i < 4; ++i) out.push_back(word(i + 1, names[i], from + i * 0.5, from + i * 0.5 + 0.4));
        return out;
    };
    const auto merged = run(80);
    auto next = run(80.2);
    const auto again = run(81.0);
    next.insert(next.end(), again.begin(), again.end());
    const auto out = Merger::stitch(merged, next, 7.5, 80, 90);
    ASSERT_EQ(out.size(), 8u);
    EXPECT_DOUBLE_EQ(out.back().startTimeSeconds, 82.5);
}

TEST(RangeResultMerger, ChunksWithoutTokensKeepTheirSegmentsAndOrder) {
    TranscriptionRangeResult silentWithSegment;
    silentWithSegment.segments.push_back({TranscriptSpeaker::therapist, 2, 3, "[music]", AudioTrackKind::mic});
    const auto track = succeededTrack(2000000, {silentWithSegment, resultOf(wordsBetween(83, 86, 82.5))});
    const auto merged = Merger::merge(track, TranscriptionPipelineProfile::system());
    ASSERT_EQ(merged.segments.size(), 2u);
    EXPECT_EQ(merged.segments[0].text, "[music]");
    EXPECT_EQ(merged.segments[1].startTimeSeconds, 83);
}

TEST(RangeResultMerger, SegmentRules) {
    // Eight words over two seconds with mean confidence 0.5 are dropped; seven are kept.
    std::vector<TranscriptToken> eight, seven;
    for (int i = 0; i < 8; ++i) eight.push_back(word(i, "x", i * 0.25, i * 0.25 + 0.2, 0.5));
    EXPECT_TRUE(Merger::segments(eight, TranscriptSpeaker::client, AudioTrackKind::system).empty());
    for (int i = 0; i < 7; ++i) seven.push_back(word(i, "x", i * 0.3, i * 0.3 + 0.25, 0.5));
    EXPECT_EQ(Merger::segments(seven, TranscriptSpeaker::client, AudioTrackKind::system).size(), 1u);
    // "?" closes a segment only before a pause of more than 0.12 s.
    EXPECT_EQ(Merger::segments({word(1, "Why?", 0, 0.5), word(2, "Because", 0.6, 1.0)}, TranscriptSpeaker::client,
                               AudioTrackKind::system)
                  .size(),
              1u);
    const auto split = Merger::segments({word(1, "Why?", 0, 0.5), word(2, "Because", 0.7, 1.0)},
                                        TranscriptSpeaker::client, AudioTrackKind::system);
    ASSERT_EQ(split.size(), 2u);
    EXPECT_EQ(split[0].text, "Why?");
    EXPECT_EQ(split[1].sourceTrack, AudioTrackKind::system);
}

TEST(RangeResultMerger, WordsAcrossARemovedSilenceFailTheMerge) {
    auto result = resultOf({word(1, "long", 1.0, 9.0)});
    auto track = succeededTrack(16000 * 20, {result});
    track.jobs[0].silenceCompactionMap = SilenceCompactionMap{320000, {{0, 32000, 0}, {128000, 320000, 32000}}};
    try {
        Merger::merge(track, TranscriptionPipelineProfile::system());
        ADD_FAILURE() << "merged a word across removed silence";
    } catch (const SilenceCompactionError& e) {
        EXPECT_EQ(e.kind(), SilenceCompactionError::Kind::unresolvedTokenTiming);
        EXPECT_EQ(e.message(), "Audio timing could not be validated. Your recording has been preserved.");
    }
    auto noPolicy = TranscriptionPipelineProfile::system();
    noPolicy.silenceCompactionPolicy.reset();
    auto run = emptyRun();
    run.profile = noPolicy;
    run.addTrack(velnor::testing::track(micDescriptor(), 16000 * 20, true), kT0);
    auto plain = run.tracks[0];
    plain.jobs = run.plannedJobs(plain, kT0);
    plain.jobs[0].beginAttempt(kAttempt, kT0);
    plain.jobs[0].markSucceeded(result, kAttempt, kT0);
    plain.jobs[0].silenceCompactionMap = track.jobs[0].silenceCompactionMap;
    EXPECT_NO_THROW(Merger::merge(plain, noPolicy));
}

TEST(RangeResultMerger, RefusesSucceededJobsWithoutResults) {
    auto track = succeededTrack(16000, {resultOf({})});
    track.jobs[0].result.reset();
    try {
        Merger::merge(track, TranscriptionPipelineProfile::system());
        ADD_FAILURE();
    } catch (const DurableTranscriptionError& e) {
        // The job's own check sees the missing result first.
        EXPECT_EQ(e.kind(), DurableTranscriptionError::Kind::invalidCheckpoint);
    }
}

TEST(RangeResultMerger, VocabularyProposalsMarkMergedWords) {
    auto r = resultOf({word(1, "new", 1.0, 1.3), word(2, "york", 1.4, 1.8), word(3, "city", 1.9, 2.2),
                       word(4, "far", 4.0, 4.2), word(5, "away", 5.5, 5.8)});
    r.vocabularyProposals = std::vector<VocabularyCorrectionProposal>{
        {0, 2, "New York"},   // applied
        {1, 3, "York City"},  // claims an applied word: skipped
        {3, 5, "faraway"},    // a gap of more than 0.85 s: skipped
        {2, 1, "bad"},        // end before start: skipped
        {2, 3, std::string(513, 'x')},
    };
    const auto track = succeededTrack(16000 * 10, {r});
    const auto merged = Merger::merge(track, TranscriptionPipelineProfile::system());
    ASSERT_TRUE(merged.timedWords);
    const auto& words = *merged.timedWords;
    ASSERT_EQ(words.size(), 5u);
    ASSERT_TRUE(words[0].vocabularyReplacement);
    EXPECT_EQ(words[0].vocabularyReplacement->replacement, "New York");
    EXPECT_EQ(words[0].vocabularyReplacement->sourceWordCount, 2);
    EXPECT_EQ(words[0].text, "new");
    for (size_t i = 1; i < words.size(); ++i) EXPECT_FALSE(words[i].vocabularyReplacement) << i;
    // Tokens carry their origins when proposals are in play.
    EXPECT_EQ(merged.tokens[1].sourceOrigin, (TranscriptTokenOrigin{track.jobs[0].id, 1}));
}

TEST(RangeResultMerger, ProposalsOnWordsCutByStitchingAreNotApplied) {
    const double second = 82.5;
    auto first = resultOf(wordsBetween(60, 90, 0));
    auto next = resultOf(wordsBetween(second, 125, second));
    // Word 0 of the next range lies in the overlap the first range supplies.
    next.vocabularyProposals = std::vector<VocabularyCorrectionProposal>{{0, 1, "replaced"}, {30, 31, "kept"}};
    const auto track = succeededTrack(2000000, {first, next});
    const auto merged = Merger::merge(track, TranscriptionPipelineProfile::system());
    ASSERT_TRUE(merged.timedWords);
    int replaced = 0;
    for (const auto& w : *merged.timedWords)
        if (w.vocabularyReplacement) {
            ++replaced;
            EXPECT_EQ(w.vocabularyReplacement->replacement, "kept");
        }
    EXPECT_EQ(replaced, 1);
}

// Microphone energy filter

using Filter = TranscriptionMicSegmentEnergyFilter;

TEST(MicSegmentEnergyFilter, KeepThreshold) {
    auto logs = std::make_shared<platform::log::MemorySink>();
    auto config = platform::log::currentLogConfiguration();
    auto quietConfig = config;
    quietConfig.memory = logs;
    quietConfig.toStderr = false;
    platform::log::configureLogging(quietConfig);
    platform::log::Logger logger("velnor.test", "Transcription");
    Filter::DiscardedRanges discarded;
    const TranscriptSegment segment{TranscriptSpeaker::therapist, 1, 6, "hm", AudioTrackKind::mic};
    auto fixed = [](int64_t active, int64_t total) {
        return [=](const TranscriptSegment&) { return std::optional(Filter::SegmentEnergyStats{0.01, 0.1, active, total}); };
    };
    EXPECT_TRUE(Filter::shouldKeepSegment(segment, fixed(1, 20), discarded, logger, "XPC Parakeet"));
    EXPECT_TRUE(Filter::shouldKeepSegment(segment, fixed(0, 0), discarded, logger, "XPC Parakeet"));
    EXPECT_TRUE(Filter::shouldKeepSegment(
        segment, [](const TranscriptSegment&) { return std::optional<Filter::SegmentEnergyStats>(); }, discarded, logger,
        "XPC Parakeet"));
    EXPECT_TRUE(discarded.empty());
    EXPECT_FALSE(Filter::shouldKeepSegment(segment, fixed(0, 21), discarded, logger, "XPC Parakeet"));
    EXPECT_EQ(discarded, (Filter::DiscardedRanges{{1, 6}}));
    const auto lines = logs->lines();
    platform::log::configureLogging(config);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("XPC Parakeet mic segment discarded for low sustained energy start=1.000000s end=6.000000s"),
              std::string::npos);
    EXPECT_NE(lines[0].find("activeFrames=0/21"), std::string::npos);
}

TEST(MicSegmentEnergyFilter, MeasuresSamplesFilesAndBuffers) {
    // One second at 16 kHz: the first quarter just active, the second just
    // below the threshold, the rest silent.
    std::vector<float> samples(16000, 0.0f);
    for (size_t i = 0; i < 4000; ++i) samples[i] = (i % 2 ? 0.00501f : -0.00501f);
    for (size_t i = 4000; i < 8000; ++i) samples[i] = (i % 2 ? 0.00499f : -0.00499f);
    auto stats = Filter::energyStats(samples, 16000, 0, 1.0);
    ASSERT_TRUE(stats);
    EXPECT_EQ(stats->totalFrameCount, 4);
    EXPECT_EQ(stats->activeFrameCount, 1);
    EXPECT_NEAR(stats->peakLevel, 0.00501, 1e-9);
    EXPECT_FALSE(Filter::energyStats(samples, 16000, 0, std::nullopt));
    EXPECT_FALSE(Filter::energyStats(samples, 16000, 2, 3));   // beyond the samples
    EXPECT_FALSE(Filter::energyStats(samples, 16000, 0.5, 0.5));
    EXPECT_FALSE(Filter::energyStats(samples, 0, 0, 1));
    // A last window cut short still counts.
    EXPECT_EQ(Filter::energyStats(samples, 16000, 0, 0.3)->totalFrameCount, 2);

    const auto folder = std::filesystem::temp_directory_path() / ("velnor-energy-" + UUID::random().lowercaseString());
    std::filesystem::create_directories(folder);
    {
        auto writer = platform::audio::CAFFileWriter::create((folder / "mic.caf").string(), 16000, 1);
        std::vector<int16_t> pcm(16000, 0);
        for (size_t i = 0; i < 4000; ++i) pcm[i] = int16_t(i % 2 ? 3277 : -3277);  // about 0.1
        writer->write(pcm.data(), 16000);
        writer->close();
    }
    auto file = platform::audio::AudioFileReader::open((folder / "mic.caf").string());
    ASSERT_TRUE(file);
    stats = Filter::energyStats(*file, 0, 2.0);  // clipped at the file's end
    ASSERT_TRUE(stats);
    EXPECT_EQ(stats->totalFrameCount, 4);
    EXPECT_EQ(stats->activeFrameCount, 1);
    EXPECT_FALSE(Filter::energyStats(*file, 5, 6));
    EXPECT_FALSE(Filter::energyStats(*file, 0, std::nullopt));
    std::filesystem::remove_all(folder);

    auto format = platform::audio::AudioFormat::standard(platform::audio::CommonFormat::int16, 16000, 2, true);
    auto buffer = platform::audio::PCMBuffer::make(*format, 4);
    buffer->setFrameLength(4);
    int16_t* data = buffer->int16ChannelData(0);
    for (int i = 0; i < 8; ++i) data[i] = i == 3 ? 32767 : 0;
    const auto energy = Filter::bufferEnergy(*buffer);
    EXPECT_EQ(energy.sampleCount, 8);
    EXPECT_DOUBLE_EQ(energy.peak, 1.0);
}

}  // namespace
}  // namespace velnor
