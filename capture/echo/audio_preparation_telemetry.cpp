#include "capture/echo/audio_preparation_telemetry.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "capture/echo/native_audio.h"
#include "capture/recording/capture_records.h"
#include "platform/async/cancellation.h"
#include "platform/foundation/error.h"

namespace velnor::capture {

namespace {

using Status = RecordingEchoCancellationRecoveryStatus;

constexpr int64_t kCountLimit = 1'000'000;
const char* const kCorrelationKey = "session_correlation_id";
const char* const kPipelineKey = "capture_pipeline";
const char* const kVersionKey = "audio_preparation_detail_version";

const char* const kRecoveryFailures[] = {"unsupportedAlignment", "missingSource", "incompleteSource", "sourceChanged",
                                        "invalidOutput",        "engineFailure", "timedOut"};

const std::vector<std::pair<std::string, std::vector<std::string>>>& allowedValues() {
    static const std::vector<std::pair<std::string, std::vector<std::string>>> table = {
        {"capture_pipeline", {"legacy", "apple_managed_post_session_v1", "apple_mic_pcm_system_v1", "mixed", "unknown"}},
        {"audio_preparation_outcome", {"prepared", "reused", "failed", "cancelled"}},
        {"audio_preparation_stage", {"system_export", "echo_cancellation", "complete"}},
        {"audio_preparation_reason",
         {"none", "cancelled", "source_changed", "invalid_audio", "preparation_failed", "storage_unavailable"}},
        {"audio_preparation_duration_bucket", {"lt_1s", "1_4s", "5_14s", "15_59s", "1_4m", "5m_plus", "unknown"}},
        {"post_session_aec_outcome", {"not_applicable", "processed", "raw_fallback", "mixed", "pending", "unknown"}},
        {"post_session_aec_reason",
         {"not_applicable", "none", "multiple", "unsupportedAlignment", "missingSource", "incompleteSource",
          "sourceChanged", "invalidOutput", "engineFailure", "timedOut", "unknown"}},
        {"post_session_aec_coverage_bucket",
         {"0", "lt_0_1pct", "0_1_1pct", "1_5pct", "5_25pct", "25_75pct", "75_100pct", "unknown"}},
    };
    return table;
}

const std::vector<std::string>& countKeys() {
    static const std::vector<std::string> keys = {
        "aec_eligible_segments",           "aec_processed_segments", "aec_raw_fallback_segments",
        "aec_alignment_fallback_segments", "aec_timed_out_segments", "aec_other_fallback_segments",
        "aec_pending_segments",            "aec_unknown_segments"};
    return keys;
}

const std::set<std::string>& baseKeys() {
    static const std::set<std::string> keys = [] {
        std::set<std::string> k{kCorrelationKey};
        for (const auto& [key, values] : allowedValues()) k.insert(key);
        return k;
    }();
    return keys;
}

const std::set<std::string>& detailKeys() {
    static const std::set<std::string> keys = [] {
        std::set<std::string> k{kVersionKey};
        k.insert(countKeys().begin(), countKeys().end());
        return k;
    }();
    return keys;
}

const std::set<std::string>& fullKeys() {
    static const std::set<std::string> keys = [] {
        std::set<std::string> k = baseKeys();
        k.insert(detailKeys().begin(), detailKeys().end());
        return k;
    }();
    return keys;
}

bool isSystemManaged(const RecordingSegmentMetadata& s) {
    return s.capturePipeline == RecordingCapturePipeline::appleManagedPostSession ||
           s.capturePipeline == RecordingCapturePipeline::appleManagedPCM;
}

std::string fallbackReason(const RecordingSegmentMetadata& s) {
    const auto& reason = s.echoCancellationDiagnostics->failureReason;
    const std::string prefix = "recovery_aec:";
    if (!reason || reason->rfind(prefix, 0) != 0) return "unknown";
    std::string rest = reason->substr(prefix.size());
    for (const char* failure : kRecoveryFailures)
        if (rest == failure) return rest;
    return "unknown";
}

std::string ratioBucket(double r) {
    if (r == 0) return "0";
    if (r < 0.001) return "lt_0_1pct";
    if (r < 0.01) return "0_1_1pct";
    if (r < 0.05) return "1_5pct";
    if (r < 0.25) return "5_25pct";
    if (r < 0.75) return "25_75pct";
    return "75_100pct";
}

std::string countText(int64_t n) { return std::to_string(std::min(n, kCountLimit)); }

std::optional<int64_t> canonicalCount(const std::string& text) {
    if (text.empty() || text.size() > 7) return std::nullopt;
    for (char c : text)
        if (c < '0' || c > '9') return std::nullopt;
    int64_t value = std::stoll(text);
    if (std::to_string(value) != text || value > kCountLimit) return std::nullopt;
    return value;
}

}  // namespace

std::string captureTelemetryBackendRawValue(const std::vector<RecordingSegmentMetadata>& segments) {
    std::set<RecordingCapturePipeline> pipelines;
    for (const auto& s : segments) pipelines.insert(s.capturePipeline.value_or(RecordingCapturePipeline::legacy));
    if (pipelines.empty()) return "unknown";
    if (pipelines.size() > 1) return "mixed";
    return std::string(velnor::rawValue(*pipelines.begin()));
}

bool isCaptureTelemetryBackendRawValue(const std::string& text) {
    const auto& values = allowedValues().front().second;
    return std::find(values.begin(), values.end(), text) != values.end();
}

std::string label(AudioPreparationOutcome outcome) {
    const char* labels[] = {"prepared", "reused", "failed", "cancelled"};
    return labels[int(outcome)];
}

std::string label(AudioPreparationStage stage) {
    const char* labels[] = {"system_export", "echo_cancellation", "complete"};
    return labels[int(stage)];
}

std::string label(AudioPreparationFailureReason reason) {
    const char* labels[] = {"none", "cancelled", "storage_unavailable", "source_changed", "invalid_audio",
                            "preparation_failed"};
    return labels[int(reason)];
}

std::string audioPreparationDurationBucket(double d) {
    if (std::isnan(d) || std::isinf(d) || d < 0) return "unknown";
    if (d < 1) return "lt_1s";
    if (d < 5) return "1_4s";
    if (d < 15) return "5_14s";
    if (d < 60) return "15_59s";
    if (d < 300) return "1_4m";
    return "5m_plus";
}

AnalyticsProperties audioPreparationAnalyticsProperties(const std::vector<RecordingSegmentMetadata>& segments,
                                                        AudioPreparationOutcome outcome, AudioPreparationStage stage,
                                                        AudioPreparationFailureReason reason, double durationSeconds) {
    std::vector<const RecordingSegmentMetadata*> eligible, microphone;
    for (const auto& s : segments) {
        if (!isSystemManaged(s)) continue;
        if (s.microphoneCaptureExpected.value_or(true)) microphone.push_back(&s);
        const auto& d = s.echoCancellationDiagnostics;
        if (d && (d->requestedMode == RecordingEchoCancellationMode::active || d->recoveryStatus)) eligible.push_back(&s);
    }
    int64_t processed = 0, rawFallback = 0, pending = 0, unknown = 0, alignment = 0, timedOut = 0;
    std::set<std::string> reasons;
    for (const auto* s : eligible) {
        const auto& status = s->echoCancellationDiagnostics->recoveryStatus;
        if (!status) {
            ++unknown;
        } else if (*status == Status::restored) {
            ++processed;
        } else if (*status == Status::pending) {
            ++pending;
        } else {
            ++rawFallback;
            reasons.insert(fallbackReason(*s));
            const auto& text = s->echoCancellationDiagnostics->failureReason;
            if (text == "recovery_aec:unsupportedAlignment") ++alignment;
            if (text == "recovery_aec:timedOut") ++timedOut;
        }
    }
    const int64_t total = int64_t(eligible.size());
    std::string aecOutcome;
    if (eligible.empty()) aecOutcome = "not_applicable";
    else if (pending > 0) aecOutcome = "pending";
    else if (processed == total) aecOutcome = "processed";
    else if (rawFallback == total) aecOutcome = "raw_fallback";
    else if (unknown > 0) aecOutcome = "unknown";
    else aecOutcome = "mixed";

    std::string aecReason;
    if (eligible.empty()) aecReason = "not_applicable";
    else if (reasons.size() >= 2) aecReason = "multiple";
    else if (reasons.size() == 1) aecReason = *reasons.begin();
    else aecReason = aecOutcome == "processed" ? "none" : "unknown";

    std::string coverage = "unknown";
    if (!eligible.empty()) {
        double S = 0;
        bool measurable = true;
        for (const auto* s : microphone) {
            auto d = s->rawTherapistDurationSeconds ? s->rawTherapistDurationSeconds : s->therapistDurationSeconds;
            if (!d || !std::isfinite(*d) || !(*d > 0)) {
                measurable = false;
                break;
            }
            S += *d;
        }
        if (measurable && S > 0) {
            double P = 0;
            for (const auto* s : eligible) P += double(std::max<int64_t>(s->echoCancellationDiagnostics->processedFrameCount, 0));
            coverage = ratioBucket(std::min(P / (S * 16000), 1.0));
        }
    }

    return {
        {kPipelineKey, captureTelemetryBackendRawValue(segments)},
        {"audio_preparation_outcome", label(outcome)},
        {"audio_preparation_stage", label(stage)},
        {"audio_preparation_reason", label(reason)},
        {"audio_preparation_duration_bucket", audioPreparationDurationBucket(durationSeconds)},
        {"post_session_aec_outcome", aecOutcome},
        {"post_session_aec_reason", aecReason},
        {"post_session_aec_coverage_bucket", coverage},
        {kVersionKey, "1"},
        {"aec_eligible_segments", countText(total)},
        {"aec_processed_segments", countText(processed)},
        {"aec_raw_fallback_segments", countText(rawFallback)},
        {"aec_alignment_fallback_segments", countText(alignment)},
        {"aec_timed_out_segments", countText(timedOut)},
        {"aec_other_fallback_segments", countText(rawFallback - alignment - timedOut)},
        {"aec_pending_segments", countText(pending)},
        {"aec_unknown_segments", countText(unknown)},
    };
}

AudioPreparationFailureReason audioPreparationFailureReason(const std::exception_ptr& error) {
    using Kind = RecordingNativeAudioPreparationError::Kind;
    try {
        std::rethrow_exception(error);
    } catch (const platform::async::CancellationError&) {
        return AudioPreparationFailureReason::cancelled;
    } catch (const platform::foundation::PlatformError& platformError) {
        auto root = RecordingCaptureFailure::rootCaptureError(RecordingCaptureTrack::systemAudio,
                                                              RecordingCaptureFailure::Origin::fileWriter, platformError);
        if (isOutOfSpaceError(root.domain, root.code)) return AudioPreparationFailureReason::storageUnavailable;
    } catch (const RecordingNativeAudioPreparationError& nativeError) {
        if (nativeError.kind() == Kind::sourceChanged) return AudioPreparationFailureReason::sourceChanged;
        if (nativeError.kind() == Kind::exporterUnavailable) return AudioPreparationFailureReason::preparationFailed;
        return AudioPreparationFailureReason::invalidAudio;
    } catch (...) {
    }
    return AudioPreparationFailureReason::preparationFailed;
}

bool isValidAudioPreparationEvent(const AnalyticsProperties& properties) {
    std::set<std::string> keys;
    bool hasDetail = false;
    for (const auto& [key, value] : properties) {
        keys.insert(key);
        if (detailKeys().count(key)) hasDetail = true;
    }
    if (keys != (hasDetail ? fullKeys() : baseKeys())) return false;
    const std::string& correlation = properties.at(kCorrelationKey);
    if (correlation.size() != 64 ||
        !std::all_of(correlation.begin(), correlation.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }))
        return false;
    for (const auto& [key, values] : allowedValues())
        if (std::find(values.begin(), values.end(), properties.at(key)) == values.end()) return false;
    if (hasDetail) {
        if (properties.at(kVersionKey) != "1") return false;
        std::map<std::string, int64_t> n;
        for (const auto& key : countKeys()) {
            auto value = canonicalCount(properties.at(key));
            if (!value) return false;
            n[key] = *value;
        }
        if (n["aec_processed_segments"] + n["aec_raw_fallback_segments"] + n["aec_pending_segments"] +
                n["aec_unknown_segments"] != n["aec_eligible_segments"])
            return false;
        if (n["aec_alignment_fallback_segments"] + n["aec_timed_out_segments"] + n["aec_other_fallback_segments"] !=
            n["aec_raw_fallback_segments"])
            return false;
    }
    const std::string& outcome = properties.at("audio_preparation_outcome");
    const std::string& reason = properties.at("audio_preparation_reason");
    const std::string& stage = properties.at("audio_preparation_stage");
    if ((outcome == "prepared" || outcome == "reused") && (reason != "none" || stage != "complete")) return false;
    if (outcome == "cancelled" && reason != "cancelled") return false;
    if (outcome == "failed" && (reason == "none" || reason == "cancelled")) return false;
    return true;
}

const std::set<std::string>& audioPreparationOnlyKeys() {
    static const std::set<std::string> keys = [] {
        std::set<std::string> k = fullKeys();
        k.erase(kCorrelationKey);
        k.erase(kPipelineKey);
        return k;
    }();
    return keys;
}

}  // namespace velnor::capture
