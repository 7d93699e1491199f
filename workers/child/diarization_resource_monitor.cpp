#include "workers/child/diarization_resource_monitor.h"

#include <chrono>
#include <stdexcept>

#include "platform/dispatch/dispatch_queue.h"
#include "platform/dispatch/dispatch_timer.h"
#include "platform/system/system.h"
#include "workers/child/process_metrics.h"

namespace velnor {

namespace {

int thermalSeverity(DiarizationWorkerThermalState state) {
    switch (state) {
        case DiarizationWorkerThermalState::nominal: return 0;
        case DiarizationWorkerThermalState::fair: return 1;
        case DiarizationWorkerThermalState::serious: return 2;
        case DiarizationWorkerThermalState::critical: return 3;
        case DiarizationWorkerThermalState::unknown: return 1;
    }
    return 1;
}

}  // namespace

DiarizationWorkerProcessResourceSnapshot sampleProcessResources() noexcept {
    DiarizationWorkerProcessResourceSnapshot snapshot;
    const ProcessMemoryReading memory = readProcessMemory();
    snapshot.residentBytes = memory.residentBytes;
    snapshot.physicalFootprintBytes = memory.footprintBytes;
    try {
        const platform::system::SystemInfo system;
        switch (system.thermalState()) {
            case platform::system::ThermalState::nominal: snapshot.thermalState = DiarizationWorkerThermalState::nominal; break;
            case platform::system::ThermalState::fair: snapshot.thermalState = DiarizationWorkerThermalState::fair; break;
            case platform::system::ThermalState::serious: snapshot.thermalState = DiarizationWorkerThermalState::serious; break;
            case platform::system::ThermalState::critical: snapshot.thermalState = DiarizationWorkerThermalState::critical; break;
        }
        snapshot.memoryPressureLevel = system.memoryPressureLevel();
    } catch (...) {
        snapshot.thermalState = DiarizationWorkerThermalState::unknown;
        snapshot.memoryPressureLevel.reset();
    }
    return snapshot;
}

std::shared_ptr<DiarizationWorkerResourceMonitor> DiarizationWorkerResourceMonitor::make(
    DiarizationWorkerSafeguardPolicy policy, Sampler sampler, ViolationHandler violationHandler,
    std::shared_ptr<platform::foundation::Clock> clock) {
    return std::shared_ptr<DiarizationWorkerResourceMonitor>(new DiarizationWorkerResourceMonitor(
        policy, std::move(sampler), std::move(violationHandler), std::move(clock)));
}

DiarizationWorkerResourceMonitor::DiarizationWorkerResourceMonitor(DiarizationWorkerSafeguardPolicy policy,
                                                                   Sampler sampler, ViolationHandler violationHandler,
                                                                   std::shared_ptr<platform::foundation::Clock> clock)
    : policy_(policy),
      sampler_(std::move(sampler)),
      violationHandler_(std::move(violationHandler)),
      queue_(std::make_unique<platform::dispatch::DispatchQueue>("tarnwick.Velnor.DiarizationWorker.resource-monitor",
                                                                 std::move(clock))) {}

DiarizationWorkerResourceMonitor::~DiarizationWorkerResourceMonitor() {
    stop();
    queue_.reset();
}

void DiarizationWorkerResourceMonitor::start() {
    std::weak_ptr<DiarizationWorkerResourceMonitor> weak = weak_from_this();
    uint64_t generation = 0;
    std::shared_ptr<platform::dispatch::DispatchTimer> timer;
    {
        std::lock_guard guard(lock_);
        if (timer_) throw std::logic_error("the resource monitor is already running");
        generation = ++generation_;
        activeGeneration_ = generation;
        timer = std::make_shared<platform::dispatch::DispatchTimer>(*queue_, [weak, generation] {
            if (auto self = weak.lock()) self->evaluate(generation);
        });
        timer_ = timer;
    }
    evaluate(generation);
    const auto interval = std::chrono::duration_cast<platform::foundation::Clock::Duration>(
        std::chrono::duration<double>(policy_.resourceSampleIntervalSeconds));
    timer->schedule(interval, interval);
}

void DiarizationWorkerResourceMonitor::evaluate(uint64_t generation) {
    const DiarizationWorkerProcessResourceSnapshot sample = sampler_();
    std::lock_guard guard(lock_);
    if (!activeGeneration_ || *activeGeneration_ != generation) return;
    state_.peakResidentBytes = std::max(state_.peakResidentBytes, sample.residentBytes);
    if (sample.physicalFootprintBytes)
        state_.peakPhysicalFootprintBytes =
            std::max(state_.peakPhysicalFootprintBytes.value_or(0), *sample.physicalFootprintBytes);
    if (state_.worstThermalState == DiarizationWorkerThermalState::unknown ||
        thermalSeverity(sample.thermalState) > thermalSeverity(state_.worstThermalState))
        state_.worstThermalState = sample.thermalState;

    uint64_t measure = 0;
    if (sample.physicalFootprintBytes) {
        measure = *sample.physicalFootprintBytes;
        consecutiveUnavailableMemorySamples_ = 0;
    } else if (sample.residentBytes != 0) {
        measure = sample.residentBytes;
        consecutiveUnavailableMemorySamples_ = 0;
    } else {
        ++consecutiveUnavailableMemorySamples_;
    }
    const bool unavailable = consecutiveUnavailableMemorySamples_ > 2;
    if (state_.violation) return;

    std::optional<DiarizationWorkerResourceViolation> violation;
    if (measure > policy_.maximumPhysicalFootprintBytes) {
        violation = DiarizationWorkerResourceViolation::memory;
    } else if (sample.memoryPressureLevel && *sample.memoryPressureLevel == 4) {
        violation = DiarizationWorkerResourceViolation::systemMemoryPressure;
    } else if (unavailable) {
        violation = DiarizationWorkerResourceViolation::memorySampleUnavailable;
    } else if (sample.thermalState == DiarizationWorkerThermalState::unknown) {
        violation = DiarizationWorkerResourceViolation::thermal;
    } else if (policy_.maximumThermalState != DiarizationWorkerThermalState::critical &&
               thermalSeverity(sample.thermalState) > thermalSeverity(policy_.maximumThermalState)) {
        violation = DiarizationWorkerResourceViolation::thermal;
    }
    if (!violation) return;
    state_.violation = violation;
    violationHandler_(*violation);
}

DiarizationWorkerResourceSummary DiarizationWorkerResourceMonitor::stop() {
    std::shared_ptr<platform::dispatch::DispatchTimer> timer;
    DiarizationWorkerResourceSummary summary;
    {
        std::lock_guard guard(lock_);
        timer.swap(timer_);
        activeGeneration_.reset();
        summary = state_;
    }
    if (timer) timer->cancel();
    return summary;
}

DiarizationWorkerResourceSummary DiarizationWorkerResourceMonitor::summary() const {
    std::lock_guard guard(lock_);
    return state_;
}

}  // namespace velnor
