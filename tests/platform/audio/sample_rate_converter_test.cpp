#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "platform/audio/sample_rate_converter.h"
#include "platform/foundation/error.h"

namespace platform::audio {
namespace {

std::vector<float> sine(double hz, double rate, size_t n, double amplitude = 0.5) {
    std::vector<float> out(n);
    for (size_t i = 0; i < n; ++i)
        out[i] = float(amplitude * std::sin(2 * std::numbers::pi * hz * double(i) / rate));
    return out;
}

double maxErrorInMiddle(const std::vector<float>& got, const std::vector<float>& want, size_t margin) {
    double worst = 0;
    for (size_t i = margin; i + margin < std::min(got.size(), want.size()); ++i)
        worst = std::max(worst, std::fabs(double(got[i]) - want[i]));
    return worst;
}

TEST(SampleRateConverter, ConvertsLengthAndContent) {
    for (double rate : {48000.0, 44100.0}) {
        const size_t n = size_t(rate * 2.5);
        auto converter = SampleRateConverter::make(rate, 16000, 1);
        ASSERT_TRUE(converter);
        std::vector<float> out;
        converter->process(sine(440, rate, n).data(), n, out);
        converter->flush(out);
        EXPECT_EQ(out.size(), size_t(std::llround(double(n) * 16000 / rate))) << rate;
        EXPECT_LT(maxErrorInMiddle(out, sine(440, 16000, out.size()), 200), 2e-3) << rate;
        EXPECT_EQ(converter->inputFramesProcessed(), int64_t(n));
        EXPECT_EQ(converter->outputFramesProduced(), int64_t(out.size()));
    }
}

TEST(SampleRateConverter, StreamingInBlocksMatchesOneCall) {
    const auto input = sine(1000, 44100, 100000);
    auto whole = SampleRateConverter::make(44100, 16000, 1);
    std::vector<float> expected;
    whole->process(input.data(), input.size(), expected);
    whole->flush(expected);
    auto blocks = SampleRateConverter::make(44100, 16000, 1);
    std::vector<float> got;
    for (size_t i = 0; i < input.size();) {
        const size_t n = std::min<size_t>(1 + (i * 31) % 9000, input.size() - i);
        blocks->process(input.data() + i, n, got);
        i += n;
    }
    blocks->flush(got);
    ASSERT_EQ(got.size(), expected.size());
    EXPECT_LT(maxErrorInMiddle(got, expected, 0), 1e-5);
}

TEST(SampleRateConverter, StereoKeepsChannelsApart) {
    const size_t n = 48000;
    const auto left = sine(300, 48000, n), right = sine(700, 48000, n, 0.25);
    std::vector<float> interleaved(2 * n);
    for (size_t i = 0; i < n; ++i) {
        interleaved[2 * i] = left[i];
        interleaved[2 * i + 1] = right[i];
    }
    auto converter = SampleRateConverter::make(48000, 16000, 2);
    std::vector<float> out;
    converter->process(interleaved.data(), n, out);
    converter->flush(out);
    ASSERT_EQ(out.size(), 2 * size_t(16000));
    std::vector<float> l(16000), r(16000);
    for (size_t i = 0; i < 16000; ++i) {
        l[i] = out[2 * i];
        r[i] = out[2 * i + 1];
    }
    EXPECT_LT(maxErrorInMiddle(l, sine(300, 16000, 16000), 200), 2e-3);
    EXPECT_LT(maxErrorInMiddle(r, sine(700, 16000, 16000, 0.25), 200), 2e-3);
}

TEST(SampleRateConverter, RefusesBadRatesAndUseAfterFlush) {
    EXPECT_FALSE(SampleRateConverter::make(0, 16000, 1));
    EXPECT_FALSE(SampleRateConverter::make(48000, NAN, 1));
    EXPECT_FALSE(SampleRateConverter::make(48000, 16000, 0));
    auto converter = SampleRateConverter::make(48000, 16000, 1);
    std::vector<float> out;
    converter->flush(out);
    EXPECT_TRUE(out.empty());
    const float x = 0;
    EXPECT_THROW(converter->process(&x, 1, out), foundation::PlatformError);
    EXPECT_THROW(converter->flush(out), foundation::PlatformError);
}

}  // namespace
}  // namespace platform::audio
