// The processing progress of a session: stage bands, time and measured
// work, and a shown value that never goes back.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "capture/echo/processing_progress.h"

namespace velnor {
namespace {

using Stage = SessionProcessingProgress::Stage;
using platform::foundation::UUID;

TEST(SessionProcessingProgress, StartsAtTheBottomOfItsStageBand) {
    const UUID run = UUID::random();
    const std::tuple<Stage, bool, Stage, int> cases[] = {
        {Stage::preparingAudio, true, Stage::preparingAudio, 0},
        {Stage::transcribing, true, Stage::transcribing, 20},
        {Stage::identifyingSpeakers, false, Stage::identifyingSpeakers, 65},
        {Stage::labellingSpeakers, true, Stage::labellingSpeakers, 92},
        {Stage::labellingSpeakers, false, Stage::savingTranscript, 98},
    };
    for (auto [start, labels, stage, percent] : cases) {
        auto p = SessionProcessingProgress::make(run, -5, labels, start);
        EXPECT_EQ(p.audioSeconds, 0);
        EXPECT_EQ(p.snapshot(), (SessionProcessingProgress::Snapshot{stage, percent}));
    }
    EXPECT_EQ(SessionProcessingProgress::stageFromRaw(4), Stage::savingTranscript);
    EXPECT_FALSE(SessionProcessingProgress::stageFromRaw(5).has_value());
    EXPECT_FALSE(SessionProcessingProgress::stageFromRaw(-1).has_value());
}

TEST(SessionProcessingProgress, StagesOnlyMoveForward) {
    const UUID run = UUID::random();
    auto p = SessionProcessingProgress::make(run, 600, false, Stage::transcribing);
    p.advanceTime(0.5, false, run, 1);
    auto before = p;
    p.advance(Stage::preparingAudio, run);
    p.advance(Stage::transcribing, run);
    p.advance(Stage::savingTranscript, UUID::random());
    EXPECT_EQ(p, before);
    p.advance(Stage::labellingSpeakers, run);
    EXPECT_EQ(p.stage, Stage::savingTranscript) << "no speaker labels";
    EXPECT_EQ(p.activeStageSeconds, 0);
    EXPECT_EQ(p.measuredFraction, 0);
    EXPECT_EQ(p.displayedPercent, before.displayedPercent) << "climbs into the new band through time";
}

TEST(SessionProcessingProgress, TimeApproachesTheTargetUnderTheCap) {
    const UUID run = UUID::random();
    auto p = SessionProcessingProgress::make(run, 600, true, Stage::transcribing);
    double previous = p.displayedPercent;
    for (int tick = 0; tick < 240; ++tick) {  // 60 s of 0.25 s ticks
        p.advanceTime(std::nullopt, false, run, 0.25);
        ASSERT_GE(p.displayedPercent, previous);
        previous = p.displayedPercent;
    }
    EXPECT_NEAR(p.displayedPercent, 60.5, 0.3) << "20 + 0.9 × 45 after τ = 60 s";
    for (int tick = 0; tick < 100000; ++tick) p.advanceTime(std::nullopt, false, run, 0.25);
    EXPECT_LE(p.displayedPercent, 64);
    EXPECT_EQ(p.snapshot().percent, 64);

    auto measured = SessionProcessingProgress::make(run, 600, true, Stage::transcribing);
    for (int tick = 0; tick < 200; ++tick) measured.advanceTime(1.0, false, run, 0.25);
    EXPECT_NEAR(measured.displayedPercent, 64, 1e-9) << "a finished stage stops at its cap";
}

TEST(SessionProcessingProgress, IgnoredTicks) {
    const UUID run = UUID::random();
    auto p = SessionProcessingProgress::make(run, 100, true, Stage::preparingAudio);
    p.advanceTime(0.2, false, run, 0.25);
    const auto before = p;
    const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
    for (double elapsed : {0.0, -1.0, inf, nan}) p.advanceTime(0.9, false, run, elapsed);
    p.advanceTime(0.9, true, run, 1);
    p.advanceTime(0.9, false, UUID::random(), 1);
    EXPECT_EQ(p, before);
    p.advanceTime(0.8, false, run, 0.25);
    p.advanceTime(0.5, false, run, 0.25);
    EXPECT_EQ(p.measuredFraction, 0.8);
    p.advanceTime(nan, false, run, 0.25);
    EXPECT_EQ(p.measuredFraction, 0.8);
}

TEST(SessionProcessingProgress, SnapshotRoundsAndCompletes) {
    const UUID run = UUID::random();
    auto p = SessionProcessingProgress::make(run, 0, true, Stage::savingTranscript);
    p.displayedPercent = 98.6;
    EXPECT_EQ(p.snapshot(), (SessionProcessingProgress::Snapshot{Stage::savingTranscript, 99}));
    p.displayedPercent = 98.5;
    EXPECT_EQ(p.snapshot().percent, 99) << "halves away from zero";
    p.displayedPercent = 99.7;
    EXPECT_EQ(p.snapshot().percent, 99);
    p.isComplete = true;
    p.displayedPercent = 100;
    EXPECT_EQ(p.snapshot().percent, 100);
    const auto done = p;
    p.advanceTime(1.0, false, run, 1);
    p.advance(Stage::savingTranscript, run);
    EXPECT_EQ(p, done);
}

}  // namespace
}  // namespace velnor
