#pragma once

// The transcription worker client's one error type, and the structured cause
// of a worker end that two of its cases carry.

#include <optional>
#include <string>

#include "model/error.h"
#include "platform/foundation/uuid.h"
#include "speech/records/parakeet_failure.h"

namespace velnor {

using platform::foundation::UUID;

struct ParakeetWorkerFailureDiagnostics {
    ParakeetWorkerFailureCode code = ParakeetWorkerFailureCode::internalFailure;
    ParakeetWorkerFailurePhase phase = ParakeetWorkerFailurePhase::workerLifecycle;
    std::optional<ParakeetWorkerUnderlyingError> underlyingError;

    bool operator==(const ParakeetWorkerFailureDiagnostics&) const = default;

    // Keeps code, phase and underlying error of a worker's failure record.
    static ParakeetWorkerFailureDiagnostics from(const ParakeetWorkerFailure& failure);
};

class ParakeetWorkerClientError : public Error {
public:
    enum class Kind {
        invalidCanonicalAudio,
        protocolViolation,
        serviceUnavailable,
        workerExited,
        terminationUnconfirmed,
        workerFailure,
        inferenceAdmissionClosed,
    };

    static ParakeetWorkerClientError invalidCanonicalAudio(std::string detail);
    static ParakeetWorkerClientError protocolViolation(std::string detail);
    static ParakeetWorkerClientError serviceUnavailable(std::string detail);
    static ParakeetWorkerClientError workerExited(std::optional<UUID> workerGenerationID,
                                                  std::optional<ParakeetWorkerFailureDiagnostics> diagnostics = {});
    static ParakeetWorkerClientError terminationUnconfirmed(
        std::optional<UUID> workerGenerationID, std::optional<ParakeetWorkerFailureDiagnostics> diagnostics = {});
    static ParakeetWorkerClientError workerFailure(ParakeetWorkerFailure failure);
    static ParakeetWorkerClientError inferenceAdmissionClosed();

    Kind kind() const noexcept { return kind_; }
    // The text of the three text-carrying cases; empty otherwise.
    const std::string& detail() const noexcept { return detail_; }
    const std::optional<UUID>& workerGenerationID() const noexcept { return workerGenerationID_; }
    const std::optional<ParakeetWorkerFailureDiagnostics>& diagnostics() const noexcept { return diagnostics_; }
    const std::optional<ParakeetWorkerFailure>& failure() const noexcept { return failure_; }

    // A worker end caused by the worker's memory safeguard.
    bool isMemoryFailure() const noexcept;

    bool operator==(const ParakeetWorkerClientError& other) const;

private:
    ParakeetWorkerClientError(Kind kind, std::string description);

    Kind kind_;
    std::string detail_;
    std::optional<UUID> workerGenerationID_;
    std::optional<ParakeetWorkerFailureDiagnostics> diagnostics_;
    std::optional<ParakeetWorkerFailure> failure_;
};

}  // namespace velnor
