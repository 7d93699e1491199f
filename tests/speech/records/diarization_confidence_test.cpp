#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <vector>

#include "platform/crypto/sha256.h"
#include "speech/records/diarization_confidence.h"
#include "speech/records/pcm.h"

namespace velnor {
namespace {

using Kind = DiarizationWorkerConfidencePagingError::Kind;
constexpr size_t kLanes = kDiarizationLaneCount;

// Sample count whose centred frame count is frames.
uint64_t samplesFor(uint64_t frames) { return (frames - 1) * 160 - 112; }

struct Attempt {
    uint64_t samples = 0;
    double offset = 0;
    std::vector<float> scores;  // frame-major
    DiarizationWorkerConfidenceDescriptor descriptor;
    DiarizationWorkerCoverage coverage;

    uint64_t frames() const { return scores.size() / kLanes; }

    DiarizationWorkerConfidencePage page(uint64_t start, uint32_t count) const {
        const std::span<const float> rows(scores.data() + start * kLanes, size_t{count} * kLanes);
        return {start, count, littleEndianFloat32Bytes(rows)};
    }

    DiarizationWorkerConfidenceAssembler assembler() const {
        return DiarizationWorkerConfidenceAssembler(descriptor, coverage, samples, offset);
    }
};

Attempt attempt(uint64_t samples, double offset, std::function<float(uint64_t frame, size_t lane)> score) {
    Attempt a;
    a.samples = samples;
    a.offset = offset;
    const uint64_t frames = *centeredFrameCount(samples);
    for (uint64_t f = 0; f < frames; ++f)
        for (size_t k = 0; k < kLanes; ++k) a.scores.push_back(score(f, k));
    a.coverage = {samples, 9, frames, frames, 0, 0.01};
    a.descriptor.model = DiarizationWorkerModelIdentity::pinned();
    a.descriptor.laneIDs = diarizationLaneIdentifiers();
    a.descriptor.timelineOffsetSeconds = offset;
    a.descriptor.frameCount = frames;
    a.descriptor.scoresSHA256 = platform::crypto::sha256Hex(littleEndianFloat32Bytes(a.scores));
    return a;
}

Kind failureKind(const std::function<void()>& step) {
    try {
        step();
    } catch (const DiarizationWorkerConfidencePagingError& e) {
        return e.kind();
    }
    ADD_FAILURE() << "no paging error";
    return Kind::incompleteResult;
}

TEST(DiarizationConfidenceAssembler, DescriptorChecks) {
    const Attempt base = attempt(160, 30, [](uint64_t, size_t) { return 0.25f; });
    struct Case {
        const char* name;
        std::function<void(Attempt&)> edit;
        bool accepted;
    };
    const std::vector<Case> cases = {
        {"as finalized", [](Attempt&) {}, true},
        {"digest in upper case",
         [](Attempt& a) {
             for (char& c : a.descriptor.scoresSHA256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         },
         true},
        {"model digest in upper case",
         [](Attempt& a) {
             for (char& c : a.descriptor.model.manifestSHA256)
                 c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         },
         false},
        {"no samples", [](Attempt& a) { a.samples = 0; a.coverage.acceptedSampleCount = 0; }, false},
        {"count other than the coverage's", [](Attempt& a) { a.samples = 161; }, false},
        {"more than eight hours",
         [](Attempt& a) { a.samples = a.coverage.acceptedSampleCount = kDiarizationMaximumAttemptSamples + 1; },
         false},
        {"centred count off", [](Attempt& a) { a.coverage.centeredMelFrameCount = 3; }, false},
        {"finalized count short", [](Attempt& a) { a.coverage.finalizedOutputFrameCount = 1; }, false},
        {"tentative frames left", [](Attempt& a) { a.coverage.tentativeOutputFrameCount = 1; }, false},
        {"coverage frame duration off", [](Attempt& a) { a.coverage.outputFrameDurationSeconds = 0.0100000001; }, false},
        {"descriptor frame count off", [](Attempt& a) { a.descriptor.frameCount = 3; }, false},
        {"descriptor frame duration off", [](Attempt& a) { a.descriptor.frameDurationSeconds = 0.02; }, false},
        {"offset off by the least amount",
         [](Attempt& a) { a.descriptor.timelineOffsetSeconds = std::nextafter(30.0, 31.0); },
         false},
        {"negative offset", [](Attempt& a) { a.offset = a.descriptor.timelineOffsetSeconds = -1; }, false},
        {"NaN offset",
         [](Attempt& a) { a.offset = a.descriptor.timelineOffsetSeconds = std::numeric_limits<double>::quiet_NaN(); },
         false},
        {"lane with a leading zero", [](Attempt& a) { a.descriptor.laneIDs[3] = "nemotron3_lane_03"; }, false},
        {"lanes in another order", [](Attempt& a) { std::swap(a.descriptor.laneIDs[0], a.descriptor.laneIDs[1]); },
         false},
        {"a ninth lane", [](Attempt& a) { a.descriptor.laneIDs.push_back("nemotron3_lane_8"); }, false},
        {"digest of 63 characters", [](Attempt& a) { a.descriptor.scoresSHA256.pop_back(); }, false},
        {"digest with a non-hex character", [](Attempt& a) { a.descriptor.scoresSHA256[10] = 'g'; }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Attempt a = base;
        c.edit(a);
        if (c.accepted) EXPECT_NO_THROW(a.assembler());
        else EXPECT_EQ(failureKind([&] { a.assembler(); }), Kind::invalidDescriptor);
    }
}

TEST(DiarizationConfidenceAssembler, PageChecks) {
    const Attempt a = attempt(208, 0, [](uint64_t f, size_t k) { return (f + k) % 2 ? 1.0f : 0.0f; });  // 3 frames
    auto scoreBytes = [](float value) { return littleEndianFloat32Bytes(std::vector<float>{value}); };
    struct Case {
        const char* name;
        std::function<DiarizationWorkerConfidencePage()> page;
        bool accepted;
    };
    const std::vector<Case> cases = {
        {"first page, scores exactly 0 and 1", [&] { return a.page(0, 2); }, true},
        {"first page starting at frame 1", [&] { return a.page(1, 1); }, false},
        {"page of no frames", [&] { return DiarizationWorkerConfidencePage{0, 0, {}}; }, false},
        {"page of 32,769 frames",
         [&] { return DiarizationWorkerConfidencePage{0, 32769, std::vector<uint8_t>(32769 * kLanes * 4)}; }, false},
        {"page ending past the last frame",
         [&] { return DiarizationWorkerConfidencePage{0, 4, std::vector<uint8_t>(4 * kLanes * 4)}; }, false},
        {"one byte short",
         [&] {
             auto p = a.page(0, 1);
             p.littleEndianScores.pop_back();
             return p;
         },
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto assembler = a.assembler();
        if (c.accepted) EXPECT_NO_THROW(assembler.acceptPage(c.page()));
        else EXPECT_EQ(failureKind([&] { assembler.acceptPage(c.page()); }), Kind::invalidPage);
    }
    for (float bad : {1.0000001f, -0.0000001f, std::numeric_limits<float>::quiet_NaN(),
                      std::numeric_limits<float>::infinity()}) {
        SCOPED_TRACE(bad);
        auto assembler = a.assembler();
        auto page = a.page(0, 1);
        const auto bytes = scoreBytes(bad);
        std::copy(bytes.begin(), bytes.end(), page.littleEndianScores.begin() + 12);
        EXPECT_EQ(failureKind([&] { assembler.acceptPage(page); }), Kind::invalidPage);
        // An abandoned assembler takes nothing more, not even a valid page.
        EXPECT_EQ(failureKind([&] { assembler.acceptPage(a.page(0, 1)); }), Kind::invalidPage);
        EXPECT_EQ(failureKind([&] { (void)assembler.complete(); }), Kind::incompleteResult);
    }
}

TEST(DiarizationConfidenceAssembler, PagesInOrderCompleteAgainstAnIndependentDigest) {
    // 3 frames of 0.25 on every lane; the digest was computed outside this code.
    Attempt a = attempt(208, 12.5, [](uint64_t, size_t) { return 0.25f; });
    a.descriptor.scoresSHA256 = "ac331442acbaaf083aad0a6bd112e3e02c70b084bea714703b2e1c93eeeccffd";
    auto assembler = a.assembler();
    assembler.acceptPage(a.page(0, 2));
    assembler.acceptPage(a.page(2, 1));
    const auto result = assembler.complete();
    EXPECT_EQ(result.model, DiarizationWorkerModelIdentity::pinned());
    EXPECT_EQ(result.coverage, a.coverage);
    EXPECT_EQ(result.speakerConfidenceTimeline,
              (DiarizationWorkerConfidenceTimeline{diarizationLaneIdentifiers(), 0.01, 12.5, 3, a.scores}));
    EXPECT_TRUE(result.activeLanes.empty());
}

TEST(DiarizationConfidenceAssembler, FullPagesThenAShortLastPage) {
    const uint64_t frames = kDiarizationMaximumPageFrames + 5;
    const Attempt a = attempt(samplesFor(frames), 0, [](uint64_t f, size_t k) {
        return static_cast<float>((f * 7 + k * 3) % 101) / 100.0f;
    });
    ASSERT_EQ(a.frames(), frames);

    auto assembler = a.assembler();
    std::vector<DiarizationConfidencePageRange> asked;
    while (auto range = assembler.nextPageRange()) {
        asked.push_back(*range);
        assembler.acceptPage(a.page(range->frameStart, range->frameCount));
    }
    ASSERT_EQ(asked.size(), 2u);
    EXPECT_EQ(asked[0].frameStart, 0u);
    EXPECT_EQ(asked[0].frameCount, kDiarizationMaximumPageFrames);
    EXPECT_EQ(asked[1].frameStart, kDiarizationMaximumPageFrames);
    EXPECT_EQ(asked[1].frameCount, 5u);
    EXPECT_EQ(assembler.complete().speakerConfidenceTimeline.scores, a.scores);

    auto short1 = a.assembler();
    short1.acceptPage(a.page(0, kDiarizationMaximumPageFrames));
    short1.acceptPage(a.page(kDiarizationMaximumPageFrames, 4));
    EXPECT_EQ(failureKind([&] { (void)short1.complete(); }), Kind::incompleteResult);

    auto reversed = a.assembler();
    EXPECT_EQ(failureKind([&] { reversed.acceptPage(a.page(kDiarizationMaximumPageFrames, 5)); }), Kind::invalidPage);
}

TEST(DiarizationConfidenceAssembler, DigestMustMatchCharacterForCharacter) {
    struct Case {
        const char* name;
        std::function<void(Attempt&)> edit;
    };
    const std::vector<Case> cases = {
        {"digest in upper case",
         [](Attempt& a) {
             for (char& c : a.descriptor.scoresSHA256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         }},
        {"digest of other scores",
         [](Attempt& a) {
             auto other = a.scores;
             other[5] = 0.5f;
             a.descriptor.scoresSHA256 = platform::crypto::sha256Hex(littleEndianFloat32Bytes(other));
         }},
        {"digest of the pages in another order",
         [](Attempt& a) {
             std::vector<float> swapped(a.scores.begin() + kLanes, a.scores.end());
             swapped.insert(swapped.end(), a.scores.begin(), a.scores.begin() + kLanes);
             a.descriptor.scoresSHA256 = platform::crypto::sha256Hex(littleEndianFloat32Bytes(swapped));
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Attempt a = attempt(160, 0, [](uint64_t f, size_t k) { return f == 0 ? 0.125f * k : 0.9f; });
        c.edit(a);
        auto assembler = a.assembler();
        assembler.acceptPage(a.page(0, 1));
        assembler.acceptPage(a.page(1, 1));
        EXPECT_EQ(failureKind([&] { (void)assembler.complete(); }), Kind::incompleteResult);
    }
}

// ----------------------------------------------------------- active lanes

DiarizationWorkerConfidenceTimeline timeline(uint64_t frames, double offset,
                                             std::function<float(uint64_t frame, size_t lane)> score) {
    DiarizationWorkerConfidenceTimeline t{diarizationLaneIdentifiers(), 0.01, offset, frames, {}};
    for (uint64_t f = 0; f < frames; ++f)
        for (size_t k = 0; k < kLanes; ++k) t.scores.push_back(score(f, k));
    return t;
}

TEST(DiarizationActiveLanes, RunsOfAtLeastTwentyFramesAboveTheThresholdBecomeSegments) {
    struct Case {
        const char* name;
        uint64_t first, count;  // active run on lane 2
        float level;
        size_t segments;
    };
    const Case cases[] = {
        {"twenty frames", 10, 20, 0.9f, 1},
        {"nineteen frames", 10, 19, 0.9f, 0},
        {"exactly the threshold is inactive", 10, 40, 0.5f, 0},
        {"just above the threshold", 10, 20, 0.50001f, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto t = timeline(101, 0, [&](uint64_t f, size_t k) {
            return k == 2 && f >= c.first && f < c.first + c.count ? c.level : 0.0f;
        });
        const auto lanes = deriveDiarizationActiveLanes(t, 16000);
        ASSERT_EQ(lanes.size(), c.segments);
        if (c.segments) {
            EXPECT_EQ(lanes[0].laneID, "nemotron3_lane_2");
            EXPECT_EQ(lanes[0].laneIndex, 2);
            EXPECT_EQ(lanes[0].segments[0].startFrame, c.first);
            EXPECT_EQ(lanes[0].segments[0].endFrame, c.first + c.count);
        }
    }
}

TEST(DiarizationActiveLanes, RunToTheLastFrameIsClippedToTheEndOfTheAudio) {
    // Offset 30 s and one second of audio: 101 frames, the last starting at 31.00.
    const auto t = timeline(101, 30, [](uint64_t f, size_t k) { return k == 0 && f >= 80 ? 0.8f : 0.1f; });
    const auto lanes = deriveDiarizationActiveLanes(t, 16000);
    ASSERT_EQ(lanes.size(), 1u);
    const auto& segment = lanes[0].segments.at(0);
    EXPECT_EQ(segment.startFrame, 80u);
    EXPECT_EQ(segment.endFrame, 101u);
    EXPECT_DOUBLE_EQ(segment.startTimeSeconds, 30.8);
    EXPECT_EQ(segment.endTimeSeconds, 31.0);
    EXPECT_LE(segment.endTimeSeconds, 30 + 16000.0 / 16000);
}

TEST(DiarizationActiveLanes, LaneFiguresSumOverItsSegments) {
    // Lane 1: runs at frames 0-24 (0.6) and 50-79 (0.8, one frame 1.0), a
    // dropped short run at 90-94 (0.95); lane 4: only a dropped run.
    const auto t = timeline(120, 2, [](uint64_t f, size_t k) -> float {
        if (k == 1) {
            if (f < 25) return 0.6f;
            if (f == 60) return 1.0f;
            if (f >= 50 && f < 80) return 0.8f;
            if (f >= 90 && f < 95) return 0.95f;
            return 0.2f;
        }
        if (k == 4) return f < 10 ? 0.99f : 0.0f;
        return 0.0f;
    });
    const auto lanes = deriveDiarizationActiveLanes(t, samplesFor(120));
    ASSERT_EQ(lanes.size(), 1u) << "a lane whose only run is dropped yields nothing";
    const auto& lane = lanes[0];
    EXPECT_EQ(lane.laneIndex, 1);
    ASSERT_EQ(lane.segments.size(), 2u);
    EXPECT_EQ(lane.segments[0].startFrame, 0u);
    EXPECT_EQ(lane.segments[0].endFrame, 25u);
    EXPECT_EQ(lane.segments[1].startFrame, 50u);
    EXPECT_EQ(lane.segments[1].endFrame, 80u);
    EXPECT_EQ(lane.activeFrameCount, 55u);
    EXPECT_DOUBLE_EQ(lane.firstSpeechSeconds, 2.0);
    EXPECT_NEAR(lane.coalescedSpeechDurationSeconds, 0.55, 1e-9);
    EXPECT_NEAR(lane.segments[0].meanActivityProbability, 0.6, 1e-6);
    EXPECT_NEAR(lane.segments[1].meanActivityProbability, (29 * 0.8 + 1.0) / 30, 1e-6);
    EXPECT_NEAR(lane.meanActiveProbability, (25 * 0.6 + 29 * 0.8 + 1.0) / 55, 1e-6);
    EXPECT_EQ(lane.maximumProbability, 1.0);
}

TEST(DiarizationActiveLanes, MaximumCountsFramesOutsideSegments) {
    const auto t = timeline(101, 0, [](uint64_t f, size_t k) -> float {
        if (k != 7) return 0.0f;
        if (f == 95) return 0.97f;  // a lone frame, no segment of its own
        return f < 30 ? 0.7f : 0.0f;
    });
    const auto lanes = deriveDiarizationActiveLanes(t, 16000);
    ASSERT_EQ(lanes.size(), 1u);
    EXPECT_EQ(lanes[0].laneIndex, 7);
    EXPECT_NEAR(lanes[0].maximumProbability, 0.97, 1e-6);
    EXPECT_TRUE(deriveDiarizationActiveLanes({{}, 0.01, 0, 0, {}}, 0).empty());
}

TEST(DiarizationActiveLanes, CompletedResultCarriesTheDerivedLanes) {
    const Attempt a = attempt(16000, 5, [](uint64_t f, size_t k) { return k == 3 && f < 40 ? 0.75f : 0.0f; });
    auto assembler = a.assembler();
    assembler.acceptPage(a.page(0, static_cast<uint32_t>(a.frames())));
    const auto result = assembler.complete();
    ASSERT_EQ(result.activeLanes.size(), 1u);
    EXPECT_EQ(result.activeLanes[0].laneID, "nemotron3_lane_3");
    EXPECT_EQ(result.activeLanes[0].segments.at(0).endFrame, 40u);
    EXPECT_DOUBLE_EQ(result.activeLanes[0].segments.at(0).endTimeSeconds, 5.4);
}

}  // namespace
}  // namespace velnor
