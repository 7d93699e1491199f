// The preview meters on the test sound server: a tone played into the
// microphone reads at its level through the input level tap and through the
// toolbar's meters, and a tone played into the speakers through the system
// audio preview. Real time (each tone plays for a second and a half); every
// wait is bounded.

#include <gtest/gtest.h>

#include <QCoreApplication>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <future>
#include <numbers>
#include <thread>
#include <vector>

#include "capture/devices/audio_level_monitor.h"
#include "capture/devices/audio_level_sources.h"
#include "capture/devices/core_audio_properties.h"
#include "capture/devices/foreground_audio_meters.h"
#include "capture/devices/input_level_monitor.h"
#include "platform/async/testing.h"
#include "platform/audio/pulse_audio.h"
#include "tests/support/pulse_harness.h"
#include "tests/support/test_env.h"

namespace velnor::capture {
namespace {

using namespace std::chrono_literals;

// A 440 Hz tone at -26 dBFS into the microphone: the tap's level is
// 10 × RMS = 10 × 0.05 / √2. The system-audio source measures 3 × RMS, so
// its tone plays louder (-12 dBFS) to stay clear of the bars' 1/32 steps.
constexpr double kAmplitude = 0.05;
const double kExpectedLevel = 10 * kAmplitude / std::numbers::sqrt2;
constexpr double kSystemAmplitude = 0.25;
const double kExpectedSystemLevel = 3 * kSystemAmplitude / std::numbers::sqrt2;

double decibels(double ratio) { return 20 * std::log10(ratio); }

void spin() {
    platform::async::test::drainEvents();
    std::this_thread::sleep_for(5ms);
}

// The median of the levels that belong to the tone (above half of what is
// expected; the silence around it reads near 0).
double toneLevel(std::vector<double> levels, double expected) {
    std::erase_if(levels, [expected](double l) { return l < expected / 2; });
    if (levels.empty()) return 0;
    std::sort(levels.begin(), levels.end());
    return levels[levels.size() / 2];
}

class MetersOnTheSoundServer : public ::testing::Test {
protected:
    void SetUp() override {
        auto failure = velnor::test::ensurePulseHarness();
        ASSERT_TRUE(failure.empty()) << failure;
        const auto dir = velnor::test::makeTempDir("meters");
        tone = dir + "/tone.wav";
        velnor::test::writeToneFile(tone, 440, kAmplitude, 1.5);
        loudTone = dir + "/loud-tone.wav";
        velnor::test::writeToneFile(loudTone, 440, kSystemAmplitude, 1.5);
    }

    // Plays the tone into a sink while the event loop runs (levels arrive
    // through it); bounded by the player's own limit.
    void playWhileRunning(const std::string& file, const std::string& sink) {
        auto played = std::async(std::launch::async, [&] { return velnor::test::playIntoSink(file, sink); });
        while (played.wait_for(5ms) != std::future_status::ready) platform::async::test::drainEvents();
        const auto failure = played.get();
        ASSERT_FALSE(failure.has_value()) << *failure;
        platform::async::test::drainEvents();
    }

    std::string tone, loudTone;
};

TEST_F(MetersOnTheSoundServer, TheInputLevelTapReadsAToneInTheMicrophoneWithinOneDecibel) {
    auto monitor = makeCoreAudioInputLevelMonitor();
    std::vector<double> levels;
    monitor->setLevelHandler([&](double level) { levels.push_back(level); });
    monitor->startMonitoring(std::nullopt);
    EXPECT_EQ(monitor->deviceID(), defaultInputDeviceID(*platform::audio::pulseAudioHardware()));
    playWhileRunning(tone, velnor::test::kTestMicrophoneSink);
    monitor->stopMonitoring();
    EXPECT_FALSE(monitor->deviceID().has_value());

    ASSERT_GE(levels.size(), 3u) << "about one level per 300 ms";
    const double level = toneLevel(levels, kExpectedLevel);
    EXPECT_LT(std::fabs(decibels(level / kExpectedLevel)), 1.0) << level << " for " << kExpectedLevel;
}

TEST_F(MetersOnTheSoundServer, TheToolbarMetersShowTheToneOfEachSource) {
    ForegroundAudioMetersOptions options;
    options.savingPower = [] { return false; };
    std::vector<SystemAudioCaptureEvent> permissionEvents;
    options.permissionEventHandler = [&](const SystemAudioCaptureEvent& e) { permissionEvents.push_back(e); };
    auto meters = makeSystemForegroundAudioMeters(options);
    std::vector<double> microphoneBars, systemBars;
    meters->observePresentation([&] {
        const auto p = meters->presentation();
        if (p.microphone.status == ForegroundAudioSourceStatus::active) microphoneBars.push_back(p.microphone.bars[3]);
        if (p.system.status == ForegroundAudioSourceStatus::active) systemBars.push_back(p.system.bars[3]);
    });
    ForegroundAudioMeterDemand demand;
    demand.visible = true;
    demand.microphonePermission = MicrophonePermissionState::authorized;
    demand.systemPermission = ScreenCaptureKitPermissionState::granted;
    meters->setDemand(demand);
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (meters->presentation().system.status != ForegroundAudioSourceStatus::active &&
           std::chrono::steady_clock::now() < deadline)
        spin();
    ASSERT_EQ(meters->presentation().microphone.status, ForegroundAudioSourceStatus::active);
    ASSERT_EQ(meters->presentation().system.status, ForegroundAudioSourceStatus::active);

    playWhileRunning(tone, velnor::test::kTestMicrophoneSink);
    playWhileRunning(loudTone, velnor::test::kTestSpeakerSink);

    // The bars are the level in steps of 1/32.
    const double micLevel = toneLevel(microphoneBars, kExpectedLevel);
    const double systemLevel = toneLevel(systemBars, kExpectedSystemLevel);
    EXPECT_LT(std::fabs(decibels(micLevel / kExpectedLevel)), 1.0) << micLevel;
    EXPECT_LT(std::fabs(decibels(systemLevel / kExpectedSystemLevel)), 1.0) << systemLevel;

    // Hidden, the preview's system capture stops.
    demand.visible = false;
    meters->setDemand(demand);
    const auto stopDeadline = std::chrono::steady_clock::now() + 10s;
    while ((permissionEvents.empty() || permissionEvents.back().kind != SystemAudioCaptureEvent::Kind::stopped) &&
           std::chrono::steady_clock::now() < stopDeadline)
        spin();
    ASSERT_FALSE(permissionEvents.empty());
    EXPECT_EQ(permissionEvents.front().kind, SystemAudioCaptureEvent::Kind::starting);
    EXPECT_EQ(permissionEvents.back().kind, SystemAudioCaptureEvent::Kind::stopped);
}

}  // namespace
}  // namespace velnor::capture
