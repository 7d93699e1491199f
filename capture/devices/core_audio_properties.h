#pragma once

// Typed reads of audio device properties through the device table
// (platform/audio/audio_hardware.h), every failure one CoreAudioError, and
// the list of microphones a capture can use. Stateless; reads may block as
// long as the table takes, so callers keep slow ones off the main thread
// under their own time limits.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "model/error.h"
#include "model/presentation/session_detail.h"
#include "platform/audio/audio_format.h"
#include "platform/audio/audio_hardware.h"

namespace velnor::capture {

using platform::audio::AudioHardware;
using platform::audio::AudioObjectID;
using platform::audio::AudioObjectPropertyAddress;

// A value of the wrong type, or a list that must not be empty was empty.
inline constexpr int32_t kCoreAudioUnexpectedValueStatus = 1852796517;  // 'none'

// "<operation> failed with OSStatus <status> (<four characters>)."
class CoreAudioError : public velnor::Error {
public:
    CoreAudioError(int32_t status, std::string operation);
    int32_t status() const noexcept { return status_; }
    const std::string& operation() const noexcept { return operation_; }
    // The status's four bytes, most significant first; bytes outside
    // 32...126 print as ".".
    static std::string fourCharacters(int32_t status);

private:
    int32_t status_;
    std::string operation_;
};

std::string readAudioObjectStringProperty(const AudioHardware& hw, AudioObjectID object,
                                          const AudioObjectPropertyAddress& address,
                                          std::optional<uint32_t> qualifier = {});
std::vector<uint32_t> readAudioObjectArrayProperty(const AudioHardware& hw, AudioObjectID object,
                                                   const AudioObjectPropertyAddress& address,
                                                   std::optional<uint32_t> qualifier = {});
uint32_t readSystemAudioObjectProperty(const AudioHardware& hw, const AudioObjectPropertyAddress& address);
uint32_t defaultInputDeviceID(const AudioHardware& hw);
uint32_t defaultOutputDeviceID(const AudioHardware& hw);
uint32_t readDeviceTransportType(const AudioHardware& hw, AudioObjectID device);
platform::audio::AudioStreamDescription readAudioObjectStructProperty(const AudioHardware& hw, AudioObjectID object,
                                                                      const AudioObjectPropertyAddress& address);
platform::audio::AudioStreamDescription readDeviceInputStreamFormat(const AudioHardware& hw, AudioObjectID device);
platform::audio::AudioStreamDescription readDeviceOutputStreamFormat(const AudioHardware& hw, AudioObjectID device);
uint32_t readInputChannelCount(const AudioHardware& hw, AudioObjectID device);
// Leaves out streams whose terminal type cannot be read.
std::vector<uint32_t> collectStreamTerminalTypes(const AudioHardware& hw, AudioObjectID device, uint32_t scope);
// Fails at the first stream whose terminal type cannot be read.
std::vector<uint32_t> readStreamTerminalTypes(const AudioHardware& hw, AudioObjectID device, uint32_t scope);
// None when the device has no output data source property.
std::optional<std::vector<uint32_t>> readSelectedOutputDataSourceKinds(const AudioHardware& hw, AudioObjectID device);

enum class AudioInputDeviceProbeStatus { success, failed, timedOut };

struct AudioInputDeviceProbeResult {
    std::vector<AudioInputDevicePresentation> devices;
    AudioInputDeviceProbeStatus status = AudioInputDeviceProbeStatus::success;
    bool operator==(const AudioInputDeviceProbeResult&) const = default;
};

// The microphones, default first, then external ones, then by name
// ignoring case; never throws (a failed read gives an empty list with
// status failed). timedOut is for callers whose own time limit ran out.
AudioInputDeviceProbeResult probeInputDevices(const AudioHardware& hw);

}  // namespace velnor::capture
