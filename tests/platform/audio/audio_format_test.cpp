#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "platform/audio/audio_converter.h"
#include "platform/audio/audio_format.h"

namespace {

using namespace platform::audio;

TEST(AudioFormat, StandardFormatsAndCommonFormat) {
    struct Case {
        CommonFormat format;
        bool interleaved;
        uint32_t channels;
        uint32_t bytesPerFrame;
    };
    for (const Case& c : {Case{CommonFormat::int16, true, 2, 4}, Case{CommonFormat::float32, false, 2, 4},
                          Case{CommonFormat::float64, true, 3, 24}, Case{CommonFormat::int32, false, 1, 4}}) {
        auto f = AudioFormat::standard(c.format, 48000, c.channels, c.interleaved);
        ASSERT_TRUE(f);
        EXPECT_EQ(f->commonFormat(), c.format);
        EXPECT_EQ(f->streamDescription().bytesPerFrame, c.bytesPerFrame);
        EXPECT_EQ(f->isInterleaved(), c.interleaved || c.channels == 1);
    }
    EXPECT_FALSE(AudioFormat::standard(CommonFormat::int16, 48000, 0, true));
    EXPECT_FALSE(AudioFormat::standard(CommonFormat::int16, NAN, 1, true));
    EXPECT_FALSE(AudioFormat::standard(CommonFormat::int16, 0, 1, true));

    AudioStreamDescription d24{44100, kAudioFormatLinearPCM, kFormatFlagIsSignedInteger | kFormatFlagIsPacked,
                               6, 1, 6, 2, 24};
    auto f24 = AudioFormat::fromStreamDescription(d24);
    ASSERT_TRUE(f24);
    EXPECT_EQ(f24->commonFormat(), CommonFormat::other);
    d24.bytesPerFrame = 5;
    EXPECT_FALSE(AudioFormat::fromStreamDescription(d24));
}

TEST(AudioConverter, ConvertsLayoutsAndSampleTypesAtOneRate) {
    auto from = *AudioFormat::standard(CommonFormat::float32, 16000, 2, false);
    auto to = *AudioFormat::standard(CommonFormat::int16, 16000, 2, true);
    EXPECT_FALSE(AudioConverter::make(from, *AudioFormat::standard(CommonFormat::int16, 48000, 2, true)));
    EXPECT_FALSE(AudioConverter::make(from, *AudioFormat::standard(CommonFormat::int16, 16000, 1, true)));
    auto converter = AudioConverter::make(from, to);
    ASSERT_TRUE(converter);
    auto in = PCMBuffer::make(from, 4);
    in->setFrameLength(4);
    const float left[4] = {0.5f, -1.0f, 1.5f, NAN}, right[4] = {0.25f, 1.0f, -2.0f, 1.0f / 32768};
    std::memcpy(in->floatChannelData(0), left, sizeof left);
    std::memcpy(in->floatChannelData(1), right, sizeof right);
    auto out = PCMBuffer::make(to, 4);
    EXPECT_EQ(converter->convert(*in, *out), 4u);
    const int16_t expected[8] = {16384, 8192, -32768, 32767, 32767, -32768, 0, 1};
    EXPECT_EQ(std::memcmp(out->int16ChannelData(0), expected, sizeof expected), 0);

    // Back to float, and through a 24-bit big-endian layout and back.
    auto wide = *AudioFormat::fromStreamDescription(
        {16000, kAudioFormatLinearPCM, kFormatFlagIsSignedInteger | kFormatFlagIsPacked | kFormatFlagIsBigEndian, 6, 1,
         6, 2, 24});
    auto to24 = AudioConverter::make(to, wide);
    auto mid = PCMBuffer::make(wide, 4);
    to24->convert(*out, *mid);
    EXPECT_EQ(mid->data(0)[0], 0x40);  // 0.5 big-endian
    auto back = AudioConverter::make(wide, from);
    auto result = PCMBuffer::make(from, 4);
    back->convert(*mid, *result);
    EXPECT_FLOAT_EQ(result->floatChannelData(0)[0], 0.5f);
    EXPECT_FLOAT_EQ(result->floatChannelData(1)[1], 1.0f - 1.0f / 32768);

    // A buffer of another format is refused.
    EXPECT_ANY_THROW(converter->convert(*out, *out));
}

}  // namespace
