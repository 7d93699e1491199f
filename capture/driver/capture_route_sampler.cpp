#include "capture/driver/capture_route_sampler.h"

#include <algorithm>
#include <variant>

#include "platform/audio/audio_hardware.h"
#include "platform/dispatch/dispatch_queue.h"

namespace velnor::capture {

namespace {
std::mutex& sharedReaderLock() {
    static std::mutex lock;
    return lock;
}
CaptureRouteSampler::Reader& sharedReader() {
    static CaptureRouteSampler::Reader reader;
    return reader;
}
}  // namespace

CaptureRouteSampler::CaptureRouteSampler(Reader read)
    : queue_(std::make_unique<platform::dispatch::DispatchQueue>("Velnor.capture-route-diagnostics")),
      read_(std::move(read)) {}

CaptureRouteSampler::~CaptureRouteSampler() { queue_.reset(); }

CaptureRouteSampler& CaptureRouteSampler::shared() {
    static CaptureRouteSampler sampler(&CaptureRouteSampler::readCurrentRoute);
    return sampler;
}

void CaptureRouteSampler::setSharedReader(Reader read) {
    std::lock_guard guard(sharedReaderLock());
    sharedReader() = std::move(read);
}

CaptureRouteObservation CaptureRouteSampler::readCurrentRoute() {
    Reader read;
    {
        std::lock_guard guard(sharedReaderLock());
        read = sharedReader();
    }
    return read ? read() : CaptureRouteObservation{};
}

CaptureRouteObservation CaptureRouteSampler::readRoute(const platform::audio::AudioHardware& hardware) {
    using namespace platform::audio;
    auto readNumber = [&](AudioObjectID object, const AudioObjectPropertyAddress& address,
                          std::optional<uint32_t> qualifier = {}) -> std::optional<uint32_t> {
        const AudioPropertyRead read = hardware.getPropertyData(object, address, qualifier);
        if (read.status != kAudioHardwareNoError) return std::nullopt;
        if (const auto* n = std::get_if<uint32_t>(&read.value)) return *n;
        return std::nullopt;
    };
    CaptureRouteObservation observation;
    if (auto input = readNumber(kAudioObjectSystemObject, {kAudioHardwarePropertyDefaultInputDevice}); input && *input != 0)
        observation.input = *input;
    const auto output = readNumber(kAudioObjectSystemObject, {kAudioHardwarePropertyDefaultOutputDevice});
    if (!output || *output == 0) return observation;
    const AudioObjectPropertyAddress sourceAddress{kAudioDevicePropertyDataSource, kAudioObjectPropertyScopeOutput};
    if (!hardware.hasProperty(*output, sourceAddress)) {
        observation.output = CaptureRouteObservation::Output{*output, std::nullopt};
        return observation;
    }
    const AudioPropertyRead selected = hardware.getPropertyData(*output, sourceAddress);
    if (selected.status != kAudioHardwareNoError) return observation;
    std::vector<uint32_t> sources;
    if (const auto* one = std::get_if<uint32_t>(&selected.value)) sources.push_back(*one);
    else if (const auto* many = std::get_if<std::vector<uint32_t>>(&selected.value)) sources = *many;
    if (sources.empty()) return observation;
    std::vector<uint32_t> kinds;
    for (uint32_t source : sources) {
        const auto kind = readNumber(*output, {kAudioDevicePropertyDataSourceKindForID, kAudioObjectPropertyScopeOutput}, source);
        if (!kind) return observation;
        kinds.push_back(*kind);
    }
    std::sort(kinds.begin(), kinds.end());
    observation.output = CaptureRouteObservation::Output{*output, kinds};
    return observation;
}

void CaptureRouteSampler::request(const std::shared_ptr<CaptureHealthTelemetry>& record) {
    {
        std::lock_guard guard(lock_);
        pending_ = record;
        if (running_) return;
        running_ = true;
    }
    queue_->async([this] { drain(); });
}

void CaptureRouteSampler::drain() {
    std::unique_lock guard(lock_);
    for (;;) {
        auto record = pending_.lock();
        pending_.reset();
        if (!record) break;
        guard.unlock();
        const CaptureRouteObservation observation = read_();
        {
            CaptureHealthTelemetry::Lock recordGuard(record->lock());
            record->recordRoute(recordGuard, observation);
        }
        record.reset();
        guard.lock();
    }
    running_ = false;
}

}  // namespace velnor::capture
