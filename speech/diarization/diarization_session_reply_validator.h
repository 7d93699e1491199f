#pragma once

// Every decoded session reply passes here before any of its content is
// believed: it must answer the request that was sent, on this connection,
// from the proven worker process, about the expected attempt, with sane
// telemetry; a failed reply must carry no result and a coherent coverage,
// and then becomes the client error workerFailure. Validation changes no
// state.

#include <cstdint>
#include <exception>
#include <optional>

#include "speech/diarization/diarization_worker_client_error.h"
#include "speech/records/diarization_records.h"

namespace velnor {

struct DiarizationWorkerSessionReplyValidator {
    struct Context {
        DiarizationWorkerRequestEnvelope envelope;  // of the request the reply answers
        int32_t processIdentifier = 0;              // proven by the connection's handshake
        std::optional<DiarizationWorkerSessionIdentity> expectedSession;
        std::optional<DiarizationWorkerSessionIdentity> expectedFailureSession;  // a failed reply names this instead
    };

    // Returns when the reply may be used; otherwise throws
    // DiarizationWorkerClientError: protocolViolation, or workerFailure with
    // the reply's failure and no telemetry.
    static void validate(const DiarizationWorkerSessionReply& reply, const Context& context);
    static void validateTelemetry(const DiarizationWorkerTelemetry& telemetry);
};

// protocolViolation and invalidOutput of the client error, nothing else.
bool isDiarizationIntegrityError(const std::exception_ptr& error) noexcept;

// Whether the report proves that generation ended by one of the worker's own
// resource safeguards (statuses 132, 133, 135, 136); never for an absent id.
bool provesDiarizationSafeguardExit(const VelnorModelWorkerExitReport& report,
                                    const std::optional<UUID>& workerGenerationID) noexcept;

}  // namespace velnor
