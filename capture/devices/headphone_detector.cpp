#include "capture/devices/headphone_detector.h"

#include <algorithm>

#include "capture/devices/core_audio_properties.h"

namespace velnor::capture {

using namespace platform::audio;

namespace {

bool isHeadphoneLike(uint32_t t) {
    return t == kAudioStreamTerminalTypeHeadphones || t == kAudioStreamTerminalTypeReceiverSpeaker || t == 0x0302 ||
           t == 0x0303 || t == 0x0401 || t == 0x0402;
}

bool isSpeakerLike(uint32_t t) {
    return t == kAudioStreamTerminalTypeSpeaker || t == kAudioStreamTerminalTypeLFESpeaker || t == 0x0301 ||
           t == 0x0304 || t == 0x0305 || t == 0x0306 || t == 0x0307 || t == 0x0403 || t == 0x0404 || t == 0x0405;
}

bool isBluetooth(uint32_t transport) {
    return transport == kAudioDeviceTransportTypeBluetooth || transport == kAudioDeviceTransportTypeBluetoothLE;
}

const AudioOutputRouteObservation kNothingKnown{};

}  // namespace

std::string rawValue(AudioOutputTelemetryRoute route) {
    switch (route) {
    case AudioOutputTelemetryRoute::builtInSpeakers: return "built_in_speakers";
    case AudioOutputTelemetryRoute::bluetoothOutput: return "bluetooth_output";
    case AudioOutputTelemetryRoute::wiredHeadphones: return "wired_headphones";
    case AudioOutputTelemetryRoute::externalOutput: return "external_output";
    case AudioOutputTelemetryRoute::virtualOutput: return "virtual_output";
    case AudioOutputTelemetryRoute::unknown: return "unknown";
    }
    return "unknown";
}

std::optional<AudioOutputTelemetryRoute> audioOutputTelemetryRoute(const std::string& raw) {
    for (auto r : {AudioOutputTelemetryRoute::builtInSpeakers, AudioOutputTelemetryRoute::bluetoothOutput,
                   AudioOutputTelemetryRoute::wiredHeadphones, AudioOutputTelemetryRoute::externalOutput,
                   AudioOutputTelemetryRoute::virtualOutput, AudioOutputTelemetryRoute::unknown})
        if (rawValue(r) == raw) return r;
    return std::nullopt;
}

HeadphoneDetector::HeadphoneDetector(const AudioHardware& hardware) : hardware_(hardware) {}

HeadphoneDetector::TerminalClass HeadphoneDetector::classifyTerminals(const std::vector<uint32_t>& types) {
    if (types.empty()) return TerminalClass::indeterminate;
    if (std::any_of(types.begin(), types.end(), isHeadphoneLike)) return TerminalClass::headphones;
    if (std::all_of(types.begin(), types.end(), isSpeakerLike)) return TerminalClass::speakers;
    return TerminalClass::indeterminate;
}

AudioOutputRouteObservation HeadphoneDetector::combine(const std::string& name, uint32_t transport,
                                                       const std::optional<std::vector<uint32_t>>& streamTerminals,
                                                       const std::optional<std::vector<uint32_t>>& dataSourceKinds) {
    TerminalClass v = classifyTerminals(streamTerminals.value_or(std::vector<uint32_t>{}));
    if (dataSourceKinds) {
        TerminalClass w = classifyTerminals(*dataSourceKinds);
        if (v == TerminalClass::headphones || w == TerminalClass::headphones) v = TerminalClass::headphones;
        else if (v == TerminalClass::speakers && w == TerminalClass::speakers) v = TerminalClass::speakers;
        else v = TerminalClass::indeterminate;
    }
    if (isBluetooth(transport)) return {HeadphoneStatusKind::connected, name, AudioOutputTelemetryRoute::bluetoothOutput};

    AudioOutputTelemetryRoute route;
    if (v == TerminalClass::headphones) route = AudioOutputTelemetryRoute::wiredHeadphones;
    else if (transport == 0) route = AudioOutputTelemetryRoute::unknown;
    else if (transport == kAudioDeviceTransportTypeBuiltIn)
        route = v == TerminalClass::speakers ? AudioOutputTelemetryRoute::builtInSpeakers : AudioOutputTelemetryRoute::unknown;
    else if (transport == kAudioDeviceTransportTypeAggregate || transport == kAudioDeviceTransportTypeVirtual)
        route = AudioOutputTelemetryRoute::virtualOutput;
    else route = AudioOutputTelemetryRoute::externalOutput;

    if (!streamTerminals) return {HeadphoneStatusKind::unknown, std::nullopt, route};
    if (v == TerminalClass::headphones) return {HeadphoneStatusKind::connected, name, route};
    if (v == TerminalClass::speakers) {
        if (route == AudioOutputTelemetryRoute::virtualOutput) return {HeadphoneStatusKind::unknown, std::nullopt, route};
        return {HeadphoneStatusKind::notConnected, name, route};
    }
    return {HeadphoneStatusKind::unknown, std::nullopt, route};
}

AudioOutputRouteObservation HeadphoneDetector::currentObservation() const {
    uint32_t device = 0;
    std::string name;
    uint32_t transport = 0;
    try {
        device = defaultOutputDeviceID(hardware_);
        name = readAudioObjectStringProperty(hardware_, device, {kAudioObjectPropertyName});
        transport = readDeviceTransportType(hardware_, device);
    } catch (const CoreAudioError&) {
        return kNothingKnown;
    }
    std::optional<std::vector<uint32_t>> terminals;
    try {
        terminals = readStreamTerminalTypes(hardware_, device, kAudioObjectPropertyScopeOutput);
    } catch (const CoreAudioError&) {
    }
    std::optional<std::vector<uint32_t>> kinds;
    try {
        kinds = readSelectedOutputDataSourceKinds(hardware_, device);
    } catch (const CoreAudioError&) {
        return kNothingKnown;
    }
    return combine(name, transport, terminals, kinds);
}

AudioOutputTelemetryRoute microphoneTelemetryRoute(uint32_t transport, bool isHeadsetMicrophone) {
    if (isBluetooth(transport)) return AudioOutputTelemetryRoute::bluetoothOutput;
    if (transport == kAudioDeviceTransportTypeAggregate || transport == kAudioDeviceTransportTypeVirtual)
        return AudioOutputTelemetryRoute::virtualOutput;
    if (isHeadsetMicrophone) return AudioOutputTelemetryRoute::wiredHeadphones;
    if (transport == kAudioDeviceTransportTypeBuiltIn) return AudioOutputTelemetryRoute::builtInSpeakers;
    if (transport != 0) return AudioOutputTelemetryRoute::externalOutput;
    return AudioOutputTelemetryRoute::unknown;
}

}  // namespace velnor::capture
