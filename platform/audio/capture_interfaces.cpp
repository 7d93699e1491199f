// The small shared pieces of the device, recorder and system-audio
// interfaces.

#include <cmath>

#include "platform/audio/audio_hardware.h"
#include "platform/audio/audio_recorder.h"
#include "platform/audio/host_time.h"
#include "platform/audio/system_audio_capture.h"
#include "platform/foundation/clock.h"

namespace platform::audio {

uint64_t currentHostTime(const foundation::Clock* clock) noexcept {
    if (!clock) return currentHostTime();
    auto ns = clock->monotonic().count();
    return ns < 0 ? 0 : uint64_t(ns);
}

uint32_t propertyByteSize(const AudioPropertyValue& value) {
    struct Size {
        uint32_t operator()(uint32_t) const { return 4; }
        uint32_t operator()(const std::vector<uint32_t>& v) const { return uint32_t(4 * v.size()); }
        uint32_t operator()(const std::string&) const { return 8; }
        uint32_t operator()(const AudioStreamDescription&) const { return 40; }
        uint32_t operator()(const AudioBufferLayout& l) const { return uint32_t(8 + 16 * l.channelsPerBuffer.size()); }
    };
    return std::visit(Size{}, value);
}

float powerFromRMS(double rms) {
    if (!std::isfinite(rms) || rms <= 0) return kAudioRecorderMinimumPower;
    double db = 20.0 * std::log10(rms);
    if (!std::isfinite(db) || db < kAudioRecorderMinimumPower) return kAudioRecorderMinimumPower;
    return float(std::min(db, 0.0));
}

foundation::PlatformError makeStreamError(SCStreamErrorCode code, const std::string& description) {
    return foundation::PlatformError(kSCStreamErrorDomain, int32_t(code), description);
}

MediaTime MediaTime::fromHostTime(uint64_t hostTime) {
    return MediaTime{int64_t(hostTimeToNanos(hostTime)), 1'000'000'000, true};
}

std::optional<int64_t> MediaTime::nanoseconds() const {
    if (!valid || timescale <= 0) return std::nullopt;
    if (timescale == 1'000'000'000) return value;
    long double ns = (long double)value * 1e9L / (long double)timescale;
    return int64_t(std::llround(ns));
}

}  // namespace platform::audio
