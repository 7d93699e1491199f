#include "store/recording/echo_failover.h"

#include <filesystem>

#include "capture/recording/recording_segments.h"
#include "model/records.h"
#include "store/pending_area_states.h"
#include "store/recording/route_evaluation.h"
#include "store/session_store.h"

namespace velnor {

namespace {

const char* failoverDescription(ActiveEchoCancellationFailoverError::Kind kind) {
    using K = ActiveEchoCancellationFailoverError::Kind;
    switch (kind) {
        case K::segmentNotFound: return "Velnor could not find the active AEC recording segment.";
        case K::captureAttemptMismatch: return "The AEC failure belongs to a different recording attempt.";
        case K::rawPathMismatch: return "The AEC failure reported an unexpected raw microphone file.";
    }
    return "";
}

// A file URL or a plain path, as a path.
std::string pathOf(std::string_view url) {
    constexpr std::string_view scheme = "file://";
    if (url.substr(0, scheme.size()) == scheme) url.remove_prefix(scheme.size());
    return std::string(url);
}

}  // namespace

ActiveEchoCancellationFailoverError::ActiveEchoCancellationFailoverError(Kind kind)
    : Error(failoverDescription(kind)), kind_(kind) {}

std::string standardizedPath(std::string_view path) {
    return std::filesystem::path(pathOf(path)).lexically_normal().string();
}

bool isFailedOverToRawMicrophone(const RecordingSegmentMetadata& segment, std::string_view rawPath) {
    return !segment.endedAt && segment.echoCancellationMode == RecordingEchoCancellationMode::disabled &&
           segment.echoCancellationOutcome == RecordingEchoCancellationOutcome::failed && segment.therapistTrackPath &&
           standardizedPath(*segment.therapistTrackPath) == rawPath;
}

bool validateEchoCancellationFailover(const RecordingSegmentMetadata& segment, std::string_view rawPath) {
    if (segment.endedAt) return false;
    if (segment.echoCancellationMode == RecordingEchoCancellationMode::active) return true;
    return isFailedOverToRawMicrophone(segment, rawPath);
}

bool applyEchoCancellationFailover(SessionAudioAssetRecord& asset, std::optional<platform::foundation::Date> startDate,
                                   const std::optional<platform::foundation::UUID>& captureAttemptID,
                                   const std::string& rawMicrophoneURL,
                                   const RecordingEchoCancellationDiagnostics& diagnostics) {
    using K = ActiveEchoCancellationFailoverError::Kind;
    auto segments = capture::audio_asset::segmentsForUpdate(asset, startDate);
    const std::string rawPath = standardizedPath(rawMicrophoneURL);
    RecordingSegmentMetadata* target = nullptr;
    for (auto it = segments.rbegin(); it != segments.rend() && !target; ++it)
        if (!it->endedAt && it->echoCancellationMode == RecordingEchoCancellationMode::active) target = &*it;
    if (!target) {
        for (const auto& s : segments)
            if (isFailedOverToRawMicrophone(s, rawPath)) return false;
        throw ActiveEchoCancellationFailoverError(K::segmentNotFound);
    }
    if (captureAttemptID && target->captureAttemptID != captureAttemptID)
        throw ActiveEchoCancellationFailoverError(K::captureAttemptMismatch);
    if (target->rawTherapistTrackPath && standardizedPath(*target->rawTherapistTrackPath) != rawPath)
        throw ActiveEchoCancellationFailoverError(K::rawPathMismatch);

    const auto former = target->therapistTrackPath;
    target->rawTherapistTrackPath = rawPath;
    target->therapistTrackPath = rawPath;
    target->echoCancellationMode = RecordingEchoCancellationMode::disabled;
    target->echoCancellationOutcome = RecordingEchoCancellationOutcome::failed;
    auto switched = diagnostics;
    if (!switched.requestedMode) switched.requestedMode = RecordingEchoCancellationMode::active;
    switched.transcriptionCheckpointResetPending = true;
    target->echoCancellationDiagnostics = switched;
    const bool recordFollows =
        asset.therapistTrackPath == former || asset.therapistTrackPath == target->enhancedTherapistTrackPath;
    capture::audio_asset::storeRecordingSegments(segments, asset);
    if (recordFollows) asset.therapistTrackPath = rawPath;
    return true;
}

void clearCaptureFailureMarks(SessionStore& store, const platform::foundation::UUID& sessionID) {
    auto& control = store.recordingControl();
    auto& recovery = store.captureRecovery();
    control.activeRecordingFailureSessionIDs.erase(sessionID);
    control.captureShutdownRequestedSessionIDs.erase(sessionID);
    recovery.activeEchoCancellationFailoverSessionIDs.erase(sessionID);
    recovery.echoCancellationDisabledSessionIDs.erase(sessionID);
    recovery.echoCancellationRouteTransitionStateBySessionID.erase(sessionID);
    recovery.echoCancellationFallbackTelemetryReportedSessionIDs.erase(sessionID);
}

}  // namespace velnor
