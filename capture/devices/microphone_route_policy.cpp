#include "capture/devices/microphone_route_policy.h"

#include "platform/audio/audio_hardware.h"

namespace velnor::capture {

namespace pa = platform::audio;
using Decision = AutomaticMicrophoneRouteDecision;
using Kind = AutomaticMicrophoneRouteDecisionKind;
using Device = MicrophoneRoutePolicyDevice;

MicrophoneRoutePolicyDevice microphoneRoutePolicyDevice(uint32_t deviceID, const std::string& uid,
                                                        uint32_t transportType, bool isHeadsetMicrophone,
                                                        bool isDefault) {
    const bool isVirtual =
        transportType == pa::kAudioDeviceTransportTypeAggregate || transportType == pa::kAudioDeviceTransportTypeVirtual;
    Device device;
    device.identity = {deviceID, uid};
    device.isBluetooth = transportType == pa::kAudioDeviceTransportTypeBluetooth ||
                         transportType == pa::kAudioDeviceTransportTypeBluetoothLE;
    device.isVirtual = isVirtual;
    device.isBuiltIn = transportType == pa::kAudioDeviceTransportTypeBuiltIn && !isHeadsetMicrophone;
    device.isHeadset = isHeadsetMicrophone && !isVirtual;
    device.isDefault = isDefault;
    return device;
}

std::string microphoneKey(uint32_t deviceID, const std::string& uid) {
    return uid.empty() ? "device-id:" + std::to_string(deviceID) : "uid:" + uid;
}

bool isSameDevice(uint32_t aID, const std::string& aUID, uint32_t bID, const std::string& bUID) {
    if (!bUID.empty()) return !aUID.empty() && aUID == bUID;
    return aUID.empty() && aID == bID;
}

namespace {

std::optional<Device> fallbackChoice(const std::vector<Device>& candidates, const MicrophoneRouteIdentity& excluded) {
    std::vector<Device> remaining;
    for (const auto& c : candidates)
        if (!isSameDevice(c.identity, excluded)) remaining.push_back(c);
    for (const auto& c : remaining)
        if (c.isDefault) return c;
    for (const auto& c : remaining)
        if (c.isBuiltIn) return c;
    for (const auto& c : remaining)
        if (!c.isBluetooth) return c;
    if (!remaining.empty()) return remaining.front();
    return std::nullopt;
}

std::optional<Device> find(const std::vector<Device>& candidates, const MicrophoneRouteIdentity& sought) {
    for (const auto& c : candidates)
        if (isSameDevice(c.identity, sought)) return c;
    return std::nullopt;
}

std::optional<Decision> fallbackDecision(const std::vector<Device>& candidates, const MicrophoneRouteIdentity& current) {
    if (auto device = fallbackChoice(candidates, current)) return Decision{*device, Kind::fallback};
    return std::nullopt;
}

}  // namespace

std::optional<AutomaticMicrophoneRouteDecision> decideAutomaticMicrophoneRoute(
    uint8_t modeCode, AutomaticMicrophoneRouteSwitchReason reason, const std::vector<Device>& devices,
    const std::optional<MicrophoneRouteIdentity>& currentDevice,
    const std::optional<MicrophoneRouteIdentity>& preferredDevice, bool isUsingFallback,
    bool preferredRecoveryRequiresReconnect, const std::set<std::string>& newMicrophoneKeys,
    const std::set<std::string>& newBluetoothMicrophoneKeys) {
    std::vector<Device> candidates;
    for (const auto& d : devices)
        if (!d.isVirtual) candidates.push_back(d);
    if (candidates.empty()) {
        // Only virtual devices: they are all there is.
        if (devices.empty() || !currentDevice) return std::nullopt;
        candidates = devices;
    }
    if (!currentDevice) return std::nullopt;
    const auto& current = *currentDevice;

    if (reason == AutomaticMicrophoneRouteSwitchReason::livenessStall) return fallbackDecision(candidates, current);

    const auto inUse = find(candidates, current);
    if (reason == AutomaticMicrophoneRouteSwitchReason::inputFormatChanged) {
        if (!inUse) return fallbackDecision(candidates, current);
        if (inUse->isHeadset) {
            if (auto decision = fallbackDecision(candidates, current)) return decision;
        }
        return Decision{*inUse, Kind::restart};
    }

    // A change of the devices.
    if (preferredDevice) {
        const auto preferred = find(candidates, *preferredDevice);
        if (preferred && isUsingFallback && !isSameDevice(preferred->identity, current)) {
            const bool reconnected =
                newMicrophoneKeys.count(microphoneKey(preferred->identity.deviceID, preferred->identity.uid)) > 0;
            // Wait for the preferred device to reconnect, unless the one in
            // use has gone too.
            if (preferredRecoveryRequiresReconnect && !reconnected && inUse) return std::nullopt;
            return Decision{*preferred, Kind::recovery};
        }
    }
    if (!inUse) {
        if (auto decision = fallbackDecision(candidates, current)) return decision;
    }
    if (modeCode != 0 || preferredDevice) return std::nullopt;
    for (const auto& c : candidates) {
        if (c.isBluetooth && newBluetoothMicrophoneKeys.count(microphoneKey(c.identity.deviceID, c.identity.uid)) &&
            !isSameDevice(c.identity, current))
            return Decision{c, Kind::bluetoothPromotion};
    }
    return std::nullopt;
}

}  // namespace velnor::capture
