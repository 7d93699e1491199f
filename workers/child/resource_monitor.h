#pragma once

// Resource telemetry of a child: memory footprint and CPU time sampled once
// a second into a window; each reply the child sends closes the window and
// carries its report as `resourceUsage`. Writes nothing to the log.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <tuple>

#include "platform/coding/plist_value.h"
#include "platform/foundation/clock.h"
#include "platform/foundation/fields.h"

namespace platform::dispatch {
class DispatchQueue;
class DispatchTimer;
}  // namespace platform::dispatch

namespace velnor {

struct VelnorModelWorkerResourceSample {
    double time = 0;                     // raw monotonic seconds
    std::optional<uint64_t> footprint;   // none when unreadable
    std::optional<double> cpuSeconds;    // none when getrusage failed

    // One sample of this process; the time is read last.
    static VelnorModelWorkerResourceSample capture(const platform::foundation::Clock& clock);
};

struct VelnorModelWorkerResourceReport {
    uint64_t sequence = 0;
    double began = 0;
    double ended = 0;
    std::optional<double> sampledAt;
    int64_t samples = 0;
    std::optional<uint64_t> footprint;
    std::optional<uint64_t> peakFootprint;
    std::optional<double> cpu;
    std::optional<double> peakCPU;

    bool operator==(const VelnorModelWorkerResourceReport&) const = default;

    static constexpr auto fields() {
        using R = VelnorModelWorkerResourceReport;
        using platform::foundation::field;
        return std::make_tuple(field("sequence", &R::sequence), field("began", &R::began), field("ended", &R::ended),
                               field("sampledAt", &R::sampledAt), field("samples", &R::samples),
                               field("footprint", &R::footprint), field("peakFootprint", &R::peakFootprint),
                               field("cpu", &R::cpu), field("peakCPU", &R::peakCPU));
    }
};

// The usage a reply record carries. Coded as the bare report, or as the
// property-list stand-in for null ("$null") when there is none; decoding
// never fails: anything that is not a report reads as no report.
struct VelnorModelWorkerResourceUsage {
    std::optional<VelnorModelWorkerResourceReport> report;

    bool operator==(const VelnorModelWorkerResourceUsage&) const = default;

    static platform::coding::plist::PlistValue encodePlist(const VelnorModelWorkerResourceUsage& usage);
    static VelnorModelWorkerResourceUsage decodePlist(const platform::coding::plist::PlistValue& value);
};

struct VelnorModelWorkerResourceWindow {
    static constexpr int64_t kMaximumSamples = 1000000;

    uint64_t sequence = 0;
    double began = 0;
    std::optional<VelnorModelWorkerResourceSample> previous;  // kept across windows
    std::optional<VelnorModelWorkerResourceSample> latest;
    int64_t samples = 0;
    std::optional<uint64_t> peakFootprint;
    std::optional<double> cpu;
    std::optional<double> peakCPU;

    void record(const VelnorModelWorkerResourceSample& sample);
    VelnorModelWorkerResourceReport close(double at);
};

class VelnorModelWorkerResourceMonitor {
public:
    using SampleSource = std::function<VelnorModelWorkerResourceSample(const platform::foundation::Clock&)>;

    // Starts sampling at once: one sample now, then every second.
    explicit VelnorModelWorkerResourceMonitor(std::shared_ptr<platform::foundation::Clock> clock = nullptr,
                                              SampleSource source = nullptr);
    ~VelnorModelWorkerResourceMonitor();
    VelnorModelWorkerResourceMonitor(const VelnorModelWorkerResourceMonitor&) = delete;
    VelnorModelWorkerResourceMonitor& operator=(const VelnorModelWorkerResourceMonitor&) = delete;

    // Closes the window at the current raw monotonic time; called by a reply
    // path just before it encodes the reply.
    VelnorModelWorkerResourceUsage takeUsage();

private:
    void recordSample();

    std::shared_ptr<platform::foundation::Clock> clock_;
    SampleSource source_;
    std::mutex lock_;
    VelnorModelWorkerResourceWindow window_;
    std::unique_ptr<platform::dispatch::DispatchQueue> queue_;
    std::unique_ptr<platform::dispatch::DispatchTimer> timer_;
};

}  // namespace velnor
