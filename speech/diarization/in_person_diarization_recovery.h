#pragma once

// An in-person session whose diarization needs a relaunch of the application
// keeps a relaunch requirement (the recovery claim) and the legacy pressure
// retry budget in "diarization-retry-checkpoint.json" in its recordings
// folder; at the next launch one automatic resume is claimed against it.

#include <cstdint>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "model/error.h"
#include "platform/foundation/clock.h"
#include "platform/foundation/date.h"
#include "platform/foundation/uuid.h"

namespace velnor {

using platform::foundation::Date;
using platform::foundation::UUID;

struct InPersonDiarizationAdmissionPolicy {
    struct RetryBudget {
        static constexpr int64_t kMaximumCompletedRetries = 3;
        int64_t completedRetryCount = 0;  // a legacy count, carried unchanged
        bool operator==(const RetryBudget&) const = default;
    };
};

enum class InPersonDiarizationRecoveryReason { terminationUnconfirmed, inferenceAdmissionClosed };

// "termination_unconfirmed", "inference_admission_closed".
const char* rawValue(InPersonDiarizationRecoveryReason reason) noexcept;

class InPersonDiarizationRetryCheckpointError : public Error {
public:
    enum class Kind { invalidVersion, sessionMismatch, invalidRecoveryClaim };
    explicit InPersonDiarizationRetryCheckpointError(Kind kind);
    Kind kind() const noexcept { return kind_; }

private:
    Kind kind_;
};

struct InPersonDiarizationRecoveryClaim {
    enum class Disposition { relaunchRequired, resumeClaimed };

    UUID markerID;
    InPersonDiarizationRecoveryReason reason = InPersonDiarizationRecoveryReason::terminationUnconfirmed;
    Disposition disposition = Disposition::relaunchRequired;
    std::optional<UUID> resumeAttemptID;
    int64_t automaticResumeClaimCount = 0;
    Date requiredAt;
    std::optional<Date> claimedAt;
    bool operator==(const InPersonDiarizationRecoveryClaim&) const = default;

    // Claims one automatic resume; invalidRecoveryClaim (and no change) when
    // one is already claimed.
    void claimAutomaticResume(const UUID& attemptID, Date now);
    // Throws invalidRecoveryClaim when the claim breaks its validity rule.
    void validate() const;
};

// "relaunch_required", "resume_claimed".
const char* rawValue(InPersonDiarizationRecoveryClaim::Disposition disposition) noexcept;

// What the session store does with a diarization failure of an in-person
// session.
struct InPersonDiarizationFailureRoute {
    enum class Case { relaunch, completeWithoutSpeakerLabels, propagate };
    Case kind = Case::propagate;
    std::optional<InPersonDiarizationRecoveryReason> reason;  // relaunch only
    bool operator==(const InPersonDiarizationFailureRoute&) const = default;
};

// Sorts an error of the diarization step; never throws.
InPersonDiarizationFailureRoute inPersonDiarizationRecoveryReason(const std::exception_ptr& error) noexcept;

struct InPersonDiarizationRetryCheckpoint {
    static constexpr int64_t kCurrentVersion = 2;

    int64_t version = kCurrentVersion;
    UUID sessionID;
    InPersonDiarizationAdmissionPolicy::RetryBudget pressureRetryBudget;
    std::optional<InPersonDiarizationRecoveryClaim> recoveryClaim;
    Date updatedAt;
    bool operator==(const InPersonDiarizationRetryCheckpoint&) const = default;

    // Version 2, the session, no retries spent, no claim.
    static InPersonDiarizationRetryCheckpoint fresh(const UUID& sessionID, Date now);
};

class InPersonDiarizationRetryCheckpointStore {
public:
    static constexpr const char* kFileName = "diarization-retry-checkpoint.json";

    // The clock stamps fresh checkpoints; the system clock by default.
    explicit InPersonDiarizationRetryCheckpointStore(std::filesystem::path directory,
                                                     std::shared_ptr<platform::foundation::Clock> clock = nullptr);

    const std::filesystem::path& directory() const noexcept { return directory_; }
    std::filesystem::path path() const { return directory_ / kFileName; }

    // The session's checkpoint; a fresh one when there is no file (nothing
    // is written). A version-1 file is rewritten as version 2. Read,
    // decoding and check failures are thrown and leave the file unchanged.
    InPersonDiarizationRetryCheckpoint load(const UUID& sessionID) const;
    // Checks and writes the checkpoint atomically (0600), creating the
    // folder when needed; updatedAt is written as given.
    void save(const InPersonDiarizationRetryCheckpoint& checkpoint) const;
    // Removes the file; no file is no error.
    void deleteCheckpoint() const;
    // Moves an unreadable file aside (a name with ".unreadable-<time>" in
    // the same folder) instead of deleting it; returns the new path, or none
    // when there was no file.
    std::optional<std::filesystem::path> setAsideCheckpoint() const;

    // The file's bytes for a checkpoint, and the checkpoint of file bytes
    // (no version, session or claim checks).
    static std::string encode(const InPersonDiarizationRetryCheckpoint& checkpoint);
    static InPersonDiarizationRetryCheckpoint decode(std::string_view bytes);

private:
    std::filesystem::path directory_;
    std::shared_ptr<platform::foundation::Clock> clock_;
};

}  // namespace velnor
