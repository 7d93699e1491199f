#pragma once

// The file-store operations that main-thread callers await: each runs with a
// copy of the store on the thread pool, not as a child of the caller, and
// hands back the answer or the error unchanged. With an owner (a QObject of
// the awaiting thread) the awaiter resumes only while the owner lives: an
// owner destroyed during the work leaves the awaiter, and whatever awaits
// it, suspended for good.

#include <QCoroTask>

class QObject;

#include "capture/files/local_file_store.h"
#include "capture/recording/recording_segments.h"

namespace velnor::capture::background {

QCoro::Task<bool> removeRecordings(LocalFileStore store, UUID sessionID, QObject* owner = nullptr);
QCoro::Task<void> removeRecordingFiles(LocalFileStore store, RecordingFileSet files, QObject* owner = nullptr);
QCoro::Task<int> pruneExpiredDictationAudio(LocalFileStore store, Date now, QObject* owner = nullptr);
QCoro::Task<bool> checkRetainedAudioExpiry(LocalFileStore store, std::vector<std::optional<std::string>> paths,
                                           Date now, QObject* owner = nullptr);
QCoro::Task<std::string> makeSessionDictationAudioURL(LocalFileStore store, UUID sessionID, UUID dictationID,
                                                      QObject* owner = nullptr);
QCoro::Task<void> removeSessionDictationDirectory(LocalFileStore store, UUID sessionID, UUID dictationID,
                                                  QObject* owner = nullptr);
QCoro::Task<void> rollBackCaptureAttempt(LocalFileStore store, RecordingCaptureAttempt attempt, QObject* owner = nullptr);
QCoro::Task<void> removeCaptureAttempt(LocalFileStore store, RecordingCaptureAttempt attempt, QObject* owner = nullptr);
QCoro::Task<PreparedRecordingCaptureAttempt> prepareCaptureAttempt(LocalFileStore store, UUID sessionID,
                                                                   int64_t segmentIndex, UUID attemptID,
                                                                   Date preparedAt, bool captureMicrophone,
                                                                   bool captureSystemAudio,
                                                                   RecordingEchoCancellationMode mode,
                                                                   RecordingCapturePipeline pipeline,
                                                                   QObject* owner = nullptr);
QCoro::Task<bool> areRecordingTracksReadable(Segments segments, QObject* owner = nullptr);

}  // namespace velnor::capture::background
