#include "speechkit/shared/asr_constants.h"

#include <gtest/gtest.h>

namespace sondrel {
namespace {

TEST(ASRConstants, EncoderFramesRoundUpAndNegativeCountsTowardZero) {
    const std::pair<int64_t, int64_t> cases[] = {
        {0, 0}, {1, 1}, {1280, 1}, {1281, 2}, {240000, 188}, {-1281, -1}, {-1280, -1}, {-1, 0},
    };
    for (auto [samples, frames] : cases) EXPECT_EQ(ASRConstants::calculateEncoderFrames(samples), frames) << samples;
}

TEST(ASRConstants, MinimumRequiredSamplesTruncatesThreeTenthsOfTheRate) {
    const std::pair<int64_t, int64_t> cases[] = {{16000, 4800}, {44100, 13230}, {22050, 6615}, {8000, 2400}, {1, 0}};
    for (auto [rate, samples] : cases) EXPECT_EQ(ASRConstants::minimumRequiredSamples(rate), samples) << rate;
}

TEST(ASRConstants, FramingAgreesWithItself) {
    using namespace ASRConstants;
    EXPECT_EQ(samplesPerEncoderFrame, melHopSize * encoderSubsampling);
    EXPECT_EQ(maxModelSamples, static_cast<int>(maxDurationSeconds * sampleRate));
    EXPECT_DOUBLE_EQ(secondsPerEncoderFrame, static_cast<double>(samplesPerEncoderFrame) / sampleRate);
    EXPECT_EQ(sentencePieceWordBoundary, "\xE2\x96\x81");
    EXPECT_EQ(punctuationTokens, (std::array<int, 3>{7883, 7952, 7948}));
}

}  // namespace
}  // namespace sondrel
