#include "speech/diarization/diarization_session_reply_validator.h"

#include <cmath>

namespace velnor {

namespace {

using ClientError = DiarizationWorkerClientError;

bool isFiniteAndNotNegative(double value) { return std::isfinite(value) && !(value < 0); }

// The coverage rule for a failed reply: empty counts without samples, the
// centred frame count of the samples otherwise, frames of exactly 0.01 s.
bool isCoherent(const DiarizationWorkerCoverage& coverage) {
    if (coverage.outputFrameDurationSeconds != kDiarizationFrameDurationSeconds) return false;
    const uint64_t accepted = coverage.acceptedSampleCount;
    if (accepted == 0)
        return coverage.centeredMelFrameCount == 0 && coverage.finalizedOutputFrameCount == 0 &&
               coverage.tentativeOutputFrameCount == 0;
    if (accepted > kDiarizationMaximumAttemptSamples) return false;
    const uint64_t expected = (accepted + 512 - 400) / 160 + 1;
    return coverage.centeredMelFrameCount == expected && coverage.finalizedOutputFrameCount <= expected &&
           coverage.tentativeOutputFrameCount <= expected;
}

}  // namespace

void DiarizationWorkerSessionReplyValidator::validate(const DiarizationWorkerSessionReply& reply,
                                                      const Context& context) {
    const auto& envelope = context.envelope;
    if (reply.protocolVersion != kDiarizationWorkerProtocolVersion || reply.requestID != envelope.requestID ||
        reply.clientInstanceID != envelope.clientInstanceID ||
        reply.connectionBindingID != envelope.connectionBindingID ||
        reply.workerGenerationID != envelope.expectedWorkerGenerationID ||
        reply.processIdentifier != context.processIdentifier)
        throw ClientError::protocolViolation("The session reply fencing identities did not match the request.");

    const auto& expected = reply.failure && context.expectedFailureSession ? context.expectedFailureSession
                                                                           : context.expectedSession;
    if (reply.session != expected)
        throw ClientError::protocolViolation("The session reply attempt identity did not match its outcome.");

    validateTelemetry(reply.telemetry);
    if (!reply.failure) return;
    if (reply.result) throw ClientError::protocolViolation("A failed reply carried a successful result.");
    if (reply.coverage && !isCoherent(*reply.coverage))
        throw ClientError::protocolViolation("The worker returned invalid source or frame coverage.");
    throw ClientError::workerFailure(*reply.failure, std::nullopt);
}

void DiarizationWorkerSessionReplyValidator::validateTelemetry(const DiarizationWorkerTelemetry& telemetry) {
    const bool sane = isFiniteAndNotNegative(telemetry.cumulativeInferenceSeconds) &&
                      isFiniteAndNotNegative(telemetry.sessionWorkerSeconds) &&
                      (!telemetry.modelLoadSeconds || isFiniteAndNotNegative(*telemetry.modelLoadSeconds)) &&
                      (!telemetry.finalizationSeconds || isFiniteAndNotNegative(*telemetry.finalizationSeconds));
    if (!sane) throw ClientError::protocolViolation("The worker telemetry was malformed.");
}

bool isDiarizationIntegrityError(const std::exception_ptr& error) noexcept {
    if (!error) return false;
    try {
        std::rethrow_exception(error);
    } catch (const ClientError& e) {
        return e.kind() == ClientError::Kind::protocolViolation || e.kind() == ClientError::Kind::invalidOutput;
    } catch (...) {
        return false;
    }
}

bool provesDiarizationSafeguardExit(const VelnorModelWorkerExitReport& report,
                                    const std::optional<UUID>& workerGenerationID) noexcept {
    if (!workerGenerationID) return false;
    if (report.workerGenerationID != workerGenerationID) return false;
    if (report.workerKind != VelnorModelWorkerKind::diarization) return false;
    if (report.reason != VelnorModelWorkerExitReason::childExited || !report.reapConfirmed) return false;
    if (report.terminationKind != VelnorModelWorkerTerminationKind::exited || !report.terminationStatus) return false;
    const int32_t status = *report.terminationStatus;
    return status == 132 || status == 133 || status == 135 || status == 136;
}

}  // namespace velnor
