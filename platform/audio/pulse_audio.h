#pragma once

// The sound server's (PulseAudio's, also PipeWire's through its PulseAudio
// service) implementations of the capture interfaces:
//  - system-audio capture records the monitor of the default output device;
//  - the recorder records the default input, or the chosen input device;
//  - the device table (see audio_hardware.h) is introspected when first
//    read and kept current through the server's change subscription.
// Each recorder and stream has a connection of its own; a server that is
// not running makes starts fail with a clear error and reads answer
// kAudioHardwareNotRunningError. Callbacks run on a queue of the stream or
// recorder, never on the server connection's thread.

#include <memory>
#include <string>

#include "platform/audio/audio_hardware.h"
#include "platform/audio/audio_recorder.h"
#include "platform/audio/system_audio_capture.h"

namespace platform::audio {

std::shared_ptr<SystemAudioCapture> pulseSystemAudioCapture();
std::shared_ptr<AudioRecorderFactory> pulseAudioRecorderFactory();
// The process's device table on the server.
std::shared_ptr<AudioHardware> pulseAudioHardware();

// Whether a server answers now (for diagnostics and test set-up); the
// reason it does not otherwise.
bool pulseAudioServerAvailable(std::string* reason = nullptr);

}  // namespace platform::audio
