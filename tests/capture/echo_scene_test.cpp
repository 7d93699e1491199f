// Echo scenes from synthetic speech: the far side played into the room
// (a decaying impulse response, a delay) plus the near side talking. The
// canceller must remove the echo while the near side survives. Thresholds,
// not golden samples.

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <random>

#include "capture/echo/incremental_processor.h"
#include "capture/echo/post_session_alignment.h"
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

// Turn-taking scenes recorded by two recorders, cancelled after the session:
// the far side and the near side take turns, and one anchor window of the
// microphone holds the far side at a wrong lag (0.8 s early, as a repeated
// phrase would match). The alignment drops that anchor and the cancelled
// microphone loses the echo about as well as the library does on its own
// with the true start offset.
struct TurnTakingScene {
    int delayMs;
    double systemStartOffset;  // seconds the system track starts after the microphone
};

class TurnTakingEchoScene : public ::testing::TestWithParam<TurnTakingScene> {};

TEST_P(TurnTakingEchoScene, AnOutlyingAnchorDoesNotStopTheCancellation) {
    ASSERT_TRUE(echotest::programExists("espeak-ng")) << "scripts/deps installs espeak-ng";
    test::TempDir dir;
    static test::TempDir voiceDir;
    const SceneVoices& v = voices(voiceDir.str());
    const auto scene = GetParam();
    const size_t delay = size_t(scene.delayMs) * kRate / 1000;
    const size_t length = v.far.size();  // 46 s
    const double D = double(length) / kRate;
    // Turns: the near side speaks in these spans and the far side is quiet.
    const std::vector<std::pair<double, double>> nearTurns = {{9, 12}, {30, 33}, {40.5, 43.5}};
    auto nearTurn = [&](double t) {
        for (auto [a, b] : nearTurns)
            if (t >= a && t < b) return true;
        return false;
    };
    // The planted outlier: the anchor window at 21 s.
    const double plantedFrom = 21, plantedTo = 25;
    const long wrongLag = -long(0.8 * kRate);

    std::vector<float> far(length, 0);  // what the far side says, on the microphone's timeline
    for (size_t n = 0; n < length; ++n)
        if (!nearTurn(double(n) / kRate)) far[n] = v.far[n];
    std::vector<float> h = impulseResponse();
    std::vector<float> mic(length, 0), cleanNear(length, 0);
    for (size_t n = 0; n < length; ++n) {
        const double t = double(n) / kRate;
        const long lag = t >= plantedFrom && t < plantedTo ? wrongLag : long(delay);
        double sum = 0;
        for (size_t k = 0; k < h.size(); ++k) {
            const long at = long(n) - lag - long(k);
            if (at >= 0 && at < long(length)) sum += h[k] * far[size_t(at)];
        }
        mic[n] = float(sum);
    }
    size_t nearAt = 0;
    for (auto [a, b] : nearTurns)
        for (size_t n = size_t(a * kRate); n < size_t(b * kRate) && nearAt < v.near.size(); ++n)
            cleanNear[n] = v.near[nearAt++];
    for (size_t n = 0; n < length; ++n) mic[n] += cleanNear[n];

    // The system track starts systemStartOffset later: it lacks the far
    // side's first samples. 48 kHz stereo as the recorder keeps it.
    const size_t skip = size_t(scene.systemStartOffset * kRate);
    auto up = platform::audio::SampleRateConverter::make(kRate, 48000, 1);
    std::vector<float> far48;
    up->process(far.data() + skip, far.size() - skip, far48);
    up->flush(far48);
    std::vector<float> stereo(far48.size() * 2);
    for (size_t i = 0; i < far48.size(); ++i) stereo[2 * i] = stereo[2 * i + 1] = far48[i];
    const std::string render = dir.str() + "/system.caf", capture = dir.str() + "/mic.caf";
    writeCAF(render, stereo, 48000, 2);
    writeCAF(capture, mic, kRate, 1);

    const std::vector<RecordingPostSessionAECInterval> whole = {{0, D}};
    RecordingPostSessionAlignment alignment;
    const auto aligned = alignment.align(capture, render, whole, D, scene.systemStartOffset);
    ASSERT_TRUE(aligned.has_value()) << "the outlying anchor voided the alignment";
    EXPECT_LE(aligned->delaySpreadSeconds, 0.05);

    auto cancel = [&](double renderStart, const std::string& cleaned) {
        RemoteEchoCancellationConfiguration configuration;
        configuration.renderURL = render;
        configuration.captureURL = capture;
        configuration.cleanedCaptureURL = cleaned;
        configuration.renderStartSecondsRelativeToCapture = renderStart;
        configuration.postSessionAECIntervals = whole;
        const int64_t renderFrames = int64_t(far48.size()), captureFrames = int64_t(mic.size());
        RemoteEchoCancellationIncrementalProcessor processor(
            configuration, std::make_unique<WebRTCAEC3TenMillisecondEngine>(),
            [&] { return std::optional(RecordingCommittedAudioExtent{renderFrames, 48000}); },
            [&] { return std::optional(RecordingCommittedAudioExtent{captureFrames, double(kRate)}); });
        auto snapshot = processor.processAvailableAudio(true);
        EXPECT_EQ(snapshot.state, RemoteEchoCancellationProcessorState::finished)
            << snapshot.fatalErrorDescription.value_or("");
        return readAll(cleaned);
    };
    const auto ours = cancel(scene.systemStartOffset - aligned->referenceAdvanceSeconds, dir.str() + "/ours.caf");
    const auto library = cancel(scene.systemStartOffset, dir.str() + "/library.caf");
    ASSERT_EQ(ours.size(), mic.size());
    ASSERT_EQ(library.size(), mic.size());

    // The far side's turns after the library settles (22 s), outside the
    // planted window: the echo alone.
    auto erle = [&](const std::vector<float>& out) {
        double in = 0, left = 0;
        for (size_t n = size_t(26 * kRate); n < length; ++n) {
            const double t = double(n) / kRate;
            if (nearTurn(t) || nearTurn(t - 0.5)) continue;
            in += double(mic[n]) * mic[n];
            left += double(out[n]) * out[n];
        }
        return 10 * std::log10(in / (left + 1e-20));
    };
    const double oursDb = erle(ours), libraryDb = erle(library);
    std::printf("delay %d ms offset %.2f s: advance %.3f s from %d anchors, ERLE %.1f dB (library alone %.1f dB)\n",
                scene.delayMs, scene.systemStartOffset, aligned->referenceAdvanceSeconds, aligned->anchorCount, oursDb,
                libraryDb);
    EXPECT_GE(oursDb, 10.0);
    EXPECT_GE(oursDb, 0.9 * libraryDb);
}

INSTANTIATE_TEST_SUITE_P(Scenes, TurnTakingEchoScene,
                         ::testing::Values(TurnTakingScene{40, 0.0}, TurnTakingScene{120, 0.5},
                                           TurnTakingScene{300, 1.5}),
                         [](const auto& info) {
                             return "Delay" + std::to_string(info.param.delayMs) + "msOffset" +
                                    std::to_string(int(info.param.systemStartOffset * 1000)) + "ms";
                         });

}  // namespace
}  // namespace velnor::capture
