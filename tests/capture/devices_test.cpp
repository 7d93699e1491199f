// Device property reads, the microphone list, the headphone detector and the
// live meter probe, over the fake device table.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "capture/devices/core_audio_properties.h"
#include "capture/devices/headphone_detector.h"
#include "capture/devices/live_audio_meter_probe.h"
#include "platform/audio/fake_audio.h"

namespace velnor::capture {
namespace {

using namespace platform::audio;
using Device = FakeAudioHardware::Device;

Device device(AudioObjectID id, std::string name, uint32_t transport, uint32_t inputs, uint32_t outputs = 0) {
    Device d;
    d.id = id;
    d.name = std::move(name);
    d.uid = "uid-" + std::to_string(id);
    d.transportType = transport;
    d.inputChannels = inputs;
    d.outputChannels = outputs;
    if (inputs > 0) d.inputTerminalTypes = {kAudioStreamTerminalTypeMicrophone};
    return d;
}

TEST(CoreAudioProperties, ErrorsNameTheCallAndTheStatusInFourCharacters) {
    // 1852796517 is 0x6E6F6E65: its bytes read "none".
    EXPECT_STREQ(CoreAudioError(1852796517, "AudioObjectGetPropertyData cast").what(),
                 "AudioObjectGetPropertyData cast failed with OSStatus 1852796517 (none).");
    EXPECT_STREQ(CoreAudioError(int32_t(fourCharCode("nope")), "X").what(), "X failed with OSStatus 1852797029 (nope).");
    EXPECT_STREQ(CoreAudioError(-50, "AudioObjectGetPropertyData").what(),
                 "AudioObjectGetPropertyData failed with OSStatus -50 (....).");
}

TEST(CoreAudioProperties, ListsOfFewerThanFourBytesAreEmptyWithoutARead) {
    for (uint32_t size : {0u, 1u, 2u, 3u}) {
        FakeAudioHardware hw;
        hw.addDevice(device(10, "Mic", kAudioDeviceTransportTypeBuiltIn, 1));
        hw.overrideSize(kAudioObjectSystemObject, {kAudioHardwarePropertyDevices}, size);
        EXPECT_TRUE(readAudioObjectArrayProperty(hw, kAudioObjectSystemObject, {kAudioHardwarePropertyDevices}).empty());
        EXPECT_EQ(hw.readCount(kAudioObjectSystemObject, {kAudioHardwarePropertyDevices}), 0);
    }
    FakeAudioHardware hw;
    hw.failWith(kAudioObjectSystemObject, {kAudioHardwarePropertyDevices}, -50, FakeAudioHardware::Failing::sizeQuery);
    try {
        readAudioObjectArrayProperty(hw, kAudioObjectSystemObject, {kAudioHardwarePropertyDevices});
        FAIL();
    } catch (const CoreAudioError& e) {
        EXPECT_EQ(e.operation(), "AudioObjectGetPropertyDataSize");
    }
    hw.setValue(10, {kAudioObjectPropertyName}, uint32_t(3));
    try {
        readAudioObjectStringProperty(hw, 10, {kAudioObjectPropertyName});
        FAIL();
    } catch (const CoreAudioError& e) {
        EXPECT_EQ(e.status(), 1852796517);
        EXPECT_EQ(e.operation(), "AudioObjectGetPropertyData cast");
    }
}

TEST(CoreAudioProperties, SelectedDataSourcesFallBackToTheirIdsAndAnEmptySelectionFails) {
    FakeAudioHardware hw;
    Device out = device(20, "Speakers", kAudioDeviceTransportTypeBuiltIn, 0, 2);
    hw.addDevice(out);
    EXPECT_FALSE(readSelectedOutputDataSourceKinds(hw, 20));  // no property: none

    out.selectedDataSources = std::vector<uint32_t>{kAudioDataSourceInternalSpeakers, kAudioDataSourceHeadphones,
                                                    fourCharCode("xtra"), fourCharCode("hset")};
    out.dataSourceKinds = {{fourCharCode("hset"), kAudioStreamTerminalTypeHeadphones},
                           {fourCharCode("xtra"), kAudioStreamTerminalTypeSpeaker}};  // not headphones: by id
    hw.addDevice(out);
    EXPECT_EQ(readSelectedOutputDataSourceKinds(hw, 20),
              (std::vector<uint32_t>{kAudioStreamTerminalTypeSpeaker, kAudioStreamTerminalTypeHeadphones, 0,
                                     kAudioStreamTerminalTypeHeadphones}));

    out.selectedDataSources = std::vector<uint32_t>{};
    hw.addDevice(out);
    try {
        readSelectedOutputDataSourceKinds(hw, 20);
        FAIL();
    } catch (const CoreAudioError& e) {
        EXPECT_EQ(e.operation(), "Read selected output data sources");
        EXPECT_EQ(e.status(), 1852796517);
    }
}

TEST(InputDeviceProbe, ListsUsableMicrophonesInOrder) {
    FakeAudioHardware hw;
    hw.addDevice(device(1, "beta", kAudioDeviceTransportTypeUSB, 1));
    hw.addDevice(device(2, "Built-in Microphone", kAudioDeviceTransportTypeBuiltIn, 1));
    hw.addDevice(device(3, "Alpha", kAudioDeviceTransportTypeUSB, 2));
    hw.addDevice(device(4, "Aggregate", kAudioDeviceTransportTypeAggregate, 2));
    hw.addDevice(device(5, "Loopback", kAudioDeviceTransportTypeVirtual, 2));
    hw.addDevice(device(6, "Speakers", kAudioDeviceTransportTypeBuiltIn, 0, 2));
    hw.addDevice(device(7, "AirPods", kAudioDeviceTransportTypeBluetooth, 1));
    Device headset = device(8, "Headset", kAudioDeviceTransportTypeUSB, 1);
    headset.inputTerminalTypes = {kAudioStreamTerminalTypeHeadsetMicrophone};
    hw.addDevice(headset);
    hw.failWith(1, {kAudioObjectPropertyName}, -50);  // unreadable name
    hw.setDefaultInput(2);

    auto result = probeInputDevices(hw);
    ASSERT_EQ(result.status, AudioInputDeviceProbeStatus::success);
    std::vector<std::string> names;
    for (auto& d : result.devices) names.push_back(d.name);
    // Default first, then external ones by name ignoring case ("beta",
    // unnamed, reads "Microphone").
    EXPECT_EQ(names, (std::vector<std::string>{"Built-in Microphone", "AirPods", "Alpha", "Headset", "Microphone"}));
    EXPECT_TRUE(result.devices[0].isDefault);
    EXPECT_FALSE(result.devices[0].isExternal);
    EXPECT_TRUE(result.devices[1].isHeadsetMicrophone);  // Bluetooth, whatever its terminals say
    EXPECT_TRUE(result.devices[3].isHeadsetMicrophone);
    EXPECT_FALSE(result.devices[2].isHeadsetMicrophone);
    EXPECT_EQ(result.devices[2].uid, "uid-3");
    EXPECT_EQ(result.devices[4].uid, "uid-1");
}

TEST(InputDeviceProbe, FailuresGiveAnEmptyFailedList) {
    {
        FakeAudioHardware hw;  // no devices, no default input: success
        hw.setValue(kAudioObjectSystemObject, {kAudioHardwarePropertyDevices}, std::vector<uint32_t>{});
        EXPECT_EQ(probeInputDevices(hw), (AudioInputDeviceProbeResult{{}, AudioInputDeviceProbeStatus::success}));
    }
    {
        FakeAudioHardware hw;  // one device, no default input: failed
        hw.addDevice(device(1, "Mic", kAudioDeviceTransportTypeBuiltIn, 1));
        EXPECT_EQ(probeInputDevices(hw).status, AudioInputDeviceProbeStatus::failed);
    }
    {
        FakeAudioHardware hw;  // a UID that cannot be read fails the whole probe
        hw.addDevice(device(1, "Mic", kAudioDeviceTransportTypeBuiltIn, 1));
        hw.addDevice(device(2, "Other", kAudioDeviceTransportTypeUSB, 1));
        hw.setDefaultInput(1);
        hw.failWith(2, {kAudioDevicePropertyDeviceUID}, -50);
        EXPECT_EQ(probeInputDevices(hw), (AudioInputDeviceProbeResult{{}, AudioInputDeviceProbeStatus::failed}));
    }
    {
        FakeAudioHardware hw;  // the device list cannot be read
        EXPECT_EQ(probeInputDevices(hw).status, AudioInputDeviceProbeStatus::failed);
    }
}

// ------------------------------------------------------------ headphones

struct RouteRow {
    const char* name;
    uint32_t transport;
    std::optional<std::vector<uint32_t>> terminals;  // none: unreadable
    std::optional<std::vector<uint32_t>> sources;    // none: no property
    std::map<uint32_t, uint32_t> kinds;
    HeadphoneStatusKind status;
    AudioOutputTelemetryRoute route;
};

TEST(HeadphoneDetector, ObservesTheDefaultOutputRoute) {
    using S = HeadphoneStatusKind;
    using R = AudioOutputTelemetryRoute;
    const uint32_t bltn = kAudioDeviceTransportTypeBuiltIn;
    const uint32_t usb = kAudioDeviceTransportTypeUSB;
    const std::vector<RouteRow> rows = {
        {"built-in, headphone source over a speaker stream", bltn, std::vector<uint32_t>{kAudioStreamTerminalTypeSpeaker},
         std::vector<uint32_t>{kAudioDataSourceHeadphones}, {}, S::connected, R::wiredHeadphones},
        {"built-in, source of headphone kind", bltn, std::vector<uint32_t>{kAudioStreamTerminalTypeSpeaker},
         std::vector<uint32_t>{fourCharCode("hset")}, {{fourCharCode("hset"), kAudioStreamTerminalTypeHeadphones}},
         S::connected, R::wiredHeadphones},
        {"built-in speakers", bltn, std::vector<uint32_t>{kAudioStreamTerminalTypeSpeaker},
         std::vector<uint32_t>{kAudioDataSourceInternalSpeakers}, {}, S::notConnected, R::builtInSpeakers},
        {"built-in, streams unreadable, headphone source", bltn, std::nullopt,
         std::vector<uint32_t>{kAudioDataSourceHeadphones}, {}, S::unknown, R::wiredHeadphones},
        {"built-in, streams unreadable, speaker source", bltn, std::nullopt,
         std::vector<uint32_t>{kAudioDataSourceInternalSpeakers}, {}, S::unknown, R::unknown},
        {"USB headset", usb, std::vector<uint32_t>{0x0402}, std::nullopt, {}, S::connected, R::wiredHeadphones},
        {"USB speaker", usb, std::vector<uint32_t>{0x0301}, std::nullopt, {}, S::notConnected, R::externalOutput},
        {"USB line out", usb, std::vector<uint32_t>{kAudioStreamTerminalTypeLine}, std::nullopt, {}, S::unknown,
         R::externalOutput},
        {"Bluetooth speaker", kAudioDeviceTransportTypeBluetooth, std::vector<uint32_t>{kAudioStreamTerminalTypeSpeaker},
         std::nullopt, {}, S::connected, R::bluetoothOutput},
        {"virtual speakers", kAudioDeviceTransportTypeVirtual, std::vector<uint32_t>{kAudioStreamTerminalTypeSpeaker},
         std::nullopt, {}, S::unknown, R::virtualOutput},
        {"aggregate headphones", kAudioDeviceTransportTypeAggregate,
         std::vector<uint32_t>{kAudioStreamTerminalTypeHeadphones}, std::nullopt, {}, S::connected, R::wiredHeadphones},
        {"unknown transport, speakers", 0, std::vector<uint32_t>{kAudioStreamTerminalTypeSpeaker}, std::nullopt, {},
         S::notConnected, R::unknown},
        {"a data source property selecting nothing", bltn, std::vector<uint32_t>{kAudioStreamTerminalTypeSpeaker},
         std::vector<uint32_t>{}, {}, S::unknown, R::unknown},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        FakeAudioHardware hw;
        Device out = device(30, "Output", row.transport, 0, 2);
        out.outputTerminalTypes = row.terminals.value_or(std::vector<uint32_t>{kAudioStreamTerminalTypeSpeaker});
        out.selectedDataSources = row.sources;
        out.dataSourceKinds = row.kinds;
        hw.addDevice(out);
        if (!row.terminals) hw.failWith(FakeAudioHardware::outputStreamID(30, 0), {kAudioStreamPropertyTerminalType}, -50);
        hw.setDefaultOutput(30);
        auto observation = HeadphoneDetector(hw).currentObservation();
        EXPECT_EQ(observation.headphoneStatus, row.status);
        EXPECT_EQ(observation.route, row.route);
        if (row.status != S::unknown) {
            EXPECT_EQ(observation.headphoneDeviceName, "Output");
        }
    }
    FakeAudioHardware empty;
    EXPECT_EQ(HeadphoneDetector(empty).currentObservation(), AudioOutputRouteObservation{});
}

TEST(HeadphoneDetector, ClassifiesMicrophonesAndRouteRawValues) {
    using R = AudioOutputTelemetryRoute;
    EXPECT_EQ(microphoneTelemetryRoute(kAudioDeviceTransportTypeBluetoothLE, false), R::bluetoothOutput);
    EXPECT_EQ(microphoneTelemetryRoute(kAudioDeviceTransportTypeVirtual, true), R::virtualOutput);
    EXPECT_EQ(microphoneTelemetryRoute(kAudioDeviceTransportTypeUSB, true), R::wiredHeadphones);
    EXPECT_EQ(microphoneTelemetryRoute(kAudioDeviceTransportTypeBuiltIn, false), R::builtInSpeakers);
    EXPECT_EQ(microphoneTelemetryRoute(kAudioDeviceTransportTypeUSB, false), R::externalOutput);
    EXPECT_EQ(microphoneTelemetryRoute(0, false), R::unknown);
    EXPECT_EQ(audioOutputTelemetryRoute("virtual_output"), R::virtualOutput);
    EXPECT_FALSE(audioOutputTelemetryRoute("Virtual_Output"));
    EXPECT_EQ(rawValue(R::builtInSpeakers), "built_in_speakers");
}

// ----------------------------------------------------------- meter probe

TEST(LiveAudioMeterProbe, GatesSamplesByIdentityAndInterval) {
    LiveAudioMeterProbe probe;
    probe.configure(true, 0.125);
    auto id = probe.beginCapture();
    const uint64_t t0 = 5'000'000'000;
    EXPECT_TRUE(probe.shouldSample(id, t0));
    EXPECT_FALSE(probe.shouldSample(id, t0 + 124'000'000));
    EXPECT_FALSE(probe.shouldSample(id, t0 - 1));  // backwards: refused, nothing changes
    EXPECT_TRUE(probe.shouldSample(id, t0 + 125'000'000));
    probe.publish(1.7, t0, id);
    EXPECT_EQ(probe.sample(), (LiveAudioMeterProbe::Sample{1.0, t0}));
    for (double bad : {-0.2, std::nan(""), std::numeric_limits<double>::infinity()}) {
        probe.publish(bad, t0, id);
        EXPECT_EQ(probe.sample()->level, 0.0);
    }
    auto next = probe.beginCapture();
    EXPECT_FALSE(probe.shouldSample(id, t0 + 1'000'000'000));
    probe.publish(0.5, t0, id);
    EXPECT_FALSE(probe.sample());
    EXPECT_TRUE(probe.shouldSample(next, t0));

    probe.reset();
    EXPECT_FALSE(probe.shouldSample(next, t0 + 2'000'000'000));
    probe.publish(0.5, t0, next);
    EXPECT_FALSE(probe.sample());
}

TEST(LiveAudioMeterProbe, ConfigureSetsTheIntervalAndDisablingClearsTheSample) {
    LiveAudioMeterProbe probe;
    probe.configure(true, 0.05);
    EXPECT_EQ(probe.intervalHostTicks(), 125'000'000u);
    probe.configure(true, 0.3);
    EXPECT_EQ(probe.intervalHostTicks(), 300'000'000u);
    auto id = probe.beginCapture();
    EXPECT_TRUE(probe.shouldSample(id, 10));
    probe.publish(0.4, 10, id);
    probe.configure(false, 0.3);
    EXPECT_FALSE(probe.sample());
    EXPECT_FALSE(probe.shouldSample(id, 20));
    EXPECT_EQ(probe.captureID(), id);
    probe.configure(true, 0.3);
    EXPECT_TRUE(probe.shouldSample(id, 20));  // at once: disabling cleared the last time

    LiveAudioMeterProbe disabled;
    auto other = disabled.beginCapture();
    EXPECT_EQ(disabled.captureID(), other);
    disabled.reset();
    EXPECT_FALSE(disabled.captureID());
}

}  // namespace
}  // namespace velnor::capture
