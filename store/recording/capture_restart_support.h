#pragma once

// The pieces an automatic capture restart and an automatic microphone
// switch are built from: the microphone route decision for the running
// recording, the replacement capture start the restart runs under the
// capture start-up priority, the gap change once it started, the library
// reload a restart awaits, and the gap a new segment records since the
// previous one ended. Main thread only.

#include <optional>
#include <set>
#include <string>
#include <vector>

#include <QCoroTask>

#include "capture/devices/microphone_route_policy.h"
#include "model/documents/recording_segment.h"
#include "model/presentation/session_detail.h"
#include "store/recording/recording_resume.h"

namespace velnor {

class SessionStore;
struct SessionRecord;
struct SessionAudioAssetRecord;

// The route policy's answer for the recording's microphone route over the
// listed microphones (in the store's order); none without a current device.
std::optional<capture::AutomaticMicrophoneRouteDecision> automaticMicrophoneRouteDecision(
    SessionStore& store, const std::vector<AudioInputDevicePresentation>& microphones,
    capture::AutomaticMicrophoneRouteSwitchReason reason, const std::set<std::string>& newMicrophoneKeys,
    const std::set<std::string>& newBluetoothMicrophoneKeys);

// The capture start result: files, attempt, metadata, whether each track
// is recorded, the segment index and when the capture started.
using CaptureStartResult = AdditionalRecordingSegment;

// Starts the replacement capture of an automatic restart as a further
// segment, under the caller's capture transition. Its errors are passed on
// unchanged (CaptureRecoveryStorageStop for a low-storage stop).
QCoro::Task<CaptureStartResult> startReplacementCapture(SessionStore& store, SessionRecord& session,
                                                        SessionAudioAssetRecord& asset, UUID token, UUID incidentID);

// A started replacement: when it started, and restarted.
void markCaptureGapRestarted(RecordingCaptureGap& gap, Date startedAt);

// Awaits a library reload; its failure is dropped.
QCoro::Task<void> reloadLibraryIgnoringErrors(SessionStore& store);

// With two or more segments, the last one records the time since the
// previous one ended (never below 0). Changes the record only.
void reconcileLastRecordingSegmentEnd(SessionAudioAssetRecord& asset, std::optional<Date> startDate);

}  // namespace velnor
