#pragma once

// Samples the default audio routes for a capture's health record, off the
// main thread on the serial queue "Velnor.capture-route-diagnostics".
// Requests are coalesced: while a read runs, any number of requests lead to
// one more read for the latest record; a record released before its turn is
// not sampled. The sampler's lock and a record's lock are never held
// together.

#include <functional>
#include <memory>
#include <mutex>

#include "capture/driver/capture_health_telemetry.h"

namespace platform::dispatch {
class DispatchQueue;
}
namespace platform::audio {
class AudioHardware;
}

namespace velnor::capture {

class CaptureRouteSampler {
public:
    using Reader = std::function<CaptureRouteObservation()>;

    explicit CaptureRouteSampler(Reader read);
    ~CaptureRouteSampler();
    CaptureRouteSampler(const CaptureRouteSampler&) = delete;
    CaptureRouteSampler& operator=(const CaptureRouteSampler&) = delete;

    // The process-wide sampler, reading with readCurrentRoute.
    static CaptureRouteSampler& shared();
    // Installs the reader of the shared sampler (the device layer, at start).
    static void setSharedReader(Reader read);

    // Any thread; never blocks on a route read.
    void request(const std::shared_ptr<CaptureHealthTelemetry>& record);
    // The reader of the shared sampler; until the device layer installs its
    // own, the routes read as unknown.
    static CaptureRouteObservation readCurrentRoute();
    // The default input and output devices of a device table, with the kinds
    // of the output's selected data sources (sorted); a failing read or an
    // id of 0 is unknown, an empty selection makes the output unknown, a
    // device without data sources has no kind list.
    static CaptureRouteObservation readRoute(const platform::audio::AudioHardware& hardware);

private:
    void drain();

    std::unique_ptr<platform::dispatch::DispatchQueue> queue_;
    std::mutex lock_;
    std::weak_ptr<CaptureHealthTelemetry> pending_;  // guarded by lock_
    bool running_ = false;                           // guarded by lock_
    Reader read_;
};

}  // namespace velnor::capture
