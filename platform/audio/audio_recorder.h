#pragma once

// The platform audio recorder: records one input device (the default input
// or a chosen one) into a CAF file of 16-bit linear PCM, with average-power
// metering, after the recorder the capture code was written for.
//
// Life of a recorder: made for a file and settings (makeRecorder throws
// PlatformError when the settings cannot be recorded), prepareToRecord
// (creates the file and connects to the device; false on failure),
// record (starts the device; false on failure), stop. One recording per
// recorder.
//
// Callbacks arrive on the recorder's own thread, never while a recorder
// method holds a lock the caller might want:
//  - encode error: writing the file failed; recording ends; the error is
//    the write's PlatformError (POSIX domain, errno kept), or none when the
//    recorder has no error object for it;
//  - finished: once per recording, after stop (successfully true) or when
//    the recording ended by itself, the device gone or the server lost
//    (successfully false).
// isRecording is true from a successful record until stop or the end.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/audio/audio_hardware.h"
#include "platform/foundation/error.h"

namespace platform::audio {

struct AudioRecorderSettings {
    double sampleRate = 48000;
    uint32_t channelCount = 1;
    uint32_t bitDepth = 16;
    bool isFloat = false;
    bool isBigEndian = false;
    bool operator==(const AudioRecorderSettings&) const = default;
};

class AudioRecorder {
public:
    using EncodeErrorHandler = std::function<void(std::optional<foundation::PlatformError>)>;
    using FinishHandler = std::function<void(bool successfully)>;

    virtual ~AudioRecorder() = default;

    virtual const std::string& path() const = 0;
    // Set before prepareToRecord.
    virtual void setEncodeErrorHandler(EncodeErrorHandler handler) = 0;
    virtual void setFinishHandler(FinishHandler handler) = 0;
    virtual void setMeteringEnabled(bool enabled) = 0;

    virtual bool prepareToRecord() = 0;
    virtual bool record() = 0;
    // Stops recording, completes the file and then calls the finish
    // handler (successfully unless the recording had already failed).
    // Safe to call again or before record.
    virtual void stop() = 0;
    virtual bool isRecording() const = 0;

    // Takes the levels of the audio recorded since the last update.
    virtual void updateMeters() = 0;
    // In dBFS, -160 for silence or when metering is off; from the last
    // updateMeters. Channel 0 is the only channel of a mono recording.
    virtual float averagePower(uint32_t channel) const = 0;
    virtual float peakPower(uint32_t channel) const = 0;
};

class AudioRecorderFactory {
public:
    virtual ~AudioRecorderFactory() = default;
    // device: none records the default input.
    virtual std::unique_ptr<AudioRecorder> makeRecorder(const std::string& path,
                                                        const AudioRecorderSettings& settings,
                                                        std::optional<AudioObjectID> device = {}) = 0;
};

// The lowest power the meters report.
inline constexpr float kAudioRecorderMinimumPower = -160.0f;
// 20 × log10 of an RMS value in 0...1, at least the minimum power.
float powerFromRMS(double rms);

}  // namespace platform::audio
