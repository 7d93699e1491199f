#pragma once

// The start of a further recording segment (a resume, an automatic capture
// restart or a route switch) instrumented as a first start is: a fresh
// capture health record and start-up diagnostics on the driver for the one
// start, "recording_capture_attempted" at the beginning and the start-up
// result at the end. Main thread only.

#include <memory>
#include <optional>
#include <string>

#include <QCoroTask>

#include "model/documents/recording_segment.h"
#include "platform/foundation/uuid.h"
#include "store/recording/recording_resume.h"

namespace velnor {

class SessionStore;
struct SessionRecord;
struct SessionAudioAssetRecord;

namespace capture {
class CaptureHealthTelemetry;
}

// The health record of one capture attempt; sends its
// "recording_capture_attempted" event at once. incidentID: the automatic
// restart's incident, hashed; "none" without one. sessionMode: "remote",
// "in_person" or "dictated".
std::shared_ptr<capture::CaptureHealthTelemetry> makeCaptureAttemptHealth(
    SessionStore& store, const platform::foundation::UUID& sessionID,
    const std::optional<platform::foundation::UUID>& incidentID, RecordingCapturePipeline pipeline,
    const std::string& sessionMode, bool microphoneExpected, bool systemAudioExpected);

// startAdditionalRecordingSegment inside its start-up diagnostics. The
// operation reported is automaticRestart for an automatic recovery, else
// routeSwitch for the end reason "route_switch", else resume. The driver's
// diagnostics are detached on every outcome; errors are rethrown.
QCoro::Task<AdditionalRecordingSegment> startSegmentCaptureWithDiagnostics(
    SessionStore& store, SessionRecord& session, SessionAudioAssetRecord& asset, platform::foundation::UUID token,
    std::string failureSegmentEndReason, bool isAutomaticRecovery,
    std::optional<platform::foundation::UUID> incidentID);

}  // namespace velnor
