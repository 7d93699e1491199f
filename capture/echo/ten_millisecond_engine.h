#pragma once

// The seam between echo-cancellation drivers and the canceller: one 10 ms
// frame of 16 kHz float audio at a time. The production engine converts to
// 16-bit samples, runs them through AEC3Processor with a stream delay of
// 0 ms and converts back, allocating nothing per frame. Also here: the relay
// of the capture files' committed extents, and the echo-cancellation profile
// identifier that recordings store.

#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "capture/recording/capture_records.h"
#include "model/error.h"

namespace velnor::capture {

class AEC3Processor;

class RemoteEchoCancellationTenMillisecondEngine {
public:
    virtual ~RemoteEchoCancellationTenMillisecondEngine() = default;
    // Never throws.
    virtual void resetAdaptiveState() = 0;
    // Each buffer holds exactly 160 samples.
    virtual void processFrame(std::span<const float> render, std::span<const float> capture,
                              std::span<float> output) = 0;
};

class WebRTCAEC3EngineError : public velnor::Error {
public:
    enum class Kind { invalidFrameCount, resetFailed };
    static WebRTCAEC3EngineError invalidFrameCount(int expected, int actual);
    static WebRTCAEC3EngineError resetFailed(const std::string& description);
    Kind kind() const noexcept { return kind_; }

private:
    WebRTCAEC3EngineError(Kind kind, const std::string& message) : velnor::Error(message), kind_(kind) {}
    Kind kind_;
};

class WebRTCAEC3TenMillisecondEngine final : public RemoteEchoCancellationTenMillisecondEngine {
public:
    WebRTCAEC3TenMillisecondEngine();  // throws the processor's AEC3Error
    explicit WebRTCAEC3TenMillisecondEngine(std::shared_ptr<AEC3Processor> processor);
    ~WebRTCAEC3TenMillisecondEngine() override;

    void resetAdaptiveState() override;
    void processFrame(std::span<const float> render, std::span<const float> capture,
                      std::span<float> output) override;

    // The identifier a recording stores for a cleaned microphone track made
    // by this engine through the incremental file-tail processor.
    static std::string profileIdentifier();
    const std::optional<std::string>& resetFailureDescription() const noexcept { return resetFailureDescription_; }

private:
    std::shared_ptr<AEC3Processor> processor_;
    std::vector<int16_t> renderPCM16_;
    std::vector<int16_t> capturePCM16_;
    std::vector<int16_t> outputPCM16_;
    std::optional<std::string> resetFailureDescription_;  // set while the last reset failed
};

// float -> 16-bit as the engine converts: non-finite 0, clipped at ±1,
// otherwise x × 32768 rounded half away from zero.
int16_t echoSampleToPCM16(float sample) noexcept;

// The latest committed extents of the two capture files of a live run; it
// never moves back to a shorter extent. Thread-safe.
class RemoteEchoCancellationCommittedExtentRelay {
public:
    void updateRender(const std::optional<RecordingCommittedAudioExtent>& extent);
    void updateCapture(const std::optional<RecordingCommittedAudioExtent>& extent);
    std::optional<RecordingCommittedAudioExtent> render() const;
    std::optional<RecordingCommittedAudioExtent> capture() const;

private:
    mutable std::mutex mutex_;
    std::optional<RecordingCommittedAudioExtent> render_;
    std::optional<RecordingCommittedAudioExtent> capture_;
};

}  // namespace velnor::capture
