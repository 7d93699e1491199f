#include "speech/transcription_client/parakeet_worker_client_error.h"

#include <utility>

#include "speech/records/wire_enum.h"

namespace velnor {

namespace {

using Code = ParakeetWorkerFailureCode;

constexpr const char* kMemoryLimitMessage =
    "Velnor stopped the transcription worker because it exceeded its memory safety limit. Your recording and "
    "completed transcript work are safe. Retry when more memory is available.";
constexpr const char* kMemorySamplingMessage =
    "Velnor stopped the transcription worker because its memory use could not be monitored safely. Your recording "
    "and completed transcript work are safe. Retry transcription later.";
constexpr const char* kExitedMessage = "The Parakeet transcription worker exited before completing the request.";
constexpr const char* kUnconfirmedMessage =
    "Transcription stopped making progress and Velnor could not confirm that the model worker exited. Your "
    "recording and completed transcript work are safe. Quit and reopen Velnor to resume.";
constexpr const char* kAdmissionClosedMessage =
    "Local transcription is paused because a previous model operation may still be running. Quit and reopen Velnor "
    "to resume safely.";

std::string exitedMessage(const std::optional<ParakeetWorkerFailureDiagnostics>& diagnostics) {
    if (diagnostics && diagnostics->code == Code::memoryLimitExceeded) return kMemoryLimitMessage;
    if (diagnostics && diagnostics->code == Code::memorySamplingUnavailable) return kMemorySamplingMessage;
    return kExitedMessage;
}

}  // namespace

ParakeetWorkerFailureDiagnostics ParakeetWorkerFailureDiagnostics::from(const ParakeetWorkerFailure& failure) {
    return {failure.code, failure.phase, failure.underlyingError};
}

ParakeetWorkerClientError::ParakeetWorkerClientError(Kind kind, std::string description)
    : Error(description), kind_(kind) {}

ParakeetWorkerClientError ParakeetWorkerClientError::invalidCanonicalAudio(std::string detail) {
    ParakeetWorkerClientError e(Kind::invalidCanonicalAudio,
                                "The Parakeet worker received invalid canonical audio. " + detail);
    e.detail_ = std::move(detail);
    return e;
}

ParakeetWorkerClientError ParakeetWorkerClientError::protocolViolation(std::string detail) {
    ParakeetWorkerClientError e(Kind::protocolViolation, "The Parakeet worker returned an invalid response. " + detail);
    e.detail_ = std::move(detail);
    return e;
}

ParakeetWorkerClientError ParakeetWorkerClientError::serviceUnavailable(std::string detail) {
    ParakeetWorkerClientError e(Kind::serviceUnavailable,
                                "The Parakeet transcription worker is unavailable. " + detail);
    e.detail_ = std::move(detail);
    return e;
}

ParakeetWorkerClientError ParakeetWorkerClientError::workerExited(
    std::optional<UUID> workerGenerationID, std::optional<ParakeetWorkerFailureDiagnostics> diagnostics) {
    ParakeetWorkerClientError e(Kind::workerExited, exitedMessage(diagnostics));
    e.workerGenerationID_ = std::move(workerGenerationID);
    e.diagnostics_ = std::move(diagnostics);
    return e;
}

ParakeetWorkerClientError ParakeetWorkerClientError::terminationUnconfirmed(
    std::optional<UUID> workerGenerationID, std::optional<ParakeetWorkerFailureDiagnostics> diagnostics) {
    ParakeetWorkerClientError e(Kind::terminationUnconfirmed, kUnconfirmedMessage);
    e.workerGenerationID_ = std::move(workerGenerationID);
    e.diagnostics_ = std::move(diagnostics);
    return e;
}

ParakeetWorkerClientError ParakeetWorkerClientError::workerFailure(ParakeetWorkerFailure failure) {
    ParakeetWorkerClientError e(Kind::workerFailure, "The Parakeet transcription worker failed during " +
                                                         std::string(rawValueOf(failure.phase)) + ": " +
                                                         failure.message);
    e.failure_ = std::move(failure);
    return e;
}

ParakeetWorkerClientError ParakeetWorkerClientError::inferenceAdmissionClosed() {
    return ParakeetWorkerClientError(Kind::inferenceAdmissionClosed, kAdmissionClosedMessage);
}

bool ParakeetWorkerClientError::isMemoryFailure() const noexcept {
    return kind_ == Kind::workerExited && diagnostics_ &&
           (diagnostics_->code == Code::memoryLimitExceeded || diagnostics_->code == Code::memorySamplingUnavailable);
}

bool ParakeetWorkerClientError::operator==(const ParakeetWorkerClientError& other) const {
    return kind_ == other.kind_ && detail_ == other.detail_ && workerGenerationID_ == other.workerGenerationID_ &&
           diagnostics_ == other.diagnostics_ && failure_ == other.failure_;
}

}  // namespace velnor
