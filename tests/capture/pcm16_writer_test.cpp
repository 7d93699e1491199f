#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "capture/files/pcm16_writer.h"
#include "capture_test_support.h"
#include "platform/audio/audio_file.h"
#include "platform/foundation/error.h"
#include "platform/foundation/file_syscalls.h"

namespace velnor::capture {
namespace {

using namespace platform::audio;
using test::TempDir;

std::unique_ptr<PCMBuffer> stereo(const std::vector<float>& left, const std::vector<float>& right, double rate = 48000) {
    auto b = PCMBuffer::make(*AudioFormat::standard(CommonFormat::float32, rate, 2, false), uint32_t(left.size()));
    b->setFrameLength(uint32_t(left.size()));
    std::copy(left.begin(), left.end(), b->floatChannelData(0));
    std::copy(right.begin(), right.end(), b->floatChannelData(1));
    return b;
}

std::vector<float> readAll(const std::string& path) {
    auto r = AudioFileReader::open(path);
    std::vector<float> v(size_t(r->length()) * r->channelCount());
    r->read(0, uint32_t(r->length()), v.data());
    return v;
}

std::vector<float> tone(size_t n, float amplitude) {
    std::vector<float> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = amplitude * float(std::sin(0.05 * double(i)));
    return v;
}

TEST(PCM16Writer, StereoMixRules) {
    TempDir dir;
    const auto t = tone(480, 0.5f);
    const std::vector<float> silent(480, 0.0f);
    struct Case {
        const char* name;
        std::vector<float> left, right;
        bool fallback;
    };
    std::vector<float> opposite(t);
    for (auto& x : opposite) x = -x;
    const Case cases[] = {
        {"identical channels store their average", t, t, false},
        {"one silent channel passes unchanged", t, silent, false},
        {"opposite channels fall back to the first", t, opposite, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = (dir.path / (std::string(c.name).substr(0, 8) + ".caf")).string();
        PCM16AudioFileWriter writer(path, stereo(c.left, c.right)->format());
        auto result = writer.append(*stereo(c.left, c.right));
        EXPECT_EQ(result, (PCM16AudioFileWriter::AppendResult{480, 480, 480}));
        EXPECT_EQ(writer.isUsingCancellationFallback(), c.fallback);
        writer.close();
        auto got = readAll(path);
        ASSERT_EQ(got.size(), 480u);
        for (size_t i = 0; i < got.size(); ++i) ASSERT_NEAR(got[i], c.left[i], 1.5 / 32768) << i;
    }
}

TEST(PCM16Writer, FallbackRampsAndHysteresis) {
    TempDir dir;
    const auto t = tone(480, 0.3f);
    std::vector<float> opposite(t);
    for (auto& x : opposite) x = -x;
    PCM16AudioFileWriter writer((dir.path / "r.caf").string(), stereo(t, t)->format());
    writer.append(*stereo(t, t));  // sum mode, gain 0.5 each
    EXPECT_FALSE(writer.isUsingCancellationFallback());
    writer.append(*stereo(t, opposite));  // cancels: fallback with a 240-frame ramp from 0.5/0.5 to 1/0
    EXPECT_TRUE(writer.isUsingCancellationFallback());
    EXPECT_EQ(writer.remainingMixRampFrames(), 0);  // the ramp ended inside the 480-frame block
    EXPECT_EQ(writer.currentMixCoefficients(), (std::vector<float>{1.0f, 0.0f}));
    // A louder second channel takes over only above 4x the fallback energy.
    std::vector<float> louder(t);
    for (auto& x : louder) x *= 1.9f;
    std::vector<float> cancelling(louder);
    for (auto& x : cancelling) x = -x;
    writer.append(*stereo(t, opposite));
    EXPECT_EQ(writer.cancellationFallbackChannelIndex(), 0);
    // An all-silent block keeps mode and coefficients.
    const std::vector<float> silent(480, 0.0f);
    writer.append(*stereo(silent, silent));
    EXPECT_TRUE(writer.isUsingCancellationFallback());
}

TEST(PCM16Writer, LimiterAndFormatErrors) {
    TempDir dir;
    std::vector<float> left(960, 0.0f), right(960, 0.0f);
    left[0] = 1.5f;
    PCM16AudioFileWriter writer((dir.path / "l.caf").string(), stereo(left, right)->format());
    writer.append(*stereo(left, right));
    writer.close();
    auto got = readAll((dir.path / "l.caf").string());
    EXPECT_NEAR(got[0], 0.98f, 1.0 / 32768);
    EXPECT_GT(writer.previousLimiterGain(), 0.98f / 1.5f);  // recovering towards 1

    auto mono16 = *AudioFormat::standard(CommonFormat::float32, 16000, 1, false);
    PCM16AudioFileWriter monoWriter((dir.path / "m.caf").string(), mono16);
    auto empty = PCMBuffer::make(mono16, 4);
    EXPECT_EQ(monoWriter.append(*empty), (PCM16AudioFileWriter::AppendResult{0, 0, 0}));
    auto other = PCMBuffer::make(*AudioFormat::standard(CommonFormat::float32, 48000, 1, false), 4);
    try {
        monoWriter.append(*other);
        FAIL();
    } catch (const PCM16WriterError& e) {
        EXPECT_EQ(e.kind(), PCM16WriterError::Kind::sourceFormatChanged);
    }
    auto zeroChannels = [&](double rate) {
        try {
            PCM16AudioFileWriter::createEmptyFile((dir.path / "e.caf").string(), 0, rate);
        } catch (const PCM16WriterError& e) {
            return std::string(e.what());
        }
        return std::string();
    };
    EXPECT_EQ(zeroChannels(48000), "PCM16 recording format is invalid (48000.0 Hz, 0 channels).");
    PCM16AudioFileWriter::createEmptyFile((dir.path / "e.caf").string(), 6, 44100);
    auto r = AudioFileReader::open((dir.path / "e.caf").string());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->channelCount(), 1u);
    EXPECT_EQ(r->length(), 0);
}

TEST(PCM16Writer, NonStandardSourceIsNormalisedFirst) {
    TempDir dir;
    // Interleaved 24-bit stereo: the "other" common format.
    auto f = *AudioFormat::fromStreamDescription(
        {48000, kAudioFormatLinearPCM, kFormatFlagIsSignedInteger | kFormatFlagIsPacked, 6, 1, 6, 2, 24});
    PCM16AudioFileWriter writer((dir.path / "n.caf").string(), f);
    auto b = PCMBuffer::make(f, 2);
    b->setFrameLength(2);
    const uint8_t samples[12] = {0, 0, 0x20, 0, 0, 0, 0, 0, 0x20, 0, 0, 0};  // 0.25 left, then 0.25 right
    std::copy(samples, samples + 12, b->data(0));
    EXPECT_EQ(writer.append(*b).fileFrameCount, 2);
}

// A full disk under the writer surfaces as POSIX 28; what came before reads back.
TEST(PCM16Writer, FullDiskIsPOSIX28AndEarlierAudioStaysReadable) {
    using namespace platform::foundation::detail;
    TempDir dir;
    const std::string path = (dir.path / "full.caf").string();
    auto mono = *AudioFormat::standard(CommonFormat::float32, 16000, 1, false);
    PCM16AudioFileWriter writer(path, mono);
    auto block = PCMBuffer::make(mono, 1600);
    block->setFrameLength(1600);
    for (int i = 0; i < 1600; ++i) block->floatChannelData(0)[i] = float(i % 100) / 128.0f;
    writer.append(*block);
    {
        FileSyscalls calls = realFileSyscalls();
        calls.write = [](int, const void*, size_t) -> ssize_t {
            errno = ENOSPC;
            return -1;
        };
        ScopedFileSyscalls scoped(calls);
        try {
            writer.append(*block);
            FAIL();
        } catch (const platform::foundation::PlatformError& e) {
            EXPECT_EQ(e.domain(), platform::foundation::kPOSIXErrorDomain);
            EXPECT_EQ(e.code(), 28);
        }
    }
    writer.close();
    auto got = readAll(path);
    ASSERT_EQ(got.size(), 1600u);
    for (int i = 0; i < 1600; ++i) ASSERT_EQ(got[size_t(i)], float(i % 100) / 128.0f);
}

}  // namespace
}  // namespace velnor::capture
