// The committed-window resampler sums most outputs many at a time; it must
// give, to the bit, what one output after another gives. The reference
// below is that plain loop (mix-down, kernel per phase, taps in order),
// compared on a table of rates, channel counts, offsets and windows at the
// source's edges, on 16-bit and float files.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "capture/echo/committed_window_reader.h"
#include "capture/echo/processor_error.h"
#include "tests/capture/capture_test_support.h"
#include "tests/capture/echo_test_support.h"

namespace velnor::capture {
namespace {

// The plain loop over a whole mixed-down source; an error as its message.
struct ReferenceResult {
    std::vector<float> samples;
    std::optional<std::string> error;
};

ReferenceResult referenceWindow(const std::vector<float>& interleaved, uint32_t channels, double R,
                                const CanonicalWindowRequest& request) {
    const std::string label = request.kind == EchoSourceKind::microphone ? "microphone" : "system-audio";
    const int64_t b = request.startFrame, c = request.frameCount;
    const double g = request.sourceOffsetSeconds;
    const int64_t G = request.committedSampleRate == R
                          ? request.committedFrames
                          : int64_t(std::floor(double(request.committedFrames) / request.committedSampleRate * R));
    const double E = std::max((double(b) / 16000 - g) * R, 0.0);
    const double F = std::min((double(b + c - 1) / 16000 - g) * R, std::nextafter(double(G), 0.0));
    ReferenceResult result{std::vector<float>(size_t(c), 0.0f), std::nullopt};
    if (G < 1 || E > F) return result;
    const int K = std::max(int(std::ceil(R * 0.004)), 1);
    const int64_t first = std::max(int64_t(std::floor(E - K)), int64_t(0));
    const int64_t end = std::min(G, int64_t(std::floor(F + K)) + 1);
    std::vector<double> source(size_t(end - first));
    for (int64_t k = first; k < end; ++k) {
        double sum = 0;
        for (uint32_t ch = 0; ch < channels; ++ch) sum += interleaved[size_t(k) * channels + ch];
        source[size_t(k - first)] = channels > 1 ? sum / channels : sum;
    }
    std::vector<std::optional<ResamplingKernel>> kernels(256);
    for (int64_t i = 0; i < c; ++i) {
        const double X = (double(b + i) / 16000 - g) * R;
        if (X < 0 || X >= double(G)) continue;
        int64_t Z = int64_t(std::floor(X));
        int phase = int(std::round((X - double(Z)) * 256));
        if (phase == 256) phase = 0, Z += 1;
        if (!kernels[size_t(phase)]) kernels[size_t(phase)] = makeResamplingKernel(phase, R, K);
        const ResamplingKernel& kernel = *kernels[size_t(phase)];
        double sum = 0;
        for (int t = -K; t <= K; ++t) {
            const double weight = kernel.weights[size_t(t + K)];
            if (weight == 0) continue;
            const int64_t index = Z + t;
            if (index < 0 || index >= G) continue;
            if (index < first || index >= end) return {{}, "The " + label + " FIR window was incomplete."};
            sum += weight * source[size_t(index - first)];
        }
        if (!std::isfinite(kernel.normalization) || std::abs(kernel.normalization) <= 1e-12 || !std::isfinite(sum))
            return {{}, "The " + label + " FIR weights were invalid."};
        result.samples[size_t(i)] = float(sum / kernel.normalization);
    }
    return result;
}

// A 32-bit float WAV file, so that sources can hold any float, NaN included.
void writeFloatWAV(const std::string& path, const std::vector<float>& interleaved, uint32_t rate, uint16_t channels) {
    std::ofstream out(path, std::ios::binary);
    auto u32 = [&](uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
    auto u16 = [&](uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
    const uint32_t dataBytes = uint32_t(interleaved.size() * 4);
    out.write("RIFF", 4);
    u32(36 + dataBytes);
    out.write("WAVEfmt ", 8);
    u32(16);
    u16(3);  // IEEE float
    u16(channels);
    u32(rate);
    u32(rate * channels * 4);
    u16(uint16_t(channels * 4));
    u16(32);
    out.write("data", 4);
    u32(dataBytes);
    out.write(reinterpret_cast<const char*>(interleaved.data()), std::streamsize(dataBytes));
}

std::vector<float> noise(size_t count, unsigned seed, float amplitude) {
    std::mt19937 random(seed);
    std::uniform_real_distribution<float> value(-amplitude, amplitude);
    std::vector<float> out(count);
    for (auto& v : out) v = value(random);
    return out;
}

bool sameBits(const std::vector<float>& a, const std::vector<float>& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

TEST(EchoResamplerExactness, ManyAtOnceEqualsOneByOneToTheBit) {
    test::TempDir dir;
    struct Case {
        const char* name;
        double rate;
        uint32_t channels;
        bool floatFile;
        int64_t seconds10;          // source length in tenths of a second
        double committedRate;       // f; 0 means the file's rate
        int64_t start, count;       // the canonical window
        double offset;              // g
    };
    const Case cases[] = {
        {"48 kHz mono, the whole second", 48000, 1, false, 20, 0, 0, 16000, 0},
        {"48 kHz mono, mid-file", 48000, 1, true, 30, 0, 8000, 16000, 0},
        {"48 kHz stereo, offset", 48000, 2, true, 30, 0, 4000, 12000, 0.0123457},
        {"48 kHz, window past the committed end", 48000, 1, false, 10, 0, 12000, 8000, 0},
        {"48 kHz, committed at another rate", 48000, 1, true, 20, 44100, 3000, 9000, 0},
        {"44.1 kHz mono, offset", 44100, 1, true, 30, 0, 0, 16000, 0.123},
        {"44.1 kHz stereo, negative offset", 44100, 2, false, 20, 0, 1000, 20000, -0.2},
        {"96 kHz mono", 96000, 1, true, 15, 0, 500, 16000, 0.01},
        {"32 kHz three channels", 32000, 3, true, 15, 0, 100, 16000, 0},
        {"22.05 kHz mono, offset", 22050, 1, true, 20, 0, 0, 16000, 0.05},
        {"16 kHz mono (no resampling)", 16000, 1, true, 20, 0, 77, 16000, 0},
        {"8 kHz interpolation", 8000, 1, true, 20, 0, 0, 16000, 0.001},
        {"11.025 kHz interpolation, offset", 11025, 2, true, 20, 0, 2000, 14000, 0.3},
        {"a short window", 48000, 1, true, 10, 0, 5000, 7, 0},
        {"an odd count of outputs", 44100, 1, true, 10, 0, 1234, 4321, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t frames = size_t(c.rate * double(c.seconds10) / 10);
        const std::string file = dir.str() + (c.floatFile ? "/s.wav" : "/s.caf");
        std::vector<float> samples = noise(frames * c.channels, unsigned(frames), 0.7f);
        if (c.floatFile) writeFloatWAV(file, samples, uint32_t(c.rate), uint16_t(c.channels));
        else echotest::writeCAF(file, samples, c.rate, c.channels);
        const std::vector<float> stored = echotest::readAll(file);
        const double f = c.committedRate > 0 ? c.committedRate : c.rate;
        const int64_t a = int64_t(std::floor(double(frames) / c.rate * f));
        const CanonicalWindowRequest request{file, EchoSourceKind::systemAudio, a, f, c.start, c.count, c.offset,
                                             true, std::nullopt};
        const ReferenceResult expected = referenceWindow(stored, c.channels, c.rate, request);
        ASSERT_FALSE(expected.error) << *expected.error;
        const std::vector<float> out = readCanonicalWindow(request);
        EXPECT_TRUE(sameBits(out, expected.samples));
        size_t differing = 0;
        for (size_t i = 0; i < out.size() && i < expected.samples.size(); ++i)
            if (std::memcmp(&out[i], &expected.samples[i], sizeof(float)) != 0 && differing++ < 3)
                ADD_FAILURE() << "output " << i << ": " << out[i] << " instead of " << expected.samples[i];
    }
}

// A sample that is not finite makes every output whose taps reach it fail
// as the plain loop does, with the same message; outside the taps' reach
// the other outputs are exact.
TEST(EchoResamplerExactness, NonFiniteSamplesFailAsOneByOneDoes) {
    test::TempDir dir;
    const std::string file = dir.str() + "/n.wav";
    struct Case {
        const char* name;
        size_t position;
        float value;
        int64_t start, count;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const Case cases[] = {
        {"NaN in the window", 30000, nan, 0, 16000},
        {"infinity in the window", 12, inf, 0, 16000},
        {"NaN beyond every tap", 47990, nan, 0, 8000},
        {"NaN on a zero-weight tap only", 3 * 3999 + 192, nan, 3800, 200},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<float> samples = noise(48000, 5, 0.5f);
        samples[c.position] = c.value;
        writeFloatWAV(file, samples, 48000, 1);
        const CanonicalWindowRequest request{file, EchoSourceKind::systemAudio, 48000, 48000, c.start, c.count, 0,
                                             true, std::nullopt};
        const ReferenceResult expected = referenceWindow(echotest::readAll(file), 1, 48000, request);
        try {
            const std::vector<float> out = readCanonicalWindow(request);
            EXPECT_FALSE(expected.error) << "expected: " << *expected.error;
            EXPECT_TRUE(sameBits(out, expected.samples));
        } catch (const RemoteEchoCancellationProcessorError& error) {
            ASSERT_TRUE(expected.error) << "unexpected: " << error.what();
            EXPECT_EQ(std::string(error.what()), *expected.error);
        }
    }
}

}  // namespace
}  // namespace velnor::capture
