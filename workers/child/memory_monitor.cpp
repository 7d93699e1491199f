#include "workers/child/memory_monitor.h"

#include <unistd.h>

#include <chrono>
#include <stdexcept>

#include "platform/dispatch/dispatch_queue.h"
#include "platform/dispatch/dispatch_timer.h"
#include "workers/child/child_process.h"
#include "workers/child/process_metrics.h"

namespace velnor {

using platform::foundation::Clock;

VelnorProcessMemorySnapshot sampleProcessMemory() noexcept {
    const ProcessMemoryReading reading = readProcessMemory();
    return {reading.residentBytes, reading.footprintBytes};
}

void exitForMemoryViolation(VelnorModelWorkerMemoryViolation violation) noexcept {
    ::_exit(violation == VelnorModelWorkerMemoryViolation::limitExceeded ? kChildExitMemoryLimitExceeded
                                                                          : kChildExitMemorySamplingUnavailable);
}

VelnorModelWorkerMemoryMonitor::VelnorModelWorkerMemoryMonitor(uint64_t maximumPhysicalFootprintBytes,
                                                               double sampleIntervalSeconds, Sampler sampler,
                                                               ViolationHandler violationHandler,
                                                               std::shared_ptr<Clock> clock)
    : maximumPhysicalFootprintBytes_(maximumPhysicalFootprintBytes),
      sampleIntervalSeconds_(sampleIntervalSeconds),
      sampler_(std::move(sampler)),
      violationHandler_(std::move(violationHandler)),
      queue_(std::make_unique<platform::dispatch::DispatchQueue>(
          "tarnwick.Velnor.ModelWorker.memory-monitor",
          clock ? std::move(clock) : platform::foundation::SystemClock::shared())) {}

VelnorModelWorkerMemoryMonitor::~VelnorModelWorkerMemoryMonitor() {
    if (timer_) timer_->cancel();
    // Draining the queue waits for a sample that is already running.
    queue_.reset();
    timer_.reset();
}

void VelnorModelWorkerMemoryMonitor::start() {
    uint64_t generation;
    {
        std::lock_guard g(lock_);
        if (timer_) throw std::logic_error("memory monitor started twice");
        generation = ++generation_;
        activeGeneration_ = generation;
        timer_ = std::make_unique<platform::dispatch::DispatchTimer>(*queue_,
                                                                     [this, generation] { sample(generation); });
    }
    sample(generation);
    timer_->schedule(Clock::Duration::zero(),
                     std::chrono::duration_cast<Clock::Duration>(std::chrono::duration<double>(sampleIntervalSeconds_)));
}

void VelnorModelWorkerMemoryMonitor::sample(uint64_t generation) {
    const VelnorProcessMemorySnapshot snapshot = sampler_();
    std::lock_guard g(lock_);
    if (!activeGeneration_ || *activeGeneration_ != generation) return;
    peakResidentBytes_ = std::max(peakResidentBytes_, snapshot.residentBytes);
    if (snapshot.physicalFootprintBytes) {
        peakPhysicalFootprintBytes_ = std::max(peakPhysicalFootprintBytes_.value_or(0), *snapshot.physicalFootprintBytes);
        consecutiveUnavailableSamples_ = 0;
    } else if (snapshot.residentBytes == 0) {
        ++consecutiveUnavailableSamples_;
    } else {
        consecutiveUnavailableSamples_ = 0;
    }
    if (violation_) return;
    const uint64_t measured = snapshot.physicalFootprintBytes.value_or(snapshot.residentBytes);
    if (measured > maximumPhysicalFootprintBytes_) violation_ = VelnorModelWorkerMemoryViolation::limitExceeded;
    else if (consecutiveUnavailableSamples_ >= 3) violation_ = VelnorModelWorkerMemoryViolation::samplingUnavailable;
    if (violation_) violationHandler_(*violation_);
}

uint64_t VelnorModelWorkerMemoryMonitor::peakResidentBytes() const {
    std::lock_guard g(lock_);
    return peakResidentBytes_;
}
std::optional<uint64_t> VelnorModelWorkerMemoryMonitor::peakPhysicalFootprintBytes() const {
    std::lock_guard g(lock_);
    return peakPhysicalFootprintBytes_;
}
std::optional<VelnorModelWorkerMemoryViolation> VelnorModelWorkerMemoryMonitor::violation() const {
    std::lock_guard g(lock_);
    return violation_;
}

}  // namespace velnor
