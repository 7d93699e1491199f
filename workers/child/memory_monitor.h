#pragma once

// A memory ceiling enforced from inside a child: the footprint is sampled on
// a fixed period and the first violation goes, once, to a handler that ends
// the process. Writes nothing to the log.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/foundation/clock.h"

namespace platform::dispatch {
class DispatchQueue;
class DispatchTimer;
}  // namespace platform::dispatch

namespace velnor {

struct VelnorProcessMemorySnapshot {
    uint64_t residentBytes = 0;                      // 0 when it could not be read
    std::optional<uint64_t> physicalFootprintBytes;  // none when it could not be read
};

enum class VelnorModelWorkerMemoryViolation { limitExceeded, samplingUnavailable };

// This process's resident size and footprint (RssAnon + RssShmem + VmSwap).
VelnorProcessMemorySnapshot sampleProcessMemory() noexcept;

// The child programs' violation handler: _exit(123) for limitExceeded,
// _exit(122) for samplingUnavailable.
[[noreturn]] void exitForMemoryViolation(VelnorModelWorkerMemoryViolation violation) noexcept;

class VelnorModelWorkerMemoryMonitor {
public:
    using Sampler = std::function<VelnorProcessMemorySnapshot()>;
    using ViolationHandler = std::function<void(VelnorModelWorkerMemoryViolation)>;

    // The transcription child's settings.
    static constexpr uint64_t kTranscriptionChildCeilingBytes = 1342177280;  // 1.25 GiB
    static constexpr double kTranscriptionChildSampleIntervalSeconds = 0.25;

    // Nothing runs until start(). The handler is called with the monitor's
    // lock held and must not call back into it.
    VelnorModelWorkerMemoryMonitor(uint64_t maximumPhysicalFootprintBytes, double sampleIntervalSeconds,
                                   Sampler sampler, ViolationHandler violationHandler,
                                   std::shared_ptr<platform::foundation::Clock> clock = nullptr);
    ~VelnorModelWorkerMemoryMonitor();
    VelnorModelWorkerMemoryMonitor(const VelnorModelWorkerMemoryMonitor&) = delete;
    VelnorModelWorkerMemoryMonitor& operator=(const VelnorModelWorkerMemoryMonitor&) = delete;

    // Samples once on the calling thread, then every interval on the
    // monitor's queue. Call once (a second call throws std::logic_error).
    void start();
    // One sample; samples of another generation than the active one are ignored.
    void sample(uint64_t generation);

    uint64_t peakResidentBytes() const;
    std::optional<uint64_t> peakPhysicalFootprintBytes() const;
    std::optional<VelnorModelWorkerMemoryViolation> violation() const;

private:
    const uint64_t maximumPhysicalFootprintBytes_;
    const double sampleIntervalSeconds_;
    Sampler sampler_;
    ViolationHandler violationHandler_;
    mutable std::mutex lock_;
    std::unique_ptr<platform::dispatch::DispatchQueue> queue_;
    std::unique_ptr<platform::dispatch::DispatchTimer> timer_;
    uint64_t generation_ = 0;
    std::optional<uint64_t> activeGeneration_;
    uint64_t peakResidentBytes_ = 0;
    std::optional<uint64_t> peakPhysicalFootprintBytes_;
    std::optional<VelnorModelWorkerMemoryViolation> violation_;
    int consecutiveUnavailableSamples_ = 0;
};

}  // namespace velnor
