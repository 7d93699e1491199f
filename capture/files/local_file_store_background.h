#pragma once

// The file-store operations that main-thread callers await: each runs with a
// copy of the store on the thread pool, not as a child of the caller, and
// hands back the answer or the error unchanged.

#include <QCoroTask>

#include "capture/files/local_file_store.h"
#include "capture/recording/recording_segments.h"

namespace velnor::capture::background {

QCoro::Task<bool> removeRecordings(LocalFileStore store, UUID sessionID);
QCoro::Task<void> removeRecordingFiles(LocalFileStore store, RecordingFileSet files);
QCoro::Task<int> pruneExpiredDictationAudio(LocalFileStore store, Date now);
QCoro::Task<bool> checkRetainedAudioExpiry(LocalFileStore store, std::vector<std::optional<std::string>> paths,
                                           Date now);
QCoro::Task<std::string> makeSessionDictationAudioURL(LocalFileStore store, UUID sessionID, UUID dictationID);
QCoro::Task<void> removeSessionDictationDirectory(LocalFileStore store, UUID sessionID, UUID dictationID);
QCoro::Task<void> rollBackCaptureAttempt(LocalFileStore store, RecordingCaptureAttempt attempt);
QCoro::Task<void> removeCaptureAttempt(LocalFileStore store, RecordingCaptureAttempt attempt);
QCoro::Task<PreparedRecordingCaptureAttempt> prepareCaptureAttempt(LocalFileStore store, UUID sessionID,
                                                                   int64_t segmentIndex, UUID attemptID,
                                                                   Date preparedAt, bool captureMicrophone,
                                                                   bool captureSystemAudio,
                                                                   RecordingEchoCancellationMode mode,
                                                                   RecordingCapturePipeline pipeline);
QCoro::Task<bool> areRecordingTracksReadable(Segments segments);

}  // namespace velnor::capture::background
