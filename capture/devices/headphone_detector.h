#pragma once

// Whether headphones are the computer's output, and which kind of route the
// output (or a microphone) is, for the echo-cancellation decisions and the
// analytics of recordings. Stateless: everything is read at each call
// through the device table; nothing is thrown or logged. A call makes a
// handful of reads that may block, so callers race it against their own
// two-second limit, falling back to (unknown, unknown).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "capture/driver/capture_metadata.h"
#include "platform/audio/audio_hardware.h"

namespace velnor::capture {

// "built_in_speakers", "bluetooth_output", "wired_headphones",
// "external_output", "virtual_output", "unknown"; exact letters only.
std::string rawValue(AudioOutputTelemetryRoute route);
std::optional<AudioOutputTelemetryRoute> audioOutputTelemetryRoute(const std::string& raw);

class HeadphoneDetector {
public:
    enum class TerminalClass { speakers, headphones, indeterminate };

    explicit HeadphoneDetector(const platform::audio::AudioHardware& hardware);

    AudioOutputRouteObservation currentObservation() const;

    static TerminalClass classifyTerminals(const std::vector<uint32_t>& terminalTypes);
    // The verdict from a device's name, transport, stream terminal types
    // (none: unreadable) and selected data-source kinds (none: no property).
    static AudioOutputRouteObservation combine(const std::string& name, uint32_t transport,
                                               const std::optional<std::vector<uint32_t>>& streamTerminals,
                                               const std::optional<std::vector<uint32_t>>& dataSourceKinds);

private:
    const platform::audio::AudioHardware& hardware_;
};

// The route of the microphone in use, from its transport type and whether
// it is a headset microphone.
AudioOutputTelemetryRoute microphoneTelemetryRoute(uint32_t transportType, bool isHeadsetMicrophone);

}  // namespace velnor::capture
