#include "capture/files/local_file_store_background.h"

#include "platform/async/pool.h"

namespace velnor::capture::background {

using platform::async::runOnPool;

namespace {

// The owner's form when there is one.
template <typename F>
auto onPool(QObject* owner, F work) {
    return owner ? runOnPool(owner, std::move(work)) : runOnPool(std::move(work));
}

}  // namespace

// Each lambda is named before the co_await (see platform/async/pool.h).
QCoro::Task<bool> removeRecordings(LocalFileStore store, UUID sessionID, QObject* owner) {
    auto work = [store, sessionID] { return store.removeRecordings(sessionID); };
    co_return co_await onPool(owner, std::move(work));
}

QCoro::Task<void> removeRecordingFiles(LocalFileStore store, RecordingFileSet files, QObject* owner) {
    auto work = [store, files] { store.removeRecordingFiles(files); };
    co_await onPool(owner, std::move(work));
}

QCoro::Task<int> pruneExpiredDictationAudio(LocalFileStore store, Date now, QObject* owner) {
    auto work = [store, now] { return store.pruneExpiredDictationAudio(now); };
    co_return co_await onPool(owner, std::move(work));
}

QCoro::Task<bool> checkRetainedAudioExpiry(LocalFileStore store, std::vector<std::optional<std::string>> paths,
                                           Date now, QObject* owner) {
    auto work = [store, paths, now] { return store.isRetainedAudioExpired(paths, now); };
    co_return co_await onPool(owner, std::move(work));
}

QCoro::Task<std::string> makeSessionDictationAudioURL(LocalFileStore store, UUID sessionID, UUID dictationID,
                                                      QObject* owner) {
    auto work = [store, sessionID, dictationID] { return store.makeSessionDictationAudioURL(sessionID, dictationID); };
    co_return co_await onPool(owner, std::move(work));
}

QCoro::Task<void> removeSessionDictationDirectory(LocalFileStore store, UUID sessionID, UUID dictationID,
                                                  QObject* owner) {
    auto work = [store, sessionID, dictationID] { store.removeSessionDictationDirectory(sessionID, dictationID); };
    co_await onPool(owner, std::move(work));
}

QCoro::Task<void> rollBackCaptureAttempt(LocalFileStore store, RecordingCaptureAttempt attempt, QObject* owner) {
    auto work = [store, attempt] { store.rollBackCaptureAttempt(attempt); };
    co_await onPool(owner, std::move(work));
}

QCoro::Task<void> removeCaptureAttempt(LocalFileStore store, RecordingCaptureAttempt attempt, QObject* owner) {
    auto work = [store, attempt] { store.removeCaptureAttempt(attempt); };
    co_await onPool(owner, std::move(work));
}

QCoro::Task<PreparedRecordingCaptureAttempt> prepareCaptureAttempt(LocalFileStore store, UUID sessionID,
                                                                   int64_t segmentIndex, UUID attemptID,
                                                                   Date preparedAt, bool captureMicrophone,
                                                                   bool captureSystemAudio,
                                                                   RecordingEchoCancellationMode mode,
                                                                   RecordingCapturePipeline pipeline,
                                                                   QObject* owner) {
    auto work = [=] {
        return store.prepareCaptureAttempt(sessionID, segmentIndex, attemptID, preparedAt, captureMicrophone,
                                           captureSystemAudio, mode, pipeline);
    };
    co_return co_await onPool(owner, std::move(work));
}

QCoro::Task<bool> areRecordingTracksReadable(Segments segments, QObject* owner) {
    auto work = [segments] { return recording_lifecycle::areRecordingTracksReadable(segments); };
    co_return co_await onPool(owner, std::move(work));
}

}  // namespace velnor::capture::background
