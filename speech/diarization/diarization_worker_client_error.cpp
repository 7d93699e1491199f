#include "speech/diarization/diarization_worker_client_error.h"

#include <array>
#include <utility>

namespace velnor {

namespace {

using Reason = DiarizationWorkerRecoveryReason;
using Operation = DiarizationRecoveryOperation;

constexpr std::array kReasons{
    std::pair{Reason::connectionInvalidated, std::string_view("connectionInvalidated")},
    std::pair{Reason::supervisorInterrupted, std::string_view("supervisorInterrupted")},
    std::pair{Reason::proxyError, std::string_view("proxyError")},
    std::pair{Reason::requestTimeout, std::string_view("requestTimeout")},
    std::pair{Reason::retirementTimeout, std::string_view("retirementTimeout")},
    std::pair{Reason::retirementUnconfirmed, std::string_view("retirementUnconfirmed")},
    std::pair{Reason::abortFailed, std::string_view("abortFailed")},
    std::pair{Reason::retirementBusy, std::string_view("retirementBusy")},
    std::pair{Reason::callerCancelled, std::string_view("callerCancelled")},
    std::pair{Reason::protocolIntegrityFailure, std::string_view("protocolIntegrityFailure")},
};

constexpr std::array kOperations{
    std::pair{Operation::none, std::string_view("none")},
    std::pair{Operation::handshake, std::string_view("handshake")},
    std::pair{Operation::begin, std::string_view("begin")},
    std::pair{Operation::append, std::string_view("append")},
    std::pair{Operation::finalize, std::string_view("finalize")},
    std::pair{Operation::reset, std::string_view("reset")},
    std::pair{Operation::abort, std::string_view("abort")},
    std::pair{Operation::retirement, std::string_view("retirement")},
    std::pair{Operation::confidencePage, std::string_view("confidence_page")},
};

template <class Table, class E>
std::string_view lookupRaw(const Table& table, E value) {
    for (const auto& [v, raw] : table)
        if (v == value) return raw;
    return {};
}

template <class E, class Table>
std::optional<E> lookupCase(const Table& table, std::string_view raw) {
    for (const auto& [v, r] : table)
        if (r == raw) return v;
    return std::nullopt;
}

constexpr std::string_view kAudioPrefix = "The speaker-separation worker received invalid audio. ";
constexpr std::string_view kConfigurationPrefix = "The speaker-separation request was not configured safely. ";
constexpr std::string_view kResponsePrefix = "The speaker-separation worker returned an invalid response. ";
constexpr std::string_view kUnavailablePrefix = "The speaker-separation worker is unavailable. ";
constexpr std::string_view kExited = "The speaker-separation worker exited before completing the request.";
constexpr std::string_view kUnconfirmed =
    "Velnor could not confirm that the speaker-separation worker exited. Quit and reopen Velnor before retrying this "
    "session.";
constexpr std::string_view kAdmissionClosed =
    "Speaker separation is paused because a previous worker may still be running. Quit and reopen Velnor before "
    "retrying.";

std::string retiredSentence(LocalSpeechResourceAdmissionReason reason) {
    switch (reason) {
        case LocalSpeechResourceAdmissionReason::memory:
            return "Your recording is saved. Transcription will resume automatically. Closing other apps may help.";
        case LocalSpeechResourceAdmissionReason::thermal:
        case LocalSpeechResourceAdmissionReason::thermalAndMemory:
            return "Your recording is saved. Transcription will resume when your Mac cools down.";
        case LocalSpeechResourceAdmissionReason::unavailable:
        case LocalSpeechResourceAdmissionReason::recovering:
            return "Your recording is saved. Transcription will resume automatically.";
    }
    return "Your recording is saved. Transcription will resume automatically.";
}

std::string withPrefix(std::string_view prefix, const std::string& detail) {
    std::string text(prefix);
    text += detail;
    return text;
}

}  // namespace

std::string_view rawValue(DiarizationWorkerRecoveryReason reason) noexcept { return lookupRaw(kReasons, reason); }
std::string_view rawValue(DiarizationRecoveryOperation operation) noexcept {
    return lookupRaw(kOperations, operation);
}
std::optional<DiarizationWorkerRecoveryReason> diarizationRecoveryReason(std::string_view raw) noexcept {
    return lookupCase<Reason>(kReasons, raw);
}
std::optional<DiarizationRecoveryOperation> diarizationRecoveryOperation(std::string_view raw) noexcept {
    return lookupCase<Operation>(kOperations, raw);
}

DiarizationWorkerClientError::DiarizationWorkerClientError(Kind kind, std::string description)
    : Error(description), kind_(kind) {}

DiarizationWorkerClientError DiarizationWorkerClientError::invalidAudio(std::string detail) {
    DiarizationWorkerClientError e(Kind::invalidAudio, withPrefix(kAudioPrefix, detail));
    e.detail_ = std::move(detail);
    return e;
}

DiarizationWorkerClientError DiarizationWorkerClientError::invalidConfiguration(std::string detail) {
    DiarizationWorkerClientError e(Kind::invalidConfiguration, withPrefix(kConfigurationPrefix, detail));
    e.detail_ = std::move(detail);
    return e;
}

DiarizationWorkerClientError DiarizationWorkerClientError::protocolViolation(std::string detail) {
    DiarizationWorkerClientError e(Kind::protocolViolation, withPrefix(kResponsePrefix, detail));
    e.detail_ = std::move(detail);
    return e;
}

DiarizationWorkerClientError DiarizationWorkerClientError::invalidOutput(std::string detail) {
    DiarizationWorkerClientError e(Kind::invalidOutput, withPrefix(kResponsePrefix, detail));
    e.detail_ = std::move(detail);
    return e;
}

DiarizationWorkerClientError DiarizationWorkerClientError::serviceUnavailable(std::string detail) {
    DiarizationWorkerClientError e(Kind::serviceUnavailable, withPrefix(kUnavailablePrefix, detail));
    e.detail_ = std::move(detail);
    return e;
}

DiarizationWorkerClientError DiarizationWorkerClientError::workerExited(std::optional<UUID> workerGenerationID) {
    DiarizationWorkerClientError e(Kind::workerExited, std::string(kExited));
    e.workerGenerationID_ = workerGenerationID;
    return e;
}

DiarizationWorkerClientError DiarizationWorkerClientError::resourceRetired(LocalSpeechResourceAdmissionReason reason,
                                                                           std::optional<UUID> workerGenerationID) {
    DiarizationWorkerClientError e(Kind::resourceRetired, retiredSentence(reason));
    e.resourceReason_ = reason;
    e.workerGenerationID_ = workerGenerationID;
    return e;
}

DiarizationWorkerClientError DiarizationWorkerClientError::terminationUnconfirmed(
    std::optional<UUID> workerGenerationID) {
    DiarizationWorkerClientError e(Kind::terminationUnconfirmed, std::string(kUnconfirmed));
    e.workerGenerationID_ = workerGenerationID;
    return e;
}

DiarizationWorkerClientError DiarizationWorkerClientError::workerFailure(
    DiarizationWorkerFailure failure, std::optional<DiarizationWorkerClientTelemetry> telemetry) {
    std::string text = "The speaker-separation worker failed during ";
    text += rawValueOf(failure.phase);
    text += ": ";
    text += failure.message;
    DiarizationWorkerClientError e(Kind::workerFailure, std::move(text));
    e.failure_ = std::move(failure);
    e.telemetry_ = std::move(telemetry);
    return e;
}

DiarizationWorkerClientError DiarizationWorkerClientError::recoveryRequired(DiarizationWorkerRecoveryFailure failure) {
    DiarizationWorkerClientError e(Kind::recoveryRequired, std::string(kUnconfirmed));
    e.recoveryFailure_ = std::move(failure);
    return e;
}

DiarizationWorkerClientError DiarizationWorkerClientError::inferenceAdmissionClosed() {
    return DiarizationWorkerClientError(Kind::inferenceAdmissionClosed, std::string(kAdmissionClosed));
}

bool DiarizationWorkerClientError::operator==(const DiarizationWorkerClientError& other) const {
    return kind_ == other.kind_ && detail_ == other.detail_ && workerGenerationID_ == other.workerGenerationID_ &&
           resourceReason_ == other.resourceReason_ && failure_ == other.failure_ && telemetry_ == other.telemetry_ &&
           recoveryFailure_ == other.recoveryFailure_;
}

}  // namespace velnor
