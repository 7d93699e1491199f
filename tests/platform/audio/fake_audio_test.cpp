// The test doubles of the audio devices, recorder and system-audio capture
// behave as their interfaces promise, so suites built on them test the
// product and not the double.

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>

#include "platform/audio/audio_file.h"
#include "platform/audio/fake_audio.h"
#include "platform/dispatch/dispatch_queue.h"
#include "tests/support/test_env.h"

namespace {

using namespace platform::audio;
using platform::foundation::PlatformError;

TEST(FakeAudioHardware, AnswersDevicesValuesStatusesAndListeners) {
    FakeAudioHardware hw;
    int changes = 0;
    hw.addPropertyListener(kAudioObjectSystemObject, {kAudioHardwarePropertyDevices}, [&] { ++changes; });
    FakeAudioHardware::Device mic;
    mic.id = 40;
    mic.name = "Desk Mic";
    mic.uid = "usb-mic";
    mic.transportType = kAudioDeviceTransportTypeUSB;
    mic.inputChannels = 2;
    mic.inputTerminalTypes = {kAudioStreamTerminalTypeMicrophone};
    hw.addDevice(mic);
    hw.setDefaultInput(40);
    EXPECT_EQ(changes, 1);

    auto devices = hw.getPropertyData(kAudioObjectSystemObject, {kAudioHardwarePropertyDevices});
    ASSERT_EQ(devices.status, 0);
    EXPECT_EQ(std::get<std::vector<uint32_t>>(devices.value), std::vector<uint32_t>{40});
    uint32_t size = 0;
    EXPECT_EQ(hw.getPropertyDataSize(40, {kAudioDevicePropertyStreams, kAudioObjectPropertyScopeInput}, size), 0);
    EXPECT_EQ(size, 4u);
    EXPECT_EQ(std::get<std::string>(hw.getPropertyData(40, {kAudioObjectPropertyName}).value), "Desk Mic");

    hw.failWith(40, {kAudioDevicePropertyDeviceUID}, -50, FakeAudioHardware::Failing::read);
    EXPECT_EQ(hw.getPropertyData(40, {kAudioDevicePropertyDeviceUID}).status, -50);
    EXPECT_EQ(hw.getPropertyDataSize(40, {kAudioDevicePropertyDeviceUID}, size), 0);
    EXPECT_FALSE(hw.hasProperty(40, {kAudioDevicePropertyDataSource, kAudioObjectPropertyScopeOutput}));
    EXPECT_EQ(hw.getPropertyData(41, {kAudioObjectPropertyName}).status, kAudioHardwareUnknownPropertyError);

    hw.removeDevice(40);
    EXPECT_EQ(changes, 2);
    EXPECT_TRUE(std::get<std::vector<uint32_t>>(
                    hw.getPropertyData(kAudioObjectSystemObject, {kAudioHardwarePropertyDevices}).value)
                    .empty());
}

TEST(FakeAudioRecorder, WritesDeliveredFramesAndReportsMetersAndEndings) {
    auto dir = velnor::test::makeTempDir();
    FakeAudioRecorderFactory factory;
    auto recorder = factory.makeRecorder(dir + "/mic.caf", {}, std::nullopt);
    auto* fake = factory.last();
    std::atomic<int> finished{-1};
    recorder->setFinishHandler([&](bool ok) { finished = ok ? 1 : 0; });
    recorder->setMeteringEnabled(true);
    ASSERT_TRUE(recorder->prepareToRecord());
    ASSERT_TRUE(recorder->record());
    fake->deliver(4800, 0.5);
    recorder->updateMeters();
    EXPECT_NEAR(recorder->averagePower(0), -6.02, 0.01);
    EXPECT_EQ(AudioFileReader::open(dir + "/mic.caf")->length(), 4800);
    recorder->stop();
    EXPECT_EQ(finished, 1);
    EXPECT_FALSE(recorder->isRecording());

    factory.setPrepareResult(false);
    auto refused = factory.makeRecorder(dir + "/other.caf", {}, 7u);
    EXPECT_FALSE(refused->prepareToRecord());
    EXPECT_EQ(factory.last()->device(), 7u);
    factory.failNextMake(PlatformError("cocoa", 1, "no"));
    EXPECT_THROW(factory.makeRecorder(dir + "/x.caf", {}), PlatformError);
}

struct CountingOutput : SCStreamOutput {
    std::atomic<int> audio{0};
    std::atomic<uint32_t> frames{0};
    void streamDidOutputSampleBuffer(SCStream&, const AudioSampleBuffer& b, SCStreamOutputType t) override {
        if (t == SCStreamOutputType::audio) {
            ++audio;
            frames += b.frameCount;
        }
    }
};

struct RecordingDelegate : SCStreamDelegate {
    std::atomic<long long> code{0};
    void streamDidStopWithError(SCStream&, const PlatformError& e) override { code = e.code(); }
};

TEST(FakeSystemAudioCapture, DeliversScriptedBuffersOnTheOutputQueueAndStopsWithErrors) {
    FakeSystemAudioCapture capture;
    std::optional<SCShareableContent> content;
    capture.getShareableContent([&](auto c, auto) { content = c; });
    ASSERT_TRUE(content);
    ASSERT_EQ(content->displays.size(), 1u);

    auto delegate = std::make_shared<RecordingDelegate>();
    auto stream = capture.makeStream({content->displays[0], {}}, {}, delegate);
    auto output = std::make_shared<CountingOutput>();
    auto queue = std::make_shared<platform::dispatch::DispatchQueue>("test.audio");
    stream->addStreamOutput(output, SCStreamOutputType::audio, queue);
    EXPECT_THROW(stream->addStreamOutput(output, SCStreamOutputType::audio, queue), PlatformError);
    std::optional<PlatformError> startError{PlatformError("x", 1)};
    bool started = false;
    stream->startCapture([&](auto e) {
        started = true;
        startError = e;
    });
    EXPECT_TRUE(started);
    EXPECT_FALSE(startError);

    FakeAudioBufferScript script(48000, 2, 1'000'000'000);
    auto fake = capture.lastStream();
    auto first = script.next(1024);
    EXPECT_EQ(first.presentationTime.nanoseconds(), 1'000'000'000);
    script.delay(50'000'000);
    auto late = script.next(1024);
    EXPECT_EQ(late.presentationTime.nanoseconds(), 1'000'000'000 + 21'333'333 + 50'000'000);
    fake->deliver(first);
    fake->deliver(late);
    fake->deliver(FakeAudioBufferScript::zeroFrames(2'000'000'000));
    queue->sync([] {});
    EXPECT_EQ(output->audio, 3);
    EXPECT_EQ(output->frames, 2048u);

    fake->stopWithError(SCStreamErrorCode::noCaptureSource);
    EXPECT_EQ(delegate->code, -3815);
    EXPECT_FALSE(fake->isRunning());
}

}  // namespace
