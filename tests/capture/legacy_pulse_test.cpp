// The legacy microphone recorder on the test sound server, in real time: a
// verified start on a chosen device, a tone recorded at its frequency and
// level, and the input engine's format-not-supported start.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <thread>

#include "capture/devices/core_audio_properties.h"
#include "capture/legacy/microphone_recorder.h"
#include "platform/async/testing.h"
#include "platform/audio/audio_input_engine.h"
#include "platform/audio/pulse_audio.h"
#include "tests/support/pulse_harness.h"
#include "tests/support/test_env.h"

namespace velnor::capture {
namespace {

using namespace std::chrono_literals;

class LegacyPulse : public ::testing::Test {
protected:
    void SetUp() override {
        auto failure = velnor::test::ensurePulseHarness();
        ASSERT_TRUE(failure.empty()) << failure;
        dir = velnor::test::makeTempDir("legacy-pulse");
    }
    std::string dir;
};

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

TEST_F(LegacyPulse, TheMicrophoneRecorderRecordsAToneFromTheChosenDeviceAfterAVerifiedStart) {
    auto hardware = platform::audio::pulseAudioHardware();
    const uint32_t microphone = defaultInputDeviceID(*hardware);
    MicrophoneRecorder recorder;
    recorder.setDeviceID(microphone);
    const std::string path = dir + "/raw.caf";
    recorder.stop(true);
    recorder.start(path, 1);
    auto verifying = recorder.verifyStartupFrames(3.0, true);
    auto verdict = platform::async::test::waitFor(verifying);
    ASSERT_EQ(verdict.kind, MicrophoneRecorder::StartupFrameVerification::Kind::stable);
    ASSERT_TRUE(verdict.timing);
    EXPECT_NEAR(verdict.timing->audioToHostDurationRatio, 1.0, 0.35);
    EXPECT_GT(recorder.sampleRate(), 0);
    ASSERT_TRUE(recorder.firstHostTime());

    const std::string tone = dir + "/tone.wav";
    velnor::test::writeToneFile(tone, 440, 0.5, 1.0);
    auto played = velnor::test::playIntoSink(tone, velnor::test::kTestMicrophoneSink);
    ASSERT_FALSE(played) << *played;
    std::this_thread::sleep_for(200ms);  // the tail of the tone reaches the file
    auto diagnostics = recorder.stop(true);
    EXPECT_EQ(diagnostics, RecorderWriteDiagnostics{});

    auto audio = velnor::test::readMono(path);
    ASSERT_GT(audio.sampleRate, 0);
    const size_t window = size_t(audio.sampleRate / 10);
    std::vector<double> frequencies, levels;
    for (size_t at = 0; at + window <= audio.samples.size(); at += window) {
        double sum = 0;
        int crossings = 0;
        for (size_t i = at + 1; i < at + window; ++i) {
            sum += double(audio.samples[i]) * audio.samples[i];
            if ((audio.samples[i - 1] < 0) != (audio.samples[i] < 0)) ++crossings;
        }
        const double rms = std::sqrt(sum / double(window));
        if (rms > 0.2) {
            levels.push_back(rms);
            frequencies.push_back(crossings / 2.0 / 0.1);
        }
    }
    ASSERT_GE(levels.size(), 6u) << "the tone was not recorded";
    EXPECT_NEAR(median(frequencies), 440.0, 10.0);
    EXPECT_NEAR(median(levels), 0.5 / std::sqrt(2.0), 0.03);
}

TEST_F(LegacyPulse, AnEngineWhoseTapDoesNotMatchTheDeviceFailsWithFormatNotSupported) {
    auto engine = platform::audio::pulseAudioInputEngineFactory()->makeEngine();
    auto format = engine->inputFormat();
    ASSERT_TRUE(format);
    auto wrong = platform::audio::AudioFormat::standard(platform::audio::CommonFormat::float32,
                                                        format->sampleRate() == 22050 ? 32000 : 22050,
                                                        format->channelCount(), false);
    engine->installTap(2048, *wrong, [](const platform::audio::PCMBuffer&, const platform::audio::AudioTimeStamp&) {});
    try {
        engine->start();
        FAIL() << "started";
    } catch (const platform::foundation::PlatformError& e) {
        EXPECT_EQ(e.domain(), platform::audio::kAVAudioEngineErrorDomain);
        EXPECT_EQ(e.code(), platform::audio::kAudioEngineFormatNotSupportedError);
    }
    // Buffers of the tap's size arrive with rising host times.
    std::mutex m;
    std::vector<std::pair<uint32_t, uint64_t>> seen;
    engine->installTap(2048, *format, [&](const platform::audio::PCMBuffer& b, const platform::audio::AudioTimeStamp& t) {
        std::lock_guard lk(m);
        seen.emplace_back(b.frameLength(), t.hostTime);
    });
    engine->start();
    // The test microphone (a null sink's monitor) delivers steadily while
    // something plays into it.
    const std::string tone = dir + "/tone.wav";
    velnor::test::writeToneFile(tone, 440, 0.5, 1.0);
    std::thread player([&] { velnor::test::playIntoSink(tone, velnor::test::kTestMicrophoneSink); });
    for (int i = 0; i < 500; ++i) {
        {
            std::lock_guard lk(m);
            if (seen.size() >= 4) break;
        }
        std::this_thread::sleep_for(10ms);
    }
    player.join();
    engine->stop();
    ASSERT_GE(seen.size(), 4u);
    for (size_t i = 0; i < seen.size(); ++i) {
        EXPECT_EQ(seen[i].first, 2048u);
        if (i) {
            EXPECT_GT(seen[i].second, seen[i - 1].second);
        }
    }
}

}  // namespace
}  // namespace velnor::capture
