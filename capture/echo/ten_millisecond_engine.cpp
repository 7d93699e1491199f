#include "capture/echo/ten_millisecond_engine.h"

#include <algorithm>
#include <cmath>

#include "capture/echo/aec3_processor.h"

namespace velnor::capture {

namespace {
constexpr int kFrame = AEC3Processor::samplesPerFrame;
}

WebRTCAEC3EngineError WebRTCAEC3EngineError::invalidFrameCount(int expected, int actual) {
    return {Kind::invalidFrameCount,
            "AEC3 expected " + std::to_string(expected) + " samples but received " + std::to_string(actual) + "."};
}

WebRTCAEC3EngineError WebRTCAEC3EngineError::resetFailed(const std::string& description) {
    return {Kind::resetFailed, "AEC3 could not reset its adaptive state: " + description};
}

WebRTCAEC3TenMillisecondEngine::WebRTCAEC3TenMillisecondEngine()
    : WebRTCAEC3TenMillisecondEngine(std::make_shared<AEC3Processor>()) {}

WebRTCAEC3TenMillisecondEngine::WebRTCAEC3TenMillisecondEngine(std::shared_ptr<AEC3Processor> processor)
    : processor_(std::move(processor)), renderPCM16_(kFrame, 0), capturePCM16_(kFrame, 0), outputPCM16_(kFrame, 0) {}

WebRTCAEC3TenMillisecondEngine::~WebRTCAEC3TenMillisecondEngine() = default;

std::string WebRTCAEC3TenMillisecondEngine::profileIdentifier() {
    return std::string(AEC3Processor::nativeBuildIdentity()) + " velnor-file-tail/1 alignment=host-time delay-ms=0";
}

void WebRTCAEC3TenMillisecondEngine::resetAdaptiveState() {
    try {
        processor_->reset();
        resetFailureDescription_.reset();
    } catch (const std::exception& error) {
        resetFailureDescription_ = error.what();
    }
}

int16_t echoSampleToPCM16(float sample) noexcept {
    if (!std::isfinite(sample)) return 0;
    if (sample >= 1.0f) return 32767;
    if (sample <= -1.0f) return -32768;
    double scaled = std::round(double(sample) * 32768.0);  // halves away from zero
    return int16_t(std::clamp(scaled, -32768.0, 32767.0));
}

void WebRTCAEC3TenMillisecondEngine::processFrame(std::span<const float> render, std::span<const float> capture,
                                                  std::span<float> output) {
    if (render.size() != size_t(kFrame) || capture.size() != size_t(kFrame) || output.size() != size_t(kFrame))
        throw WebRTCAEC3EngineError::invalidFrameCount(kFrame,
                                                       int(std::min({render.size(), capture.size(), output.size()})));
    if (resetFailureDescription_) throw WebRTCAEC3EngineError::resetFailed(*resetFailureDescription_);
    for (int i = 0; i < kFrame; ++i) {
        renderPCM16_[i] = echoSampleToPCM16(render[i]);
        capturePCM16_[i] = echoSampleToPCM16(capture[i]);
    }
    processor_->process(renderPCM16_, capturePCM16_, outputPCM16_, 0);
    for (int i = 0; i < kFrame; ++i) output[i] = float(outputPCM16_[i]) / 32768.0f;
}

namespace {

double extentDuration(const RecordingCommittedAudioExtent& extent) {
    return extent.sampleRate > 0 ? double(extent.frameCount) / extent.sampleRate : 0;
}

void relayUpdate(std::optional<RecordingCommittedAudioExtent>& stored,
                 const std::optional<RecordingCommittedAudioExtent>& offered) {
    if (!offered) return;
    if (!stored || !(stored->sampleRate > 0) || extentDuration(*offered) >= extentDuration(*stored)) stored = offered;
}

}  // namespace

void RemoteEchoCancellationCommittedExtentRelay::updateRender(
    const std::optional<RecordingCommittedAudioExtent>& extent) {
    std::lock_guard guard(mutex_);
    relayUpdate(render_, extent);
}

void RemoteEchoCancellationCommittedExtentRelay::updateCapture(
    const std::optional<RecordingCommittedAudioExtent>& extent) {
    std::lock_guard guard(mutex_);
    relayUpdate(capture_, extent);
}

std::optional<RecordingCommittedAudioExtent> RemoteEchoCancellationCommittedExtentRelay::render() const {
    std::lock_guard guard(mutex_);
    return render_;
}

std::optional<RecordingCommittedAudioExtent> RemoteEchoCancellationCommittedExtentRelay::capture() const {
    std::lock_guard guard(mutex_);
    return capture_;
}

}  // namespace velnor::capture
