#pragma once

// The live diarization controller: streams the committed recording audio of
// a session, segment by segment, through the diarization worker client, and
// delivers the session's final speaker diarization in source time.
//
// It is an actor: it lives on the thread that made it (the main thread, with
// a Qt event loop) and is touched only there. Every coroutine here looks its
// runtime session up again after each suspension, by session, generation and
// attempt, and a session that was replaced, restarted, failed or finished
// ends the operation with CancellationError, the quiet end of that work.
//
// One drain task runs every worker operation in turn, for one owner session
// at a time; a poll task wakes it once a second while any recording is known.
// Neither keeps the controller alive.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include <QCoroTask>

#include "model/diarization_deferral.h"
#include "platform/async/cancellation.h"
#include "platform/foundation/date.h"
#include "speech/admission/transcription_compute_headroom.h"
#include "speech/diarization/live/runtime_session.h"
#include "speech/diarization/live/session_diarization_audio_reader.h"
#include "speech/diarization/live/session_diarization_client.h"

namespace platform::foundation {
class Clock;
}
namespace platform::log {
class Logger;
}

namespace velnor {

struct RecordingSegmentMetadata;

class CaptureStartupPriorityWaiting;
class LocalSpeechInferenceArbiter;
class LocalSpeechResourceAdmission;
class ProductAnalyticsSink;
class SessionResourceTelemetry;
enum class ParakeetModelOffloadStatus;

class SessionDiarizationController : public std::enable_shared_from_this<SessionDiarizationController> {
public:
    using SealReason = SessionDiarizationSealReason;
    using CommittedExtent = SessionDiarizationCommittedExtent;
    using CommittedExtentProvider = SessionDiarizationCommittedExtentProvider;
    using MemoryPressure = TranscriptionComputeHeadroom::MemoryPressureState;
    using ThermalState = TranscriptionComputeHeadroom::ThermalState;

    // One recorded track of a segment, handed in by the store.
    struct TrackInput {
        AudioTrackKind sourceTrack = AudioTrackKind::mic;
        std::filesystem::path audioURL;
        double timelineOffsetSeconds = 0;  // where the segment starts on the session timeline
        CommittedExtentProvider committedExtent;
    };

    struct Event {
        enum class Kind { replayingFromZero, recoveryStatus, memoryDeferredWaiting, failed };
        Kind kind = Kind::failed;
        UUID sessionID;
        int64_t replayCount = 0;  // replayingFromZero
        UUID generationID;        // recoveryStatus
        bool flag = false;        // recoveryStatus: isRecovering; memoryDeferredWaiting: isWaiting
        std::string reason;       // failed
        bool operator==(const Event&) const = default;

        static Event replayingFromZero(const UUID& sessionID, int64_t replayCount);
        static Event recoveryStatus(const UUID& sessionID, const UUID& generationID, bool isRecovering);
        static Event memoryDeferredWaiting(const UUID& sessionID, bool isWaiting);
        static Event failed(const UUID& sessionID, std::string reason);
    };

    // Where a recorded segment's track starts on the session timeline: the
    // recording lifecycle's completed-segments time plus the track's host
    // clock origin offset (given by the store, which owns that rule).
    using TrackTimelineOffset =
        std::function<double(int64_t index, bool systemAudioTrack, const std::vector<RecordingSegmentMetadata>&)>;

    struct Configuration {
        std::shared_ptr<SessionDiarizationClient> client;
        std::shared_ptr<LocalSpeechInferenceArbiter> inferenceArbiter;
        std::shared_ptr<LocalSpeechResourceAdmission> resourceAdmission;
        double memoryRetirementDelay = 30.0;
        // Lets a capture start go before diarization work; null: the
        // process's capture start-up priority gate.
        std::shared_ptr<CaptureStartupPriorityWaiting> captureStartupPriorityGate;
        std::shared_ptr<SessionDiarizationAudioReading> audioReader;  // null: a new SessionDiarizationAudioReader
        double pollSeconds = 1.0;
        double liveChunkDurationSeconds = 5.0;
        int64_t maximumReplayCount = 1;
        int64_t maximumResourceRestartCount = 1;
        std::optional<SilenceCompactionPolicy> silenceCompactionPolicy = SilenceCompactionPolicy::sixSecondsV1;
        double resourceRestartDelay = 10.0;
        double postStopResourceWaitCeiling = 60.0;
        double deferredAttemptCeiling = 180.0;
        std::function<QCoro::Task<ParakeetModelOffloadStatus>()> parakeetModelOffloadStatus;
        std::function<QCoro::Task<bool>()> isCaptureActive;
        std::function<QCoro::Task<bool>()> captureAllowsBackgroundProcessing;
        std::function<MemoryPressure()> memoryPressure;
        std::function<ThermalState()> thermalState;
        std::function<double()> memoryClock;  // empty: the clock's monotonic seconds
        std::function<QCoro::Task<void>(UUID, SessionDiarizationMemoryDeferralTrigger)> persistMemoryDeferral;
        std::function<QCoro::Task<void>(Event)> eventHandler;
        TrackTimelineOffset trackTimelineOffset;
        // Sleeps of the poll and of the capture start wait, and the calendar
        // date; null: the system clock.
        std::shared_ptr<platform::foundation::Clock> clock;
        std::shared_ptr<SessionResourceTelemetry> telemetry;  // null: telemetry off
        std::shared_ptr<ProductAnalyticsSink> analytics;      // null: analytics not available
    };

    static std::shared_ptr<SessionDiarizationController> create(Configuration configuration);
    ~SessionDiarizationController();
    SessionDiarizationController(const SessionDiarizationController&) = delete;
    SessionDiarizationController& operator=(const SessionDiarizationController&) = delete;

    // ---- the store's entry points
    QCoro::Task<void> prepareLiveSession(UUID sessionID, SessionRecordingMode recordingMode);
    QCoro::Task<void> beginLiveSession(UUID sessionID, int64_t segmentIndex, SessionRecordingMode recordingMode,
                                       std::vector<TrackInput> tracks);
    QCoro::Task<void> sealLiveSegments(UUID sessionID, SealReason reason);
    QCoro::Task<void> markRecordingStopped(UUID sessionID);
    // Hands in the recorded segments as the authoritative input and waits for
    // the session's result. onAuthoritativeInputFailure runs once, just before
    // an error of the inputs leaves this call.
    QCoro::Task<SessionDiarizationFinalResult> finalizeSession(
        UUID sessionID, SessionRecordingMode recordingMode, std::vector<RecordingSegmentMetadata> recordingSegments,
        std::optional<platform::foundation::Date> resourceWaitBeganAt,
        std::optional<SessionDiarizationMemoryDeferralTrigger> persistedMemoryDeferral,
        std::optional<platform::foundation::Date> memoryDeferralWaitBeganAt,
        std::function<void()> onAuthoritativeInputFailure, platform::async::CancellationToken token = {});
    // Before live transcription of a new recording starts: ends the memory
    // deferrals of other finalizing sessions. False when a worker retirement
    // or abort is still unconfirmed (live processing must wait).
    QCoro::Task<bool> preemptMemoryDeferrals(UUID startingSessionID);
    QCoro::Task<void> abortSession(UUID sessionID);
    QCoro::Task<void> prepareForTermination();

    std::optional<UUID> currentGenerationID(const UUID& sessionID) const;
    DiarizationSessionRecoverySummary recoverySummary(const UUID& sessionID) const;
    bool holdsWorkerOwnership() const;

    // ---- looking in (store, tests)
    std::optional<RuntimeSession> runtimeSession(const UUID& sessionID) const;
    std::optional<WorkerOwnership> workerOwnership() const;
    bool hasPollTask() const;
    bool hasDrainTask() const;
    const Configuration& configuration() const;

    // Whether frames [0, count) read on extent's rate cover a target rate; the
    // largest whole count not above the converted value, or none.
    static std::optional<int64_t> convertFrameCount(const std::optional<CommittedExtent>& extent,
                                                    int targetSampleRateHz);
    // The controller's next operation as the drain loop would choose it now
    // (may set or clear the worker owner); tests of the selection use it.
    std::optional<DrainOperation> nextDrainOperation();
    static std::optional<AppendCandidateResolution> makeAppendCandidate(const RuntimeSession& session,
                                                                        double liveChunkDurationSeconds);
    static bool exceedsSegmentEndByOneSample(int64_t count, const AppendCandidate& candidate,
                                             const RuntimeSession& session);
    static void resetAttempt(RuntimeSession& session, const UUID& attemptID, bool countsAsReplay,
                             bool clientSessionBegun);

    struct State;
    // The controller's own files reach its state through this.
    State& internalState() noexcept { return *state_; }

private:
    explicit SessionDiarizationController(Configuration configuration);
    std::unique_ptr<State> state_;
};

}  // namespace velnor
