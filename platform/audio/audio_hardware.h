#pragma once

// The audio device property layer: audio objects (the system object,
// devices, streams) identified by 32-bit ids, whose properties are read by
// address (selector, scope, element) and answer a status, 0 for success.
// Callers that were written for the platform's audio object property calls
// keep their addresses, value types and statuses.
//
// Two tables stand behind it: the sound server's (PulseAudio, see
// pulse_audio.h) and FakeAudioHardware for tests. On the sound server:
//  - a sink is an output device, a source an input device; monitor sources
//    are not devices;
//  - device id: 0x100000 | sink index, 0x200000 | source index; the one
//    stream of a device: 0x300000 | sink index, 0x400000 | source index;
//  - name ('lnam') is the description, UID ('uid ') the server's name;
//  - transport ('tran') from the device's bus: pci/platform/isa built-in,
//    usb 'usb ', bluetooth 'blue', a device without hardware (null sinks,
//    remapped sources) virtual, anything else 0;
//  - terminal type ('term') of the stream from the active port's type;
//    the output data source ('ssrc') is the active port: headphones 'hdpn',
//    speaker 'ispk', other ports their own code; a device without ports has
//    no data source property.
//
// Reads may block for as long as the table takes; callers that must not
// hang keep them off the main thread under their own time limit.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/audio/audio_format.h"

namespace platform::audio {

using AudioObjectID = uint32_t;
using OSStatus = int32_t;

constexpr uint32_t fourCharCode(const char (&code)[5]) {
    return (uint32_t(uint8_t(code[0])) << 24) | (uint32_t(uint8_t(code[1])) << 16) |
           (uint32_t(uint8_t(code[2])) << 8) | uint32_t(uint8_t(code[3]));
}

inline constexpr AudioObjectID kAudioObjectSystemObject = 1;
inline constexpr AudioObjectID kAudioObjectUnknown = 0;
inline constexpr uint32_t kAudioObjectPropertyElementMain = 0;

inline constexpr uint32_t kAudioObjectPropertyScopeGlobal = fourCharCode("glob");
inline constexpr uint32_t kAudioObjectPropertyScopeInput = fourCharCode("inpt");
inline constexpr uint32_t kAudioObjectPropertyScopeOutput = fourCharCode("outp");

// Selectors.
inline constexpr uint32_t kAudioHardwarePropertyDevices = fourCharCode("dev#");
inline constexpr uint32_t kAudioHardwarePropertyDefaultInputDevice = fourCharCode("dIn ");
inline constexpr uint32_t kAudioHardwarePropertyDefaultOutputDevice = fourCharCode("dOut");
inline constexpr uint32_t kAudioObjectPropertyName = fourCharCode("lnam");
inline constexpr uint32_t kAudioDevicePropertyDeviceUID = fourCharCode("uid ");
inline constexpr uint32_t kAudioDevicePropertyTransportType = fourCharCode("tran");
inline constexpr uint32_t kAudioDevicePropertyStreamConfiguration = fourCharCode("slay");
inline constexpr uint32_t kAudioDevicePropertyStreams = fourCharCode("stm#");
inline constexpr uint32_t kAudioStreamPropertyTerminalType = fourCharCode("term");
inline constexpr uint32_t kAudioDevicePropertyDataSource = fourCharCode("ssrc");
inline constexpr uint32_t kAudioDevicePropertyDataSourceKindForID = fourCharCode("ssck");
inline constexpr uint32_t kAudioDevicePropertyStreamFormat = fourCharCode("sfmt");
inline constexpr uint32_t kAudioDevicePropertyDeviceHasChanged = fourCharCode("diff");

// Transport types.
inline constexpr uint32_t kAudioDeviceTransportTypeUnknown = 0;
inline constexpr uint32_t kAudioDeviceTransportTypeBuiltIn = fourCharCode("bltn");
inline constexpr uint32_t kAudioDeviceTransportTypeBluetooth = fourCharCode("blue");
inline constexpr uint32_t kAudioDeviceTransportTypeBluetoothLE = fourCharCode("blea");
inline constexpr uint32_t kAudioDeviceTransportTypeAggregate = fourCharCode("grup");
inline constexpr uint32_t kAudioDeviceTransportTypeVirtual = fourCharCode("virt");
inline constexpr uint32_t kAudioDeviceTransportTypeUSB = fourCharCode("usb ");

// Stream terminal types (plus the USB Audio Class numbers devices pass on).
inline constexpr uint32_t kAudioStreamTerminalTypeHeadphones = fourCharCode("hdph");
inline constexpr uint32_t kAudioStreamTerminalTypeReceiverSpeaker = fourCharCode("rspk");
inline constexpr uint32_t kAudioStreamTerminalTypeSpeaker = fourCharCode("spkr");
inline constexpr uint32_t kAudioStreamTerminalTypeLFESpeaker = fourCharCode("lfes");
inline constexpr uint32_t kAudioStreamTerminalTypeHeadsetMicrophone = fourCharCode("hmic");
inline constexpr uint32_t kAudioStreamTerminalTypeMicrophone = fourCharCode("micr");
inline constexpr uint32_t kAudioStreamTerminalTypeLine = fourCharCode("line");
inline constexpr uint32_t kAudioStreamTerminalTypeDigitalAudioInterface = fourCharCode("spdf");
inline constexpr uint32_t kAudioStreamTerminalTypeDisplayPort = fourCharCode("dprt");
inline constexpr uint32_t kAudioStreamTerminalTypeHDMI = fourCharCode("hdmi");

// Data source ids.
inline constexpr uint32_t kAudioDataSourceInternalSpeakers = fourCharCode("ispk");
inline constexpr uint32_t kAudioDataSourceHeadphones = fourCharCode("hdpn");

// Statuses raised by the tables.
inline constexpr OSStatus kAudioHardwareNoError = 0;
inline constexpr OSStatus kAudioHardwareNotRunningError = OSStatus(fourCharCode("stop"));
inline constexpr OSStatus kAudioHardwareUnspecifiedError = OSStatus(fourCharCode("what"));
inline constexpr OSStatus kAudioHardwareUnknownPropertyError = OSStatus(fourCharCode("who?"));
inline constexpr OSStatus kAudioHardwareBadObjectError = OSStatus(fourCharCode("!obj"));
inline constexpr OSStatus kAudioHardwareBadPropertySizeError = OSStatus(fourCharCode("!siz"));

struct AudioObjectPropertyAddress {
    uint32_t selector = 0;
    uint32_t scope = kAudioObjectPropertyScopeGlobal;
    uint32_t element = kAudioObjectPropertyElementMain;
    bool operator==(const AudioObjectPropertyAddress&) const = default;
};

// The channels of each buffer of a stream configuration ('slay').
struct AudioBufferLayout {
    std::vector<uint32_t> channelsPerBuffer;
    bool operator==(const AudioBufferLayout&) const = default;
};

// A property value: one 32-bit number, a list of them, text, a stream
// format or a buffer layout. Its byte size is what the platform's size
// query answers: 4, 4 × count, 8 (a string reference), 40, 8 + 16 × buffers.
using AudioPropertyValue =
    std::variant<uint32_t, std::vector<uint32_t>, std::string, AudioStreamDescription, AudioBufferLayout>;
uint32_t propertyByteSize(const AudioPropertyValue& value);

struct AudioPropertyRead {
    OSStatus status = kAudioHardwareNoError;
    AudioPropertyValue value;  // meaningful when status is 0
};

class AudioHardware {
public:
    virtual ~AudioHardware() = default;

    virtual bool hasProperty(AudioObjectID object, const AudioObjectPropertyAddress& address) const = 0;
    // The byte size of the value, or a status.
    virtual OSStatus getPropertyDataSize(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                         uint32_t& size) const = 0;
    // The value. A qualifier is the input of a translation ('ssck' takes a
    // data source id and answers its kind).
    virtual AudioPropertyRead getPropertyData(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                              std::optional<uint32_t> qualifier = {}) const = 0;

    // Calls listener (on a thread of the table) after the value at address
    // may have changed. Returns a token for removePropertyListener; 0 when
    // the table cannot watch.
    using Listener = std::function<void()>;
    virtual uint64_t addPropertyListener(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                         Listener listener) = 0;
    virtual void removePropertyListener(uint64_t token) = 0;
};

}  // namespace platform::audio
