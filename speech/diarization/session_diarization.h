#pragma once

// The records the live diarization controller exchanges with the diarization
// worker client, the final result of an attempt, and the silence compaction
// records the result may be mapped through.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "model/diarization_deferral.h"
#include "model/error.h"
#include "model/session_enums.h"
#include "platform/foundation/uuid.h"
#include "speech/durable/silence_compaction.h"
#include "speech/records/diarization_records.h"

namespace velnor {

using platform::foundation::UUID;

struct SessionDiarizationBeginRequest {
    UUID sessionID;
    UUID attemptID;
    UUID controllerGenerationID;
    double timelineOffsetSeconds = 0;  // seconds of sample 0 on the session timeline
};

struct SessionDiarizationAppendRequest {
    UUID sessionID;
    UUID attemptID;
    UUID controllerGenerationID;
    uint64_t sequenceNumber = 0;
    uint64_t sampleStart = 0;
    std::vector<float> samples;  // 16 kHz mono
};

struct SessionDiarizationFinalizeRequest {
    UUID sessionID;
    UUID attemptID;
    UUID controllerGenerationID;
    uint64_t authoritativeSampleCount = 0;
};

struct SessionDiarizationResetRequest {
    UUID sessionID;
    UUID currentAttemptID;
    UUID replacementAttemptID;
    UUID controllerGenerationID;
};

struct SessionDiarizationAbortRequest {
    UUID sessionID;
    UUID attemptID;
    UUID controllerGenerationID;
};

struct SessionDiarizationWorkerRetirementRequest {
    UUID sessionID;
    UUID attemptID;
    UUID controllerGenerationID;
};

enum class SessionDiarizationWorkerRetirementOutcome { retired, alreadyExited, deferredBusy, superseded };

// What recoverWorker makes of the error a session operation threw.
struct DiarizationWorkerRecoveryResult {
    enum class Case { memoryDeferral, workerRecovered, safeguardExit, resetAndReplay, unrecoverable };
    Case kind = Case::unrecoverable;
    std::optional<SessionDiarizationMemoryDeferralTrigger> trigger;  // memoryDeferral only

    static DiarizationWorkerRecoveryResult memoryDeferral(SessionDiarizationMemoryDeferralTrigger trigger) {
        return {Case::memoryDeferral, trigger};
    }
    static DiarizationWorkerRecoveryResult of(Case kind) { return {kind, std::nullopt}; }
    bool operator==(const DiarizationWorkerRecoveryResult&) const = default;
};

// ---------------------------------------------------------------- final result

struct SpeakerConfidenceTimeline {
    std::vector<std::string> speakerIDs;
    double frameDurationSeconds = 0;
    double timelineOffsetSeconds = 0;
    int64_t frameCount = 0;
    std::vector<float> scores;  // frame-major: frame * speakers + speaker
    std::vector<uint8_t> activeSpeakerCounts;
    std::optional<SilenceCompactionMap> sourceTimeMap;
    bool operator==(const SpeakerConfidenceTimeline&) const = default;
};

struct SessionDiarizationLaneSegment {
    double startTimeSeconds = 0;
    double endTimeSeconds = 0;
    double qualityScore = 0;
    bool operator==(const SessionDiarizationLaneSegment&) const = default;
};

struct SessionDiarizationLane {
    std::string laneID;
    int64_t laneIndex = 0;
    double coalescedSpeechDurationSeconds = 0;
    std::optional<double> firstSpeechTimeSeconds;
    double meanSpeechProbability = 0;
    double maximumSpeechProbability = 0;
    std::vector<SessionDiarizationLaneSegment> segments;
    bool operator==(const SessionDiarizationLane&) const = default;
};

struct SessionDiarizationPerformanceTelemetry {
    std::optional<double> modelLoadSeconds;
    double cumulativeInferenceSeconds = 0;
    std::optional<double> finalizationSeconds;
    double sessionWorkerSeconds = 0;
    uint64_t peakResidentBytes = 0;
    std::optional<uint64_t> peakPhysicalFootprintBytes;
    DiarizationWorkerThermalState worstThermalState = DiarizationWorkerThermalState::unknown;
    bool operator==(const SessionDiarizationPerformanceTelemetry&) const = default;

    // The seven fields as "label=value" separated by one space; an absent
    // optional reads "unavailable".
    std::string logDescription() const;
    // A JSON object keyed by the field names, absent optionals left out; the
    // thermal state as its raw value.
    std::string encodedJSON() const;
    // Throws std::invalid_argument for a missing or mistyped required key or
    // an unknown thermal state.
    static SessionDiarizationPerformanceTelemetry decodeJSON(const std::string& json);
};

struct SessionDiarizationFinalResult {
    UUID sessionID;
    UUID attemptID;
    std::string modelID;
    std::string modelProfileID;
    uint64_t inputSampleCount = 0;
    uint64_t centeredMelFrameCount = 0;
    uint64_t outputFrameCount = 0;
    double outputFrameDurationSeconds = 0;
    std::vector<SessionDiarizationLane> lanes;
    SpeakerConfidenceTimeline speakerConfidenceTimeline;
    std::optional<SessionDiarizationPerformanceTelemetry> performanceTelemetry;
    // The telemetry never takes part: two runs of the same audio are equal.
    bool operator==(const SessionDiarizationFinalResult& other) const;

    // The result of a session diarized on compacted audio with its lane
    // segments in source time, split at every removed silence; the timeline
    // stays in compact time and carries the map. Throws
    // SilenceCompactionError invalidMap when map and result disagree.
    SessionDiarizationFinalResult mappedToSourceTime(int64_t sourceFrameCount,
                                                     const std::vector<SilenceCompactionMap::Span>& spans) const;
};

// ------------------------------------------------------- the controller's error

// The live diarization controller's one error; its audio reader throws it too.
class SessionDiarizationControllerError : public Error {
public:
    enum class Kind {
        selectedTrackUnavailable,
        duplicateSegment,
        authoritativeExtentMismatch,
        workerCoverageMismatch,
        timelineOverlap,
        finalizationFailed,
        sessionNotFound,
        invalidAudioFormat,
        invalidSourceRange,
        invalidCanonicalAudio,
        invalidTimeline,
        audioFileMissing,
        replayBudgetExhausted,
        resourceRecoveryExhausted,
    };
    // The cases without a payload.
    explicit SessionDiarizationControllerError(Kind kind);

    static SessionDiarizationControllerError selectedTrackUnavailable(AudioTrackKind track);
    static SessionDiarizationControllerError duplicateSegment(int64_t segmentIndex);
    static SessionDiarizationControllerError authoritativeExtentMismatch(int64_t segmentIndex, int64_t expected,
                                                                         int64_t actual);
    static SessionDiarizationControllerError workerCoverageMismatch(uint64_t expected, uint64_t actual);
    static SessionDiarizationControllerError timelineOverlap(int64_t segmentIndex, uint64_t expectedSampleStart,
                                                             uint64_t actualSampleStart);
    static SessionDiarizationControllerError finalizationFailed(std::string message);

    Kind kind() const noexcept { return kind_; }
    // The payload of the case; zero or empty where the case has none.
    std::optional<AudioTrackKind> track() const noexcept { return track_; }
    int64_t segmentIndex() const noexcept { return segmentIndex_; }
    int64_t expectedFrames() const noexcept { return expectedFrames_; }   // authoritativeExtentMismatch
    int64_t actualFrames() const noexcept { return actualFrames_; }
    uint64_t expectedSamples() const noexcept { return expectedSamples_; }  // coverage, overlap
    uint64_t actualSamples() const noexcept { return actualSamples_; }
    const std::string& detail() const noexcept { return detail_; }

    // Same case, equal payloads.
    bool operator==(const SessionDiarizationControllerError& other) const;

private:
    SessionDiarizationControllerError(Kind kind, std::string description);
    Kind kind_;
    std::optional<AudioTrackKind> track_;
    int64_t segmentIndex_ = 0;
    int64_t expectedFrames_ = 0;
    int64_t actualFrames_ = 0;
    uint64_t expectedSamples_ = 0;
    uint64_t actualSamples_ = 0;
    std::string detail_;
};

}  // namespace velnor
