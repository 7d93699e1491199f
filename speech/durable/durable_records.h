#pragma once

// The durable records of a session's transcription run: the pipeline
// profile, the range jobs with their state machine, the tracks and the run
// checkpoint, their validations, and the fixed-range planner. Plain values;
// the transcription controller is their only writer. Every operation either
// applies all of its changes or throws and changes nothing.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "model/error.h"
#include "model/session_enums.h"
#include "platform/foundation/date.h"
#include "platform/foundation/uuid.h"
#include "speech/durable/silence_compaction.h"
#include "speech/durable/transcript.h"

namespace velnor {

using platform::foundation::Date;
using platform::foundation::UUID;

class DurableTranscriptionError : public Error {
public:
    enum class Kind {
        invalidProfile,
        invalidRange,
        invalidCheckpoint,
        invalidTransition,
        unsupportedCheckpointVersion,
        checkpointNotFound,
        checkpointSessionMismatch,
        sourceFrameConversionOverflow,
    };
    static DurableTranscriptionError invalidProfile(std::string message);
    static DurableTranscriptionError invalidRange(std::string message);
    static DurableTranscriptionError invalidCheckpoint(std::string message);
    static DurableTranscriptionError invalidTransition(std::string message);
    static DurableTranscriptionError unsupportedCheckpointVersion(int64_t version);
    static DurableTranscriptionError checkpointNotFound(const UUID& sessionID);
    static DurableTranscriptionError checkpointSessionMismatch(const UUID& expected, const UUID& actual);
    static DurableTranscriptionError sourceFrameConversionOverflow();

    Kind kind() const noexcept { return kind_; }
    const std::string& detail() const noexcept { return detail_; }  // the message payload
    std::optional<int64_t> version() const noexcept { return version_; }
    const std::vector<UUID>& sessionIDs() const noexcept { return ids_; }  // expected first
    bool operator==(const DurableTranscriptionError& other) const {
        return kind_ == other.kind_ && detail_ == other.detail_ && version_ == other.version_ && ids_ == other.ids_;
    }

private:
    DurableTranscriptionError(Kind kind, std::string message, std::string detail, std::optional<int64_t> version,
                              std::vector<UUID> ids);
    Kind kind_;
    std::string detail_;
    std::optional<int64_t> version_;
    std::vector<UUID> ids_;
};

// SHA-256 of each text's UTF-8 length (8 bytes, big-endian) and bytes, in
// order, as 64 lower-case hex digits.
std::string lengthPrefixedDigest(const std::vector<std::string>& texts);

enum class TranscriptionRangeMicEnergyPolicy { enabled, disabled };
enum class TranscriptionTrackCaptureState { capturing, sealed };
enum class TranscriptionRangeJobStatus { pending, running, succeeded, blocked };
enum class TranscriptionRunCheckpointState { open, sealed, ready, blocked, consumed };
enum class SessionRecordingMode { remote, inPerson, dictation };
enum class TranscriptionRangeJobFailureCategory { interrupted, resource, inference, sourceAudio, checkpoint, unknown };

std::string rawValue(TranscriptionRangeMicEnergyPolicy v);
std::string rawValue(TranscriptionTrackCaptureState v);
std::string rawValue(TranscriptionRangeJobStatus v);
std::string rawValue(TranscriptionRunCheckpointState v);
std::string rawValue(SessionRecordingMode v);
std::string rawValue(TranscriptionRangeJobFailureCategory v);

struct TranscriptionFrameRange {
    int64_t startFrame = 0;  // inclusive
    int64_t endFrame = 0;    // exclusive
    auto operator<=>(const TranscriptionFrameRange&) const = default;
};

// Source-rate frame lengths of a profile (in memory only).
struct TranscriptionFixedFrameTiming {
    int64_t chunkFrameCount = 0;
    int64_t overlapFrameCount = 0;
    int64_t minimumAdvanceFrameCount = 0;
    bool operator==(const TranscriptionFixedFrameTiming&) const = default;
};

struct TranscriptionPipelineProfile {
    std::string id;
    std::string modelID;
    int64_t canonicalSampleRateHz = 0;
    int64_t chunkFrameCount = 0;
    int64_t overlapFrameCount = 0;
    int64_t minimumAdvanceFrameCount = 0;
    std::optional<SilenceCompactionPolicy> silenceCompactionPolicy;

    bool operator==(const TranscriptionPipelineProfile&) const = default;

    // The one profile the application runs with.
    static TranscriptionPipelineProfile system();

    std::string fingerprint() const;
    void validate() const;

    // (count × to + from / 2) / from, rounded half up; throws invalidRange or
    // sourceFrameConversionOverflow.
    static int64_t convertFrameCount(int64_t count, int64_t from, int64_t to);
    TranscriptionFixedFrameTiming fixedFrameTiming(int64_t sourceSampleRate) const;
    static void validateRangeChain(const std::vector<TranscriptionFrameRange>& chain, int64_t availableFrameCount,
                                   const TranscriptionFixedFrameTiming& timing);
    // The new ranges after the existing ones, in order (possibly none).
    std::vector<TranscriptionFrameRange> planRanges(int64_t sourceSampleRate, int64_t availableFrameCount,
                                                    bool isSealed,
                                                    std::vector<TranscriptionFrameRange> existing) const;
};

struct TranscriptionTrackDescriptor {
    int64_t segmentIndex = 0;
    AudioTrackKind sourceTrack = AudioTrackKind::mic;
    TranscriptSpeaker speaker = TranscriptSpeaker::therapist;
    // Relative to the session's recordings folder; it is opened only through
    // TranscriptionCheckpointStore::confinedSourceAudioPath.
    std::string sourceAudioPath;
    std::string sourceFileIdentity;  // independent of the folder the file lies in
    int64_t sourceSampleRateHz = 0;
    TranscriptionRangeMicEnergyPolicy micEnergyPolicy = TranscriptionRangeMicEnergyPolicy::enabled;

    bool operator==(const TranscriptionTrackDescriptor&) const = default;
    void validate() const;
};

struct TranscriptionRangeJobMetadata {
    UUID sessionID;
    UUID runID;
    int64_t segmentIndex = 0;
    AudioTrackKind sourceTrack = AudioTrackKind::mic;
    TranscriptSpeaker speaker = TranscriptSpeaker::therapist;
    std::string sourceAudioPath;
    std::string sourceFileIdentity;
    int64_t sourceSampleRateHz = 0;
    TranscriptionFrameRange range;
    std::string profileID;
    std::string profileDigest;
    std::string modelID;
    TranscriptionRangeMicEnergyPolicy micEnergyPolicy = TranscriptionRangeMicEnergyPolicy::enabled;

    bool operator==(const TranscriptionRangeJobMetadata&) const = default;
    // The job id: independent of sourceAudioPath, so a moved session folder
    // keeps every id.
    std::string deterministicJobID() const;
};

struct TranscriptionRangeResult {
    std::vector<TranscriptSegment> segments;
    std::vector<TranscriptToken> tokens;
    double executionSeconds = 0;
    std::optional<std::vector<VocabularyCorrectionProposal>> vocabularyProposals;
    std::optional<VocabularyRangeOutcome> vocabularyOutcome;
    std::optional<double> vocabularyExecutionSeconds;
    bool operator==(const TranscriptionRangeResult&) const = default;
};

struct TranscriptionRangeJobFailure {
    using Category = TranscriptionRangeJobFailureCategory;
    Category category = Category::unknown;
    std::string message;
    Date occurredAt;
    bool isRetryable = false;
    bool operator==(const TranscriptionRangeJobFailure&) const = default;
};

inline constexpr const char* kInterruptedRangeMessage = "The app stopped while this transcription range was running.";

struct TranscriptionRangeJob {
    std::string id;
    TranscriptionRangeJobMetadata metadata;
    Date createdAt;
    Date updatedAt;
    TranscriptionRangeJobStatus status = TranscriptionRangeJobStatus::pending;
    int64_t attemptCount = 0;
    std::optional<int64_t> retryCycleStartAttemptCount;
    std::optional<UUID> activeAttemptID;
    std::optional<Date> activeAttemptStartedAt;
    std::optional<Date> nextAttemptAt;
    std::optional<TranscriptionRangeJobFailure> lastFailure;
    std::optional<TranscriptionRangeResult> result;
    std::optional<TranscriptionRangeResult> intermediateASR;
    std::optional<SilenceCompactionMap> silenceCompactionMap;

    bool operator==(const TranscriptionRangeJob&) const = default;

    // A new pending job for metadata (its id derived from it).
    static TranscriptionRangeJob make(TranscriptionRangeJobMetadata metadata, Date now);

    void validate() const;
    void requireActiveAttempt(const UUID& attemptID) const;
    void beginAttempt(const UUID& attemptID, Date now);
    void recordIntermediateASR(const TranscriptionRangeResult& result, const UUID& attemptID);
    void markSucceeded(const TranscriptionRangeResult& result, const UUID& attemptID, Date now);
    void block(TranscriptionRangeJobFailure::Category category, const std::string& message,
               const std::optional<UUID>& attemptID, Date now);
    // False (and nothing changed) when the job is not running.
    bool interruptRunningAttempt(const UUID& attemptID, Date now);
    void resetForRetry(Date now);
};

// Answer of the coverage check of a sealed track (in memory only).
struct TranscriptionSealedTrackCoverage {
    int64_t sealedFrameCount = 0;
    int64_t contiguousCoveredFrameCount = 0;
    std::vector<TranscriptionFrameRange> uncoveredRanges;
    std::vector<TranscriptionRangeJob> unfinishedJobs;
    std::vector<TranscriptionRangeJob> succeededJobsWithoutResult;
};

struct TranscriptionTrackCheckpoint {
    TranscriptionTrackDescriptor descriptor;
    TranscriptionTrackCaptureState captureState = TranscriptionTrackCaptureState::capturing;
    int64_t committedFrameCount = 0;
    std::optional<int64_t> sealedFrameCount;  // exactly when sealed
    std::vector<TranscriptionRangeJob> jobs;

    bool operator==(const TranscriptionTrackCheckpoint&) const = default;
    void validate(const UUID& sessionID, const UUID& runID, const TranscriptionPipelineProfile& profile) const;
    static TranscriptionSealedTrackCoverage sealedCoverage(const std::vector<TranscriptionRangeJob>& jobs,
                                                           int64_t sealedFrameCount);
};

struct TranscriptionRunCheckpoint {
    static constexpr int64_t kCurrentSchemaVersion = 2;

    int64_t schemaVersion = kCurrentSchemaVersion;
    UUID sessionID;
    UUID runID;
    SessionRecordingMode recordingMode = SessionRecordingMode::inPerson;
    TranscriptionPipelineProfile profile;
    Date createdAt;
    Date updatedAt;
    TranscriptionRunCheckpointState state = TranscriptionRunCheckpointState::open;
    std::vector<TranscriptionTrackCheckpoint> tracks;
    std::optional<std::string> vocabularyPolicyDigest;
    std::optional<bool> vocabularyDisabledAfterFailure;

    bool operator==(const TranscriptionRunCheckpoint&) const = default;

    // A new open run without tracks, with a new random run id.
    static TranscriptionRunCheckpoint make(const UUID& sessionID, SessionRecordingMode mode,
                                           TranscriptionPipelineProfile profile, Date now);

    void validate() const;
    void addTrack(TranscriptionTrackCheckpoint track, Date now);
    int64_t recoverInterruptedJobs(Date now);
    void resetBlockedJobsForRetry(Date now);
    // The new pending jobs of a track, in range order; the caller appends them.
    std::vector<TranscriptionRangeJob> plannedJobs(const TranscriptionTrackCheckpoint& track, Date now) const;
};

}  // namespace velnor
