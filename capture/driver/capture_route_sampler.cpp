#include "capture/driver/capture_route_sampler.h"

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
