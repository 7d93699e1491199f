// The microphone route policy and the microphone identity rules.

#include <gtest/gtest.h>

#include "capture/devices/microphone_route_policy.h"
#include "platform/audio/audio_hardware.h"

namespace velnor::capture {
namespace {

using namespace platform::audio;
using Reason = AutomaticMicrophoneRouteSwitchReason;
using Kind = AutomaticMicrophoneRouteDecisionKind;
using Device = MicrophoneRoutePolicyDevice;

Device mic(uint32_t id, uint32_t transport, bool headset = false, bool isDefault = false) {
    return microphoneRoutePolicyDevice(id, "uid-" + std::to_string(id), transport, headset, isDefault);
}
MicrophoneRouteIdentity idOf(const Device& d) { return d.identity; }
std::string keyOf(const Device& d) { return microphoneKey(d.identity.deviceID, d.identity.uid); }

const Device builtIn = mic(1, kAudioDeviceTransportTypeBuiltIn);
const Device builtInDefault = mic(1, kAudioDeviceTransportTypeBuiltIn, false, true);
const Device btHeadset = mic(2, kAudioDeviceTransportTypeBluetooth, true);
const Device usb = mic(3, kAudioDeviceTransportTypeUSB);
const Device wiredHeadset = mic(4, kAudioDeviceTransportTypeUSB, true);
const Device stalled = mic(5, kAudioDeviceTransportTypeUSB);
const Device aggregate = mic(6, kAudioDeviceTransportTypeAggregate, true);
const Device btOther = mic(7, kAudioDeviceTransportTypeBluetoothLE);

std::optional<AutomaticMicrophoneRouteDecision> decide(Reason reason, const std::vector<Device>& devices,
                                                       std::optional<MicrophoneRouteIdentity> current,
                                                       std::optional<MicrophoneRouteIdentity> preferred = {},
                                                       bool fallback = false, bool reconnect = false,
                                                       std::set<std::string> fresh = {},
                                                       std::set<std::string> freshBluetooth = {}, uint8_t mode = 0) {
    return decideAutomaticMicrophoneRoute(mode, reason, devices, current, preferred, fallback, reconnect, fresh,
                                          freshBluetooth);
}

TEST(MicrophoneRoutePolicy, DevicesTakeTheirFlagsFromTheListing) {
    EXPECT_TRUE(builtIn.isBuiltIn);
    EXPECT_FALSE(mic(9, kAudioDeviceTransportTypeBuiltIn, true).isBuiltIn);
    EXPECT_TRUE(btHeadset.isBluetooth && btHeadset.isHeadset);
    EXPECT_TRUE(btOther.isBluetooth);
    EXPECT_TRUE(aggregate.isVirtual);
    EXPECT_FALSE(aggregate.isHeadset);
    EXPECT_TRUE(mic(9, kAudioDeviceTransportTypeVirtual).isVirtual);
    EXPECT_TRUE(builtInDefault.isDefault);
}

TEST(MicrophoneRoutePolicy, KeysAndTheSameDeviceRule) {
    EXPECT_EQ(microphoneKey(73, ""), "device-id:73");
    EXPECT_EQ(microphoneKey(73, "X"), "uid:X");
    EXPECT_TRUE(isSameDevice(1, "A", 2, "A"));
    EXPECT_FALSE(isSameDevice(1, "A", 1, "B"));
    EXPECT_TRUE(isSameDevice(4, "", 4, ""));
    EXPECT_FALSE(isSameDevice(4, "", 5, ""));
    EXPECT_FALSE(isSameDevice(4, "", 4, "A"));
    EXPECT_FALSE(isSameDevice(4, "A", 4, ""));
}

TEST(MicrophoneRoutePolicy, NothingWithoutACurrentDeviceOrWithoutDevices) {
    for (auto reason : {Reason::deviceChange, Reason::inputFormatChanged, Reason::livenessStall}) {
        EXPECT_EQ(decide(reason, {builtIn, usb}, std::nullopt), std::nullopt);
        EXPECT_EQ(decide(reason, {}, idOf(usb)), std::nullopt);
    }
    // Only virtual devices are considered when nothing else is there.
    const Device other = mic(8, kAudioDeviceTransportTypeVirtual);
    EXPECT_EQ(decide(Reason::livenessStall, {aggregate, other}, idOf(aggregate)),
              (AutomaticMicrophoneRouteDecision{other, Kind::fallback}));
}

TEST(MicrophoneRoutePolicy, AStallFallsBackByDefaultThenBuiltInThenWiredThenAnything) {
    struct Case {
        const char* name;
        std::vector<Device> devices;
        std::optional<Device> expected;
    };
    const std::vector<Case> cases = {
        {"only the stalled one", {stalled}, std::nullopt},
        {"default wins", {btHeadset, usb, builtIn, mic(10, kAudioDeviceTransportTypeUSB, false, true), stalled},
         mic(10, kAudioDeviceTransportTypeUSB, false, true)},
        {"then built-in", {btHeadset, usb, builtIn, stalled}, builtIn},
        {"then the first not Bluetooth", {btHeadset, wiredHeadset, usb, stalled}, wiredHeadset},
        {"then the first Bluetooth", {stalled, btOther, btHeadset}, btOther},
        {"virtual ones are left out while others exist", {aggregate, stalled}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto decision = decide(Reason::livenessStall, c.devices, idOf(stalled));
        if (!c.expected) {
            EXPECT_EQ(decision, std::nullopt);
        } else {
            EXPECT_EQ(decision, (AutomaticMicrophoneRouteDecision{*c.expected, Kind::fallback}));
        }
    }
}

TEST(MicrophoneRoutePolicy, AFormatChangeRestartsExceptOnAHeadsetWithSomewhereToGo) {
    EXPECT_EQ(decide(Reason::inputFormatChanged, {wiredHeadset, usb}, idOf(wiredHeadset)),
              (AutomaticMicrophoneRouteDecision{usb, Kind::fallback}));
    EXPECT_EQ(decide(Reason::inputFormatChanged, {wiredHeadset}, idOf(wiredHeadset)),
              (AutomaticMicrophoneRouteDecision{wiredHeadset, Kind::restart}));
    EXPECT_EQ(decide(Reason::inputFormatChanged, {builtIn, usb}, idOf(builtIn)),
              (AutomaticMicrophoneRouteDecision{builtIn, Kind::restart}));
    EXPECT_EQ(decide(Reason::inputFormatChanged, {usb}, idOf(stalled)),
              (AutomaticMicrophoneRouteDecision{usb, Kind::fallback}));
    EXPECT_EQ(decide(Reason::inputFormatChanged, {}, idOf(stalled)), std::nullopt);
    // The answer carries the device as listed, found by UID under a new id.
    const Device renumbered = microphoneRoutePolicyDevice(40, "uid-1", kAudioDeviceTransportTypeBuiltIn, false, true);
    EXPECT_EQ(decide(Reason::inputFormatChanged, {renumbered}, idOf(builtIn)),
              (AutomaticMicrophoneRouteDecision{renumbered, Kind::restart}));
}

TEST(MicrophoneRoutePolicy, RecoveryOfThePreferredMicrophone) {
    const auto preferred = idOf(wiredHeadset);
    const std::vector<Device> both = {builtIn, wiredHeadset};
    const AutomaticMicrophoneRouteDecision recovery{wiredHeadset, Kind::recovery};
    // Reconnect needed but not seen: wait.
    EXPECT_EQ(decide(Reason::deviceChange, both, idOf(builtIn), preferred, true, true), std::nullopt);
    EXPECT_EQ(decide(Reason::deviceChange, both, idOf(builtIn), preferred, true, true, {keyOf(wiredHeadset)}), recovery);
    // The fallback itself vanished: go back at once.
    EXPECT_EQ(decide(Reason::deviceChange, {wiredHeadset}, idOf(builtIn), preferred, true, true), recovery);
    EXPECT_EQ(decide(Reason::deviceChange, both, idOf(builtIn), preferred, true, false), recovery);
    // Not on a fallback: no recovery; a vanished current device falls back.
    EXPECT_EQ(decide(Reason::deviceChange, both, idOf(builtIn), preferred, false, false), std::nullopt);
    EXPECT_EQ(decide(Reason::deviceChange, {builtIn, usb}, idOf(stalled), preferred, false, false),
              (AutomaticMicrophoneRouteDecision{builtIn, Kind::fallback}));
}

TEST(MicrophoneRoutePolicy, ANewBluetoothMicrophoneIsPromotedOnlyInRemoteSessionsWithoutAPreference) {
    const std::vector<Device> devices = {builtIn, btOther, btHeadset};
    const std::set<std::string> freshBluetooth = {keyOf(btHeadset)};
    const AutomaticMicrophoneRouteDecision promotion{btHeadset, Kind::bluetoothPromotion};
    EXPECT_EQ(decide(Reason::deviceChange, devices, idOf(builtIn), {}, false, false, {}, freshBluetooth), promotion);
    EXPECT_EQ(decide(Reason::deviceChange, devices, idOf(builtIn), {}, false, false, {}, {}), std::nullopt);
    for (uint8_t mode : {uint8_t(1), uint8_t(2)})
        EXPECT_EQ(decide(Reason::deviceChange, devices, idOf(builtIn), {}, false, false, {}, freshBluetooth, mode),
                  std::nullopt);
    EXPECT_EQ(decide(Reason::deviceChange, devices, idOf(builtIn), idOf(builtIn), false, false, {}, freshBluetooth),
              std::nullopt);
    // Already on it: nothing to promote.
    EXPECT_EQ(decide(Reason::deviceChange, devices, idOf(btHeadset), {}, false, false, {}, freshBluetooth),
              std::nullopt);
}

}  // namespace
}  // namespace velnor::capture
