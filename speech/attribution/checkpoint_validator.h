#pragma once

// The verdict on a saved attribution checkpoint (working transcription,
// diarization result with its version identifier, role assignment): decoded
// and checked in a fixed order, the first failing check decides. The outcome
// says whether the checkpoint resumes, whether only its role assignment is
// unusable, or why it cannot be used, and carries the working transcription
// when an unlabelled transcript can still be recovered from it. Pure.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "speech/attribution/attribution_records.h"

namespace velnor {

struct TwoSpeakerRoleConfirmationCheckpointValidator {
    enum class CoreFailureKind {
        invalidSpeakerCardinality,
        missingWorkingTranscription,
        malformedWorkingTranscription,
        noUsableMicrophoneTranscription,
        missingDiarization,
        malformedDiarization,
        missingDiarizationVersion,
        diarizationFingerprintMismatch,
        invalidDiarizationModelVersion,
        invalidSpeakerID,
        invalidSpeakerEvidence,
        invalidDiarizationTiming,
    };
    struct CoreFailure {
        CoreFailureKind kind = CoreFailureKind::missingWorkingTranscription;
        int64_t actual = 0;  // invalidSpeakerCardinality only: distinct speakers found
        bool operator==(const CoreFailure&) const = default;
    };
    enum class AssignmentFailure { malformed, conflictsWithEmbeddedAssignment, speakerMismatch, invalidSemantics };
    enum class Component { workingTranscription, diarization };
    enum class PersistenceFormat { legacyUnlinked, versionedLinked };

    struct ValidatedCheckpoint {
        PersistedSessionTranscription workingTranscription;
        PersistedDiarizationResult diarization;
        std::vector<std::string> speakerIDs;  // distinct segment speakers, ascending
        std::optional<TwoSpeakerRoleAssignment> assignment;
        std::optional<InPersonTherapistRoleAssignment> therapistRoleAssignment;
        PersistenceFormat persistenceFormat = PersistenceFormat::legacyUnlinked;
        bool operator==(const ValidatedCheckpoint&) const = default;
    };

    struct Outcome {
        enum class Kind { valid, assignmentInvalid, coreInvalid, unsupportedVersion, sourceIdentityMismatch };
        Kind kind = Kind::valid;
        std::optional<ValidatedCheckpoint> checkpoint;  // valid, assignmentInvalid
        std::optional<AssignmentFailure> assignmentFailure;
        std::optional<CoreFailure> coreFailure;
        std::optional<Component> component;  // unsupportedVersion
        std::optional<int64_t> version;       // unsupportedVersion
        std::optional<PersistedSessionTranscription> recoverableTranscription;
        bool operator==(const Outcome&) const = default;
    };

    struct WorkingTranscriptionOutcome {
        enum class Kind { valid, invalid, unsupportedVersion, sourceIdentityMismatch };
        Kind kind = Kind::valid;
        std::optional<PersistedSessionTranscription> transcription;  // valid; the decoded one on a mismatch
        std::optional<CoreFailure> failure;                          // invalid
        std::optional<int64_t> version;                              // unsupportedVersion
        bool operator==(const WorkingTranscriptionOutcome&) const = default;
    };

    static const std::set<int64_t>& supportedWorkingTranscriptionSchemaVersions();
    static const std::set<int64_t>& supportedDiarizationSchemaVersions();

    static Outcome validate(const std::optional<std::string>& workingTranscriptionData,
                            const std::optional<std::string>& diarizationVersionID,
                            const std::optional<std::string>& diarizationData,
                            const std::optional<std::string>& roleAssignmentData,
                            const std::optional<AttributionASRSourceIdentity>& expectedSourceIdentity,
                            const std::optional<UUID>& sessionID, const std::set<int64_t>& allowedSpeakerCounts);

    static WorkingTranscriptionOutcome evaluateWorkingTranscription(const std::optional<std::string>& data,
                                                                    const std::optional<UUID>& expectedSessionID);
};

// Whether the microphone track yields any text that is not blank: the
// condition under which an unlabelled in-person transcript can be recovered.
bool hasUsableMicrophoneTranscription(const PersistedSessionTranscription& transcription);

}  // namespace velnor
