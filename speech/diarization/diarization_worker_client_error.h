#pragma once

// The diarization worker client's error and the small records of its
// recovery vocabulary: why a worker generation must be recovered, during
// which operation, and what a validated handshake proves.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "model/error.h"
#include "platform/foundation/uuid.h"
#include "speech/admission/local_speech_admission_reason.h"
#include "speech/records/diarization_records.h"

namespace velnor {

enum class DiarizationWorkerRecoveryReason {
    connectionInvalidated,
    supervisorInterrupted,
    proxyError,
    requestTimeout,
    retirementTimeout,
    retirementUnconfirmed,
    abortFailed,
    retirementBusy,
    callerCancelled,
    protocolIntegrityFailure,
};

// The worker operation during which a generation failed.
enum class DiarizationRecoveryOperation { none, handshake, begin, append, finalize, reset, abort, retirement, confidencePage };

// Raw values: the case names for reasons; "none" ... "confidence_page" for
// operations. Other strings give none.
std::string_view rawValue(DiarizationWorkerRecoveryReason reason) noexcept;
std::string_view rawValue(DiarizationRecoveryOperation operation) noexcept;
std::optional<DiarizationWorkerRecoveryReason> diarizationRecoveryReason(std::string_view raw) noexcept;
std::optional<DiarizationRecoveryOperation> diarizationRecoveryOperation(std::string_view raw) noexcept;

// Why a connection's worker generation must be recovered.
struct DiarizationWorkerRecoveryFailure {
    UUID connectionID;
    std::optional<UUID> workerGenerationID;  // when a handshake had proven one
    DiarizationWorkerRecoveryReason reason = DiarizationWorkerRecoveryReason::connectionInvalidated;
    DiarizationRecoveryOperation operation = DiarizationRecoveryOperation::none;
    std::optional<DiarizationWorkerSessionIdentity> session;  // the session that was active

    bool operator==(const DiarizationWorkerRecoveryFailure&) const = default;
};

// The two facts a validated handshake proves.
struct DiarizationWorkerHandshakeIdentity {
    UUID workerGenerationID;
    int32_t processIdentifier = 0;

    bool operator==(const DiarizationWorkerHandshakeIdentity&) const = default;
};

// Rides in workerFailure: which generation and process failed, and its
// telemetry.
struct DiarizationWorkerClientTelemetry {
    UUID workerGenerationID;
    int32_t processIdentifier = 0;
    DiarizationWorkerTelemetry worker;

    bool operator==(const DiarizationWorkerClientTelemetry&) const = default;
};

class DiarizationWorkerClientError : public Error {
public:
    enum class Kind {
        invalidAudio,
        invalidConfiguration,
        protocolViolation,
        invalidOutput,
        serviceUnavailable,
        workerExited,
        resourceRetired,
        terminationUnconfirmed,
        workerFailure,
        recoveryRequired,
        inferenceAdmissionClosed,
    };

    static DiarizationWorkerClientError invalidAudio(std::string detail);
    static DiarizationWorkerClientError invalidConfiguration(std::string detail);
    static DiarizationWorkerClientError protocolViolation(std::string detail);
    static DiarizationWorkerClientError invalidOutput(std::string detail);
    static DiarizationWorkerClientError serviceUnavailable(std::string detail);
    static DiarizationWorkerClientError workerExited(std::optional<UUID> workerGenerationID);
    static DiarizationWorkerClientError resourceRetired(LocalSpeechResourceAdmissionReason reason,
                                                        std::optional<UUID> workerGenerationID);
    static DiarizationWorkerClientError terminationUnconfirmed(std::optional<UUID> workerGenerationID);
    static DiarizationWorkerClientError workerFailure(DiarizationWorkerFailure failure,
                                                      std::optional<DiarizationWorkerClientTelemetry> telemetry);
    static DiarizationWorkerClientError recoveryRequired(DiarizationWorkerRecoveryFailure failure);
    static DiarizationWorkerClientError inferenceAdmissionClosed();

    Kind kind() const noexcept { return kind_; }
    // The detail of the five detail-carrying cases; empty otherwise.
    const std::string& detail() const noexcept { return detail_; }
    const std::optional<UUID>& workerGenerationID() const noexcept { return workerGenerationID_; }
    std::optional<LocalSpeechResourceAdmissionReason> resourceReason() const noexcept { return resourceReason_; }
    const std::optional<DiarizationWorkerFailure>& failure() const noexcept { return failure_; }
    const std::optional<DiarizationWorkerClientTelemetry>& telemetry() const noexcept { return telemetry_; }
    const std::optional<DiarizationWorkerRecoveryFailure>& recoveryFailure() const noexcept { return recoveryFailure_; }

    // Equal when the case and every payload are equal.
    bool operator==(const DiarizationWorkerClientError& other) const;

private:
    DiarizationWorkerClientError(Kind kind, std::string description);

    Kind kind_;
    std::string detail_;
    std::optional<UUID> workerGenerationID_;
    std::optional<LocalSpeechResourceAdmissionReason> resourceReason_;
    std::optional<DiarizationWorkerFailure> failure_;
    std::optional<DiarizationWorkerClientTelemetry> telemetry_;
    std::optional<DiarizationWorkerRecoveryFailure> recoveryFailure_;
};

}  // namespace velnor
