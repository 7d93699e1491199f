// The microphone level tap over the fake device table and scripted input
// procedures: which device it opens, how often it measures, how each
// failure ends.

#include <gtest/gtest.h>

#include <vector>

#include "capture/devices/core_audio_properties.h"
#include "capture/devices/input_level_monitor.h"
#include "capture/recording/startup_diagnostics.h"
#include "platform/async/testing.h"
#include "platform/audio/fake_audio.h"
#include "platform/audio/fake_device_io.h"
#include "platform/foundation/clock.h"

namespace velnor::capture {
namespace {

using namespace platform::audio;
using platform::async::test::drainEvents;

constexpr AudioObjectID kBuiltIn = 40;
constexpr AudioObjectID kHeadset = 41;
constexpr AudioObjectID kSpeakers = 42;
constexpr uint64_t kMillisecond = 1'000'000;

class InputLevelMonitor : public ::testing::Test {
public:
    void SetUp() override {
        hardware->addDevice({kBuiltIn, "Built-in Microphone", "builtin", kAudioDeviceTransportTypeBuiltIn, 1});
        hardware->addDevice({kHeadset, "Headset", "headset", kAudioDeviceTransportTypeUSB, 2});
        hardware->addDevice({kSpeakers, "Speakers", "speakers", kAudioDeviceTransportTypeBuiltIn, 0, 2});
        hardware->setDefaultInput(kBuiltIn);
        monitor->setLevelHandler([this](double level) { levels.push_back(level); });
    }

    // One 10 ms cycle of constant float samples on every channel.
    bool cycle(AudioObjectID device, uint32_t channels, float value, uint64_t hostTime) {
        std::vector<float> samples(480 * channels, value);
        AudioBufferView buffer{reinterpret_cast<const std::byte*>(samples.data()), uint32_t(samples.size() * 4), channels};
        return io->deliver(device, std::span(&buffer, 1), AudioTimeStamp{hostTime, hostTime != 0});
    }

    std::shared_ptr<FakeAudioHardware> hardware = std::make_shared<FakeAudioHardware>();
    std::shared_ptr<FakeAudioDeviceIO> io = std::make_shared<FakeAudioDeviceIO>();
    std::shared_ptr<platform::foundation::ManualClock> clock = std::make_shared<platform::foundation::ManualClock>();
    std::shared_ptr<CoreAudioInputLevelMonitor> monitor =
        std::make_shared<CoreAudioInputLevelMonitor>(hardware, io, clock);
    std::vector<double> levels;
};

TEST_F(InputLevelMonitor, TapsTheDefaultInputAtMostOnceEveryThreeHundredMillisecondsOfInput) {
    monitor->startMonitoring(std::nullopt);
    EXPECT_EQ(monitor->deviceID(), kBuiltIn);
    EXPECT_EQ(monitor->streamFormat().channelsPerFrame, 1u);
    EXPECT_TRUE(io->isRunning(kBuiltIn));

    const uint64_t t0 = 5'000 * kMillisecond;
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(cycle(kBuiltIn, 1, 0.05f, t0 + uint64_t(i) * 10 * kMillisecond));
    EXPECT_TRUE(levels.empty()) << "levels reach the handler on the main thread";
    drainEvents();
    ASSERT_EQ(levels.size(), 4u) << "at 0, 300, 600 and 900 ms of input";
    EXPECT_NEAR(levels[0], 0.5, 1e-6) << "10 × the RMS of a constant 0.05";

    monitor->stopMonitoring();
    EXPECT_FALSE(monitor->deviceID().has_value());
    EXPECT_EQ(io->procedureCount(), 0u);
    EXPECT_FALSE(cycle(kBuiltIn, 1, 0.05f, t0 + 2'000 * kMillisecond));
}

TEST_F(InputLevelMonitor, ARestartOnAnotherDeviceMeasuresAtOnceAndCyclesWithoutTimeUseTheClock) {
    monitor->startMonitoring(std::nullopt);
    cycle(kBuiltIn, 1, 0.01f, 0);
    monitor->startMonitoring(kHeadset);
    EXPECT_EQ(io->procedureCount(), 1u) << "the first procedure is gone";
    EXPECT_EQ(monitor->deviceID(), kHeadset);
    ASSERT_TRUE(cycle(kHeadset, 2, 0.02f, 0));
    ASSERT_TRUE(cycle(kHeadset, 2, 0.02f, 0)) << "delivered, but within 300 ms of the last level";
    clock->advance(std::chrono::milliseconds(300));
    cycle(kHeadset, 2, 0.03f, 0);
    drainEvents();
    ASSERT_EQ(levels.size(), 3u);
    EXPECT_NEAR(levels[1], 0.2, 1e-6);
    EXPECT_NEAR(levels[2], 0.3, 1e-6);
}

TEST_F(InputLevelMonitor, IntegerInputIsMeasuredInItsOwnFormat) {
    AudioStreamDescription int16;
    int16.sampleRate = 48000;
    int16.formatID = kAudioFormatLinearPCM;
    int16.formatFlags = kFormatFlagIsSignedInteger | kFormatFlagIsPacked;
    int16.bytesPerPacket = int16.bytesPerFrame = 2;
    int16.framesPerPacket = 1;
    int16.channelsPerFrame = 1;
    int16.bitsPerChannel = 16;
    hardware->setValue(kBuiltIn, {kAudioDevicePropertyStreamFormat, kAudioObjectPropertyScopeInput}, int16);
    monitor->startMonitoring(kBuiltIn);
    std::vector<int16_t> half(480, 16384);
    AudioBufferView buffer{reinterpret_cast<const std::byte*>(half.data()), uint32_t(half.size() * 2), 1};
    io->deliver(kBuiltIn, std::span(&buffer, 1), AudioTimeStamp{kMillisecond, true});
    drainEvents();
    EXPECT_EQ(levels, std::vector<double>{1.0}) << "10 × an RMS of about 0.5, clamped";
}

TEST_F(InputLevelMonitor, EveryFailureThrowsAndLeavesTheMonitorStopped) {
    struct Case {
        const char* name;
        std::function<void(InputLevelMonitor&)> arrange;
        std::optional<uint32_t> device;
        std::optional<int32_t> status;  // a CoreAudioError's; none: RecordingStartError
        std::string operation;
    } cases[] = {
        {"no default input", [](InputLevelMonitor& t) { t.hardware->setDefaultInput(std::nullopt); }, std::nullopt,
         kAudioHardwareUnknownPropertyError, ""},
        {"no input format", [](InputLevelMonitor&) {}, kSpeakers, kAudioHardwareUnknownPropertyError, ""},
        {"refused registration", [](InputLevelMonitor& t) { t.io->failNextCreate(-50, true); }, kBuiltIn, -50,
         "AudioDeviceCreateIOProcIDWithBlock input monitor"},
        {"registration without procedure", [](InputLevelMonitor& t) { t.io->createWithoutProcedure(); }, kBuiltIn,
         std::nullopt, ""},
        {"device start fails", [](InputLevelMonitor& t) { t.io->failStarts(-66); }, kBuiltIn, -66,
         "AudioDeviceStart input monitor"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        InputLevelMonitor& t = *this;
        c.arrange(t);
        try {
            monitor->startMonitoring(c.device);
            ADD_FAILURE() << "no error";
        } catch (const CoreAudioError& e) {
            ASSERT_TRUE(c.status.has_value()) << e.what();
            if (!c.operation.empty()) {
                EXPECT_EQ(e.status(), *c.status);
                EXPECT_EQ(e.operation(), c.operation);
            }
        } catch (const RecordingStartError& e) {
            EXPECT_FALSE(c.status.has_value());
            EXPECT_EQ(e.kind(), RecordingStartError::Kind::microphoneUnavailable);
            EXPECT_EQ(e.message(), "No microphone is currently available.");
        }
        EXPECT_FALSE(monitor->deviceID().has_value());
        EXPECT_EQ(io->procedureCount(), 0u) << "a procedure handed out with a failure is destroyed";
        io->failStarts(std::nullopt);
        hardware->setDefaultInput(kBuiltIn);
    }
    monitor->startMonitoring(std::nullopt);
    EXPECT_TRUE(io->isRunning(kBuiltIn));
}

TEST_F(InputLevelMonitor, AMonitorGoneStopsItsProcedure) {
    monitor->startMonitoring(std::nullopt);
    monitor.reset();
    EXPECT_EQ(io->procedureCount(), 0u);
    drainEvents();
    EXPECT_TRUE(levels.empty());
}

}  // namespace
}  // namespace velnor::capture
