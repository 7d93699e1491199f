// The microphone recorder and the system-audio recorder on the test sound
// server: a tone played into the microphone and speech played into the
// speakers come out of the CAF files at their frequency, level and times.
// These run in real time (the sounds play for about a second each); every
// wait is bounded.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <mutex>
#include <thread>
#include <vector>

#include "capture/system_audio/system_audio_recorder.h"
#include "platform/async/testing.h"
#include "platform/audio/audio_file.h"
#include "platform/audio/audio_hardware.h"
#include "platform/audio/host_time.h"
#include "platform/audio/pulse_audio.h"
#include "tests/support/pulse_harness.h"
#include "tests/support/test_env.h"

namespace velnor::capture {
namespace {

using namespace std::chrono_literals;

class PulseAudioCapture : public ::testing::Test {
protected:
    void SetUp() override {
        auto failure = velnor::test::ensurePulseHarness();
        ASSERT_TRUE(failure.empty()) << failure;
        dir = velnor::test::makeTempDir("pulse");
    }
    std::string dir;
};

// Spins the event loop until pred holds; false after cap.
template <typename Pred>
bool waitUntil(Pred pred, std::chrono::milliseconds cap = 10s) {
    auto deadline = std::chrono::steady_clock::now() + cap;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        platform::async::test::drainEvents();
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// RMS of consecutive windows.
std::vector<double> envelope(const std::vector<float>& samples, double rate, double windowSeconds) {
    size_t w = size_t(rate * windowSeconds);
    std::vector<double> out;
    for (size_t at = 0; at + w <= samples.size(); at += w) {
        double sum = 0;
        for (size_t i = at; i < at + w; ++i) sum += double(samples[i]) * samples[i];
        out.push_back(std::sqrt(sum / double(w)));
    }
    return out;
}

TEST_F(PulseAudioCapture, TheMicrophoneRecorderRecordsAToneAtItsFrequencyAndLevel) {
    std::string tone = dir + "/tone.wav";
    velnor::test::writeToneFile(tone, 440, 0.5, 1.0);
    std::string path = dir + "/therapist.caf";
    auto recorder = platform::audio::pulseAudioRecorderFactory()->makeRecorder(path, {});
    std::atomic<int> finished{-1};
    recorder->setFinishHandler([&](bool ok) { finished = ok ? 1 : 0; });
    recorder->setMeteringEnabled(true);
    ASSERT_TRUE(recorder->prepareToRecord());
    ASSERT_TRUE(recorder->record());
    ASSERT_TRUE(recorder->isRecording());
    ASSERT_TRUE(waitUntil([&] {
        auto r = platform::audio::AudioFileReader::open(path);
        return r && r->length() > 4800;
    }));
    recorder->updateMeters();
    EXPECT_LT(recorder->averagePower(0), -60.0f);  // silence before the tone
    auto played = velnor::test::playIntoSink(tone, velnor::test::kTestMicrophoneSink);
    ASSERT_FALSE(played) << *played;
    recorder->updateMeters();
    EXPECT_NEAR(recorder->averagePower(0), -9.0f, 4.0f);  // the tone's -9 dBFS within the metered span
    recorder->stop();
    ASSERT_TRUE(waitUntil([&] { return finished != -1; }));
    EXPECT_EQ(finished, 1);

    auto audio = velnor::test::readMono(path);
    ASSERT_EQ(audio.sampleRate, 48000);
    auto env = envelope(audio.samples, audio.sampleRate, 0.05);
    std::vector<size_t> loud;
    for (size_t i = 0; i < env.size(); ++i)
        if (env[i] > 0.1) loud.push_back(i);
    ASSERT_GE(loud.size(), 15u) << "the tone was not recorded";
    // The middle of the tone: frequency by zero crossings, level by RMS.
    size_t from = (loud.front() + 3) * 2400, to = (loud.back() - 2) * 2400;
    ASSERT_GT(to, from + 24000);
    // Medians over 100 ms windows, so one late buffer of a loaded machine
    // cannot decide the result.
    std::vector<double> frequencies, levels;
    for (size_t at = from; at + 4800 <= to; at += 4800) {
        int crossings = 0;
        double sum = 0;
        for (size_t i = at + 1; i < at + 4800; ++i) {
            if ((audio.samples[i - 1] < 0) != (audio.samples[i] < 0)) ++crossings;
            sum += double(audio.samples[i]) * audio.samples[i];
        }
        frequencies.push_back(crossings / 2.0 / 0.1);
        levels.push_back(std::sqrt(sum / 4800.0));
    }
    auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    };
    EXPECT_NEAR(median(frequencies), 440.0, 10.0);
    EXPECT_NEAR(median(levels), 0.5 / std::sqrt(2.0), 0.02);
}

TEST_F(PulseAudioCapture, TheSystemAudioRecorderRecordsSpeechPlayedIntoTheSpeakersInItsInterval) {
    std::string speech = dir + "/speech.wav";
    auto made = velnor::test::writeSpeechFile(speech, "The session recording begins now.");
    ASSERT_FALSE(made) << *made;
    auto fixture = velnor::test::readMono(speech);
    ASSERT_GT(fixture.samples.size(), 0u);

    std::string path = dir + "/client.caf";
    ScreenCaptureKitSystemAudioRecorder recorder(true, {48000, 2, 64, false});
    std::atomic<int> failures{0};
    recorder.setCaptureFailureHandler([&](const RecordingCaptureFailure&) { ++failures; });
    platform::async::test::runToCompletion(recorder.startRecording(path, nullptr));
    auto origin = recorder.timelineOriginHostTime();
    ASSERT_TRUE(origin);
    // Half a second of silence first.
    ASSERT_TRUE(waitUntil([&] {
        auto e = recorder.committedAudioExtent();
        return e && e->frameCount >= 24000;
    }));
    uint64_t playStart = platform::audio::currentHostTime();
    auto played = velnor::test::playIntoSink(speech, velnor::test::kTestSpeakerSink);
    ASSERT_FALSE(played) << *played;
    uint64_t playEnd = platform::audio::currentHostTime();
    double endSeconds = platform::audio::hostTicksToSeconds(playEnd - *origin);
    ASSERT_TRUE(waitUntil([&] {
        auto e = recorder.committedAudioExtent();
        return e && double(e->frameCount) / 48000.0 >= endSeconds + 0.3;
    }));
    auto diagnostics = platform::async::test::runToCompletion(recorder.stopRecording());
    EXPECT_EQ(diagnostics.failedWriteBufferCount, 0);
    EXPECT_EQ(diagnostics.droppedWriteBufferCount, 0);
    EXPECT_EQ(failures, 0);

    auto audio = velnor::test::readMono(path);
    ASSERT_EQ(audio.sampleRate, 48000);
    const double window = 0.02;
    auto recorded = envelope(audio.samples, audio.sampleRate, window);
    auto expected = envelope(fixture.samples, fixture.sampleRate, window);
    double startSeconds = platform::audio::hostTicksToSeconds(playStart - *origin);

    // Silence before the speech was played. A null sink renders what it is
    // given ahead of its clock, up to its latency, so its monitor may carry
    // the speech a little before the player started on a loaded machine.
    const double renderAhead = 0.25;
    for (size_t i = 0; i + 1 < size_t(std::max(0.0, startSeconds - renderAhead) / window); ++i)
        ASSERT_LT(recorded[i], 0.002) << "window " << i;
    // The speech's envelope is found where it was played: the best lag of
    // the fixture's envelope lies between the start of playback and the
    // server's latency after it, and matches closely.
    size_t firstLag = size_t(std::max(0.0, startSeconds - renderAhead) / window);
    size_t lastLag = size_t((startSeconds + 0.6) / window);
    double best = -1;
    size_t bestLag = 0;
    for (size_t lag = firstLag; lag <= lastLag && lag + expected.size() <= recorded.size(); ++lag) {
        double xy = 0, xx = 0, yy = 0;
        for (size_t i = 0; i < expected.size(); ++i) {
            xy += expected[i] * recorded[lag + i];
            xx += expected[i] * expected[i];
            yy += recorded[lag + i] * recorded[lag + i];
        }
        double c = xy / std::sqrt(xx * yy + 1e-12);
        if (c > best) {
            best = c;
            bestLag = lag;
        }
    }
    // On a loaded machine the player can underrun: the speech then reaches
    // the speakers with gaps, its loud span stretched, and matches its
    // envelope less closely. Up to half a second of gaps is the player's.
    auto loudSpan = [](const std::vector<double>& e) {
        size_t first = e.size(), last = 0;
        for (size_t i = 0; i < e.size(); ++i)
            if (e[i] >= 0.002) {
                first = std::min(first, i);
                last = i;
            }
        return first < e.size() ? last - first : 0;
    };
    const size_t stretch = loudSpan(recorded) > loudSpan(expected) ? loudSpan(recorded) - loudSpan(expected) : 0;
    EXPECT_LT(stretch * window, 0.5);
    EXPECT_GT(best, stretch * window > 0.05 ? 0.7 : 0.9)
        << "best lag " << bestLag * window << " s, playback began at " << startSeconds << " s, speech stretched by "
        << stretch * window << " s";
    // Nothing loud after the speech ended.
    for (size_t i = bestLag + expected.size() + 5 + stretch; i < recorded.size(); ++i)
        ASSERT_LT(recorded[i], 0.002) << "window " << i << ", speech stretched by " << stretch * window << " s";
}

// The device table on the server: the test devices under their names, the
// defaults, and a listener hearing of a new default output.
TEST_F(PulseAudioCapture, TheDeviceTableListsTheServersDevicesAndDefaults) {
    using namespace platform::audio;
    auto hw = pulseAudioHardware();
    auto defaultOutput = hw->getPropertyData(kAudioObjectSystemObject, {kAudioHardwarePropertyDefaultOutputDevice});
    ASSERT_EQ(defaultOutput.status, 0);
    auto output = std::get<uint32_t>(defaultOutput.value);
    EXPECT_EQ(std::get<std::string>(hw->getPropertyData(output, {kAudioDevicePropertyDeviceUID}).value),
              velnor::test::kTestSpeakerSink);
    EXPECT_EQ(std::get<std::string>(hw->getPropertyData(output, {kAudioObjectPropertyName}).value),
              "Velnor-Test-Speakers");
    EXPECT_EQ(std::get<uint32_t>(hw->getPropertyData(output, {kAudioDevicePropertyTransportType}).value),
              kAudioDeviceTransportTypeVirtual);
    EXPECT_FALSE(hw->hasProperty(output, {kAudioDevicePropertyDataSource, kAudioObjectPropertyScopeOutput}));

    auto defaultInput = hw->getPropertyData(kAudioObjectSystemObject, {kAudioHardwarePropertyDefaultInputDevice});
    ASSERT_EQ(defaultInput.status, 0);
    auto input = std::get<uint32_t>(defaultInput.value);
    EXPECT_EQ(std::get<std::string>(hw->getPropertyData(input, {kAudioDevicePropertyDeviceUID}).value),
              velnor::test::kTestMicrophoneSource);
    auto layout = hw->getPropertyData(input, {kAudioDevicePropertyStreamConfiguration, kAudioObjectPropertyScopeInput});
    EXPECT_EQ(std::get<AudioBufferLayout>(layout.value).channelsPerBuffer, std::vector<uint32_t>{1});

    // Monitors are not devices; sinks and sources are.
    auto devices = std::get<std::vector<uint32_t>>(
        hw->getPropertyData(kAudioObjectSystemObject, {kAudioHardwarePropertyDevices}).value);
    EXPECT_EQ(devices.size(), 3u);

    // The chosen microphone is recorded by its device id.
    std::string path = dir + "/chosen.caf";
    auto recorder = pulseAudioRecorderFactory()->makeRecorder(path, {}, input);
    ASSERT_TRUE(recorder->record());
    ASSERT_TRUE(waitUntil([&] {
        auto r = AudioFileReader::open(path);
        return r && r->length() > 0;
    }));
    recorder->stop();
    EXPECT_THROW(pulseAudioRecorderFactory()->makeRecorder(dir + "/x.caf", {}, 0x2FFFFF),
                 platform::foundation::PlatformError);
}

// The output device whose monitor is recorded goes away: the stream stops
// with "no capture source", reported once through the recorder's handlers.
TEST_F(PulseAudioCapture, AStreamWhoseOutputDeviceGoesAwayStopsWithNoCaptureSource) {
    auto module = velnor::test::pactl({"load-module", "module-null-sink", "sink_name=velnor_test_extra"});
    ASSERT_TRUE(module);
    std::string index = *module;
    while (!index.empty() && (index.back() == '\n' || index.back() == ' ')) index.pop_back();
    struct Restore {
        std::string index;
        ~Restore() {
            velnor::test::pactl({"set-default-sink", velnor::test::kTestSpeakerSink});
            velnor::test::pactl({"unload-module", index});
        }
    } restore{index};
    ASSERT_TRUE(velnor::test::pactl({"set-default-sink", "velnor_test_extra"}));

    ScreenCaptureKitSystemAudioRecorder recorder(true, {48000, 2, 64, false});
    std::mutex mutex;
    std::vector<RecordingCaptureFailure> failures;
    recorder.setCaptureFailureHandler([&](const RecordingCaptureFailure& f) {
        std::lock_guard lk(mutex);
        failures.push_back(f);
    });
    platform::async::test::runToCompletion(recorder.startRecording(dir + "/gone.caf", nullptr));
    ASSERT_TRUE(waitUntil([&] {
        auto e = recorder.committedAudioExtent();
        return e && e->frameCount > 0;
    }));
    ASSERT_TRUE(velnor::test::pactl({"unload-module", index}));
    ASSERT_TRUE(waitUntil([&] {
        std::lock_guard lk(mutex);
        return !failures.empty();
    }));
    auto diagnostics = platform::async::test::runToCompletion(recorder.stopRecording());
    std::lock_guard lk(mutex);
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0].domain, "SCStreamErrorDomain");
    EXPECT_EQ(failures[0].code, -3815);
    EXPECT_EQ(failures[0].origin, RecordingCaptureFailure::Origin::stream);
    EXPECT_EQ(diagnostics.failedWriteBufferCount, 0);
    EXPECT_GT(platform::audio::AudioFileReader::open(dir + "/gone.caf")->length(), 0);
}

// The device table follows the server: a new default output reaches a
// listener and the next read.
TEST_F(PulseAudioCapture, TheDeviceTableHearsOfANewDefaultOutput) {
    using namespace platform::audio;
    auto hw = pulseAudioHardware();
    std::atomic<int> heard{0};
    auto token = hw->addPropertyListener(kAudioObjectSystemObject, {kAudioHardwarePropertyDefaultOutputDevice},
                                         [&] { ++heard; });
    ASSERT_NE(token, 0u);
    struct Restore {
        ~Restore() { velnor::test::pactl({"set-default-sink", velnor::test::kTestSpeakerSink}); }
    } restore;
    ASSERT_TRUE(velnor::test::pactl({"set-default-sink", velnor::test::kTestMicrophoneSink}));
    ASSERT_TRUE(waitUntil([&] { return heard > 0; }));
    auto id = std::get<uint32_t>(
        hw->getPropertyData(kAudioObjectSystemObject, {kAudioHardwarePropertyDefaultOutputDevice}).value);
    EXPECT_EQ(std::get<std::string>(hw->getPropertyData(id, {kAudioDevicePropertyDeviceUID}).value),
              velnor::test::kTestMicrophoneSink);
    hw->removePropertyListener(token);
}

}  // namespace
}  // namespace velnor::capture
