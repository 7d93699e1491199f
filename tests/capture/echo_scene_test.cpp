// Echo scenes from synthetic speech: the far side played into the room
// (a decaying impulse response, a delay) plus the near side talking. The
// canceller must remove the echo while the near side survives. Thresholds,
// not golden samples.

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <random>

#include "capture/echo/incremental_processor.h"
#include "capture/echo/ten_millisecond_engine.h"
#include "platform/audio/sample_rate_converter.h"
#include "tests/capture/capture_test_support.h"
#include "tests/capture/echo_test_support.h"

namespace velnor::capture {
namespace {

using echotest::readAll;
using echotest::speech;
using echotest::writeCAF;

constexpr int kRate = 16000;

struct SceneVoices {
    std::vector<float> far;
    std::vector<float> near;
};

// espeak-ng is slow enough that the voices are made once for all scenes.
const SceneVoices& voices(const std::string& directory) {
    static SceneVoices made = [&] {
        SceneVoices v;
        const char* farLines[] = {
            "Thank you for seeing me today. The week was difficult, and I did not sleep very well.",
            "On Tuesday I argued with my brother about the house, and afterwards I felt tired and angry.",
            "I keep thinking about what you said last time, about noticing the feeling before it grows.",
            "Some mornings are easier than others. I walked to the river twice and that helped a little.",
        };
        while (v.far.size() < size_t(46 * kRate)) {
            for (const char* line : farLines) {
                auto s = speech(directory, line, "en-us");
                v.far.insert(v.far.end(), s.begin(), s.end());
                v.far.insert(v.far.end(), size_t(kRate / 5), 0.0f);
            }
        }
        v.far.resize(size_t(46 * kRate));
        v.near = speech(directory, "That sounds hard. What did you notice in your body when the argument started? "
                                   "Let us slow down and look at that moment together.",
                        "en-gb+f3");
        v.near.resize(std::min(v.near.size(), size_t(8 * kRate)));
        auto normalise = [](std::vector<float>& x, float peak) {
            float m = 0;
            for (float s : x) m = std::max(m, std::abs(s));
            for (float& s : x) s *= peak / m;
        };
        normalise(v.far, 0.6f);
        normalise(v.near, 0.5f);
        return v;
    }();
    return made;
}

// 120 ms of exponentially decaying noise behind a direct path.
std::vector<float> impulseResponse() {
    std::mt19937 random(7);
    std::normal_distribution<float> noise(0, 1);
    std::vector<float> h(size_t(0.12 * kRate));
    for (size_t k = 0; k < h.size(); ++k) h[k] = noise(random) * std::exp(-float(k) / (0.02f * kRate)) * 0.08f;
    h[0] = 0.5f;
    return h;
}

double energy(const std::vector<float>& x, size_t from, size_t to) {
    double e = 0;
    for (size_t i = from; i < to && i < x.size(); ++i) e += double(x[i]) * x[i];
    return e;
}

// Correlation of a[i + lag] with b[i] over [from, to).
double correlation(const std::vector<float>& a, const std::vector<float>& b, size_t from, size_t to, size_t lag = 0) {
    double ab = 0, aa = 0, bb = 0;
    for (size_t i = from; i < to && i + lag < a.size(); ++i) {
        ab += double(a[i + lag]) * b[i];
        aa += double(a[i + lag]) * a[i + lag];
        bb += double(b[i]) * b[i];
    }
    return ab / std::sqrt(aa * bb + 1e-30);
}

// The library's canceller hands each sample back 112 samples (7 ms) later:
// the near side is looked for within the first 20 ms.
struct BestLag {
    double correlation = -1;
    size_t lag = 0;
};
BestLag bestCorrelation(const std::vector<float>& a, const std::vector<float>& b, size_t from, size_t to) {
    BestLag best;
    for (size_t lag = 0; lag <= size_t(0.02 * kRate); ++lag) {
        double c = correlation(a, b, from, to, lag);
        if (c > best.correlation) best = {c, lag};
    }
    return best;
}

class EchoScene : public ::testing::TestWithParam<int> {};

TEST_P(EchoScene, CancelsTheFarSideAndKeepsTheNearSide) {
    ASSERT_TRUE(echotest::programExists("espeak-ng")) << "scripts/deps installs espeak-ng";
    test::TempDir dir;
    static test::TempDir voiceDir;
    const SceneVoices& v = voices(voiceDir.str());
    const size_t delay = size_t(GetParam()) * kRate / 1000;
    const size_t length = v.far.size();
    const size_t nearStart = size_t(36 * kRate);

    std::vector<float> h = impulseResponse();
    std::vector<float> echo(length, 0), cleanNear(length, 0), mic(length, 0);
    for (size_t n = delay; n < length; ++n) {
        double sum = 0;
        for (size_t k = 0; k < h.size() && k + delay <= n; ++k) sum += h[k] * v.far[n - delay - k];
        echo[n] = float(sum);
    }
    for (size_t i = 0; i < v.near.size() && nearStart + i < length; ++i) cleanNear[nearStart + i] = v.near[i];
    for (size_t n = 0; n < length; ++n) mic[n] = echo[n] + cleanNear[n];

    // The system audio as the recorder keeps it: 48 kHz stereo.
    auto up = platform::audio::SampleRateConverter::make(kRate, 48000, 1);
    std::vector<float> far48;
    up->process(v.far.data(), v.far.size(), far48);
    up->flush(far48);
    std::vector<float> stereo(far48.size() * 2);
    for (size_t i = 0; i < far48.size(); ++i) stereo[2 * i] = stereo[2 * i + 1] = far48[i];
    const std::string render = dir.str() + "/system.caf", capture = dir.str() + "/mic.caf",
                      cleaned = dir.str() + "/cleaned.caf";
    writeCAF(render, stereo, 48000, 2);
    writeCAF(capture, mic, kRate, 1);

    RemoteEchoCancellationConfiguration configuration;
    configuration.renderURL = render;
    configuration.captureURL = capture;
    configuration.cleanedCaptureURL = cleaned;
    configuration.renderStartSecondsRelativeToCapture = 0.0;
    const int64_t renderFrames = int64_t(far48.size()), captureFrames = int64_t(mic.size());
    RemoteEchoCancellationIncrementalProcessor processor(
        configuration, std::make_unique<WebRTCAEC3TenMillisecondEngine>(),
        [&] { return std::optional(RecordingCommittedAudioExtent{renderFrames, 48000}); },
        [&] { return std::optional(RecordingCommittedAudioExtent{captureFrames, double(kRate)}); });
    auto snapshot = processor.processAvailableAudio(true);
    ASSERT_EQ(snapshot.state, RemoteEchoCancellationProcessorState::finished) << snapshot.fatalErrorDescription.value_or("");
    EXPECT_EQ(snapshot.fallbackTenMillisecondFrameCount, 0);
    std::vector<float> out = readAll(cleaned);
    ASSERT_EQ(out.size(), mic.size());

    // Far side alone. The library's delay-agnostic search starts moving its
    // reference only after about 15 s of audio (a long delay is found then),
    // so the measurement starts at 22 s.
    const size_t from = size_t(22 * kRate), to = nearStart;
    double erle = 10 * std::log10(energy(mic, from, to) / (energy(out, from, to) + 1e-20));
    // Both talking: the near side's share of the output.
    const size_t nearEnd = nearStart + v.near.size();
    BestLag kept = bestCorrelation(out, cleanNear, nearStart, nearEnd);
    double before = correlation(mic, cleanNear, nearStart, nearEnd);
    std::printf("delay %d ms: ERLE %.1f dB, near-end correlation %.3f at %zu samples (microphone %.3f)\n", GetParam(),
                erle, kept.correlation, kept.lag, before);
    EXPECT_GE(erle, 10.0);
    EXPECT_GE(kept.correlation, 0.75);
    EXPECT_GT(kept.correlation, before);
}

INSTANTIATE_TEST_SUITE_P(Delays, EchoScene, ::testing::Values(40, 120, 300));

}  // namespace
}  // namespace velnor::capture
