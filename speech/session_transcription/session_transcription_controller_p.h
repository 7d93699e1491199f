#pragma once

// The controller's state, shared by its source files only. Every member is
// touched on the controller's thread.

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "platform/async/task_handle.h"
#include "platform/foundation/clock.h"
#include "platform/log/log.h"
#include "speech/session_transcription/range_executor.h"
#include "speech/session_transcription/session_transcription_controller.h"

namespace velnor {

struct SessionTranscriptionController::State : std::enable_shared_from_this<State> {
    using Self = std::shared_ptr<State>;
    using Token = platform::async::CancellationToken;

    Configuration config;
    platform::log::Logger logger{"tarnwick.Velnor", "SessionTranscription"};

    std::map<UUID, RuntimeSession> sessions;
    platform::async::TaskHandle<void> pollTask;
    std::shared_ptr<void> vocabularyMemorySource;
    platform::async::TaskHandle<void> drainTask;
    std::optional<JobCandidate> activeDrainCandidate;
    bool restartDrainAfterCancellation = false;
    std::optional<UUID> resourceAdmissionSessionID;
    platform::async::TaskHandle<void> prewarmTask;
    std::optional<UUID> prewarmGeneration;
    bool isTerminating = false;
    bool isReleased = false;  // the controller object is gone; a waiting finaliser ends
    std::optional<UUID> lastForcedSessionID;
    std::optional<UUID> lastLiveSessionID;
    bool preferForcedJob = true;
    std::map<JobExecutionKey, TranscriptionAudioSamples> retainedCanonicalAudio;
    std::optional<InferenceStall> inferenceStall;

    // Basics.
    Date now() const { return config.clock->now(); }
    double uptime() const;
    Headroom headroom() const;
    bool vocabularyWanted(const TranscriptionRunCheckpoint& checkpoint) const;
    RuntimeSession* find(const UUID& sessionID);
    RuntimeSession* findCurrent(const UUID& sessionID, const UUID& generation);
    static void save(const RuntimeSession& session);  // throws the store's errors
    static void saveQuietly(const RuntimeSession& session);
    static QCoro::Task<void> sendEvent(Self self, Event event);
    QCoro::Task<void> sleep(double seconds, Token token) const;
    std::shared_ptr<void> beginActivity(const std::string& reason) const;
    void dropRetainedAudio(const UUID& sessionID);
    void cancelTasks();

    // Segments and tracks.
    static QCoro::Task<void> beginSession(Self self, UUID sessionID, SessionRecordingMode mode, std::string directory);
    static QCoro::Task<std::vector<PreparedTrackInput>> prepareInputs(std::vector<TrackInput> inputs,
                                                                      const std::string& missingRateMessage);
    static QCoro::Task<void> registerRecordingSegment(Self self, UUID sessionID, int64_t segmentIndex,
                                                      SessionRecordingMode mode, std::string directory,
                                                      std::vector<TrackInput> inputs,
                                                      std::optional<TranscriptionDiagnosticAttempt> attempt);
    static QCoro::Task<void> replaceMicrophoneTrack(Self self, UUID sessionID, int64_t segmentIndex, TrackInput input);
    static QCoro::Task<void> sealSegment(Self self, UUID sessionID, RecordingSegmentSealReason reason);
    static QCoro::Task<void> startScheduler(Self self, UUID sessionID, std::vector<RecordingSegmentMetadata> segments,
                                            SessionRecordingMode mode, std::string directory,
                                            std::optional<TranscriptionDiagnosticAttempt> attempt);
    static QCoro::Task<std::vector<SealedTrackInput>> sealedTrackInputs(std::vector<RecordingSegmentMetadata> segments);
    static QCoro::Task<void> releaseRecordingLease(Self self, UUID sessionID, UUID generation);

    // Polling and drain.
    static QCoro::Task<void> loadOrDeriveRunCheckpoint(Self self, UUID sessionID, SessionRecordingMode mode,
                                                       std::string directory);
    void ensurePolling();
    void stopPollingIfIdle();
    void scheduleDrain();
    static QCoro::Task<void> pollPass(Self self);
    static QCoro::Task<void> refreshCommittedWatermark(Self self, UUID sessionID);
    static QCoro::Task<void> runDrainLoop(Self self, Token token);
    static QCoro::Task<std::optional<JobCandidate>> nextJobCandidate(Self self, Token token);
    static QCoro::Task<void> updateVocabularyMemoryPressure(Self self);

    // Execution.
    static QCoro::Task<void> executeCandidate(Self self, JobCandidate candidate, Token token);
    static QCoro::Task<TranscriptionAudioSamples> canonicalAudio(Self self, JobCandidate candidate);
    static QCoro::Task<TranscriptionRangeResult> applyVocabularyCorrection(Self self,
                                                                           TranscriptionRangeExecutionRequest request,
                                                                           TranscriptionRangeResult result,
                                                                           JobCandidate candidate, Token token);

    // Outcomes.
    bool isCandidateCurrent(const JobCandidate& candidate);
    void recordIntermediateResult(const TranscriptionRangeResult& result, const JobCandidate& candidate);
    static QCoro::Task<void> recordSuccess(Self self, TranscriptionRangeResult result, JobCandidate candidate);
    static QCoro::Task<void> recordAttemptFailure(Self self, std::exception_ptr error, JobCandidate candidate);
    void blockRangeAfterCheckpointFailure(const UUID& sessionID, const UUID& generation, const std::string& jobID,
                                          const std::optional<UUID>& attemptID, const std::string& errorDescription);
    static QCoro::Task<void> recordInferenceStall(Self self, JobCandidate candidate, std::string reason);
    static QCoro::Task<void> publishProgress(Self self, UUID sessionID);
    static QCoro::Task<void> reportCaptureProtection(Self self, Headroom headroom);

    // Recording prewarm.
    void startRecordingPrewarm(const UUID& sessionID);
    static QCoro::Task<void> reportRecordingPrewarmFailure(Self self, UUID sessionID, UUID generation, std::string reason);
    void endRecordingPrewarm(const UUID& generation);

    // Final transcription, shutdown and cancellation.
    static QCoro::Task<SessionASRResult> finalizeTranscription(Self self, UUID sessionID,
                                                               std::vector<RecordingSegmentMetadata> segments,
                                                               SessionRecordingMode mode, std::string directory,
                                                               std::optional<TranscriptionDiagnosticAttempt> attempt,
                                                               Token token);
    static QCoro::Task<void> prepareForTermination(Self self);
    static QCoro::Task<void> cancelTranscription(Self self, UUID sessionID, bool removeCheckpoint);
};

// The description of an error as the user would read it.
std::string transcriptionErrorDescription(const std::exception_ptr& error);
using platform::async::isCancellation;
// Yields to work already posted to this thread's event loop.
QCoro::Task<void> yieldToControllerLoop();

}  // namespace velnor
