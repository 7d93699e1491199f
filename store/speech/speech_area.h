#pragma once

// The speech area of the session store: what the store does for a recorded
// session's speech pipeline (the audio preparation check and commit, the
// unavailable recorded audio, the pipeline's audio preparation stage), the
// cancellation of a session's local speech work, the live diarization
// controller's callbacks and the processing progress.
// Reached as `store.speech()`; its private state lives in speech_area_p.h,
// which only this folder includes. Speech orchestration joins it here.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QCoroTask>

#include "platform/async/cancellation.h"
#include "platform/async/shared_task.h"
#include "platform/foundation/uuid.h"
#include "platform/persistence/identifier.h"
#include "capture/echo/processing_progress.h"
#include "model/diarization_deferral.h"
#include "store/services/speech_pipeline.h"

namespace velnor {

class SessionStore;
struct SpeechState;
struct SessionRecord;
struct SessionAudioAssetRecord;
struct SessionAttributionRecord;
struct RecordingSegmentMetadata;

class SpeechArea {
public:
    explicit SpeechArea(SessionStore& store);
    ~SpeechArea();
    SpeechArea(const SpeechArea&) = delete;
    SpeechArea& operator=(const SpeechArea&) = delete;

    // ------------------------------------------------------------ recorded audio
    // The values a post-recording preparation is bound to when it starts.
    struct AudioPreparationBinding {
        UUID pipelineToken;
        UUID sessionID;
        platform::persistence::PersistentIdentifier sessionRecordID;
        platform::persistence::PersistentIdentifier audioAssetRecordID;
    };
    // Throws SessionPipelineError(sessionUnavailable) when the session or its audio asset is not stored.
    AudioPreparationBinding bindAudioPreparation(const UUID& pipelineToken, const UUID& sessionID);
    // Refuses with CancellationError once the work is no longer wanted.
    void checkAudioPreparationCurrent(const AudioPreparationBinding& binding, const platform::async::CancellationToken& token = {});
    // Commits the prepared segments unless the stored list moved; refuses with CancellationError when stale.
    void commitPreparedRecordingSegments(const AudioPreparationBinding& binding, const std::vector<RecordingSegmentMetadata>& startingSegments, const std::vector<RecordingSegmentMetadata>& preparedSegments, std::vector<RecordingSegmentMetadata>& resultBox, const platform::async::CancellationToken& token = {});
    bool isCurrentTranscriptionPipelineToken(const UUID& token, const UUID& sessionID) const;
    // Cancels every session's transcription progress task and forgets them.
    void cancelTranscriptionProgressTasks();

    struct RecoveredTranscript {
        std::string transcriptText;
        std::string transcriptVersionID;
        std::string noteErrorMessage;
    };
    // Writes the outcome, marks the audio for deletion, stops the session's speech work and removes its recordings.
    QCoro::Task<void> abandonUnavailableRecordedAudio(UUID sessionID, std::shared_ptr<SessionAudioAssetRecord> asset, std::function<void()> outcome);
    void markSessionTranscriptionFailed(SessionRecord& record, const std::string& message);
    void finishSessionWithRecoveredTranscript(SessionRecord& record, const RecoveredTranscript& transcript, SessionAttributionRecord& attribution);
    void markAttributionFailed(const UUID& sessionID, const std::string& message);

    // ------------------------------------------------------------ pipeline: audio preparation stage
    // What a pipeline run hands its audio preparation stage: the run has
    // already checked its token, built the lease owner and, when the
    // recording prewarm was still loading, got the prewarm's loading task.
    struct AudioPreparationStageRun {
        UUID sessionID;
        UUID pipelineToken;
        std::shared_ptr<SpeechPipelineWorkerLeases> leaseCoordinator;
        std::string leaseOwner;
        std::optional<platform::async::SharedTask<void>> prewarmLoading;
        SpeechPipelineRunOptions options;
        std::shared_ptr<SpeechPipelinePhaseMarker> phase;
    };
    struct AudioPreparationStageOutcome {
        // The next stage fails the run with the diarization relaunch error.
        bool speechWorkerRelaunchRequired = false;
    };
    // Prepares the recorded audio while the worker warms up, then starts the scheduler when asked.
    QCoro::Task<AudioPreparationStageOutcome> runAudioPreparationStage(AudioPreparationStageRun run, platform::async::CancellationToken token);

    // ------------------------------------------------------------ local speech cancellation
    // Drops the session's saved-dictation transcription (the dictation ends failed, kept for a retry), its
    // resource telemetry run, durable transcription run (the checkpoint only when asked), live diarization and
    // preview, in that order; never throws.
    QCoro::Task<void> cancelLocalSpeechProcessing(UUID sessionID, bool discardCheckpoint);

    // ------------------------------------------------------------ termination
    // A session's local speech run, by its run token.
    struct LocalSpeechRun {
        UUID sessionID;
        UUID token;
    };
    // Forgets the local speech state of every session with a speech pipeline (in session order); the runs whose
    // token that handed back.
    std::vector<LocalSpeechRun> clearLocalSpeechStateForTermination();
    // Ends each run still registered with exactly its token; a newer run of the session stays.
    void endLocalSpeechRunsAfterTermination(const std::vector<LocalSpeechRun>& runs);

    // ------------------------------------------------------------ live diarization controller callbacks
    // The memory-deferral callback: keeps the session's first deferral and saves; on any failure rolls back and rethrows.
    void recordDiarizationMemoryDeferral(const UUID& sessionID, SessionDiarizationMemoryDeferralTrigger trigger);
    // The event callback: mirrors recovery and memory-wait states into the two published sets; never throws.
    QCoro::Task<void> handleDiarizationEvent(DiarizationControllerEvent event);

    // ------------------------------------------------------------ processing progress
    // Stores a new progress of the run and starts its ticker (a previous ticker of the session is cancelled).
    void startTranscriptionProgress(const UUID& sessionID, const UUID& pipelineToken, double audioSeconds, bool includesSpeakerLabels);
    // Cancels the session's ticker and removes its progress and diarization-recovery mark.
    void clearTranscriptionProgress(const UUID& sessionID);
    // Publishes the stored progress's snapshot of the session, or removes it when there is none.
    void publishTranscriptionProgress(const UUID& sessionID);
    // Moves the stored progress forward to the stage (current runs only) and republishes.
    void advanceTranscriptionProgress(const UUID& sessionID, SessionProcessingProgress::Stage stage, const UUID& pipelineToken);
    // The ticker's body: every quarter second on the store's clock, the time passed (and, while transcribing in the
    // final drain, the finished share of range jobs) moves the progress; ends with the run, its progress or the token.
    QCoro::Task<void> runTranscriptionProgressTicker(UUID sessionID, UUID pipelineToken, platform::async::CancellationToken token);

    // The area's private state (speech_area_p.h): this folder and tests only.
    SpeechState& state() noexcept;
    const SpeechState& state() const noexcept;

private:
    SessionStore& store_;
    std::unique_ptr<SpeechState> d_;
};

}  // namespace velnor
