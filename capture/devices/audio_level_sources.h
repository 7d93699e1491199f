#pragma once

// The sources of the preview meters and of the call-audio test: a system
// audio capture that only reports levels and failures, and the level of a
// buffer of samples.

#include <cstdint>
#include <functional>
#include <memory>
#include <span>

#include <QCoroTask>

#include "platform/async/cancellation.h"
#include "platform/foundation/error.h"

namespace velnor::capture {

class ScreenCaptureKitSystemAudioRecorder;

class SystemAudioLevelMonitoring {
public:
    virtual ~SystemAudioLevelMonitoring() = default;
    // Levels within 0...1, on the main thread.
    virtual void setLevelHandler(std::function<void(double)> handler) = 0;
    // The running stream failed; any thread.
    virtual void setFailureHandler(std::function<void(const platform::foundation::PlatformError&)> handler) = 0;
    // Captures for levels only, writing no file; returns once the stream runs.
    virtual QCoro::Task<void> startRecording(platform::async::CancellationToken token = {}) = 0;
    virtual QCoro::Task<void> stopRecording() = 0;
};

// The system-audio recorder as a level source (the application's own audio
// excluded, 16 kHz mono 16-bit, screen output discarded).
std::shared_ptr<SystemAudioLevelMonitoring> makeSystemAudioLevelSource();
std::shared_ptr<SystemAudioLevelMonitoring> systemAudioLevelSource(
    std::shared_ptr<ScreenCaptureKitSystemAudioRecorder> recorder);

// The sample layouts a level can be measured on.
enum class LevelSampleFormat { float32, int16, int32 };

// The larger of 10 × RMS and 0.75 × peak over every sample, within 0...1; 0
// for no samples. bytes holds interleaved samples of the format.
double audioBufferLevel(std::span<const std::byte> bytes, LevelSampleFormat format);
// The same over several buffers of one format: every sample of every buffer counts.
double audioBufferListLevel(std::span<const std::span<const std::byte>> buffers, LevelSampleFormat format);

}  // namespace velnor::capture
