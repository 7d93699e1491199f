#pragma once

// The diarization session's resource monitor: samples the process every
// resourceSampleIntervalSeconds on its own queue, keeps the peaks and the
// worst thermal state for telemetry, and hands the first breach of the
// session's safeguards to the violation handler (which ends the process).

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/foundation/clock.h"
#include "speech/records/diarization_records.h"

namespace platform::dispatch {
class DispatchQueue;
class DispatchTimer;
}  // namespace platform::dispatch

namespace velnor {

struct DiarizationWorkerProcessResourceSnapshot {
    uint64_t residentBytes = 0;
    std::optional<uint64_t> physicalFootprintBytes;
    DiarizationWorkerThermalState thermalState = DiarizationWorkerThermalState::unknown;
    std::optional<int32_t> memoryPressureLevel;
};

enum class DiarizationWorkerResourceViolation { memory, systemMemoryPressure, memorySampleUnavailable, thermal };

struct DiarizationWorkerResourceSummary {
    uint64_t peakResidentBytes = 0;
    std::optional<uint64_t> peakPhysicalFootprintBytes;
    DiarizationWorkerThermalState worstThermalState = DiarizationWorkerThermalState::unknown;
    std::optional<DiarizationWorkerResourceViolation> violation;
};

// This process: resident size and footprint from /proc; the machine's
// thermal state and memory-pressure level from the system facility (a
// machine without thermal sensors reads nominal).
DiarizationWorkerProcessResourceSnapshot sampleProcessResources() noexcept;

class DiarizationWorkerResourceMonitor : public std::enable_shared_from_this<DiarizationWorkerResourceMonitor> {
public:
    using Sampler = std::function<DiarizationWorkerProcessResourceSnapshot()>;
    using ViolationHandler = std::function<void(DiarizationWorkerResourceViolation)>;

    // Nothing is sampled until start(). The handler runs with the monitor's
    // lock held and must not call back into it.
    static std::shared_ptr<DiarizationWorkerResourceMonitor> make(
        DiarizationWorkerSafeguardPolicy policy, Sampler sampler, ViolationHandler violationHandler,
        std::shared_ptr<platform::foundation::Clock> clock = nullptr);
    ~DiarizationWorkerResourceMonitor();

    // Samples once on the calling thread, then every interval on the queue.
    void start();
    // Idempotent; later calls return the same summary.
    DiarizationWorkerResourceSummary stop();
    // The peaks so far, read under the lock.
    DiarizationWorkerResourceSummary summary() const;
    // One sample for a run; samples of a stopped or replaced run are dropped.
    void evaluate(uint64_t generation);

private:
    DiarizationWorkerResourceMonitor(DiarizationWorkerSafeguardPolicy policy, Sampler sampler,
                                     ViolationHandler violationHandler,
                                     std::shared_ptr<platform::foundation::Clock> clock);

    const DiarizationWorkerSafeguardPolicy policy_;
    Sampler sampler_;
    ViolationHandler violationHandler_;
    mutable std::mutex lock_;
    std::unique_ptr<platform::dispatch::DispatchQueue> queue_;
    DiarizationWorkerResourceSummary state_;
    int consecutiveUnavailableMemorySamples_ = 0;
    std::shared_ptr<platform::dispatch::DispatchTimer> timer_;
    uint64_t generation_ = 0;
    std::optional<uint64_t> activeGeneration_;
};

}  // namespace velnor
