#include "speech/admission/session_resource_tracker.h"

#include <algorithm>
#include <cmath>
#include <set>
#include <vector>

#include "platform/crypto/sha256.h"

namespace velnor {

namespace {

constexpr int64_t kCountCeiling = 1000000;
constexpr double kSecondsCeiling = 86400;
constexpr double kMiBCeiling = 131072;
constexpr double kGapSeconds = 2.5;
constexpr double kRecoveryConfirmSeconds = 15;
constexpr double kFreshWorkerReadingSeconds = 2.5;

bool isElevated(const std::string& pressure) { return pressure == "warning" || pressure == "urgent"; }
bool isHot(const std::string& thermal) { return thermal == "serious" || thermal == "critical"; }

int thermalRank(const std::string& thermal) {
    if (thermal == "nominal") return 1;
    if (thermal == "fair") return 2;
    if (thermal == "serious") return 3;
    if (thermal == "critical") return 4;
    return 0;
}

void raise(std::map<std::string, double>& maximums, const std::string& key, double value) {
    auto it = maximums.find(key);
    maximums[key] = it == maximums.end() ? std::max(0.0, value) : std::max(it->second, value);
}

std::optional<double> lookup(const std::map<std::string, double>& maximums, const std::string& key) {
    auto it = maximums.find(key);
    if (it == maximums.end()) return std::nullopt;
    return it->second;
}

std::string countLabel(int64_t count) { return std::to_string(std::clamp<int64_t>(count, 0, kCountCeiling)); }

std::optional<double> asDouble(std::optional<uint64_t> value) {
    if (!value) return std::nullopt;
    return static_cast<double>(*value);
}

}  // namespace

std::string_view rawValue(SessionResourcePhase phase) {
    switch (phase) {
        case SessionResourcePhase::starting: return "starting";
        case SessionResourcePhase::recording: return "recording";
        case SessionResourcePhase::paused: return "paused";
        case SessionResourcePhase::processing: return "processing";
    }
    return "starting";
}

std::string_view rawValue(SessionResourceActivity activity) {
    switch (activity) {
        case SessionResourceActivity::waiting: return "waiting";
        case SessionResourceActivity::preparing: return "preparing";
        case SessionResourceActivity::inference: return "inference";
    }
    return "waiting";
}

std::string_view rawValue(SessionResourceSummaryReason reason) {
    using R = SessionResourceSummaryReason;
    switch (reason) {
        case R::started: return "started";
        case R::periodic: return "periodic";
        case R::pressure: return "pressure";
        case R::deferred: return "deferred";
        case R::stopped: return "stopped";
        case R::completed: return "completed";
        case R::failed: return "failed";
        case R::cancelled: return "cancelled";
        case R::terminated: return "terminated";
        case R::superseded: return "superseded";
        case R::expired: return "expired";
    }
    return "started";
}

std::string_view pipelineLabel(RecordingCaptureTelemetryBackend backend) {
    switch (backend) {
        case RecordingCaptureTelemetryBackend::legacy: return "legacy";
        case RecordingCaptureTelemetryBackend::appleManagedPostSession: return "apple_managed_post_session_v1";
        case RecordingCaptureTelemetryBackend::appleManagedPCM: return "apple_mic_pcm_system_v1";
        case RecordingCaptureTelemetryBackend::mixed: return "mixed";
        case RecordingCaptureTelemetryBackend::unknown: break;
    }
    return "unknown";
}

std::string sessionCorrelationID(std::string_view text) { return platform::crypto::sha256Hex(text); }

std::string secondsBucketLabel(std::optional<double> seconds) {
    if (!seconds || !std::isfinite(*seconds) || *seconds < 0) return "unknown";
    return std::to_string(static_cast<int64_t>(std::min(std::floor(*seconds), kSecondsCeiling)));
}

std::string memoryMegabyteBucket(std::optional<double> bytes) {
    if (!bytes || !std::isfinite(*bytes) || *bytes < 0) return "unknown";
    double mib = std::floor(*bytes / (16.0 * 1024 * 1024)) * 16;
    return std::to_string(static_cast<int64_t>(std::min(mib, kMiBCeiling)));
}

std::string systemLoadBucketLabel(std::optional<double> load) {
    if (!load || !std::isfinite(*load) || *load < 0) return "unknown";
    if (*load < 0.5) return "lt_0_5";
    if (*load < 1) return "0_5_1";
    if (*load < 2) return "1_2";
    return "gte_2";
}

std::string cpuBucketLabel(std::optional<double> cores) {
    double value = cores ? *cores : -INFINITY;
    if (!std::isfinite(value) || value < 0) return "unknown";
    static const double edges[] = {0.1, 0.5, 1.0, 2.0};
    static const char* labels[] = {"lt_10pct", "10_49pct", "50_99pct", "100_199pct", "gte_200pct"};
    for (size_t i = 0; i < 4; ++i)
        if (value < edges[i]) return labels[i];
    return labels[4];
}

SessionResourceTracker::SessionResourceTracker(const platform::foundation::UUID& sessionID, std::string_view givenMode,
                                               const SessionResourceSample& sample, double now)
    : correlation(sessionCorrelationID(sessionID.uuidString())),
      runID(sessionCorrelationID(platform::foundation::UUID::random().uuidString())),
      mode(givenMode == "remote" || givenMode == "in_person" ? std::string(givenMode) : "unknown"),
      began(now),
      initialPressure(sample.pressure),
      last(sample),
      peakThermal(sample.thermal),
      unknownSamples(sample.pressure == "unknown" ? 1 : 0),
      nextSummary(now + 30) {
    if (isElevated(sample.pressure)) {
        episodes = 1;
        firstWarning = now;
    }
    absorbResources(sample);
}

bool SessionResourceTracker::absorb(const SessionResourceSample& s) {
    const SessionResourceSample& p = last;
    const double dt = s.time - p.time;
    if (!std::isfinite(dt) || dt < 0) return false;
    samples = std::min(samples + 1, kCountCeiling);
    if (s.pressure == "unknown") unknownSamples = std::min(unknownSamples + 1, kCountCeiling);
    if (dt <= kGapSeconds) {
        if (isHot(p.thermal)) hotSeconds += dt;
        if (p.pressure == "normal") normalSeconds += dt;
        else if (p.pressure == "warning") warningSeconds += dt;
        else if (p.pressure == "urgent") urgentSeconds += dt;
        else unknownSeconds += dt;
    } else {
        unknownSeconds += dt;
        ++gaps;
        normalSinceDeferral.reset();
    }
    const bool changed = s.pressure != p.pressure;
    if (thermalRank(s.thermal) > thermalRank(peakThermal)) peakThermal = s.thermal;
    if (changed) ++transitions;
    if (isElevated(s.pressure)) {
        if (!firstWarning) firstWarning = s.time;
        if (dt > kGapSeconds || !isElevated(p.pressure)) ++episodes;
    }
    const bool recordingUnstopped = !stopped && phase == SessionResourcePhase::recording;
    if (deferredAt && recordingUnstopped && s.pressure == "normal" && dt <= kGapSeconds) {
        if (!normalSinceDeferral) normalSinceDeferral = s.time;
        longestRecovery = std::max(longestRecovery, s.time - *normalSinceDeferral);
        if (s.time - *normalSinceDeferral >= kRecoveryConfirmSeconds && !firstRecovery)
            firstRecovery = *normalSinceDeferral - *deferredAt;
    } else {
        normalSinceDeferral.reset();
    }
    if (firstRecovery && deferredAt && recordingUnstopped && dt <= kGapSeconds) {
        const double confirmed = *deferredAt + *firstRecovery + kRecoveryConfirmSeconds;
        recoveryRemaining += std::max(0.0, s.time - std::max(p.time, confirmed));
    }
    absorbResources(s);
    last = s;
    return changed;
}

void SessionResourceTracker::absorbResources(const SessionResourceSample& s) {
    if (!s.resources || s.resourceAge != 0) return;
    const auto& r = *s.resources;
    ++resourceSamples;
    if (r.normalizedLoad) raise(maximums, "system_load", *r.normalizedLoad);
    if (r.available) minimumAvailable = minimumAvailable ? std::min(*minimumAvailable, *r.available) : *r.available;
    if (r.swapouts) {
        if (!swapBaseline) swapBaseline = r.swapouts;
        if (*r.swapouts >= *swapBaseline) swapDelta = *r.swapouts - *swapBaseline;
    }
    if (r.app) {
        raise(maximums, "app_memory", static_cast<double>(r.app->footprint));
        ++processSamples["app"];
    }
    if (r.compressed) raise(maximums, "compressed_memory", static_cast<double>(*r.compressed));
    for (const auto& [name, value] : r.cpu) raise(maximums, name + "_cpu", value);
}

void SessionResourceTracker::absorbWorkerReport(const VelnorModelWorkerResourceReport& report, LocalSpeechWorkload workload) {
    if (report.began < began) return;
    const std::string name(rawValue(workload));
    auto& count = processSamples[name];
    count = std::min(count + report.samples, kCountCeiling);
    if (report.peakFootprint) raise(maximums, name + "_memory", static_cast<double>(*report.peakFootprint));
    if (report.peakCPU) raise(maximums, name + "_cpu", *report.peakCPU);
    if (report.sampledAt) workerReadings[workload] = report;
}

void SessionResourceTracker::noteDuration(LocalSpeechWorkload workload, SessionResourceActivity activity, double seconds) {
    raise(maximums, std::string(rawValue(workload)) + "_" + std::string(rawValue(activity)), seconds);
}

AnalyticsProperties sessionResourceSummaryProperties(SessionResourceSummaryReason reason, double now,
                                                     const SessionResourceTracker& t,
                                                     const SessionResourceSummaryInputs& inputs) {
    AnalyticsProperties p;
    const auto& resources = t.last.resources;
    auto seconds = [](std::optional<double> v) { return secondsBucketLabel(v); };
    auto since = [&](std::optional<double> at) -> std::optional<double> {
        if (!at) return std::nullopt;
        return *at - t.began;
    };
    p["session_correlation_id"] = t.correlation;
    p["sr_run_id"] = t.runID;
    p["sr_version"] = "1";
    p["sr_origin"] = t.origin;
    p["sr_capture_pipeline"] = pipelineLabel(t.captureBackend);
    p["sr_build"] = inputs.buildNumber;
    p["sr_reason"] = rawValue(reason);
    p["sr_mode"] = t.mode;
    p["sr_phase"] = rawValue(t.phase);
    p["sr_elapsed_s"] = seconds(now - t.began);
    p["sr_baseline_delay_s"] = seconds(t.baselineDelay);
    p["sr_initial_pressure"] = t.initialPressure;
    p["sr_pressure"] = t.last.pressure;
    p["sr_thermal"] = t.last.thermal;
    p["sr_thermal_peak"] = t.peakThermal;
    p["sr_hot_s"] = seconds(t.hotSeconds);
    p["sr_system_load"] = systemLoadBucketLabel(resources ? resources->normalizedLoad : std::nullopt);
    p["sr_system_load_peak"] = systemLoadBucketLabel(lookup(t.maximums, "system_load"));
    p["sr_normal_s"] = seconds(t.normalSeconds);
    p["sr_warning_s"] = seconds(t.warningSeconds);
    p["sr_urgent_s"] = seconds(t.urgentSeconds);
    p["sr_unknown_s"] = seconds(t.unknownSeconds);
    p["sr_first_warning_s"] = seconds(since(t.firstWarning));
    p["sr_episodes"] = countLabel(t.episodes);
    p["sr_transitions"] = countLabel(t.transitions);
    p["sr_samples"] = std::to_string(t.samples);
    p["sr_resource_samples"] = countLabel(t.resourceSamples);
    p["sr_gaps"] = countLabel(t.gaps);
    p["sr_unknown_samples"] = std::to_string(t.unknownSamples);
    p["sr_deferred_s"] = seconds(since(t.deferredAt));
    p["sr_deferral_trigger"] = t.deferredAt ? t.deferralTrigger : t.origin == "resumed" ? "history_unknown" : "not_observed";
    p["sr_recovery_delay_s"] = seconds(t.firstRecovery);
    p["sr_recovery_longest_s"] = t.deferredAt ? seconds(t.longestRecovery) : "unknown";
    p["sr_recovery_remaining_s"] = t.firstRecovery ? seconds(t.recoveryRemaining) : "unknown";
    p["sr_post_stop_s"] = t.stopped ? seconds(now - *t.stopped) : "unknown";
    p["sr_available_mib"] = memoryMegabyteBucket(resources ? asDouble(resources->available) : std::nullopt);
    p["sr_available_min_mib"] = memoryMegabyteBucket(asDouble(t.minimumAvailable));
    p["sr_compressed_mib"] = memoryMegabyteBucket(resources ? asDouble(resources->compressed) : std::nullopt);
    p["sr_compressed_peak_mib"] = memoryMegabyteBucket(lookup(t.maximums, "compressed_memory"));
    p["sr_swap_delta_mib"] = memoryMegabyteBucket(asDouble(t.swapDelta));
    p["sr_ram_mib"] = memoryMegabyteBucket(asDouble(inputs.physicalMemoryBytes));
    p["sr_truncated"] = t.transitions > 16 || t.summariesEmitted > 47 ? "true" : "false";
    p["sr_asr_activity"] = t.last.transcription;
    p["sr_dia_activity"] = t.last.diarization;
    p["sr_resource_age_s"] = resources ? seconds(t.last.resourceAge) : "unknown";
    p["sr_dia_backlog_s"] = seconds(t.backlog);
    p["sr_dia_backlog_max_s"] = seconds(t.maximumBacklog);

    auto freshReading = [&](LocalSpeechWorkload workload) -> const VelnorModelWorkerResourceReport* {
        auto it = t.workerReadings.find(workload);
        if (it == t.workerReadings.end() || !it->second.sampledAt) return nullptr;
        double at = *it->second.sampledAt;
        if (at > now || now - at > kFreshWorkerReadingSeconds) return nullptr;
        return &it->second;
    };
    struct ProcessKey { const char* prefix; const char* name; std::optional<LocalSpeechWorkload> workload; };
    for (const ProcessKey& k : {ProcessKey{"app", "app", std::nullopt},
                                ProcessKey{"asr", "transcription", LocalSpeechWorkload::transcription},
                                ProcessKey{"dia", "diarization", LocalSpeechWorkload::diarization}}) {
        const std::string key = std::string("sr_") + k.prefix;
        const std::string name = k.name;
        std::optional<double> footprint, cpu;
        if (!k.workload) {
            if (resources && resources->app) footprint = static_cast<double>(resources->app->footprint);
            if (resources) {
                auto it = resources->cpu.find("app");
                if (it != resources->cpu.end()) cpu = it->second;
            }
        } else if (const auto* reading = freshReading(*k.workload)) {
            footprint = asDouble(reading->footprint);
            cpu = reading->cpu;
        }
        p[key + "_mib"] = memoryMegabyteBucket(footprint);
        p[key + "_peak_mib"] = memoryMegabyteBucket(lookup(t.maximums, name + "_memory"));
        auto samples = t.processSamples.find(name);
        p[key + "_samples"] = countLabel(samples == t.processSamples.end() ? 0 : samples->second);
        p[key + "_cpu"] = cpuBucketLabel(cpu);
        p[key + "_cpu_peak"] = cpuBucketLabel(lookup(t.maximums, name + "_cpu"));
    }
    for (auto workload : {LocalSpeechWorkload::transcription, LocalSpeechWorkload::diarization}) {
        const std::string prefix = workload == LocalSpeechWorkload::transcription ? "sr_asr_" : "sr_dia_";
        for (auto activity : {SessionResourceActivity::waiting, SessionResourceActivity::preparing, SessionResourceActivity::inference}) {
            p[prefix + std::string(rawValue(activity)) + "_max_s"] =
                seconds(lookup(t.maximums, std::string(rawValue(workload)) + "_" + std::string(rawValue(activity))));
        }
    }
    return p;
}

namespace {

struct SummarySchema {
    std::map<std::string, std::set<std::string>> enumerated;
    std::map<std::string, int64_t> numeric;  // key -> ceiling
    std::set<std::string> pipelines{"legacy", "apple_managed_post_session_v1", "apple_mic_pcm_system_v1", "mixed", "unknown"};

    SummarySchema() {
        const std::set<std::string> thermal{"nominal", "fair", "serious", "critical", "unknown"};
        const std::set<std::string> load{"lt_0_5", "0_5_1", "1_2", "gte_2", "unknown"};
        const std::set<std::string> pressure{"normal", "warning", "urgent", "unknown"};
        const std::set<std::string> activity{"idle", "waiting", "preparing", "inference", "mixed"};
        const std::set<std::string> cpu{"lt_10pct", "10_49pct", "50_99pct", "100_199pct", "gte_200pct", "unknown"};
        enumerated["sr_deferral_trigger"] = {"system_warning", "system_urgent", "worker_memory_limit", "worker_system_pressure",
                                             "unknown", "history_unknown", "not_observed"};
        enumerated["sr_thermal_peak"] = enumerated["sr_thermal"] = thermal;
        enumerated["sr_system_load"] = enumerated["sr_system_load_peak"] = load;
        enumerated["sr_origin"] = {"fresh", "resumed"};
        enumerated["sr_version"] = {"1"};
        enumerated["sr_reason"] = {"started", "periodic", "pressure", "deferred", "stopped", "completed",
                                   "failed", "cancelled", "terminated", "superseded", "expired"};
        enumerated["sr_mode"] = {"remote", "in_person", "unknown"};
        enumerated["sr_phase"] = {"starting", "recording", "paused", "processing"};
        enumerated["sr_initial_pressure"] = enumerated["sr_pressure"] = pressure;
        enumerated["sr_truncated"] = {"true", "false"};
        enumerated["sr_asr_activity"] = enumerated["sr_dia_activity"] = activity;
        for (const char* key : {"sr_app_cpu", "sr_app_cpu_peak", "sr_asr_cpu", "sr_asr_cpu_peak", "sr_dia_cpu", "sr_dia_cpu_peak"})
            enumerated[key] = cpu;
        for (const char* key : {"sr_hot_s", "sr_dia_backlog_s", "sr_dia_backlog_max_s", "sr_elapsed_s", "sr_baseline_delay_s",
                                "sr_normal_s", "sr_warning_s", "sr_urgent_s", "sr_unknown_s", "sr_first_warning_s",
                                "sr_deferred_s", "sr_recovery_delay_s", "sr_recovery_longest_s", "sr_recovery_remaining_s",
                                "sr_post_stop_s", "sr_resource_age_s", "sr_asr_waiting_max_s", "sr_asr_preparing_max_s",
                                "sr_asr_inference_max_s", "sr_dia_waiting_max_s", "sr_dia_preparing_max_s",
                                "sr_dia_inference_max_s"})
            numeric[key] = 86400;
        for (const char* key : {"sr_unknown_samples", "sr_build", "sr_app_samples", "sr_asr_samples", "sr_dia_samples",
                                "sr_episodes", "sr_transitions", "sr_samples", "sr_resource_samples", "sr_gaps"})
            numeric[key] = 1000000;
        for (const char* key : {"sr_available_mib", "sr_available_min_mib", "sr_compressed_mib", "sr_compressed_peak_mib",
                                "sr_swap_delta_mib", "sr_ram_mib", "sr_app_mib", "sr_app_peak_mib", "sr_asr_mib",
                                "sr_asr_peak_mib", "sr_dia_mib", "sr_dia_peak_mib"})
            numeric[key] = 131072;
    }
};

const SummarySchema& summarySchema() {
    static const SummarySchema schema;
    return schema;
}

bool isLowercaseHexDigest(const std::string& text) {
    return text.size() == 64 &&
           std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool isCanonicalCount(const std::string& text, int64_t ceiling, bool multipleOf16) {
    if (text == "unknown") return true;
    if (text.empty() || text.size() > 7) return false;
    if (text.size() > 1 && text[0] == '0') return false;
    int64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + (c - '0');
    }
    if (value > ceiling) return false;
    return !multipleOf16 || value % 16 == 0;
}

}  // namespace

bool isValidSessionResourceSummary(const AnalyticsProperties& properties) {
    const SummarySchema& schema = summarySchema();
    const size_t required = schema.enumerated.size() + schema.numeric.size() + 2;
    size_t seen = 0;
    for (const auto& [key, value] : properties) {
        if (key == "session_correlation_id" || key == "sr_run_id") {
            if (!isLowercaseHexDigest(value)) return false;
            ++seen;
        } else if (key == "sr_capture_pipeline") {
            if (!schema.pipelines.count(value)) return false;
        } else if (auto e = schema.enumerated.find(key); e != schema.enumerated.end()) {
            if (!e->second.count(value)) return false;
            ++seen;
        } else if (auto n = schema.numeric.find(key); n != schema.numeric.end()) {
            const bool mib = key.size() > 4 && key.compare(key.size() - 4, 4, "_mib") == 0;
            if (!isCanonicalCount(value, n->second, mib)) return false;
            ++seen;
        } else {
            return false;
        }
    }
    return seen == required;
}

}  // namespace velnor

#include "speech/admission/product_analytics.h"

namespace velnor {

bool emitSessionResourceSummary(ProductAnalyticsSink& analytics, const std::map<std::string, std::string>& properties) {
    if (!isValidSessionResourceSummary(properties)) return false;
    analytics.submit(kSessionResourceSummaryEvent, properties);
    return true;
}

}  // namespace velnor
