#include "speech/admission/session_resource_telemetry.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <map>
#include <set>

#include "platform/dispatch/dispatch_queue.h"
#include "platform/dispatch/dispatch_timer.h"
#include "platform/foundation/clock.h"
#include "platform/system/system.h"
#include "speech/admission/product_analytics.h"

namespace velnor {

using platform::foundation::UUID;
using Telemetry = SessionResourceTelemetry;

namespace {

constexpr size_t kMaximumRuns = 4;
constexpr size_t kMaximumOperations = 32;
constexpr double kRunLifetime = 86400;
constexpr double kEarlyPeriod = 30;
constexpr double kLatePeriod = 300;
constexpr double kEarlyAge = 120;
constexpr int64_t kMaximumPeriodic = 48;
constexpr int64_t kMaximumPressure = 16;
constexpr double kResourceRefresh = 10;
constexpr double kForcedResourceRefresh = 1;
constexpr double kMinimumCPUWindow = 1;
constexpr double kMaximumCPUWindow = 15;

std::string pressureLabel(int32_t level) {
    switch (level) {
        case 1: return "normal";
        case 2: return "warning";
        case 4: return "urgent";
        default: return "unknown";
    }
}

std::string thermalLabel(platform::system::ThermalState state) {
    switch (state) {
        case platform::system::ThermalState::nominal: return "nominal";
        case platform::system::ThermalState::fair: return "fair";
        case platform::system::ThermalState::serious: return "serious";
        case platform::system::ThermalState::critical: return "critical";
    }
    return "unknown";
}

bool defaultPlausible(const VelnorModelWorkerResourceReport& r, double now) {
    return std::isfinite(r.began) && std::isfinite(r.ended) && r.began <= r.ended && r.ended <= now + 1 && r.samples >= 0;
}

}  // namespace

struct SessionResourceTelemetry::State : std::enable_shared_from_this<State> {
    struct ActiveOperation {
        Workload workload;
        Activity activity;
        double began;
    };

    Emit emitEvent;
    Sources sources;
    std::shared_ptr<platform::foundation::Clock> clock;
    std::shared_ptr<const platform::system::SystemInfo> system;
    std::unique_ptr<platform::dispatch::DispatchQueue> queue;
    // Everything below is touched only on the queue.
    std::map<UUID, SessionResourceTracker> runs;
    std::map<UUID, ActiveOperation> operations;
    std::map<Workload, std::pair<UUID, uint64_t>> workers;  // generation and highest accepted sequence
    std::optional<SessionResourceSample::Resources> lastResources;
    double lastResourceTime = -std::numeric_limits<double>::infinity();
    std::unique_ptr<platform::dispatch::DispatchTimer> timer;

    double now() const { return std::chrono::duration<double>(clock->monotonicRaw()).count(); }

    void emitSummary(Reason reason, double at, const SessionResourceTracker& tracker) {
        SessionResourceSummaryInputs inputs;
        inputs.physicalMemoryBytes = system->physicalMemoryBytes();
        inputs.buildNumber = sources.buildNumber;
        if (emitEvent) emitEvent(kSessionResourceSummaryEvent, sessionResourceSummaryProperties(reason, at, tracker, inputs));
    }

    std::string activityLabel(Workload workload) const {
        std::set<Activity> seen;
        for (const auto& [id, op] : operations)
            if (op.workload == workload) seen.insert(op.activity);
        if (seen.empty()) return "idle";
        if (seen.size() == 1) return std::string(rawValue(*seen.begin()));
        return "mixed";
    }

    SessionResourceSample::Resources readResources(const std::optional<SessionResourceSample::Process>& previousApp, double elapsed) {
        SessionResourceSample::Resources r;
        if (auto usage = system->processUsage()) r.app = SessionResourceSample::Process{usage->physicalFootprintBytes, usage->cpuSeconds, usage->startTime};
        auto loads = system->loadAverages();
        if (!loads.empty()) r.normalizedLoad = loads[0] / std::max(system->activeProcessorCount(), 1);
        if (std::isfinite(elapsed) && elapsed >= kMinimumCPUWindow && elapsed <= kMaximumCPUWindow && r.app && previousApp &&
            r.app->start == previousApp->start && previousApp->cpu <= r.app->cpu)
            r.cpu["app"] = (r.app->cpu - previousApp->cpu) / elapsed;
        if (auto memory = system->systemMemory()) {
            r.available = std::min(memory->freeBytes + memory->inactiveBytes, memory->physicalBytes);
            r.compressed = memory->compressedBytes;
            r.swapouts = memory->swappedOutBytes;
        }
        return r;
    }

    SessionResourceSample takeSample(bool force, double at) {
        const double elapsed = at - lastResourceTime;
        if (elapsed >= kResourceRefresh || (force && elapsed >= kForcedResourceRefresh)) {
            std::optional<SessionResourceSample::Process> previous;
            if (lastResources) previous = lastResources->app;
            lastResources = readResources(previous, elapsed);
            lastResourceTime = at;
        }
        SessionResourceSample s;
        s.time = at;
        s.pressure = pressureLabel(system->memoryPressureLevel());
        s.thermal = thermalLabel(system->thermalState());
        s.resources = lastResources;
        s.resourceAge = at - lastResourceTime;
        s.transcription = activityLabel(Workload::transcription);
        s.diarization = activityLabel(Workload::diarization);
        return s;
    }

    void startSampling() {
        if (timer) return;
        std::weak_ptr<State> weak = shared_from_this();
        timer = std::make_unique<platform::dispatch::DispatchTimer>(*queue, [weak] {
            if (auto s = weak.lock()) s->sampleAll(false);
        });
        timer->schedule(std::chrono::seconds(1), std::chrono::seconds(1));
    }

    void stopSamplingIfIdle() {
        if (!runs.empty()) return;
        if (timer) timer->cancel();
        timer.reset();
        lastResources.reset();
        lastResourceTime = -std::numeric_limits<double>::infinity();
    }

    void sampleAll(bool force) {
        if (runs.empty()) return;
        const double at = now();
        SessionResourceSample sample = takeSample(force, at);
        if (!force) {
            for (const auto& [id, run] : runs)
                if (run.last.pressure != sample.pressure) {
                    sample = takeSample(true, at);
                    break;
                }
        }
        std::vector<UUID> ids;
        for (const auto& [id, run] : runs) ids.push_back(id);
        for (const UUID& id : ids) {
            auto it = runs.find(id);
            if (it == runs.end()) continue;
            SessionResourceTracker& run = it->second;
            const bool changed = run.absorb(sample);
            for (const auto& [opID, op] : operations)
                run.noteDuration(op.workload, op.activity, std::max(0.0, at - std::max(op.began, run.began)));
            if (at - run.began >= kRunLifetime) {
                emitSummary(Reason::expired, at, run);
                runs.erase(it);
                continue;
            }
            if (changed && run.transitionsEmitted <= kMaximumPressure - 1) {
                ++run.transitionsEmitted;
                emitSummary(Reason::pressure, at, run);
            } else if (at >= run.nextSummary && run.summariesEmitted <= kMaximumPeriodic - 1) {
                ++run.summariesEmitted;
                run.nextSummary = at + (at - run.began < kEarlyAge ? kEarlyPeriod : kLatePeriod);
                emitSummary(Reason::periodic, at, run);
            }
        }
        stopSamplingIfIdle();
    }

    void beginRun(const UUID& sessionID, const std::string& mode, const std::string& origin,
                  RecordingCaptureTelemetryBackend backend, bool resumeExisting, double requestedAt) {
        const double at = now();
        if (resumeExisting) {
            auto it = runs.find(sessionID);
            if (it != runs.end()) {
                if (backend != RecordingCaptureTelemetryBackend::unknown) it->second.captureBackend = backend;
                return;
            }
        }
        if (auto it = runs.find(sessionID); it != runs.end()) {
            SessionResourceTracker old = it->second;
            runs.erase(it);
            emitSummary(Reason::superseded, at, old);
        }
        if (runs.size() >= kMaximumRuns) {
            auto oldest = runs.begin();
            for (auto it = runs.begin(); it != runs.end(); ++it)
                if (it->second.began < oldest->second.began) oldest = it;
            SessionResourceTracker old = oldest->second;
            runs.erase(oldest);
            emitSummary(Reason::expired, at, old);
        }
        SessionResourceSample sample = takeSample(true, at);
        SessionResourceTracker tracker(sessionID, mode, sample, at);
        tracker.baselineDelay = std::max(0.0, at - requestedAt);
        tracker.origin = origin;
        tracker.captureBackend = backend;
        auto [it, inserted] = runs.insert_or_assign(sessionID, tracker);
        emitSummary(Reason::started, at, it->second);
        startSampling();
    }

    void noteDuration(const ActiveOperation& op, double finished) {
        for (auto& [id, run] : runs) run.noteDuration(op.workload, op.activity, std::max(0.0, finished - std::max(op.began, run.began)));
    }
};

SessionResourceTelemetry::SessionResourceTelemetry(bool enabled, Emit emitEvent, Sources sources)
    : enabled_(enabled), state_(std::make_shared<State>()) {
    state_->emitEvent = std::move(emitEvent);
    state_->clock = sources.clock ? sources.clock : platform::foundation::SystemClock::shared();
    state_->system = sources.system ? sources.system : std::make_shared<platform::system::SystemInfo>();
    if (!sources.isPlausible) sources.isPlausible = defaultPlausible;
    state_->sources = std::move(sources);
    state_->queue = std::make_unique<platform::dispatch::DispatchQueue>("Velnor.session-resource-telemetry", state_->clock);
}

SessionResourceTelemetry::~SessionResourceTelemetry() {
    state_->queue->sync([this] {
        if (state_->timer) state_->timer->cancel();
        state_->timer.reset();
    });
}

SessionResourceTelemetry::Emit SessionResourceTelemetry::analyticsEmit(std::shared_ptr<ProductAnalyticsSink> analytics) {
    return [analytics](const std::string& name, const AnalyticsProperties& properties) {
        if (analytics && name == kSessionResourceSummaryEvent) emitSessionResourceSummary(*analytics, properties);
    };
}

bool SessionResourceTelemetry::isEnabled() const noexcept { return enabled_; }
double SessionResourceTelemetry::now() const { return state_->now(); }

void SessionResourceTelemetry::beginRun(const UUID& sessionID, std::string mode, std::string origin,
                                        RecordingCaptureTelemetryBackend captureBackend, bool resumeExisting, double requestedAt) {
    if (!enabled_) return;
    auto s = state_;
    s->queue->async([s, sessionID, mode, origin, captureBackend, resumeExisting, requestedAt] {
        s->beginRun(sessionID, mode, origin, captureBackend, resumeExisting, requestedAt);
    });
}

void SessionResourceTelemetry::setRunPhase(Phase phase, const UUID& sessionID) {
    if (!enabled_) return;
    auto s = state_;
    s->queue->async([s, phase, sessionID] {
        s->sampleAll(false);
        auto it = s->runs.find(sessionID);
        if (it == s->runs.end()) return;
        it->second.phase = phase;
        if (phase == Phase::processing && !it->second.stopped) {
            const double at = s->now();
            it->second.stopped = at;
            s->emitSummary(Reason::stopped, at, it->second);
        }
    });
}

void SessionResourceTelemetry::noteDeferral(std::optional<SessionDiarizationMemoryDeferralTrigger> trigger, const UUID& sessionID) {
    if (!enabled_) return;
    auto s = state_;
    s->queue->async([s, trigger, sessionID] {
        s->sampleAll(true);
        auto it = s->runs.find(sessionID);
        if (it == s->runs.end() || it->second.deferredAt) return;
        const double at = s->now();
        it->second.deferredAt = at;
        it->second.deferralTrigger = trigger ? rawValue(*trigger) : "unknown";
        it->second.normalSinceDeferral.reset();
        s->emitSummary(Reason::deferred, at, it->second);
    });
}

void SessionResourceTelemetry::recordDiarizationBacklog(const UUID& sessionID, double seconds) {
    if (!enabled_ || !std::isfinite(seconds) || seconds < 0) return;
    auto s = state_;
    s->queue->async([s, sessionID, seconds] {
        auto it = s->runs.find(sessionID);
        if (it == s->runs.end()) return;
        it->second.backlog = seconds;
        it->second.maximumBacklog = std::max(seconds, it->second.maximumBacklog.value_or(0));
    });
}

void SessionResourceTelemetry::finishRun(const UUID& sessionID, Reason reason) {
    if (!enabled_) return;
    auto s = state_;
    s->queue->async([s, sessionID, reason] {
        s->sampleAll(true);
        auto it = s->runs.find(sessionID);
        if (it != s->runs.end()) {
            SessionResourceTracker run = it->second;
            s->runs.erase(it);
            s->emitSummary(reason, s->now(), run);
        }
        s->stopSamplingIfIdle();
    });
}

void SessionResourceTelemetry::finishAllRuns() {
    if (!enabled_) return;
    auto s = state_;
    s->queue->async([s] {
        s->sampleAll(false);
        for (const auto& [id, run] : s->runs) s->emitSummary(Reason::terminated, s->now(), run);
        s->runs.clear();
        s->stopSamplingIfIdle();
    });
}

SessionResourceTelemetry::Operation SessionResourceTelemetry::beginOperation(Workload workload, Activity activity) {
    Operation operation{UUID::random()};
    if (!enabled_) return operation;
    auto s = state_;
    const double began = s->now();
    s->queue->async([s, id = operation.id, workload, activity, began] {
        if (s->operations.size() >= kMaximumOperations) return;
        s->operations[id] = State::ActiveOperation{workload, activity, began};
    });
    return operation;
}

void SessionResourceTelemetry::finishOperation(const Operation& operation) {
    if (!enabled_) return;
    auto s = state_;
    const double finished = s->now();
    s->queue->async([s, id = operation.id, finished] {
        auto it = s->operations.find(id);
        if (it == s->operations.end()) return;
        const auto op = it->second;
        s->operations.erase(it);
        s->noteDuration(op, finished);
    });
}

void SessionResourceTelemetry::record(const Operation& operation) { finishOperation(operation); }

void SessionResourceTelemetry::recordWorkerEvent(const std::optional<VelnorModelWorkerResourceUsage>& usage, Workload workload,
                                                 const UUID& workerGeneration) {
    if (!enabled_ || !usage || !usage->report) return;
    auto s = state_;
    s->queue->async([s, report = *usage->report, workload, workerGeneration] {
        const double at = s->now();
        auto it = s->workers.find(workload);
        if (it == s->workers.end() || it->second.first != workerGeneration || it->second.second >= report.sequence ||
            !s->sources.isPlausible(report, at))
            return;
        it->second.second = report.sequence;
        for (auto& [id, run] : s->runs) run.absorbWorkerReport(report, workload);
    });
}

void SessionResourceTelemetry::noteWorkerGeneration(const std::optional<UUID>& generation, Workload workload) {
    if (!enabled_) return;
    auto s = state_;
    s->queue->async([s, generation, workload] {
        auto it = s->workers.find(workload);
        const std::optional<UUID> stored = it == s->workers.end() ? std::nullopt : std::optional<UUID>(it->second.first);
        if (stored == generation) return;
        if (generation) s->workers[workload] = {*generation, 0};
        else s->workers.erase(workload);
        for (auto& [id, run] : s->runs) run.workerReadings.erase(workload);
    });
}

void SessionResourceTelemetry::flush() {
    state_->queue->sync([] {});
}

size_t SessionResourceTelemetry::runCount() {
    return state_->queue->sync([this] { return state_->runs.size(); });
}

bool SessionResourceTelemetry::isSampling() {
    return state_->queue->sync([this] { return state_->timer != nullptr; });
}

}  // namespace velnor
