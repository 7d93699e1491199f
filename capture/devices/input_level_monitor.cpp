#include "capture/devices/input_level_monitor.h"

#include <QCoreApplication>
#include <QMetaObject>

#include <array>

#include "capture/devices/core_audio_properties.h"
#include "capture/recording/startup_diagnostics.h"
#include "platform/audio/host_time.h"
#include "platform/audio/pulse_audio.h"

namespace velnor::capture {

using namespace platform::audio;

namespace {

constexpr size_t kMaximumBuffers = 16;

std::optional<LevelSampleFormat> levelFormat(const AudioStreamDescription& format) {
    if (format.formatFlags & kFormatFlagIsFloat) return LevelSampleFormat::float32;
    if (format.bitsPerChannel == 16) return LevelSampleFormat::int16;
    if (format.bitsPerChannel == 32) return LevelSampleFormat::int32;
    return std::nullopt;
}

// On the device's thread: one host-time read, a comparison, and for an
// accepted cycle the level and one hop to the main thread.
void inputCycle(std::span<const AudioBufferView> input, const AudioTimeStamp& time, const AudioStreamDescription& format,
                const std::function<void(double)>& handler, std::atomic<uint64_t>& lastLevelEmitHostTime,
                const platform::foundation::Clock* clock) {
    const uint64_t inputTime = time.isHostTimeValid && time.hostTime != 0 ? time.hostTime : currentHostTime(clock);
    const uint64_t last = lastLevelEmitHostTime.load(std::memory_order_relaxed);
    if (last != 0 && inputTime < last + nanosToHostTime(CoreAudioInputLevelMonitor::kLevelIntervalNanos)) return;
    lastLevelEmitHostTime.store(inputTime, std::memory_order_relaxed);

    double level = 0;
    if (const auto sampleFormat = levelFormat(format)) {
        // No allocation here: a device has a handful of buffers at most.
        std::array<std::span<const std::byte>, kMaximumBuffers> buffers;
        size_t count = 0;
        for (const auto& buffer : input)
            if (buffer.data && buffer.byteSize > 0 && count < buffers.size())
                buffers[count++] = std::span<const std::byte>(buffer.data, buffer.byteSize);
        level = audioBufferListLevel(std::span(buffers.data(), count), *sampleFormat);
    }
    auto* app = QCoreApplication::instance();
    if (!app) return;
    QMetaObject::invokeMethod(app, [handler, level] { handler(level); }, Qt::QueuedConnection);
}

}  // namespace

CoreAudioInputLevelMonitor::CoreAudioInputLevelMonitor(std::shared_ptr<AudioHardware> hardware,
                                                       std::shared_ptr<AudioDeviceIO> io,
                                                       std::shared_ptr<platform::foundation::Clock> clock)
    : hardware_(std::move(hardware)), io_(std::move(io)), clock_(std::move(clock)) {}

CoreAudioInputLevelMonitor::~CoreAudioInputLevelMonitor() { stopMonitoring(); }

void CoreAudioInputLevelMonitor::setLevelHandler(std::function<void(double)> handler) {
    levelHandler_ = handler ? std::move(handler) : [](double) {};
}

void CoreAudioInputLevelMonitor::stopMonitoring() {
    if (deviceID_ && ioProcID_) {
        io_->stop(*deviceID_, *ioProcID_);
        io_->destroyIOProcID(*deviceID_, *ioProcID_);
    }
    deviceID_.reset();
    ioProcID_.reset();
    *lastLevelEmitHostTime_ = 0;
}

void CoreAudioInputLevelMonitor::startMonitoring(std::optional<uint32_t> deviceID) {
    stopMonitoring();
    const uint32_t device = deviceID ? *deviceID : defaultInputDeviceID(*hardware_);
    streamFormat_ = readDeviceInputStreamFormat(*hardware_, device);
    *lastLevelEmitHostTime_ = 0;

    // The procedure keeps copies of the format and the handler, so it never
    // reads fields the main thread writes.
    const AudioStreamDescription format = streamFormat_;
    const std::function<void(double)> handler = levelHandler_;
    AudioDeviceIOProcID procID = 0;
    const OSStatus created = io_->createIOProcIDWithBlock(
        procID, device,
        [last = lastLevelEmitHostTime_, clock = clock_, format, handler](std::span<const AudioBufferView> input,
                                                                          const AudioTimeStamp& time) {
            inputCycle(input, time, format, handler, *last, clock.get());
        });
    if (created != 0) {
        if (procID != 0) io_->destroyIOProcID(device, procID);
        throw CoreAudioError(created, "AudioDeviceCreateIOProcIDWithBlock input monitor");
    }
    if (procID == 0) throw RecordingStartError(RecordingStartError::Kind::microphoneUnavailable);
    ioProcID_ = procID;
    if (const OSStatus started = io_->start(device, procID); started != 0) {
        io_->destroyIOProcID(device, procID);
        ioProcID_.reset();
        throw CoreAudioError(started, "AudioDeviceStart input monitor");
    }
    deviceID_ = device;
}

std::shared_ptr<CoreAudioInputLevelMonitor> makeCoreAudioInputLevelMonitor() {
    return std::make_shared<CoreAudioInputLevelMonitor>(pulseAudioHardware(), pulseAudioDeviceIO());
}

}  // namespace velnor::capture
