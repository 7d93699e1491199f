#pragma once

// The automatic restart of a running recording's capture after one of its
// tracks failed: within 15 seconds the store stops the failed capture,
// records a gap in the last segment, and tries up to three times (one for a
// scheduled retry) to start a replacement segment. When none starts, the
// session stays paused with its audio kept, the practitioner is told, and
// unless the failure is permanent or the run was cancelled by a stop or
// quit, a retry is scheduled with a growing back-off. Every step is
// reported to product analytics with one fixed property set. Every wait is
// on the store's clock. Main thread only; never throws.

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include <QCoroTask>

#include "capture/recording/capture_records.h"
#include "model/documents/recording_segment.h"
#include "platform/async/cancellation.h"

namespace velnor {

class SessionStore;
struct RecordingCoordinatorFailure;

inline constexpr const char* kCaptureInterruptedEvent = "recording_capture_interrupted";
inline constexpr const char* kCaptureRestartAttemptedEvent = "recording_capture_restart_attempted";
inline constexpr const char* kCaptureRestartResultEvent = "recording_capture_restart_result";

// The twelve properties of a restart event. The attempt count is clamped to
// 0...3; an absent, negative or non-finite gap is "unknown". sessionMode:
// "remote", "in_person" or "dictated".
std::map<std::string, std::string> captureRestartEventProperties(const UUID& sessionID, const UUID& incidentID,
                                                  const capture::RecordingCaptureFailure& failure,
                                                  const std::string& result, int64_t attempts,
                                                  std::optional<double> gapSeconds,
                                                                 const std::string& sessionMode);
void trackCaptureRestartEvent(SessionStore& store, const std::string& event, const UUID& incidentID,
                              const capture::RecordingCaptureFailure& failure, const UUID& sessionID,
                              const std::string& result, int64_t attempts, std::optional<double> gapSeconds);

// When the last audio a failed track committed was probably captured; none
// without committed frames. Never later than now.
std::optional<Date> estimateLastCapturedAudioDate(const std::optional<capture::RecordingTrackFileMetadata>& track,
                                                  std::optional<uint64_t> timelineOriginHostTime,
                                                  const RecordingSegmentMetadata& segment, Date now);

// The round change of a verification: the first passing time of each
// verified track is kept; both checks passing makes the gap verified.
void recordCaptureGapVerification(RecordingCaptureGap& gap, bool verifyMicrophone, bool microphoneOK, Date now,
                                  bool verifySystemAudio, bool systemAudioOK);

// Watches the replacement capture of captureGeneration once a second until
// the driver has committed audio on every track it records; then the gap is
// verified, reported and the "Recording resumed." chip shown. Ends without
// writing once that capture is no longer the session's running capture.
QCoro::Task<void> verifyRecoveredAudio(SessionStore& store, UUID sessionID, UUID captureGeneration,
                                       bool verifyMicrophone, bool verifySystemAudio, UUID gapID,
                                       capture::RecordingCaptureFailure failure, platform::async::CancellationToken task);

// One run for one incident. Without a pending recovery it restarts in place
// (the driver still reports the failed capture of captureGeneration); with
// one it is the scheduled retry of an earlier run. A failed admission check
// returns without any change. The task token is the one the deadline
// watchdog cancels.
QCoro::Task<void> runAutomaticCaptureRestart(SessionStore& store, UUID sessionID,
                                             capture::RecordingCaptureFailure failure,
                                             std::optional<UUID> captureGeneration,
                                             std::optional<capture::PendingCaptureRecovery> pending,
                                             platform::async::CancellationToken task);

// The in-place run a driver failure report starts: kept as the store's
// capture recovery task (an earlier one is awaited first) and awaited.
QCoro::Task<void> restartCaptureAfterCoordinatorFailure(SessionStore& store, UUID sessionID,
                                                        RecordingCoordinatorFailure failure);

}  // namespace velnor
