#include "capture/devices/audio_level_sources.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "capture/recording/capture_records.h"
#include "capture/system_audio/system_audio_recorder.h"

namespace velnor::capture {

namespace {

class RecorderLevelSource final : public SystemAudioLevelMonitoring {
public:
    explicit RecorderLevelSource(std::shared_ptr<ScreenCaptureKitSystemAudioRecorder> recorder)
        : recorder_(std::move(recorder)) {}
    void setLevelHandler(std::function<void(double)> handler) override { recorder_->setLevelHandler(std::move(handler)); }
    void setFailureHandler(std::function<void(const platform::foundation::PlatformError&)> handler) override {
        recorder_->setFailureHandler(std::move(handler));
    }
    QCoro::Task<void> startRecording(platform::async::CancellationToken token) override {
        auto recorder = recorder_;
        auto started = recorder->startRecording(std::nullopt, nullptr, token);
        co_await started;
    }
    QCoro::Task<void> stopRecording() override {
        auto recorder = recorder_;
        auto stopped = recorder->stopRecording();
        co_await stopped;
    }

private:
    std::shared_ptr<ScreenCaptureKitSystemAudioRecorder> recorder_;
};

template <class T>
void accumulate(std::span<const std::byte> bytes, double scale, double& sum, double& peak, size_t& count) {
    const size_t n = bytes.size() / sizeof(T);
    for (size_t i = 0; i < n; ++i) {
        T raw;
        std::memcpy(&raw, bytes.data() + i * sizeof(T), sizeof(T));
        const double v = double(raw) / scale;
        sum += v * v;
        peak = std::max(peak, std::fabs(v));
    }
    count += n;
}

}  // namespace

std::shared_ptr<SystemAudioLevelMonitoring> systemAudioLevelSource(
    std::shared_ptr<ScreenCaptureKitSystemAudioRecorder> recorder) {
    return std::make_shared<RecorderLevelSource>(std::move(recorder));
}

std::shared_ptr<SystemAudioLevelMonitoring> makeSystemAudioLevelSource() {
    return systemAudioLevelSource(std::make_shared<ScreenCaptureKitSystemAudioRecorder>(
        true, ScreenCaptureKitSystemAudioRecorder::Configuration{16000, 1, 2, true}));
}

double audioBufferLevel(std::span<const std::byte> bytes, LevelSampleFormat format) {
    return audioBufferListLevel(std::span<const std::span<const std::byte>>(&bytes, 1), format);
}

double audioBufferListLevel(std::span<const std::span<const std::byte>> buffers, LevelSampleFormat format) {
    double sum = 0;
    double peak = 0;
    size_t count = 0;
    for (const auto& bytes : buffers) {
        switch (format) {
        case LevelSampleFormat::float32: accumulate<float>(bytes, 1.0, sum, peak, count); break;
        case LevelSampleFormat::int16: accumulate<int16_t>(bytes, 32767.0, sum, peak, count); break;
        case LevelSampleFormat::int32: accumulate<int32_t>(bytes, 2147483647.0, sum, peak, count); break;
        }
    }
    if (count == 0) return 0;
    const double level = std::max(10 * std::sqrt(sum / double(count)), 0.75 * peak);
    if (!std::isfinite(level)) return 0;
    return std::clamp(level, 0.0, 1.0);
}

}  // namespace velnor::capture
