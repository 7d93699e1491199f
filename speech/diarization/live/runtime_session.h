#pragma once

// The live diarization controller's state of one recording: its runtime
// session, the registered segments of the one diarized track, the worker
// ownership, and the candidates of the operations the drain loop chooses.
// Plain values; the controller reads a copy and writes the whole value back.

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <variant>
#include <vector>

#include <QCoroTask>

#include "platform/async/continuation.h"
#include "platform/foundation/date.h"
#include "speech/admission/local_speech_admission_reason.h"
#include "speech/admission/transcription_compute_headroom.h"
#include "speech/diarization/diarization_recovery_summary.h"
#include "speech/diarization/live/session_diarization_audio_reader.h"
#include "speech/diarization/session_diarization.h"
#include "speech/durable/durable_records.h"
#include "speech/durable/silence_compaction.h"

namespace velnor {

// The trigger of a raw value ("system_warning", "system_urgent",
// "worker_memory_limit", "worker_system_pressure"); none for another text.
std::optional<SessionDiarizationMemoryDeferralTrigger> sessionDiarizationMemoryDeferralTrigger(const std::string& raw);

// Why a caller seals the live segments; logged by case name.
enum class SessionDiarizationSealReason { paused, routeSwitch, stopped, termination };
const char* caseName(SessionDiarizationSealReason reason) noexcept;

// How much of a recorded track is committed to its file.
struct SessionDiarizationCommittedExtent {
    int64_t frameCount = 0;
    double sampleRate = 0;  // the rate the count is given in
};
using SessionDiarizationCommittedExtentProvider =
    std::function<QCoro::Task<std::optional<SessionDiarizationCommittedExtent>>()>;

struct SegmentKey {
    int64_t segmentIndex = 0;
    AudioTrackKind sourceTrack = AudioTrackKind::mic;
    bool operator==(const SegmentKey&) const = default;
    auto operator<=>(const SegmentKey&) const = default;
};

struct RuntimeSegment {
    SegmentKey key;
    std::filesystem::path audioURL;
    double timelineOffsetSeconds = 0;  // finite, not negative
    int sourceSampleRateHz = 0;
    SessionDiarizationCommittedExtentProvider committedExtent;  // none for authoritative segments
    int64_t committedSourceFrameCount = 0;                      // never decreases while open
    int64_t deliveredSourceFrameCount = 0;                      // read into appends of this attempt
    std::optional<int64_t> sealedSourceFrameCount;               // the final count once sealed
    bool canonicalStreamFinalized = false;                       // the reader's stream was finished
};

struct WorkerOwnership {
    UUID sessionID;
    UUID generationID;
    UUID attemptID;
    bool operator==(const WorkerOwnership&) const = default;
};

struct BeginCandidate {
    UUID sessionID;
    UUID generationID;
    UUID attemptID;
    double timelineOffsetSeconds = 0;
    bool operator==(const BeginCandidate&) const = default;
};

struct AppendCandidate {
    struct Source {
        SessionDiarizationAudioStreamID streamID;
        std::filesystem::path audioURL;
        int sourceSampleRateHz = 0;
        int64_t sourceStartFrame = 0;
        int64_t sourceEndFrame = 0;
        bool operator==(const Source&) const = default;
    };
    struct FinishStream {
        SessionDiarizationAudioStreamID streamID;
        bool operator==(const FinishStream&) const = default;
    };
    struct TimelineSilence {
        int64_t sampleCount = 0;
        bool operator==(const TimelineSilence&) const = default;
    };
    using Payload = std::variant<Source, FinishStream, TimelineSilence>;

    UUID sessionID;
    UUID generationID;
    UUID attemptID;
    SegmentKey segmentKey;
    Payload payload;
    uint64_t sequenceNumber = 0;
    uint64_t sampleStart = 0;  // timeline position of the first sample
    bool operator==(const AppendCandidate&) const = default;
};

struct FinalizeCandidate {
    UUID sessionID;
    UUID generationID;
    UUID attemptID;
    uint64_t authoritativeSampleCount = 0;
    bool operator==(const FinalizeCandidate&) const = default;
};

struct FailureCandidate {
    UUID sessionID;
    UUID generationID;
    SessionDiarizationControllerError error;
};

using DrainOperation = std::variant<BeginCandidate, AppendCandidate, FinalizeCandidate, FailureCandidate>;
using AppendCandidateResolution = std::variant<AppendCandidate, SessionDiarizationControllerError>;

struct PreparedAppend {
    AppendCandidate candidate;
    std::vector<float> samples;  // 16 kHz, already read
};

struct FinalizationWaiter {
    UUID id;
    platform::async::Continuation<SessionDiarizationFinalResult> continuation;
};

struct RuntimeSession {
    using MemoryPressure = TranscriptionComputeHeadroom::MemoryPressureState;
    using ThermalState = TranscriptionComputeHeadroom::ThermalState;

    UUID generationID;  // sent as controllerGenerationID
    UUID sessionID;
    SessionRecordingMode recordingMode = SessionRecordingMode::inPerson;
    AudioTrackKind sourceTrack = AudioTrackKind::mic;
    UUID attemptID;
    std::vector<RuntimeSegment> segments;  // sorted by segment index
    uint64_t nextSequenceNumber = 0;
    uint64_t acceptedCanonicalSampleCount = 0;  // timeline samples accepted, silence included
    std::optional<SilenceCompactionPolicy> silenceCompactionPolicy;
    bool silencePolicyRecorded = false;
    SilenceCompactor compactor{true};
    uint64_t compactedSampleCount = 0;
    bool compactionFinished = false;
    int64_t replayCount = 0;
    DiarizationSessionRecoverySummary recoverySummary;
    bool clientSessionBegun = false;
    bool beginOperationPending = false;
    bool hasLiveInput = false;
    bool recordingStopped = false;
    bool finalizationRequested = false;
    std::optional<SessionDiarizationFinalResult> finalResult;
    bool finalResultDeliveryReady = false;
    std::exception_ptr terminalError;
    std::vector<FinalizationWaiter> finalizationWaiters;
    std::optional<PreparedAppend> preparedAppend;
    std::optional<LocalSpeechResourceAdmissionReason> resourceWaitReason;
    double resourceRetryDeadline = 0;  // admission clock
    int64_t resourceRestartCount = 0;
    std::optional<double> resourceWaitDeadline;  // admission clock
    std::optional<platform::foundation::Date> resourceWaitWallDeadline;
    std::optional<double> memoryWarningSince;  // memory clock, as every memory field below
    std::optional<SessionDiarizationMemoryDeferralTrigger> memoryDeferralTrigger;
    bool memoryDeferralReady = false;
    std::optional<double> memoryRecoverySince;
    std::optional<double> memoryDeferralWaitDeadline;
    std::optional<double> memoryDeferralAttemptDeadline;
    std::optional<double> memoryDeferralStartedAt;
    std::optional<double> memoryOffloadConfirmedAt;
    std::optional<double> memoryReplayStartedAt;
    std::optional<MemoryPressure> memoryReplayAdmissionPressure;
    std::optional<ThermalState> memoryReplayAdmissionThermal;

    // The segment with that key, or null.
    RuntimeSegment* segment(const SegmentKey& key);
};

}  // namespace velnor
