#pragma once

// One recorded segment of a session (the audio asset record keeps the list
// as a JSON array in recordingSegmentsData) and the small values it carries.

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "model/documents/enum_coding.h"
#include "platform/foundation/date.h"
#include "platform/foundation/uuid.h"

namespace velnor {

using platform::foundation::Date;
using platform::foundation::UUID;

enum class RecordingCapturePipeline { legacy, appleManagedPostSession, appleManagedPCM };
enum class RecordingCaptureTrack { microphone, systemAudio };
enum class RecordingCaptureGapOutcome { reconnecting, restarted, verified, failed, cancelled };
enum class RecordingMicrophoneRouteWarningKind {
    automaticPromotion,
    fallback,
    recovery,
    userSelected,
    failedSwitchRollback,
};
enum class RecordingEchoCancellationMode { disabled, shadow, active };
enum class RecordingEchoCancellationOutcome { inactive, processing, processed, bypassed, failed, deferred };
enum class RecordingEchoCancellationRecoveryStatus { pending, restored, rawFallback };

VELNOR_RAW_CASES(RecordingCapturePipeline, {RecordingCapturePipeline::legacy, "legacy"},
                 {RecordingCapturePipeline::appleManagedPostSession, "apple_managed_post_session_v1"},
                 {RecordingCapturePipeline::appleManagedPCM, "apple_mic_pcm_system_v1"})
VELNOR_RAW_CASES(RecordingCaptureTrack, {RecordingCaptureTrack::microphone, "microphone"},
                 {RecordingCaptureTrack::systemAudio, "system_audio"})
VELNOR_RAW_CASES(RecordingCaptureGapOutcome, {RecordingCaptureGapOutcome::reconnecting, "reconnecting"},
                 {RecordingCaptureGapOutcome::restarted, "restarted"},
                 {RecordingCaptureGapOutcome::verified, "verified"}, {RecordingCaptureGapOutcome::failed, "failed"},
                 {RecordingCaptureGapOutcome::cancelled, "cancelled"})
VELNOR_RAW_CASES(RecordingMicrophoneRouteWarningKind,
                 {RecordingMicrophoneRouteWarningKind::automaticPromotion, "automatic_promotion"},
                 {RecordingMicrophoneRouteWarningKind::fallback, "fallback"},
                 {RecordingMicrophoneRouteWarningKind::recovery, "recovery"},
                 {RecordingMicrophoneRouteWarningKind::userSelected, "user_selected"},
                 {RecordingMicrophoneRouteWarningKind::failedSwitchRollback, "failed_switch_rollback"})
VELNOR_RAW_CASES(RecordingEchoCancellationMode, {RecordingEchoCancellationMode::disabled, "disabled"},
                 {RecordingEchoCancellationMode::shadow, "shadow"}, {RecordingEchoCancellationMode::active, "active"})
VELNOR_RAW_CASES(RecordingEchoCancellationOutcome, {RecordingEchoCancellationOutcome::inactive, "inactive"},
                 {RecordingEchoCancellationOutcome::processing, "processing"},
                 {RecordingEchoCancellationOutcome::processed, "processed"},
                 {RecordingEchoCancellationOutcome::bypassed, "bypassed"},
                 {RecordingEchoCancellationOutcome::failed, "failed"},
                 {RecordingEchoCancellationOutcome::deferred, "deferred"})
VELNOR_RAW_CASES(RecordingEchoCancellationRecoveryStatus,
                 {RecordingEchoCancellationRecoveryStatus::pending, "pending"},
                 {RecordingEchoCancellationRecoveryStatus::restored, "restored"},
                 {RecordingEchoCancellationRecoveryStatus::rawFallback, "rawFallback"})

}  // namespace velnor

namespace platform::foundation {
VELNOR_CODED_ENUM(velnor::RecordingCapturePipeline)
VELNOR_CODED_ENUM(velnor::RecordingCaptureTrack)
VELNOR_CODED_ENUM(velnor::RecordingCaptureGapOutcome)
VELNOR_CODED_ENUM(velnor::RecordingMicrophoneRouteWarningKind)
VELNOR_CODED_ENUM(velnor::RecordingEchoCancellationMode)
VELNOR_CODED_ENUM(velnor::RecordingEchoCancellationOutcome)
VELNOR_CODED_ENUM(velnor::RecordingEchoCancellationRecoveryStatus)
}  // namespace platform::foundation

namespace velnor {

using platform::foundation::field;

struct RecordingStorageStop {
    int64_t availableBytes = 0;
    int64_t thresholdBytes = 0;
    Date observedAt;
    bool operator==(const RecordingStorageStop&) const = default;
    static constexpr auto fields() {
        using R = RecordingStorageStop;
        return std::make_tuple(field("availableBytes", &R::availableBytes), field("thresholdBytes", &R::thresholdBytes),
                               field("observedAt", &R::observedAt));
    }
};

struct RecordingPostSessionAECInterval {
    double startSeconds = 0;
    double endSeconds = 0;
    bool operator==(const RecordingPostSessionAECInterval&) const = default;
    static constexpr auto fields() {
        using R = RecordingPostSessionAECInterval;
        return std::make_tuple(field("startSeconds", &R::startSeconds), field("endSeconds", &R::endSeconds));
    }
};

struct RecordingCaptureGap {
    using Outcome = RecordingCaptureGapOutcome;
    UUID id;
    RecordingCaptureTrack failedTrack = RecordingCaptureTrack::microphone;
    Date interruptionAt;
    double sessionOffsetSeconds = 0;
    std::optional<Date> lastMicrophoneAudioAt;
    std::optional<Date> lastSystemAudioAt;
    std::optional<Date> replacementStartedAt;
    std::optional<Date> microphoneVerifiedAt;
    std::optional<Date> systemAudioVerifiedAt;
    Outcome outcome = Outcome::reconnecting;
    bool operator==(const RecordingCaptureGap&) const = default;
    static constexpr auto fields() {
        using R = RecordingCaptureGap;
        return std::make_tuple(field("id", &R::id), field("failedTrack", &R::failedTrack),
                               field("interruptionAt", &R::interruptionAt),
                               field("sessionOffsetSeconds", &R::sessionOffsetSeconds),
                               field("lastMicrophoneAudioAt", &R::lastMicrophoneAudioAt),
                               field("lastSystemAudioAt", &R::lastSystemAudioAt),
                               field("replacementStartedAt", &R::replacementStartedAt),
                               field("microphoneVerifiedAt", &R::microphoneVerifiedAt),
                               field("systemAudioVerifiedAt", &R::systemAudioVerifiedAt), field("outcome", &R::outcome));
    }
};

struct RecordingMicrophoneInterruptionWarning {
    std::optional<double> lastAudioOffsetSeconds;
    std::optional<Date> detectedAt;
    bool operator==(const RecordingMicrophoneInterruptionWarning&) const = default;
    static constexpr auto fields() {
        using R = RecordingMicrophoneInterruptionWarning;
        return std::make_tuple(field("lastAudioOffsetSeconds", &R::lastAudioOffsetSeconds),
                               field("detectedAt", &R::detectedAt));
    }
};

struct RecordingMicrophoneRouteWarning {
    using Kind = RecordingMicrophoneRouteWarningKind;
    Kind kind = Kind::automaticPromotion;
    std::optional<double> sessionOffsetSeconds;
    std::optional<std::string> fromMicrophoneName;
    std::optional<std::string> toMicrophoneName;
    bool operator==(const RecordingMicrophoneRouteWarning&) const = default;
    static constexpr auto fields() {
        using R = RecordingMicrophoneRouteWarning;
        return std::make_tuple(field("kind", &R::kind), field("sessionOffsetSeconds", &R::sessionOffsetSeconds),
                               field("fromMicrophoneName", &R::fromMicrophoneName),
                               field("toMicrophoneName", &R::toMicrophoneName));
    }
};

struct RecordingEchoCancellationDiagnostics {
    std::optional<RecordingEchoCancellationMode> requestedMode;
    int64_t processedFrameCount = 0;
    int64_t bypassedFrameCount = 0;
    int64_t missingRenderFrameCount = 0;
    int64_t resetCount = 0;
    int64_t maximumBacklogFrameCount = 0;
    double processingDurationSeconds = 0;
    std::optional<std::string> failureReason;
    std::optional<bool> transcriptionCheckpointResetPending;
    std::optional<RecordingEchoCancellationRecoveryStatus> recoveryStatus;
    bool operator==(const RecordingEchoCancellationDiagnostics&) const = default;
    static constexpr auto fields() {
        using R = RecordingEchoCancellationDiagnostics;
        return std::make_tuple(
            field("requestedMode", &R::requestedMode), field("processedFrameCount", &R::processedFrameCount),
            field("bypassedFrameCount", &R::bypassedFrameCount),
            field("missingRenderFrameCount", &R::missingRenderFrameCount), field("resetCount", &R::resetCount),
            field("maximumBacklogFrameCount", &R::maximumBacklogFrameCount),
            field("processingDurationSeconds", &R::processingDurationSeconds), field("failureReason", &R::failureReason),
            field("transcriptionCheckpointResetPending", &R::transcriptionCheckpointResetPending),
            field("recoveryStatus", &R::recoveryStatus));
    }
};

struct RecordingSegmentMetadata {
    std::optional<RecordingCapturePipeline> capturePipeline;  // absent for the legacy pipeline
    std::optional<RecordingStorageStop> storageStop;
    std::optional<bool> stoppedForStorage;
    std::optional<std::string> nativeOriginalMoviePath;
    std::optional<std::string> nativeRecoveryMoviePath;
    std::optional<std::vector<RecordingPostSessionAECInterval>> postSessionAECIntervals;
    std::optional<double> postSessionReferenceAdvanceSeconds;
    std::optional<int64_t> postSessionAlignmentAnchorCount;
    std::optional<UUID> captureAttemptID;
    std::optional<std::string> therapistTrackPath;
    std::optional<std::string> rawTherapistTrackPath;
    std::optional<std::string> enhancedTherapistTrackPath;
    std::string clientTrackPath;
    Date startedAt;
    std::optional<Date> endedAt;
    std::optional<uint64_t> startedAtHostTime;
    std::optional<uint64_t> endedAtHostTime;
    std::optional<uint64_t> microphoneTimelineOriginHostTime;
    std::optional<uint64_t> systemAudioTimelineOriginHostTime;
    std::optional<double> systemAudioStartOffsetFromMicrophoneSeconds;
    std::optional<double> therapistDurationSeconds;
    std::optional<double> rawTherapistDurationSeconds;
    std::optional<double> clientDurationSeconds;
    std::optional<int64_t> therapistFrameCount;
    std::optional<int64_t> rawTherapistFrameCount;
    std::optional<int64_t> clientFrameCount;
    std::optional<std::vector<RecordingMicrophoneInterruptionWarning>> microphoneInterruptionWarnings;
    std::optional<std::vector<RecordingMicrophoneRouteWarning>> microphoneRouteWarnings;
    std::optional<bool> microphoneCaptureExpected;
    std::optional<bool> systemAudioCaptureExpected;
    std::optional<int64_t> microphoneFailedWriteBufferCount;
    std::optional<int64_t> microphoneDroppedWriteBufferCount;
    std::optional<int64_t> systemAudioFailedWriteBufferCount;
    std::optional<int64_t> systemAudioDroppedWriteBufferCount;
    std::optional<bool> systemAudioStreamFailed;
    std::optional<std::vector<RecordingCaptureGap>> captureRecoveryGaps;
    std::optional<int64_t> captureRecoveryAttemptCount;
    std::optional<double> captureRecoveryGapBeforeSeconds;
    std::optional<RecordingEchoCancellationMode> echoCancellationMode;
    std::optional<RecordingEchoCancellationOutcome> echoCancellationOutcome;
    std::optional<std::string> echoCancellationProfileID;
    std::optional<RecordingEchoCancellationDiagnostics> echoCancellationDiagnostics;
    std::optional<int64_t> echoCancellationOutputRouteRestartCount;
    std::optional<bool> echoCancellationOutputRouteRawLatched;

    bool operator==(const RecordingSegmentMetadata&) const = default;
    static constexpr auto fields() {
        using R = RecordingSegmentMetadata;
        return std::make_tuple(
            field("capturePipeline", &R::capturePipeline), field("storageStop", &R::storageStop),
            field("stoppedForStorage", &R::stoppedForStorage),
            field("nativeOriginalMoviePath", &R::nativeOriginalMoviePath),
            field("nativeRecoveryMoviePath", &R::nativeRecoveryMoviePath),
            field("postSessionAECIntervals", &R::postSessionAECIntervals),
            field("postSessionReferenceAdvanceSeconds", &R::postSessionReferenceAdvanceSeconds),
            field("postSessionAlignmentAnchorCount", &R::postSessionAlignmentAnchorCount),
            field("captureAttemptID", &R::captureAttemptID), field("therapistTrackPath", &R::therapistTrackPath),
            field("rawTherapistTrackPath", &R::rawTherapistTrackPath),
            field("enhancedTherapistTrackPath", &R::enhancedTherapistTrackPath),
            field("clientTrackPath", &R::clientTrackPath), field("startedAt", &R::startedAt),
            field("endedAt", &R::endedAt), field("startedAtHostTime", &R::startedAtHostTime),
            field("endedAtHostTime", &R::endedAtHostTime),
            field("microphoneTimelineOriginHostTime", &R::microphoneTimelineOriginHostTime),
            field("systemAudioTimelineOriginHostTime", &R::systemAudioTimelineOriginHostTime),
            field("systemAudioStartOffsetFromMicrophoneSeconds", &R::systemAudioStartOffsetFromMicrophoneSeconds),
            field("therapistDurationSeconds", &R::therapistDurationSeconds),
            field("rawTherapistDurationSeconds", &R::rawTherapistDurationSeconds),
            field("clientDurationSeconds", &R::clientDurationSeconds),
            field("therapistFrameCount", &R::therapistFrameCount),
            field("rawTherapistFrameCount", &R::rawTherapistFrameCount), field("clientFrameCount", &R::clientFrameCount),
            field("microphoneInterruptionWarnings", &R::microphoneInterruptionWarnings),
            field("microphoneRouteWarnings", &R::microphoneRouteWarnings),
            field("microphoneCaptureExpected", &R::microphoneCaptureExpected),
            field("systemAudioCaptureExpected", &R::systemAudioCaptureExpected),
            field("microphoneFailedWriteBufferCount", &R::microphoneFailedWriteBufferCount),
            field("microphoneDroppedWriteBufferCount", &R::microphoneDroppedWriteBufferCount),
            field("systemAudioFailedWriteBufferCount", &R::systemAudioFailedWriteBufferCount),
            field("systemAudioDroppedWriteBufferCount", &R::systemAudioDroppedWriteBufferCount),
            field("systemAudioStreamFailed", &R::systemAudioStreamFailed),
            field("captureRecoveryGaps", &R::captureRecoveryGaps),
            field("captureRecoveryAttemptCount", &R::captureRecoveryAttemptCount),
            field("captureRecoveryGapBeforeSeconds", &R::captureRecoveryGapBeforeSeconds),
            field("echoCancellationMode", &R::echoCancellationMode),
            field("echoCancellationOutcome", &R::echoCancellationOutcome),
            field("echoCancellationProfileID", &R::echoCancellationProfileID),
            field("echoCancellationDiagnostics", &R::echoCancellationDiagnostics),
            field("echoCancellationOutputRouteRestartCount", &R::echoCancellationOutputRouteRestartCount),
            field("echoCancellationOutputRouteRawLatched", &R::echoCancellationOutputRouteRawLatched));
    }
};

// The recording warning shown with a session; never stored.
struct SessionCaptureWarning {
    std::string title;
    std::string message;
    bool operator==(const SessionCaptureWarning&) const = default;
};

}  // namespace velnor
