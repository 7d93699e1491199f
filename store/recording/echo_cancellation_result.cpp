#include "store/recording/echo_cancellation_result.h"

#include <cmath>

#include "store/recording/recording_control_area.h"
#include "store/services/library_areas.h"
#include "store/session_store.h"
#include "store/session_store_dependencies.h"

namespace velnor {

namespace {

constexpr double kEchoCancellationSampleRate = 16000;

constexpr std::pair<RecordingSegmentEndReason, const char*> kEndReasons[] = {
    {RecordingSegmentEndReason::finalStitch, "final_stitch"},
    {RecordingSegmentEndReason::pause, "pause"},
    {RecordingSegmentEndReason::routeSwitch, "route_switch"},
    {RecordingSegmentEndReason::captureFailure, "capture_failure"},
    {RecordingSegmentEndReason::audioIntegrityFailure, "audio_integrity_failure"},
    {RecordingSegmentEndReason::startupRollback, "startup_rollback"},
};

bool hasEchoCancellationEvidence(const capture::RecordingStopMetadata& stop) {
    return stop.microphoneCaptureExpected || stop.systemAudioCaptureExpected || stop.echoCancellationDiagnostics ||
           stop.echoCancellationMode != RecordingEchoCancellationMode::disabled ||
           stop.echoCancellationOutcome != RecordingEchoCancellationOutcome::inactive;
}

bool wroteBadBuffers(const capture::RecorderWriteDiagnostics& d) {
    return d.failedWriteBufferCount > 0 || d.droppedWriteBufferCount > 0;
}

bool holdsReadableAudio(const std::optional<capture::RecordingTrackFileMetadata>& track) {
    return track && std::isfinite(track->durationSeconds) && track->durationSeconds > 0 && track->frameCount > 0 &&
           std::isfinite(track->sampleRate) && track->sampleRate > 0 && track->channelCount > 0;
}

}  // namespace

std::string rawValue(RecordingSegmentEndReason reason) {
    for (const auto& [value, raw] : kEndReasons)
        if (value == reason) return raw;
    return "capture_failure";
}

std::optional<RecordingSegmentEndReason> recordingSegmentEndReason(const std::string& raw) {
    for (const auto& [value, text] : kEndReasons)
        if (raw == text) return value;
    return std::nullopt;
}

std::string analyticsRatioBucket(double r) {
    if (!std::isfinite(r) || r < 0) return "unknown";
    if (r == 0) return "0";
    if (r < 0.001) return "lt_0_1pct";
    if (r < 0.01) return "0_1_1pct";
    if (r < 0.05) return "1_5pct";
    if (r < 0.25) return "5_25pct";
    if (r < 0.75) return "25_75pct";
    if (r <= 1) return "75_100pct";
    return "gt_100pct";
}

std::optional<std::map<std::string, std::string>> echoCancellationAnalyticsProperties(
    const capture::RecordingStopMetadata& stop, const std::string& sessionMode, RecordingSegmentEndReason reason) {
    if (sessionMode != "remote" || stop.capturePipeline != RecordingCapturePipeline::legacy ||
        !hasEchoCancellationEvidence(stop))
        return std::nullopt;
    if (reason != RecordingSegmentEndReason::captureFailure &&
        (wroteBadBuffers(stop.microphoneWriteDiagnostics) || wroteBadBuffers(stop.systemAudioWriteDiagnostics) ||
         stop.trackProblemMessage()))
        reason = RecordingSegmentEndReason::audioIntegrityFailure;
    const auto& diagnostics = stop.echoCancellationDiagnostics;
    const auto requested =
        diagnostics && diagnostics->requestedMode ? *diagnostics->requestedMode : stop.echoCancellationMode;
    std::map<std::string, std::string> properties{
        {"session_mode", sessionMode},
        {"segment_end_reason", rawValue(reason)},
        {"echo_cancellation_mode", velnor::rawValue(requested)},
        {"echo_cancellation_effective_mode", velnor::rawValue(stop.echoCancellationMode)},
        {"echo_cancellation_outcome", velnor::rawValue(stop.echoCancellationOutcome)},
    };
    if (diagnostics && diagnostics->processedFrameCount > 0) {
        const double processed = double(diagnostics->processedFrameCount);
        properties["echo_cancellation_fallback_ratio_bucket"] =
            analyticsRatioBucket(double(diagnostics->bypassedFrameCount) / processed);
        properties["echo_cancellation_missing_render_ratio_bucket"] =
            analyticsRatioBucket(double(diagnostics->missingRenderFrameCount) / processed);
        properties["echo_cancellation_backlog_ratio_bucket"] =
            analyticsRatioBucket(double(diagnostics->maximumBacklogFrameCount) / processed);
        properties["echo_cancellation_processing_load_bucket"] = analyticsRatioBucket(
            diagnostics->processingDurationSeconds / (processed / kEchoCancellationSampleRate));
    }
    return properties;
}

std::optional<output_route::FallbackReason> echoCancellationLatchReason(const capture::RecordingStopMetadata& stop) {
    using Reason = output_route::FallbackReason;
    if (stop.echoCancellationOutcome != RecordingEchoCancellationOutcome::failed) return std::nullopt;
    const auto& diagnostics = stop.echoCancellationDiagnostics;
    if (!diagnostics || diagnostics->requestedMode != RecordingEchoCancellationMode::active) return std::nullopt;
    if (!stop.echoCancellationFailurePhase) return std::nullopt;
    switch (*stop.echoCancellationFailurePhase) {
        case capture::RecordingEchoCancellationFailurePhase::activation: return Reason::activationFailure;
        case capture::RecordingEchoCancellationFailurePhase::runtimeProcessing: return Reason::runtimeProcessingFailure;
        case capture::RecordingEchoCancellationFailurePhase::finalOutputValidation:
            if (holdsReadableAudio(stop.rawMicrophoneFileMetadata)) return Reason::finalizationFailure;
            return std::nullopt;
    }
    return std::nullopt;
}

void reportStoppedSegmentEchoCancellation(SessionStore& store, const UUID& sessionID,
                                          const capture::RecordingStopMetadata& stop, RecordingSegmentEndReason reason) {
    const auto mode = sessionModeLabel(store.recording().userSelectedRecordingMode(sessionID));
    if (auto properties = echoCancellationAnalyticsProperties(stop, mode, reason))
        store.dependencies().areas.telemetry->track(kEchoCancellationResultEvent, *properties);
    if (const auto latch = echoCancellationLatchReason(stop))
        output_route::reportEchoCancellationFallbackOnce(store, sessionID, *latch);
}

}  // namespace velnor
