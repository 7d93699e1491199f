#pragma once

// The durable, per-session transcription scheduler. For every session being
// recorded or recorded it keeps a run checkpoint on disk (tracks of each
// recording segment and the fixed range jobs planned for them), plans new
// range jobs while audio is committed, runs pending jobs one at a time
// through the transcription worker, and at the end assembles the session's
// transcript from the job results. Because jobs and their states live in the
// checkpoint, the work survives a relaunch and resumes where it stopped.
//
// Confined to the thread that made it (the main thread); its operations are
// coroutines of that thread's event loop, so they run one at a time between
// suspensions. Each session's runtime state carries a random generation that
// changes whenever the state is made anew or its microphone track is
// replaced; an operation that suspends re-reads the session afterwards and
// gives up (with platform::async::CancellationError, or silently where noted)
// when the generation changed. The poll, drain and prewarm tasks hold the
// controller weakly; destroying the controller cancels them.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QCoroTask>

#include "capture/recording/capture_records.h"
#include "model/documents/recording_segment.h"
#include "model/error.h"
#include "platform/async/cancellation.h"
#include "speech/admission/transcription_compute_headroom.h"
#include "speech/attribution/attribution_records.h"  // PersistedTrackTranscription
#include "speech/durable/audio_canonicalizer.h"
#include "speech/diarization/live/runtime_session.h"  // SessionDiarizationSealReason
#include "speech/durable/durable_records.h"
#include "speech/session_transcription/transcription_diagnostic_attempt.h"

namespace platform::foundation {
class Clock;
}
namespace platform::defaults {
class UserDefaults;
}

namespace velnor {

class LocalSpeechResourceAdmission;
class ProductAnalyticsSink;
class TranscriptionRangeExecutor;
class TranscriptionWarmLeaseService;
class TranscriptionWorkerLeaseCoordinator;


// Why the current recording segment is sealed: the live diarization's reason,
// so one value seals both.
using RecordingSegmentSealReason = SessionDiarizationSealReason;

class SessionTranscriptionController {
public:
    using Headroom = TranscriptionComputeHeadroom::Snapshot;
    using CommittedExtent = std::function<QCoro::Task<std::optional<capture::RecordingCommittedAudioExtent>>()>;

    class ControllerError : public Error {
    public:
        enum class Kind {
            activeMicrophoneTrackNotFound,
            blockedRange,
            inferenceStalled,
            incompatibleCheckpoint,
            finalizationAlreadyInProgress,
            invalidMicrophoneTrackReplacement,
        };
        static ControllerError activeMicrophoneTrackNotFound(int64_t segmentIndex);
        static ControllerError blockedRange(const std::string& message);
        static ControllerError inferenceStalled(const std::string& reason);
        static ControllerError incompatibleCheckpoint();
        static ControllerError finalizationAlreadyInProgress();
        static ControllerError invalidMicrophoneTrackReplacement();
        Kind kind() const noexcept { return kind_; }
        bool operator==(const ControllerError& other) const { return kind_ == other.kind_ && message() == other.message(); }

    private:
        ControllerError(Kind kind, const std::string& message) : Error(message), kind_(kind) {}
        Kind kind_;
    };

    struct TrackKey {
        int64_t segmentIndex = 0;
        AudioTrackKind sourceTrack = AudioTrackKind::mic;
        auto operator<=>(const TrackKey&) const = default;
    };

    struct RuntimeTrack {
        double timelineOffsetSeconds = 0;
        CommittedExtent committedExtent;
    };

    struct TrackInput {
        AudioTrackKind sourceTrack = AudioTrackKind::mic;
        TranscriptSpeaker speaker = TranscriptSpeaker::therapist;
        std::string audioURL;  // absolute path inside the session's recordings folder
        double timelineOffsetSeconds = 0;
        CommittedExtent committedExtent;
    };

    struct PreparedTrackInput {
        TrackInput input;
        int64_t sourceSampleRateHz = 0;
        int64_t committedFrameCount = 0;
    };

    struct AudioFileInfo {
        int64_t frameCount = 0;   // never negative
        int64_t sampleRateHz = 1;  // at least 1
        bool operator==(const AudioFileInfo&) const = default;
    };

    struct SealedTrackInput {
        int64_t segmentIndex = 0;
        AudioTrackKind sourceTrack = AudioTrackKind::mic;
        TranscriptSpeaker speaker = TranscriptSpeaker::therapist;
        std::string sourceAudioPath;  // as the segment names it
        AudioFileInfo fileInfo;
        bool operator==(const SealedTrackInput&) const = default;
    };

    struct JobExecutionKey {
        UUID sessionID;
        UUID generation;
        std::string jobID;
        auto operator<=>(const JobExecutionKey&) const = default;
    };

    struct JobCandidate {
        UUID sessionID;
        UUID generation;
        std::string jobID;
        UUID attemptID;
        TranscriptionRangeJob job;
        TranscriptionPipelineProfile profile;
        std::optional<TranscriptionDiagnosticAttempt> diagnosticAttempt;
    };

    struct InferenceStall {
        UUID sessionID;
        UUID generation;
        std::string jobID;
        UUID attemptID;
        std::string reason;
        bool operator==(const InferenceStall&) const = default;
    };

    struct SessionASRResult {
        PersistedTrackTranscription microphone;
        PersistedTrackTranscription system;
        int64_t completedJobCount = 0;
        int64_t reusedJobCount = 0;
        bool operator==(const SessionASRResult&) const = default;
    };

    struct RuntimeSession {
        UUID generation;
        std::string checkpointDirectory;  // the store's folder: <recordings>/transcription-v2
        std::string recordingDirectory;   // where stored track paths are relative to
        TranscriptionRunCheckpoint checkpoint;
        std::map<TrackKey, RuntimeTrack> runtimeTracks;
        bool forceDrain = false;
        bool recordingLeaseHeld = false;
        bool finalLeaseHeld = false;
        int64_t reusedJobCountAtLoad = 0;
        std::optional<Date> lastProtectionEventAt;
        std::optional<std::string> lastPreviewText;
        std::optional<TranscriptionDiagnosticAttempt> diagnosticAttempt;
    };

    struct PendingWork {
        int64_t succeededJobCount = 0;
        int64_t totalJobCount = 0;
        int64_t blockedJobCount = 0;
        bool forceDrain = false;
        bool operator==(const PendingWork&) const = default;
    };

    struct Event {
        enum class Kind { preview, progress, protection, prewarmFailed, stalled };
        Kind kind = Kind::preview;
        UUID sessionID;
        std::optional<std::string> text;  // preview
        int64_t completedJobs = 0;        // progress
        int64_t totalJobs = 0;            // progress
        SessionRecordingMode recordingMode = SessionRecordingMode::inPerson;  // protection
        std::optional<Headroom> headroom;                                    // protection
        int64_t pendingJobCount = 0;                                         // protection
        std::string reason;                                                  // prewarmFailed, stalled
    };

    // The first three and resourceAdmission are required.
    struct Configuration {
        std::shared_ptr<TranscriptionWarmLeaseService> transcriptionService;  // its prewarm
        std::shared_ptr<TranscriptionWorkerLeaseCoordinator> workerLeases;
        std::shared_ptr<TranscriptionRangeExecutor> executor;
        TranscriptionPipelineProfile profile = TranscriptionPipelineProfile::system();
        double pollSeconds = 2;
        std::function<Headroom()> liveHeadroom;   // empty: the live machine
        std::function<bool()> vocabularyEnabled;  // empty: on
        LocalSpeechResourceAdmission* resourceAdmission = nullptr;  // required; outlives the controller
        std::function<void(const std::map<std::string, std::string>&)> rangeFailureRecorder;  // empty: dropped
        std::shared_ptr<ProductAnalyticsSink> analytics;  // "retry_started"; null: dropped
        std::function<QCoro::Task<void>(Event)> eventHandler;  // empty: events go nowhere
        std::shared_ptr<platform::foundation::Clock> clock;   // null: the system clock
        // Starts observers calling signal on memory-pressure changes; what it
        // returns keeps them running. Empty: none.
        std::function<std::shared_ptr<void>(std::function<void()> signal)> memoryPressureObservers;
        // Whether a capture start holds priority over background speech work
        // now. Empty: the process's capture start-up priority gate.
        std::function<QCoro::Task<bool>()> captureStartupActive;
        // Keeps the machine awake for an activity until the result is dropped.
        // Empty: a user-initiated system activity without idle display sleep.
        std::function<std::shared_ptr<void>(const std::string& reason)> beginActivity;
    };

    explicit SessionTranscriptionController(Configuration configuration);
    ~SessionTranscriptionController();
    SessionTranscriptionController(const SessionTranscriptionController&) = delete;
    SessionTranscriptionController& operator=(const SessionTranscriptionController&) = delete;

    // Recording segments and tracks.
    QCoro::Task<void> beginSession(UUID sessionID, SessionRecordingMode mode, std::string recordingDirectory);
    QCoro::Task<void> registerRecordingSegment(UUID sessionID, int64_t segmentIndex, SessionRecordingMode mode,
                                               std::string recordingDirectory, std::vector<TrackInput> inputs,
                                               std::optional<TranscriptionDiagnosticAttempt> attempt = std::nullopt);
    QCoro::Task<void> replaceMicrophoneTrack(UUID sessionID, int64_t segmentIndex, TrackInput input);
    QCoro::Task<void> sealSegment(UUID sessionID, RecordingSegmentSealReason reason);  // never fails
    QCoro::Task<void> startScheduler(UUID sessionID, std::vector<RecordingSegmentMetadata> segments,
                                     SessionRecordingMode mode, std::string recordingDirectory,
                                     std::optional<TranscriptionDiagnosticAttempt> attempt = std::nullopt);

    // Final transcription.
    QCoro::Task<SessionASRResult> finalizeTranscription(UUID sessionID, std::vector<RecordingSegmentMetadata> segments,
                                                        SessionRecordingMode mode, std::string recordingDirectory,
                                                        std::optional<TranscriptionDiagnosticAttempt> attempt = std::nullopt,
                                                        platform::async::CancellationToken token = {});

    // Pending work, shutdown and cancellation; the last two never fail.
    std::optional<PendingWork> pendingWork(const UUID& sessionID) const;
    QCoro::Task<void> prepareForTermination();
    QCoro::Task<void> cancelTranscription(UUID sessionID, bool removeCheckpoint);

    // The preference "tarnwick.Velnor.specialistTerminologyEnabled": a stored
    // Boolean gives its value; no value, or a value of another type, gives true.
    static bool specialistTerminologyEnabled(const platform::defaults::UserDefaults& defaults);

    // Reads a track file's length and rounded rate off the calling thread.
    static QCoro::Task<AudioFileInfo> readAudioFileInfo(std::string path);

    // For tests and diagnostics.
    std::optional<RuntimeSession> runtimeSession(const UUID& sessionID) const;
    std::optional<InferenceStall> inferenceStall() const;
    bool isPolling() const;
    bool isDraining() const;
    bool isTerminating() const;
    bool preferForcedJob() const;
    size_t retainedCanonicalAudioCount() const;

    struct State;

private:
    std::shared_ptr<State> state_;
};

// The checkpoint queries and pure steps the controller shares.
namespace session_transcription {

using Controller = SessionTranscriptionController;

// "<segment>:<mic|system>:<last path component>".
std::string sourceFileIdentity(int64_t segmentIndex, AudioTrackKind sourceTrack, const std::string& audioURL);
TranscriptionRangeMicEnergyPolicy micEnergyPolicy(SessionRecordingMode mode, AudioTrackKind sourceTrack);
// The path a checkpoint stores for a track file: relative to the session's
// recordings folder, which the file must lie in.
std::string storedSourcePath(const std::string& recordingDirectory, const std::string& audioURL);
// floor(frames / rate × target) when finite, non-negative and below 2^63.
std::optional<int64_t> convertedFrameCount(const std::optional<capture::RecordingCommittedAudioExtent>& extent,
                                           double targetRate);

bool hasBlockedJob(const TranscriptionRunCheckpoint& checkpoint);
void validateBlockedState(const TranscriptionRunCheckpoint& checkpoint);
bool hasRunnableJob(const TranscriptionRunCheckpoint& checkpoint, Date now);
std::vector<UUID> rotatedSessionOrder(std::vector<UUID> sessions, const std::optional<UUID>& after);
std::optional<std::pair<size_t, size_t>> jobLocation(const TranscriptionRunCheckpoint& checkpoint, const std::string& id);
// Drops planned jobs that no longer fit the track's new frame count.
void trimJobsForSeal(TranscriptionTrackCheckpoint& track, int64_t frameCount, const TranscriptionPipelineProfile& profile);
// Seals the capturing tracks of one segment at their files' frame counts.
void sealCapturingTracks(int64_t segmentIndex, const std::map<Controller::TrackKey, Controller::AudioFileInfo>& fileInfos,
                         Controller::RuntimeSession& session, Date now);
// Brings the run's tracks in line with the sealed inputs.
void reconcileCheckpoint(const std::vector<Controller::SealedTrackInput>& inputs, SessionRecordingMode mode,
                         Controller::RuntimeSession& session, Date now);
// Job order within a session: segment, start time, source track, id.
bool jobPrecedes(const TranscriptionRangeJob& a, const TranscriptionRangeJob& b);

// Result assembly.
bool hasTranscribedText(const TranscriptionRunCheckpoint& checkpoint);
bool isComplete(const TranscriptionRunCheckpoint& checkpoint);
std::vector<TranscriptSegment> shiftedSegments(const std::vector<TranscriptSegment>& segments, double offset);
std::vector<TranscriptToken> shiftedTokens(const std::vector<TranscriptToken>& tokens, double offset);
Controller::SessionASRResult assembleResult(const TranscriptionRunCheckpoint& checkpoint,
                                            const std::vector<RecordingSegmentMetadata>& segments,
                                            int64_t reusedJobCount);

// The live preview text of a run: labelled lines for remote runs, plain
// lines otherwise, trimmed.
std::string previewText(const Controller::RuntimeSession& session);

}  // namespace session_transcription

}  // namespace velnor
