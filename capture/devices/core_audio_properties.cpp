#include "capture/devices/core_audio_properties.h"

#include <unicode/coll.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <memory>

namespace velnor::capture {

using namespace platform::audio;

namespace {

constexpr const char* kGetData = "AudioObjectGetPropertyData";
constexpr const char* kGetSize = "AudioObjectGetPropertyDataSize";

AudioPropertyRead readOrThrow(const AudioHardware& hw, AudioObjectID object, const AudioObjectPropertyAddress& address,
                              std::optional<uint32_t> qualifier = {}) {
    auto r = hw.getPropertyData(object, address, qualifier);
    if (r.status != 0) throw CoreAudioError(r.status, kGetData);
    return r;
}

uint32_t readScalar(const AudioHardware& hw, AudioObjectID object, const AudioObjectPropertyAddress& address) {
    auto r = readOrThrow(hw, object, address);
    if (auto* v = std::get_if<uint32_t>(&r.value)) return *v;
    throw CoreAudioError(kCoreAudioUnexpectedValueStatus, kGetData);
}

}  // namespace

CoreAudioError::CoreAudioError(int32_t status, std::string operation)
    : velnor::Error(operation + " failed with OSStatus " + std::to_string(status) + " (" + fourCharacters(status) +
                    ")."),
      status_(status),
      operation_(std::move(operation)) {}

std::string CoreAudioError::fourCharacters(int32_t status) {
    uint32_t v = uint32_t(status);
    std::string out;
    for (int shift = 24; shift >= 0; shift -= 8) {
        uint8_t b = uint8_t(v >> shift);
        out.push_back(b >= 32 && b <= 126 ? char(b) : '.');
    }
    return out;
}

std::string readAudioObjectStringProperty(const AudioHardware& hw, AudioObjectID object,
                                          const AudioObjectPropertyAddress& address, std::optional<uint32_t> qualifier) {
    auto r = readOrThrow(hw, object, address, qualifier);
    if (auto* s = std::get_if<std::string>(&r.value)) return *s;
    throw CoreAudioError(kCoreAudioUnexpectedValueStatus, "AudioObjectGetPropertyData cast");
}

std::vector<uint32_t> readAudioObjectArrayProperty(const AudioHardware& hw, AudioObjectID object,
                                                   const AudioObjectPropertyAddress& address,
                                                   std::optional<uint32_t> qualifier) {
    uint32_t size = 0;
    if (auto status = hw.getPropertyDataSize(object, address, size); status != 0) throw CoreAudioError(status, kGetSize);
    if (size < 4) return {};
    auto r = readOrThrow(hw, object, address, qualifier);
    if (auto* list = std::get_if<std::vector<uint32_t>>(&r.value)) {
        // As many elements as the read filled, within the size asked for.
        std::vector<uint32_t> out = *list;
        if (out.size() > size / 4) out.resize(size / 4);
        return out;
    }
    if (auto* one = std::get_if<uint32_t>(&r.value)) return {*one};
    return {};
}

uint32_t readSystemAudioObjectProperty(const AudioHardware& hw, const AudioObjectPropertyAddress& address) {
    return readScalar(hw, kAudioObjectSystemObject, address);
}

uint32_t defaultInputDeviceID(const AudioHardware& hw) {
    return readSystemAudioObjectProperty(hw, {kAudioHardwarePropertyDefaultInputDevice});
}

uint32_t defaultOutputDeviceID(const AudioHardware& hw) {
    return readSystemAudioObjectProperty(hw, {kAudioHardwarePropertyDefaultOutputDevice});
}

uint32_t readDeviceTransportType(const AudioHardware& hw, AudioObjectID device) {
    return readScalar(hw, device, {kAudioDevicePropertyTransportType});
}

AudioStreamDescription readAudioObjectStructProperty(const AudioHardware& hw, AudioObjectID object,
                                                     const AudioObjectPropertyAddress& address) {
    auto r = readOrThrow(hw, object, address);
    if (auto* d = std::get_if<AudioStreamDescription>(&r.value)) return *d;
    throw CoreAudioError(kCoreAudioUnexpectedValueStatus, kGetData);
}

AudioStreamDescription readDeviceInputStreamFormat(const AudioHardware& hw, AudioObjectID device) {
    return readAudioObjectStructProperty(hw, device, {kAudioDevicePropertyStreamFormat, kAudioObjectPropertyScopeInput});
}

AudioStreamDescription readDeviceOutputStreamFormat(const AudioHardware& hw, AudioObjectID device) {
    return readAudioObjectStructProperty(hw, device,
                                         {kAudioDevicePropertyStreamFormat, kAudioObjectPropertyScopeOutput});
}

uint32_t readInputChannelCount(const AudioHardware& hw, AudioObjectID device) {
    AudioObjectPropertyAddress address{kAudioDevicePropertyStreamConfiguration, kAudioObjectPropertyScopeInput};
    uint32_t size = 0;
    if (auto status = hw.getPropertyDataSize(device, address, size); status != 0) throw CoreAudioError(status, kGetSize);
    if (size == 0) return 0;
    auto r = readOrThrow(hw, device, address);
    uint32_t total = 0;
    if (auto* layout = std::get_if<AudioBufferLayout>(&r.value))
        for (auto c : layout->channelsPerBuffer) total += c;
    return total;
}

std::vector<uint32_t> collectStreamTerminalTypes(const AudioHardware& hw, AudioObjectID device, uint32_t scope) {
    std::vector<uint32_t> out;
    for (auto stream : readAudioObjectArrayProperty(hw, device, {kAudioDevicePropertyStreams, scope})) {
        auto r = hw.getPropertyData(stream, {kAudioStreamPropertyTerminalType});
        if (r.status != 0) continue;
        if (auto* v = std::get_if<uint32_t>(&r.value)) out.push_back(*v);
    }
    return out;
}

std::vector<uint32_t> readStreamTerminalTypes(const AudioHardware& hw, AudioObjectID device, uint32_t scope) {
    std::vector<uint32_t> out;
    for (auto stream : readAudioObjectArrayProperty(hw, device, {kAudioDevicePropertyStreams, scope}))
        out.push_back(readScalar(hw, stream, {kAudioStreamPropertyTerminalType}));
    return out;
}

std::optional<std::vector<uint32_t>> readSelectedOutputDataSourceKinds(const AudioHardware& hw, AudioObjectID device) {
    AudioObjectPropertyAddress address{kAudioDevicePropertyDataSource, kAudioObjectPropertyScopeOutput};
    if (!hw.hasProperty(device, address)) return std::nullopt;
    auto sources = readAudioObjectArrayProperty(hw, device, address);
    if (sources.empty()) throw CoreAudioError(kCoreAudioUnexpectedValueStatus, "Read selected output data sources");
    std::vector<uint32_t> kinds;
    for (auto source : sources) {
        auto r = hw.getPropertyData(device, {kAudioDevicePropertyDataSourceKindForID, kAudioObjectPropertyScopeOutput},
                                    source);
        const uint32_t* kind = r.status == 0 ? std::get_if<uint32_t>(&r.value) : nullptr;
        if (kind && (*kind == kAudioStreamTerminalTypeHeadphones || *kind == kAudioStreamTerminalTypeReceiverSpeaker)) {
            kinds.push_back(*kind);
        } else if (source == kAudioDataSourceInternalSpeakers) {
            kinds.push_back(kAudioStreamTerminalTypeSpeaker);
        } else if (source == kAudioDataSourceHeadphones) {
            kinds.push_back(kAudioStreamTerminalTypeHeadphones);
        } else {
            kinds.push_back(0);
        }
    }
    return kinds;
}

AudioInputDeviceProbeResult probeInputDevices(const AudioHardware& hw) {
    const AudioInputDeviceProbeResult failed{{}, AudioInputDeviceProbeStatus::failed};
    std::vector<uint32_t> ids;
    try {
        ids = readAudioObjectArrayProperty(hw, kAudioObjectSystemObject, {kAudioHardwarePropertyDevices});
    } catch (const CoreAudioError&) {
        return failed;
    }
    std::optional<uint32_t> defaultInput;
    try {
        defaultInput = defaultInputDeviceID(hw);
    } catch (const CoreAudioError&) {
    }
    std::vector<AudioInputDevicePresentation> devices;
    for (auto id : ids) {
        AudioInputDevicePresentation p;
        p.id = id;
        try {
            p.transportType = readDeviceTransportType(hw, id);
            if (p.transportType == kAudioDeviceTransportTypeVirtual ||
                p.transportType == kAudioDeviceTransportTypeAggregate)
                continue;
            if (readInputChannelCount(hw, id) == 0) continue;
        } catch (const CoreAudioError&) {
            return failed;
        }
        try {
            p.name = readAudioObjectStringProperty(hw, id, {kAudioObjectPropertyName});
        } catch (const CoreAudioError&) {
            p.name = "Microphone";
        }
        std::vector<uint32_t> terminals;
        try {
            p.uid = readAudioObjectStringProperty(hw, id, {kAudioDevicePropertyDeviceUID});
            terminals = collectStreamTerminalTypes(hw, id, kAudioObjectPropertyScopeInput);
        } catch (const CoreAudioError&) {
            return failed;
        }
        p.isDefault = defaultInput && *defaultInput == id;
        if (p.transportType == kAudioDeviceTransportTypeBluetooth ||
            p.transportType == kAudioDeviceTransportTypeBluetoothLE) {
            p.isExternal = true;
            p.isHeadsetMicrophone = true;
        } else {
            p.isExternal = p.transportType != kAudioDeviceTransportTypeBuiltIn;
            p.isHeadsetMicrophone = std::find(terminals.begin(), terminals.end(),
                                              kAudioStreamTerminalTypeHeadsetMicrophone) != terminals.end();
        }
        devices.push_back(std::move(p));
    }
    if (!defaultInput && !devices.empty()) return failed;

    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::Collator> collator(icu::Collator::createInstance(icu::Locale::getDefault(), status));
    if (U_SUCCESS(status) && collator) collator->setStrength(icu::Collator::SECONDARY);
    else collator.reset();
    auto nameLess = [&](const std::string& a, const std::string& b) {
        if (collator) {
            UErrorCode s = U_ZERO_ERROR;
            auto r = collator->compare(icu::UnicodeString::fromUTF8(a), icu::UnicodeString::fromUTF8(b), s);
            if (U_SUCCESS(s)) return r == UCOL_LESS;
        }
        return a < b;
    };
    std::stable_sort(devices.begin(), devices.end(), [&](const auto& a, const auto& b) {
        if (a.isDefault != b.isDefault) return a.isDefault;
        if (a.isExternal != b.isExternal) return a.isExternal;
        return nameLess(a.name, b.name);
    });
    return {std::move(devices), AudioInputDeviceProbeStatus::success};
}

}  // namespace velnor::capture
