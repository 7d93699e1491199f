#include "workers/child/resource_monitor.h"

#include <chrono>
#include <cmath>

#include "platform/coding/plist.h"
#include "platform/dispatch/dispatch_queue.h"
#include "platform/dispatch/dispatch_timer.h"
#include "workers/child/process_metrics.h"

namespace velnor {

using platform::foundation::Clock;
namespace plist = platform::coding::plist;

namespace {
double seconds(Clock::Duration d) { return std::chrono::duration<double>(d).count(); }
}  // namespace

VelnorModelWorkerResourceSample VelnorModelWorkerResourceSample::capture(const Clock& clock) {
    VelnorModelWorkerResourceSample sample;
    sample.footprint = readProcessMemory().footprintBytes;
    sample.cpuSeconds = processCPUSeconds();
    sample.time = seconds(clock.monotonicRaw());
    return sample;
}

plist::PlistValue VelnorModelWorkerResourceUsage::encodePlist(const VelnorModelWorkerResourceUsage& usage) {
    if (!usage.report) return plist::PlistValue("$null");
    return plist::toPlist(*usage.report);
}

VelnorModelWorkerResourceUsage VelnorModelWorkerResourceUsage::decodePlist(const plist::PlistValue& value) {
    try {
        return {plist::fromPlist<VelnorModelWorkerResourceReport>(value)};
    } catch (...) {
        return {};
    }
}

void VelnorModelWorkerResourceWindow::record(const VelnorModelWorkerResourceSample& sample) {
    if (!std::isfinite(sample.time) || sample.time < began) return;
    if (!previous) {
        cpu.reset();
    } else {
        if (sample.time <= previous->time) return;
        cpu.reset();
        const double elapsed = sample.time - previous->time;
        if (sample.cpuSeconds && previous->cpuSeconds && std::isfinite(*sample.cpuSeconds) &&
            std::isfinite(*previous->cpuSeconds) && *sample.cpuSeconds >= 0 && *previous->cpuSeconds >= 0 &&
            *sample.cpuSeconds >= *previous->cpuSeconds && elapsed >= 0.5 && elapsed <= 2.5) {
            const double rate = (*sample.cpuSeconds - *previous->cpuSeconds) / elapsed;
            cpu = rate;
            peakCPU = std::max(peakCPU.value_or(0), rate);
        }
    }
    if (sample.footprint) {
        samples = std::min(samples + 1, kMaximumSamples);
        peakFootprint = std::max(peakFootprint.value_or(0), *sample.footprint);
    }
    latest = sample;
    previous = sample;
}

VelnorModelWorkerResourceReport VelnorModelWorkerResourceWindow::close(double at) {
    ++sequence;
    VelnorModelWorkerResourceReport report;
    report.sequence = sequence;
    report.began = began;
    report.ended = at;
    if (latest) {
        report.sampledAt = latest->time;
        report.footprint = latest->footprint;
    }
    report.samples = samples;
    report.peakFootprint = peakFootprint;
    report.cpu = cpu;
    report.peakCPU = peakCPU;

    began = at;
    latest.reset();
    peakFootprint.reset();
    cpu.reset();
    peakCPU.reset();
    samples = 0;
    return report;
}

VelnorModelWorkerResourceMonitor::VelnorModelWorkerResourceMonitor(std::shared_ptr<Clock> clock, SampleSource source)
    : clock_(clock ? std::move(clock) : platform::foundation::SystemClock::shared()),
      source_(source ? std::move(source) : SampleSource(&VelnorModelWorkerResourceSample::capture)) {
    window_.began = seconds(clock_->monotonicRaw());
    recordSample();
    queue_ = std::make_unique<platform::dispatch::DispatchQueue>("tarnwick.Velnor.ModelWorker.resource-telemetry",
                                                                 clock_);
    timer_ = std::make_unique<platform::dispatch::DispatchTimer>(*queue_, [this] { recordSample(); });
    timer_->schedule(std::chrono::seconds(1), std::chrono::seconds(1));
}

VelnorModelWorkerResourceMonitor::~VelnorModelWorkerResourceMonitor() {
    timer_->cancel();
    queue_.reset();
    timer_.reset();
}

void VelnorModelWorkerResourceMonitor::recordSample() {
    std::lock_guard g(lock_);
    window_.record(source_(*clock_));
}

VelnorModelWorkerResourceUsage VelnorModelWorkerResourceMonitor::takeUsage() {
    std::lock_guard g(lock_);
    return {window_.close(seconds(clock_->monotonicRaw()))};
}

}  // namespace velnor
