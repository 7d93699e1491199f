#include "capture/driver/capture_health_telemetry.h"

#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace velnor::capture {

namespace {

constexpr int64_t kFrameCap = 4'294'967'295LL;
constexpr int64_t kSecondsCap = 86'400;
constexpr int64_t kMebibyteCap = 131'072;

const char* const kContextNames[] = {"ch_version",       "session_correlation_id", "capture_attempt_id",
                                     "capture_incident_id", "capture_pipeline",    "session_mode",
                                     "ch_ram_mib",       "ch_build"};
const char* const kStartupNames[] = {"ch_start_outcome", "ch_start_operation", "ch_start_stage",  "ch_start_reason",
                                     "ch_error_domain",  "ch_error_code",      "ch_start_ms",     "ch_mic_ready_ms",
                                     "ch_system_ready_ms", "ch_lease_wait_ms"};
const char* const kHealthNames[] = {
    "ch_end_reason",           "ch_integrity",           "ch_mic_expected",         "ch_system_expected",
    "ch_mic_write_error",      "ch_system_write_error",  "ch_mic_frames",           "ch_system_frames",
    "ch_mic_s",                "ch_system_s",            "ch_source_mib",           "ch_disk_start_mib",
    "ch_disk_min_mib",         "ch_disk_stop_mib",       "ch_disk_stop_age_s",      "ch_disk_unknown_samples",
    "ch_input_route_changes",  "ch_output_route_changes", "ch_input_route_samples", "ch_output_route_samples",
    "ch_route_unknown_samples", "ch_system_padding_frames", "ch_system_max_padding_frames", "ch_failed_buffers",
    "ch_dropped_buffers",      "ch_stop_ms",             "ch_write_max_ms"};

struct NumericRule {
    const char* name;
    int64_t max;
    bool multipleOf16;
};
const NumericRule kHealthNumeric[] = {
    {"ch_mic_frames", kFrameCap, false},
    {"ch_system_frames", kFrameCap, false},
    {"ch_mic_s", kSecondsCap, false},
    {"ch_system_s", kSecondsCap, false},
    {"ch_source_mib", kMebibyteCap, true},
    {"ch_disk_start_mib", kMebibyteCap, true},
    {"ch_disk_min_mib", kMebibyteCap, true},
    {"ch_disk_stop_mib", kMebibyteCap, true},
    {"ch_disk_stop_age_s", kSecondsCap, false},
    {"ch_disk_unknown_samples", CaptureHealthTelemetry::kCounterCap, false},
    {"ch_input_route_changes", CaptureHealthTelemetry::kCounterCap, false},
    {"ch_output_route_changes", CaptureHealthTelemetry::kCounterCap, false},
    {"ch_input_route_samples", CaptureHealthTelemetry::kCounterCap, false},
    {"ch_output_route_samples", CaptureHealthTelemetry::kCounterCap, false},
    {"ch_route_unknown_samples", CaptureHealthTelemetry::kCounterCap, false},
    {"ch_system_padding_frames", kFrameCap, false},
    {"ch_system_max_padding_frames", kFrameCap, false},
    {"ch_failed_buffers", CaptureHealthTelemetry::kCounterCap, false},
    {"ch_dropped_buffers", CaptureHealthTelemetry::kCounterCap, false},
};

const char* const kDurationBuckets[] = {"lt_250ms", "250_999ms", "1_2s", "2_5s", "5_10s", "10_30s", "gte_30s"};

void increment(int64_t& counter) { counter = std::min(counter + 1, CaptureHealthTelemetry::kCounterCap); }

// Canonical base-10 integer text, or none.
std::optional<int64_t> parseCanonical(const std::string& text) {
    if (text.empty() || text.size() > 20) return std::nullopt;
    errno = 0;
    char* end = nullptr;
    const long long parsed = std::strtoll(text.c_str(), &end, 10);
    if (errno != 0 || *end != '\0') return std::nullopt;
    if (std::to_string(parsed) != text) return std::nullopt;
    return parsed;
}

std::optional<std::string> lookup(const AnalyticsProperties& p, const std::string& key) {
    auto it = p.find(key);
    if (it == p.end()) return std::nullopt;
    return it->second;
}

bool oneOf(const std::optional<std::string>& value, std::initializer_list<const char*> allowed) {
    if (!value) return false;
    for (const char* a : allowed)
        if (*value == a) return true;
    return false;
}

bool isLowerHex64(const std::optional<std::string>& value) {
    if (!value || value->size() != 64) return false;
    return std::all_of(value->begin(), value->end(),
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool isDurationLabel(const std::optional<std::string>& value) {
    if (!value) return false;
    if (*value == "unknown" || *value == "not_requested") return true;
    for (const char* b : kDurationBuckets)
        if (*value == b) return true;
    return false;
}

bool parsesAboveZero(const std::optional<std::string>& value) {
    if (!value) return false;
    auto n = parseCanonical(*value);
    return n && *n > 0;
}

std::string capped(int64_t value, int64_t cap) { return std::to_string(std::min(value, cap)); }

std::string cappedOrUnknown(std::optional<int64_t> value, int64_t cap) {
    if (!value || *value < 0) return "unknown";
    return capped(*value, cap);
}

std::string flag(bool value) { return value ? "true" : "false"; }

// The error domains a start-up diagnostics record can name.
bool isStartupErrorDomain(const std::optional<std::string>& value) {
    return oneOf(value, {"other", "Velnor.RecordingStart", "cancelled", kScreenCaptureStreamErrorDomain,
                         kOSStatusErrorDomain, platform::foundation::kPOSIXErrorDomain,
                         platform::foundation::kCocoaErrorDomain});
}

bool hasExactNames(const AnalyticsProperties& properties, const std::set<std::string>& names) {
    if (properties.size() != names.size()) return false;
    for (const auto& [key, value] : properties)
        if (!names.count(key)) return false;
    return true;
}

bool isValidStartup(const AnalyticsProperties& p) {
    const auto outcome = lookup(p, "ch_start_outcome");
    const auto reason = lookup(p, "ch_start_reason");
    if (!oneOf(outcome, {"ready", "failed", "cancelled"})) return false;
    if (!oneOf(lookup(p, "ch_start_operation"),
               {"initial_start", "resume", "automatic_restart", "route_switch", "dictation"}))
        return false;
    if (!oneOf(lookup(p, "ch_start_stage"),
               {"preflight", "permissions", "microphone_availability", "file_preparation", "microphone_start",
                "microphone_readiness", "system_source_lookup", "system_file_open", "system_stream_start",
                "post_system_microphone_readiness", "manifest_commit"}))
        return false;
    if (!oneOf(reason, {"none", "unknown", "native_error", "permission_denied", "permission_status_unavailable",
                        "microphone_unavailable", "no_shareable_display", "source_unavailable", "no_input_frames",
                        "no_committed_frames", "file_write_failed", "input_format_changed", "unstable_timeline",
                        "storage_unavailable", "cancelled"}))
        return false;
    if (!isStartupErrorDomain(lookup(p, "ch_error_domain"))) return false;
    for (const char* name : {"ch_start_ms", "ch_mic_ready_ms", "ch_system_ready_ms", "ch_lease_wait_ms"})
        if (!isDurationLabel(lookup(p, name))) return false;
    const auto code = lookup(p, "ch_error_code");
    if (!code) return false;
    const auto parsed = parseCanonical(*code);
    if (!parsed || *parsed < -9'999'999'999LL || *parsed > 9'999'999'999LL) return false;
    if (*outcome == "ready") return *reason == "none";
    if (*outcome == "cancelled") return *reason == "cancelled";
    return *reason != "none" && *reason != "cancelled";
}

bool isValidHealth(const AnalyticsProperties& p) {
    if (!isDurationLabel(lookup(p, "ch_write_max_ms")) || !isDurationLabel(lookup(p, "ch_stop_ms"))) return false;
    if (!oneOf(lookup(p, "ch_end_reason"), {"deliberate_shutdown", "capture_failure", "startup_failure",
                                            "storage_guard", "storage_writer", "cancelled"}))
        return false;
    const auto integrity = lookup(p, "ch_integrity");
    if (!oneOf(integrity, {"readable", "failed", "unknown"})) return false;
    for (const char* name : {"ch_mic_expected", "ch_system_expected", "ch_mic_write_error", "ch_system_write_error"})
        if (!oneOf(lookup(p, name), {"true", "false"})) return false;
    for (const auto& rule : kHealthNumeric)
        if (!CaptureHealthTelemetry::isAllowedPropertyValue(lookup(p, rule.name), rule.max, rule.multipleOf16))
            return false;
    const bool writeProblem = lookup(p, "ch_mic_write_error") == "true" || lookup(p, "ch_system_write_error") == "true" ||
                              parsesAboveZero(lookup(p, "ch_failed_buffers")) ||
                              parsesAboveZero(lookup(p, "ch_dropped_buffers"));
    if ((*integrity == "failed") != writeProblem) return false;
    if (*integrity == "readable") {
        const bool mic = lookup(p, "ch_mic_expected") == "true";
        const bool system = lookup(p, "ch_system_expected") == "true";
        if (!mic && !system) return false;
        if (mic && !parsesAboveZero(lookup(p, "ch_mic_frames"))) return false;
        if (system && !parsesAboveZero(lookup(p, "ch_system_frames"))) return false;
    }
    return true;
}

bool isUsableTrack(const std::optional<RecordingTrackFileMetadata>& m) {
    return m && std::isfinite(m->durationSeconds) && m->durationSeconds > 0 && m->frameCount > 0 &&
           std::isfinite(m->sampleRate) && m->sampleRate > 0 && m->channelCount > 0;
}

}  // namespace

std::string rawValue(ProductAnalyticsEventName name) {
    switch (name) {
        case ProductAnalyticsEventName::recordingCaptureAttempted: return "recording_capture_attempted";
        case ProductAnalyticsEventName::recordingCaptureStartupResult: return "recording_capture_startup_result";
        case ProductAnalyticsEventName::recordingCaptureHealth: return "recording_capture_health";
        case ProductAnalyticsEventName::recordingCaptureWait: return "recording_capture_wait";
    }
    return "recording_capture_attempted";
}

double CaptureHealthTelemetry::rawMonotonicSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC_RAW, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

CaptureHealthTelemetry::CaptureHealthTelemetry(AnalyticsProperties context, bool micExpected, bool systemExpected,
                                               Clock now, Sink sink)
    : context_(std::move(context)),
      now_(now ? std::move(now) : Clock(&CaptureHealthTelemetry::rawMonotonicSeconds)),
      sink_(std::move(sink)),
      began_(now_()),
      micExpected_(micExpected),
      systemExpected_(systemExpected) {}

CaptureHealthTelemetry::CaptureHealthTelemetry() : CaptureHealthTelemetry({}, false, false) {}

CaptureHealthTelemetry::~CaptureHealthTelemetry() = default;

double CaptureHealthTelemetry::elapsed(double since) const { return std::max(0.0, now_() - since); }

bool CaptureHealthTelemetry::emitValidated(ProductAnalyticsEventName name, const AnalyticsProperties& properties) {
    if (!isValidHealthEvent(name, properties)) return false;
    if (sink_) sink_({name, properties});
    return true;
}

void CaptureHealthTelemetry::sendAttemptEvent() {
    emitValidated(ProductAnalyticsEventName::recordingCaptureAttempted, context_);
}

void CaptureHealthTelemetry::markMicrophoneReady() {
    Lock guard(lock_);
    if (!s_.micReady) s_.micReady = elapsed(began_);
}

void CaptureHealthTelemetry::recordMicrophoneReadyOnce() { markMicrophoneReady(); }

void CaptureHealthTelemetry::markSystemAudioReady() {
    Lock guard(lock_);
    if (!s_.systemReady) s_.systemReady = elapsed(began_);
}

void CaptureHealthTelemetry::recordLeaseWait(double seconds) {
    Lock guard(lock_);
    s_.leaseWait = seconds;
}

void CaptureHealthTelemetry::recordDiskSample(const Lock&, std::optional<int64_t> freeBytes, bool isStart) {
    if (s_.summaryEmitted) return;
    s_.diskLatest = freeBytes;
    s_.diskObservedAt = now_();
    if (!freeBytes || *freeBytes < 0) {
        increment(s_.unknownDiskSamples);
        return;
    }
    if (isStart) s_.diskStart = freeBytes;
    if (!s_.diskMinimum || *s_.diskMinimum > *freeBytes) s_.diskMinimum = freeBytes;
}

void CaptureHealthTelemetry::recordRoute(const Lock&, const CaptureRouteObservation& observation) {
    if (s_.summaryEmitted) return;
    if (micExpected_) {
        if (!observation.input) {
            increment(s_.unknownRouteSamples);
        } else {
            increment(s_.inputRouteSamples);
            if (inputRoute_ && *inputRoute_ != *observation.input) increment(s_.inputRouteChanges);
        }
        inputRoute_ = observation.input;
    }
    if (systemExpected_) {
        if (!observation.output) {
            increment(s_.unknownRouteSamples);
        } else {
            increment(s_.outputRouteSamples);
            if (outputRoute_ && !(*outputRoute_ == *observation.output)) increment(s_.outputRouteChanges);
        }
        outputRoute_ = observation.output;
    }
}

void CaptureHealthTelemetry::recordWait(bool startupPhase) {
    const std::string phase = startupPhase ? "startup" : "shutdown";
    {
        Lock guard(lock_);
        if (!s_.waits.insert(phase).second) return;
    }
    AnalyticsProperties properties = context_;
    properties["ch_wait_phase"] = phase;
    emitValidated(ProductAnalyticsEventName::recordingCaptureWait, properties);
}

void CaptureHealthTelemetry::sendStartupEvent(const std::string& outcome, const std::string& operation,
                                              const std::vector<std::pair<std::string, std::string>>& diagnostics) {
    auto find = [&](const char* key) -> std::optional<std::string> {
        for (const auto& [k, v] : diagnostics)
            if (k == key) return v;
        return std::nullopt;
    };
    AnalyticsProperties properties = context_;
    {
        Lock guard(lock_);
        if (s_.startupEmitted) return;
        s_.startupEmitted = true;
        const bool dictated = lookup(context_, "session_mode") == "dictated";
        properties["ch_start_outcome"] = outcome;
        properties["ch_start_operation"] = dictated ? "dictation" : operation;
        properties["ch_start_stage"] = find("startup_stage").value_or("manifest_commit");
        properties["ch_start_reason"] = outcome == "ready" ? "none" : find("startup_reason").value_or("unknown");
        properties["ch_error_domain"] = find("startup_error_domain").value_or("other");
        properties["ch_error_code"] = find("startup_error_code").value_or("0");
        properties["ch_start_ms"] = durationBucket(now_() - began_);
        properties["ch_mic_ready_ms"] = micExpected_ ? durationBucket(s_.micReady) : "not_requested";
        properties["ch_system_ready_ms"] = systemExpected_ ? durationBucket(s_.systemReady) : "not_requested";
        properties["ch_lease_wait_ms"] = systemExpected_ ? durationBucket(s_.leaseWait) : "not_requested";
    }
    emitValidated(ProductAnalyticsEventName::recordingCaptureStartupResult, properties);
}

std::optional<AnalyticsProperties> CaptureHealthTelemetry::summaryProperties(
    const Lock&, const std::optional<RecordingTrackFileMetadata>& microphone,
    const std::optional<RecordingTrackFileMetadata>& system, bool microphoneWriterFailed, bool systemWriterFailed,
    const RecorderWriteDiagnostics& systemWrite, const std::string& endReason, double stopSeconds) {
    if (s_.summaryEmitted) return std::nullopt;
    s_.summaryEmitted = true;

    std::vector<const std::optional<RecordingTrackFileMetadata>*> expected;
    if (micExpected_) expected.push_back(&microphone);
    if (systemExpected_) expected.push_back(&system);
    const bool writeProblem = microphoneWriterFailed || systemWriterFailed || systemWrite.failedWriteBufferCount > 0 ||
                              systemWrite.droppedWriteBufferCount > 0;
    const bool readable =
        !expected.empty() && std::all_of(expected.begin(), expected.end(), [](auto* m) { return isUsableTrack(*m); });

    std::optional<double> sourceBytes = 0.0;
    for (auto* m : expected) {
        if (!*m) {
            sourceBytes.reset();
            break;
        }
        *sourceBytes += double(std::max<int64_t>((*m)->frameCount, 0)) * double((*m)->channelCount) * 2.0;
    }

    std::optional<double> diskAge;
    std::optional<int64_t> diskStop;
    if (s_.diskObservedAt) {
        diskAge = elapsed(*s_.diskObservedAt);
        if (*diskAge <= 2.5) diskStop = s_.diskLatest;
    }
    auto bytes = [](std::optional<int64_t> v) -> std::optional<double> {
        if (!v) return std::nullopt;
        return double(*v);
    };
    auto frames = [](const std::optional<RecordingTrackFileMetadata>& m) {
        return m ? cappedOrUnknown(m->frameCount, kFrameCap) : std::string("unknown");
    };
    auto seconds = [](const std::optional<RecordingTrackFileMetadata>& m) {
        return m ? secondsLabel(m->durationSeconds) : std::string("unknown");
    };

    AnalyticsProperties p = context_;
    p["ch_end_reason"] = endReason;
    p["ch_integrity"] = writeProblem ? "failed" : readable ? "readable" : "unknown";
    p["ch_mic_expected"] = flag(micExpected_);
    p["ch_system_expected"] = flag(systemExpected_);
    p["ch_mic_write_error"] = flag(microphoneWriterFailed);
    p["ch_system_write_error"] = flag(systemWriterFailed);
    p["ch_mic_frames"] = frames(microphone);
    p["ch_system_frames"] = frames(system);
    p["ch_mic_s"] = seconds(microphone);
    p["ch_system_s"] = seconds(system);
    p["ch_source_mib"] = mebibyteLabel(sourceBytes);
    p["ch_disk_start_mib"] = mebibyteLabel(bytes(s_.diskStart));
    p["ch_disk_min_mib"] = mebibyteLabel(bytes(s_.diskMinimum));
    p["ch_disk_stop_mib"] = mebibyteLabel(bytes(diskStop));
    p["ch_disk_stop_age_s"] = secondsLabel(diskAge);
    p["ch_disk_unknown_samples"] = std::to_string(s_.unknownDiskSamples);
    p["ch_input_route_changes"] = s_.inputRouteSamples == 0 ? "unknown" : std::to_string(s_.inputRouteChanges);
    p["ch_output_route_changes"] = s_.outputRouteSamples == 0 ? "unknown" : std::to_string(s_.outputRouteChanges);
    p["ch_input_route_samples"] = std::to_string(s_.inputRouteSamples);
    p["ch_output_route_samples"] = std::to_string(s_.outputRouteSamples);
    p["ch_route_unknown_samples"] = std::to_string(s_.unknownRouteSamples);
    p["ch_system_padding_frames"] =
        systemExpected_ ? cappedOrUnknown(systemWrite.timelinePaddingFrameCount, kFrameCap) : "unknown";
    p["ch_system_max_padding_frames"] =
        systemExpected_ ? cappedOrUnknown(systemWrite.maximumTimelinePaddingFrameCount, kFrameCap) : "unknown";
    p["ch_failed_buffers"] = cappedOrUnknown(systemWrite.failedWriteBufferCount, kCounterCap);
    p["ch_dropped_buffers"] = cappedOrUnknown(systemWrite.droppedWriteBufferCount, kCounterCap);
    p["ch_stop_ms"] = durationBucket(stopSeconds);
    p["ch_write_max_ms"] = systemExpected_ ? durationBucket(systemWrite.maximumWriteDurationSeconds) : "not_requested";
    return p;
}

CaptureHealthTelemetry::State CaptureHealthTelemetry::state() {
    Lock guard(lock_);
    return s_;
}

bool CaptureHealthTelemetry::isAllowedPropertyValue(const std::optional<std::string>& value, int64_t max,
                                                    bool multipleOf16) {
    if (!value) return false;
    if (*value == "unknown") return true;
    const auto parsed = parseCanonical(*value);
    if (!parsed || *parsed < 0 || *parsed > max) return false;
    return !multipleOf16 || *parsed % 16 == 0;
}

std::string CaptureHealthTelemetry::durationBucket(std::optional<double> seconds) {
    if (!seconds || !std::isfinite(*seconds) || *seconds < 0) return "unknown";
    const double limits[] = {0.25, 1, 2, 5, 10, 30};
    for (size_t i = 0; i < std::size(limits); ++i)
        if (*seconds < limits[i]) return kDurationBuckets[i];
    return kDurationBuckets[6];
}

std::string CaptureHealthTelemetry::secondsLabel(std::optional<double> seconds) {
    if (!seconds || !std::isfinite(*seconds) || *seconds < 0) return "unknown";
    return std::to_string(int64_t(std::min(std::floor(*seconds), double(kSecondsCap))));
}

std::string CaptureHealthTelemetry::mebibyteLabel(std::optional<double> bytes) {
    if (!bytes || !std::isfinite(*bytes) || *bytes < 0) return "unknown";
    const double mib = std::floor(*bytes / 1'048'576.0);
    const int64_t whole = int64_t(std::min(mib, double(kMebibyteCap)));
    return std::to_string(whole - whole % 16);
}

std::string CaptureHealthTelemetry::buildLabel(const std::string& buildNumber) {
    const auto parsed = parseCanonical(buildNumber);
    if (!parsed || *parsed < 0 || *parsed > 1'000'000) return "unknown";
    return buildNumber;
}

AnalyticsProperties CaptureHealthTelemetry::makeContext(const std::string& sessionCorrelationID,
                                                        const std::string& captureAttemptID,
                                                        const std::optional<std::string>& captureIncidentID,
                                                        const std::string& capturePipeline,
                                                        const std::string& sessionMode,
                                                        std::optional<double> physicalMemoryBytes,
                                                        const std::string& buildNumber) {
    return {{"ch_version", "1"},
            {"session_correlation_id", sessionCorrelationID},
            {"capture_attempt_id", captureAttemptID},
            {"capture_incident_id", captureIncidentID.value_or("none")},
            {"capture_pipeline", capturePipeline},
            {"session_mode", sessionMode},
            {"ch_ram_mib", mebibyteLabel(physicalMemoryBytes)},
            {"ch_build", buildLabel(buildNumber)}};
}

const std::set<std::string>& CaptureHealthTelemetry::propertyNames() {
    static const std::set<std::string> names = [] {
        std::set<std::string> n;
        for (const char* c : kContextNames) n.insert(c);
        n.insert("ch_wait_phase");
        for (const char* c : kStartupNames) n.insert(c);
        for (const char* c : kHealthNames) n.insert(c);
        for (const char* shared : {"session_correlation_id", "capture_pipeline", "session_mode"}) n.erase(shared);
        return n;
    }();
    return names;
}

std::set<std::string> CaptureHealthTelemetry::eventPropertyNames(ProductAnalyticsEventName name) {
    std::set<std::string> n(std::begin(kContextNames), std::end(kContextNames));
    switch (name) {
        case ProductAnalyticsEventName::recordingCaptureAttempted: break;
        case ProductAnalyticsEventName::recordingCaptureWait: n.insert("ch_wait_phase"); break;
        case ProductAnalyticsEventName::recordingCaptureStartupResult:
            n.insert(std::begin(kStartupNames), std::end(kStartupNames));
            break;
        case ProductAnalyticsEventName::recordingCaptureHealth:
            n.insert(std::begin(kHealthNames), std::end(kHealthNames));
            break;
    }
    return n;
}

bool CaptureHealthTelemetry::isValidHealthEvent(ProductAnalyticsEventName name, const AnalyticsProperties& p) {
    if (!hasExactNames(p, eventPropertyNames(name))) return false;
    if (!isLowerHex64(lookup(p, "session_correlation_id")) || !isLowerHex64(lookup(p, "capture_attempt_id")))
        return false;
    const auto incident = lookup(p, "capture_incident_id");
    if (!(incident == "none" || isLowerHex64(incident))) return false;
    if (!isAllowedPropertyValue(lookup(p, "ch_build"), 1'000'000, false)) return false;
    if (!isAllowedPropertyValue(lookup(p, "ch_ram_mib"), kMebibyteCap, true)) return false;
    if (lookup(p, "ch_version") != "1") return false;
    if (!oneOf(lookup(p, "capture_pipeline"),
               {"legacy", "apple_managed_post_session_v1", "apple_mic_pcm_system_v1", "mixed", "unknown"}))
        return false;
    if (!oneOf(lookup(p, "session_mode"), {"remote", "in_person", "dictated"})) return false;
    switch (name) {
        case ProductAnalyticsEventName::recordingCaptureAttempted: return true;
        case ProductAnalyticsEventName::recordingCaptureWait:
            return oneOf(lookup(p, "ch_wait_phase"), {"startup", "shutdown"});
        case ProductAnalyticsEventName::recordingCaptureStartupResult: return isValidStartup(p);
        case ProductAnalyticsEventName::recordingCaptureHealth: return isValidHealth(p);
    }
    return false;
}

}  // namespace velnor::capture
