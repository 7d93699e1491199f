#pragma once

// Resuming a paused session: a new capture attempt of the same session
// opens a further recording segment, continuing the session's timeline. A
// start that fails is undone as far as it went and the session stays
// paused. Main thread only; never throws.

#include <cstdint>
#include <optional>
#include <string>

#include <QCoroTask>

#include "capture/driver/capture_metadata.h"
#include "capture/files/local_file_store.h"
#include "model/error.h"

namespace velnor {

class SessionStore;
struct SessionRecord;
struct SessionAudioAssetRecord;

// What an additional segment start created.
struct AdditionalRecordingSegment {
    capture::RecordingFileSet files;
    capture::RecordingCaptureAttempt attempt;
    capture::RecordingCaptureMetadata metadata;
    Date activeStartedAt;
    bool captureMicrophone = false;
    bool captureSystemAudio = false;
    int64_t segmentIndex = 1;
};

// An automatic restart's capture that the storage safeguard stopped.
class CaptureRecoveryStorageStop : public velnor::Error {
public:
    explicit CaptureRecoveryStorageStop(capture::RecordingStopMetadata stop);
    const capture::RecordingStopMetadata& stopMetadata() const noexcept { return stop_; }

private:
    capture::RecordingStopMetadata stop_;
};

// Opens the next segment of a session that already holds audio, under the
// caller's capture transition; the records take the new segment unsaved.
// A failed driver start stops the driver, rolls the attempt back and throws
// the start error. failureSegmentEndReason: "startup_rollback" for a resume,
// "capture_failure" for an automatic restart, "route_switch" for a route
// switch. An automatic restart asks no permission prompt, and the audio of
// its failed start is kept as a closed segment when there is any (saved
// here); a low-storage stop then throws CaptureRecoveryStorageStop.
QCoro::Task<AdditionalRecordingSegment> startAdditionalRecordingSegment(SessionStore& store, SessionRecord& session,
                                                                        SessionAudioAssetRecord& asset, UUID token,
                                                                        std::string failureSegmentEndReason,
                                                                        bool isAutomaticRecovery = false);

QCoro::Task<void> resumeSession(SessionStore& store, UUID sessionID);

}  // namespace velnor
