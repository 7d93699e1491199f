#include "capture/devices/live_audio_meter_probe.h"

#include <cmath>

#include "platform/audio/host_time.h"

namespace velnor::capture {

using platform::foundation::UUID;

namespace {
uint64_t probeTicksForSeconds(double seconds) {
    double s = std::max(seconds, LiveAudioMeterProbe::kMinimumIntervalSeconds);
    if (!std::isfinite(s)) s = LiveAudioMeterProbe::kMinimumIntervalSeconds;
    double ns = std::trunc(s * 1'000'000'000.0);
    if (ns >= 1.8e19) ns = 1.8e19;
    return platform::audio::nanosToHostTime(uint64_t(ns));
}
}  // namespace

LiveAudioMeterProbe::LiveAudioMeterProbe() : interval_(probeTicksForSeconds(kMinimumIntervalSeconds)) {}

void LiveAudioMeterProbe::configure(bool enabled, double intervalSeconds) {
    std::lock_guard lk(lock_);
    enabled_ = enabled;
    interval_ = probeTicksForSeconds(intervalSeconds);
    if (!enabled) {
        sample_.reset();
        lastSampleHostTime_ = 0;
    }
}

void LiveAudioMeterProbe::reset() {
    std::lock_guard lk(lock_);
    captureID_.reset();
    sample_.reset();
    lastSampleHostTime_ = 0;
}

UUID LiveAudioMeterProbe::beginCapture() {
    std::lock_guard lk(lock_);
    captureID_ = UUID::random();
    lastSampleHostTime_ = 0;
    sample_.reset();
    return *captureID_;
}

bool LiveAudioMeterProbe::shouldSample(const UUID& captureID, uint64_t hostTime) {
    std::lock_guard lk(lock_);
    if (!enabled_) return false;
    if (!captureID_ || *captureID_ != captureID) return false;
    if (lastSampleHostTime_ == 0) {
        lastSampleHostTime_ = hostTime;
        return true;
    }
    if (hostTime < lastSampleHostTime_) return false;
    if (hostTime - lastSampleHostTime_ >= interval_) {
        lastSampleHostTime_ = hostTime;
        return true;
    }
    return false;
}

void LiveAudioMeterProbe::publish(double level, uint64_t hostTime, const UUID& captureID) {
    std::lock_guard lk(lock_);
    if (!enabled_ || !captureID_ || *captureID_ != captureID) return;
    double l = level;
    if (!std::isfinite(l) || l <= 0) l = 0;
    else if (l > 1) l = 1;
    sample_ = Sample{l, hostTime};
}

std::optional<LiveAudioMeterProbe::Sample> LiveAudioMeterProbe::sample() const {
    std::lock_guard lk(lock_);
    return sample_;
}

bool LiveAudioMeterProbe::isEnabled() const {
    std::lock_guard lk(lock_);
    return enabled_;
}

uint64_t LiveAudioMeterProbe::intervalHostTicks() const {
    std::lock_guard lk(lock_);
    return interval_;
}

std::optional<UUID> LiveAudioMeterProbe::captureID() const {
    std::lock_guard lk(lock_);
    return captureID_;
}

RecordingLiveAudioMeters::RecordingLiveAudioMeters()
    : RecordingLiveAudioMeters(std::make_shared<LiveAudioMeterProbe>(), std::make_shared<LiveAudioMeterProbe>()) {}

RecordingLiveAudioMeters::RecordingLiveAudioMeters(std::shared_ptr<LiveAudioMeterProbe> microphone,
                                                   std::shared_ptr<LiveAudioMeterProbe> system)
    : microphone(std::move(microphone)), system(std::move(system)) {}

}  // namespace velnor::capture
