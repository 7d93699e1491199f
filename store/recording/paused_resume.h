#pragma once

// The capture operation of a paused session's resume: it runs under the
// caller's captureStartup transition and the capture start-up priority,
// confirms the paused audio is still there, starts the next segment and
// either returns the session to recording or, when the transition was
// superseded meanwhile, stops the new capture and keeps the session paused.
// What a throw leaves behind is in the out-values, for the caller to undo.
// Main thread only.

#include <memory>
#include <optional>

#include <QCoroTask>

#include "capture/files/local_file_store.h"
#include "platform/foundation/uuid.h"
#include "store/recording/recording_control_area.h"

namespace velnor {

class SessionStore;
struct SessionRecord;
struct SessionAudioAssetRecord;

// Owned by the caller and empty before the call. The asset and the snapshot
// stay once set; the files and the attempt are cleared again once the new
// segment is committed or settled.
struct PausedSessionResumeOutValues {
    std::shared_ptr<SessionAudioAssetRecord> audioAsset;
    std::optional<PausedRecordingRouteSnapshot> pausedSnapshot;
    std::optional<capture::RecordingFileSet> files;
    std::optional<capture::RecordingCaptureAttempt> attempt;
};

// Throws the asset fetch's, the segment start's and the commit save's errors.
QCoro::Task<void> resumePausedSessionCapture(SessionStore& store, platform::foundation::UUID token,
                                             platform::foundation::UUID sessionID,
                                             std::shared_ptr<SessionRecord> session,
                                             std::shared_ptr<PausedSessionResumeOutValues> out);

}  // namespace velnor
