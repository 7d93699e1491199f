#include "capture/devices/audio_level_monitor.h"

#include <QCoreApplication>
#include <QMetaObject>

#include "platform/async/cancellation.h"
#include "platform/audio/host_time.h"
#include "platform/log/log.h"

namespace velnor::capture {

using platform::foundation::PlatformError;
using platform::foundation::UUID;
using EventKind = SystemAudioCaptureEvent::Kind;

namespace {
const platform::log::Logger& levelLogger() {
    static const platform::log::Logger logger("tarnwick.Velnor", "AudioLevelMonitor");
    return logger;
}
}  // namespace

AudioLevelMonitor::AudioLevelMonitor(std::shared_ptr<MicrophoneLevelMonitoring> microphone,
                                     std::shared_ptr<SystemAudioLevelMonitoring> system,
                                     std::function<uint64_t()> hostTime)
    : microphoneMonitor_(std::move(microphone)), systemMonitor_(std::move(system)), hostTime_(std::move(hostTime)) {
    if (!hostTime_) hostTime_ = [] { return platform::audio::currentHostTime(); };
}

void AudioLevelMonitor::publish() {
    if (metersDidChange) metersDidChange(meters_);
}

QCoro::Task<void> AudioLevelMonitor::start(std::optional<uint32_t> microphoneDeviceID, bool microphone,
                                           bool systemAudio, std::function<bool()> isCurrent) {
    auto self = shared_from_this();
    auto stopped = stop();
    co_await stopped;
    if (!isCurrent || !isCurrent()) co_return;
    isMonitoring_ = true;
    meters_ = {};
    publish();
    std::weak_ptr<AudioLevelMonitor> weak = self;

    if (microphone) {
        const UUID generation = UUID::random();
        microphoneCaptureGeneration_ = generation;
        microphoneMonitor_->setLevelHandler([weak, generation](double level) {
            if (auto monitor = weak.lock()) monitor->microphoneLevel(level, generation);
        });
        microphoneStatusDidChange(ForegroundAudioSourceStatus::starting);
        try {
            microphoneMonitor_->startMonitoring(microphoneDeviceID);
            microphoneStatusDidChange(ForegroundAudioSourceStatus::active);
        } catch (...) {
            microphoneStatusDidChange(ForegroundAudioSourceStatus::unavailable);
        }
    }

    if (systemAudio) {
        const UUID generation = UUID::random();
        auto accumulator = std::make_shared<RecordingCaptureInterruptionAccumulator>();
        systemCaptureGeneration_ = generation;
        systemCaptureFailed_ = false;
        systemAudioCaptureEventHandler(SystemAudioCaptureEvent{EventKind::starting, generation, std::nullopt});
        systemMonitor_->setLevelHandler([weak, generation](double level) {
            if (auto monitor = weak.lock()) monitor->systemLevel(level, generation);
        });
        systemMonitor_->setFailureHandler([weak, generation, accumulator](const PlatformError& error) {
            // Recorded at once, so a failure during start-up suppresses `started`.
            const auto interruption = accumulator->record(error);
            QMetaObject::invokeMethod(
                QCoreApplication::instance(),
                [weak, generation, interruption] {
                    if (auto monitor = weak.lock()) monitor->systemFailure(interruption, generation);
                },
                Qt::QueuedConnection);
        });
        auto source = systemMonitor_;
        systemMonitoringTask_ = platform::async::TaskHandle<>::start(
            [weak, source, generation, accumulator](platform::async::CancellationToken token) -> QCoro::Task<void> {
                std::optional<PlatformError> failure;
                try {
                    auto started = source->startRecording(token);
                    co_await started;
                } catch (const PlatformError& e) {
                    failure = e;
                } catch (const platform::async::CancellationError&) {
                    co_return;
                } catch (const std::exception& e) {
                    failure = PlatformError("Velnor", 1, e.what());
                }
                if (token.isCancelled()) {
                    if (!failure) {
                        auto stopped = source->stopRecording();
                        co_await stopped;
                    }
                    co_return;
                }
                auto monitor = weak.lock();
                if (failure) {
                    levelLogger().error("ScreenCaptureKit preflight monitoring failed error={}",
                                        platform::log::pub(std::string(failure->what())));
                    if (monitor) monitor->systemFailure(accumulator->record(*failure), generation);
                    co_return;
                }
                if (monitor && monitor->systemCaptureGeneration_ == generation && !accumulator->storedInterruption())
                    monitor->systemAudioCaptureEventHandler(
                        SystemAudioCaptureEvent{EventKind::started, generation, std::nullopt});
            });
    }
}

QCoro::Task<void> AudioLevelMonitor::stop() {
    auto self = shared_from_this();
    const auto generation = systemCaptureGeneration_;
    systemCaptureGeneration_.reset();
    std::optional<platform::async::TaskHandle<>> task = std::move(systemMonitoringTask_);
    systemMonitoringTask_.reset();
    if (task) task->cancel();
    microphoneCaptureGeneration_.reset();
    microphoneLevelHostTime_ = 0;
    systemLevelHostTime_ = 0;
    microphoneMonitor_->stopMonitoring();
    if (task) {
        try {
            auto ended = task->result();
            co_await ended;
        } catch (...) {
        }
    }
    auto source = systemMonitor_;
    auto stopped = source->stopRecording();
    co_await stopped;
    if (generation) systemAudioCaptureEventHandler(SystemAudioCaptureEvent{EventKind::stopped, *generation, std::nullopt});
    isMonitoring_ = false;
}

void AudioLevelMonitor::microphoneLevel(double level, const UUID& generation) {
    if (!isMonitoring_ || microphoneCaptureGeneration_ != generation) return;
    microphoneLevelHostTime_ = hostTime_();
    meters_.micLevel = level;
    publish();
}

void AudioLevelMonitor::systemLevel(double level, const UUID& generation) {
    if (!isMonitoring_ || systemCaptureGeneration_ != generation || systemCaptureFailed_) return;
    systemLevelHostTime_ = hostTime_();
    meters_.systemLevel = level;
    publish();
}

void AudioLevelMonitor::systemFailure(const RecordingCaptureInterruption& interruption, const UUID& generation) {
    if (systemCaptureGeneration_ != generation || !isMonitoring_ || systemCaptureFailed_) return;
    systemCaptureFailed_ = true;
    meters_.systemLevel = 0;
    publish();
    systemAudioCaptureEventHandler(SystemAudioCaptureEvent{EventKind::failed, generation, interruption});
}

}  // namespace velnor::capture
