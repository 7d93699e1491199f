#pragma once

// Which microphone a running recording should move to, and why, from a
// snapshot of the usable microphones and the recording's route. Pure; the
// store carries a decision out. Also the two identity rules the store uses
// wherever it compares microphones.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace velnor::capture {

struct MicrophoneRouteIdentity {
    uint32_t deviceID = 0;
    std::string uid;  // persistent; may be empty
    bool operator==(const MicrophoneRouteIdentity&) const = default;
};

struct MicrophoneRoutePolicyDevice {
    MicrophoneRouteIdentity identity;
    bool isBluetooth = false;
    bool isHeadset = false;  // a headset microphone that is neither aggregate nor virtual
    bool isVirtual = false;  // aggregate or virtual
    bool isDefault = false;
    bool isBuiltIn = false;  // built-in transport and not a headset microphone
    bool operator==(const MicrophoneRoutePolicyDevice&) const = default;
};

// The flags of a device from its listing entry.
MicrophoneRoutePolicyDevice microphoneRoutePolicyDevice(uint32_t deviceID, const std::string& uid,
                                                        uint32_t transportType, bool isHeadsetMicrophone,
                                                        bool isDefault);

enum class AutomaticMicrophoneRouteSwitchReason { deviceChange, inputFormatChanged, livenessStall };
enum class AutomaticMicrophoneRouteDecisionKind { bluetoothPromotion, fallback, recovery, restart };

struct AutomaticMicrophoneRouteDecision {
    MicrophoneRoutePolicyDevice device;
    AutomaticMicrophoneRouteDecisionKind kind = AutomaticMicrophoneRouteDecisionKind::fallback;
    bool operator==(const AutomaticMicrophoneRouteDecision&) const = default;
};

// "uid:<uid>" when the UID is not empty, else "device-id:<decimal id>".
std::string microphoneKey(uint32_t deviceID, const std::string& uid);
// By UID when b has one (a has to have the same), else by id when a has
// none either. A device with a UID is never the same as one without.
bool isSameDevice(uint32_t aID, const std::string& aUID, uint32_t bID, const std::string& bUID);
inline bool isSameDevice(const MicrophoneRouteIdentity& a, const MicrophoneRouteIdentity& b) {
    return isSameDevice(a.deviceID, a.uid, b.deviceID, b.uid);
}

// modeCode: 0 remote or no mode chosen by the user, 1 in person, 2 dictation.
std::optional<AutomaticMicrophoneRouteDecision> decideAutomaticMicrophoneRoute(
    uint8_t modeCode, AutomaticMicrophoneRouteSwitchReason reason, const std::vector<MicrophoneRoutePolicyDevice>& devices,
    const std::optional<MicrophoneRouteIdentity>& currentDevice,
    const std::optional<MicrophoneRouteIdentity>& preferredDevice, bool isUsingFallback,
    bool preferredRecoveryRequiresReconnect, const std::set<std::string>& newMicrophoneKeys,
    const std::set<std::string>& newBluetoothMicrophoneKeys);

}  // namespace velnor::capture
