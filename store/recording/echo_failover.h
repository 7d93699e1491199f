#pragma once

// When live echo cancellation fails during a remote recording on the legacy
// back end, the open, echo-cancelled segment moves to the raw microphone
// file that was written beside it; a repeated report of the same failover
// finds its segment again and changes nothing. Also the clearing of a
// session's capture-failure marks when its recording is torn down.

#include <optional>

#include <QCoroTask>
#include <string>
#include <string_view>

#include "model/documents/recording_segment.h"
#include "model/error.h"
#include "platform/foundation/date.h"
#include "platform/foundation/uuid.h"

namespace velnor {

class SessionStore;
struct SessionAudioAssetRecord;
struct RecordingEchoCancellationFailover;

class ActiveEchoCancellationFailoverError : public Error {
public:
    enum class Kind { segmentNotFound, captureAttemptMismatch, rawPathMismatch };
    explicit ActiveEchoCancellationFailoverError(Kind kind);
    Kind kind() const noexcept { return kind_; }

private:
    Kind kind_;
};

// A path with "." and ".." steps resolved, as a standardized file URL has it.
std::string standardizedPath(std::string_view path);

// The open segment already runs on the raw microphone file after a failover.
bool isFailedOverToRawMicrophone(const RecordingSegmentMetadata& segment, std::string_view rawPath);
// The segment a failover belongs to: open, and either still echo-cancelled
// or already failed over to this raw file. rawPath is standardized.
bool validateEchoCancellationFailover(const RecordingSegmentMetadata& segment, std::string_view rawPath);

// Switches the last open, echo-cancelled segment to the raw microphone
// file. True when it switched and stored the manifest, false when the
// failover was already applied; throws before writing anything otherwise.
bool applyEchoCancellationFailover(SessionAudioAssetRecord& asset, std::optional<platform::foundation::Date> startDate,
                                   const std::optional<platform::foundation::UUID>& captureAttemptID,
                                   const std::string& rawMicrophoneURL,
                                   const RecordingEchoCancellationDiagnostics& diagnostics);

// The store's side of a fail-open of live echo cancellation: the raw
// microphone file becomes the running segment's microphone track, live
// transcription follows it, and the back end commits the hand-off, all
// under one capture transition. Never throws; shows no alert.
QCoro::Task<void> handleEchoCancellationFailOpen(SessionStore& store, RecordingEchoCancellationFailover failover);

// Forgets what a capture failure, a shutdown request or a fail-open left for
// the session.
void clearCaptureFailureMarks(SessionStore& store, const platform::foundation::UUID& sessionID);

}  // namespace velnor
