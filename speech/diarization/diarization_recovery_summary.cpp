#include "speech/diarization/diarization_recovery_summary.h"

#include <algorithm>
#include <cmath>

#include "speech/diarization/session_diarization.h"

namespace velnor {

namespace {

using ClientError = DiarizationWorkerClientError;

const char* bucketOfCount(int64_t count) {
    if (count <= 0) return "0";
    if (count == 1) return "1";
    if (count == 2) return "2";
    return "3_plus";
}

const char* replayBucket(int64_t count) {
    if (count <= 0) return "0";
    if (count == 1) return "1";
    return "2_plus";
}

// The product-analytics short-duration bucket of whole seconds.
const char* shortDurationBucket(int64_t seconds) {
    if (seconds < 10) return "lt_10s";
    if (seconds < 30) return "10_29s";
    if (seconds < 60) return "30_59s";
    if (seconds < 120) return "1_2m";
    if (seconds < 300) return "2_5m";
    return "5m_plus";
}

// The cause of an error as the summary records it, and the operation it
// names when it names one.
std::string causeOf(const std::exception_ptr& error, std::optional<DiarizationRecoveryOperation>& named) {
    try {
        if (error) std::rethrow_exception(error);
    } catch (const ClientError& e) {
        switch (e.kind()) {
            case ClientError::Kind::terminationUnconfirmed: return "retirementUnconfirmed";
            case ClientError::Kind::inferenceAdmissionClosed: return "inferenceAdmissionClosed";
            case ClientError::Kind::recoveryRequired: {
                const auto& failure = *e.recoveryFailure();
                if (failure.operation != DiarizationRecoveryOperation::none) named = failure.operation;
                return std::string(rawValue(failure.reason));
            }
            case ClientError::Kind::workerFailure: return std::string(rawValueOf(e.failure()->code));
            case ClientError::Kind::resourceRetired:
                return e.resourceReason() == LocalSpeechResourceAdmissionReason::memory ? "memoryLimitExceeded"
                                                                                       : "thermalHeadroomUnavailable";
            case ClientError::Kind::workerExited: return "supervisorInterrupted";
            default: return "unknown";
        }
    } catch (const SessionDiarizationControllerError& e) {
        if (e.kind() == SessionDiarizationControllerError::Kind::replayBudgetExhausted) return "replay_budget_exhausted";
        if (e.kind() == SessionDiarizationControllerError::Kind::resourceRecoveryExhausted)
            return "resource_recovery_exhausted";
        return "unknown";
    } catch (...) {
    }
    return "unknown";
}

}  // namespace

const char* rawValue(DiarizationRecoveryConfirmation confirmation) noexcept {
    switch (confirmation) {
        case DiarizationRecoveryConfirmation::none: return "none";
        case DiarizationRecoveryConfirmation::generationLease: return "generation_lease";
        case DiarizationRecoveryConfirmation::supervisorReap: return "supervisor_reap";
    }
    return "none";
}

std::optional<DiarizationRecoveryConfirmation> diarizationRecoveryConfirmation(const std::string& raw) noexcept {
    for (auto c : {DiarizationRecoveryConfirmation::none, DiarizationRecoveryConfirmation::generationLease,
                   DiarizationRecoveryConfirmation::supervisorReap})
        if (raw == rawValue(c)) return c;
    return std::nullopt;
}

void DiarizationSessionRecoverySummary::recordFailure(const std::exception_ptr& error,
                                                      DiarizationRecoveryOperation given,
                                                      const DiarizationHeadroomReader& headroom) {
    if (reason != "none") return;
    std::optional<DiarizationRecoveryOperation> named;
    reason = causeOf(error, named);
    operation = named.value_or(given);
    const DiarizationRecoveryConditions conditions = headroom ? headroom() : DiarizationRecoveryConditions{};
    memoryPressure = conditions.memoryPressure;
    thermalState = conditions.thermalState;
}

void DiarizationSessionRecoverySummary::record(const DiarizationWorkerRecoveryDiagnostic& diagnostic,
                                               const DiarizationHeadroomReader& headroom) {
    if (!recordedConnections.insert(diagnostic.failure.connectionID).second) return;
    recordFailure(std::make_exception_ptr(ClientError::recoveryRequired(diagnostic.failure)),
                  diagnostic.failure.operation, headroom);
    probeCount += diagnostic.probeCount;
    if (diagnostic.durationSeconds > 0) durationSeconds += diagnostic.durationSeconds;
    recovered = recovered || diagnostic.recovered;
    if (diagnostic.confirmation != DiarizationRecoveryConfirmation::none) confirmation = diagnostic.confirmation;
}

void DiarizationSessionRecoverySummary::recordMemoryDeferral(SessionDiarizationMemoryDeferralTrigger trigger,
                                                             const std::string& pressure,
                                                             const std::string& thermal) {
    if (reason != "none") return;
    reason = rawValue(trigger);
    memoryPressure = pressure;
    thermalState = thermal;
}

std::map<std::string, std::string> DiarizationSessionRecoverySummary::recoveryAnalyticsProperties() const {
    std::string duration = "unavailable";
    if (probeCount > 0 && std::isfinite(durationSeconds))
        duration = shortDurationBucket(static_cast<int64_t>(std::clamp(durationSeconds, 0.0, 86400.0)));
    return {
        {"worker_recovery_reason", reason},
        {"worker_recovery_operation", std::string(rawValue(operation))},
        {"worker_recovery_confirmation", rawValue(confirmation)},
        {"worker_recovery_attempt_bucket", bucketOfCount(probeCount)},
        {"worker_recovery_duration_bucket", duration},
    };
}

std::map<std::string, std::string> DiarizationSessionRecoverySummary::processingOutcomeProperties(
    int outcome, DiarizationSessionRecordingMode recordingMode, std::optional<bool> speakerLabels) const {
    auto properties = recoveryAnalyticsProperties();
    const char* outcomeText = "failed";
    switch (outcome) {
        case 0:
            outcomeText = (!recovered && replayCount <= 0 && resourceReplayCount <= 0) ? "completed" : "recovered";
            break;
        case 1: outcomeText = "recovered"; break;
        case 2: outcomeText = "degraded"; break;
        case 3: outcomeText = "failed"; break;
        case 4: outcomeText = "cancelled"; break;
        case 5: outcomeText = "restart_required"; break;
        default: break;
    }
    const char* mode = recordingMode == DiarizationSessionRecordingMode::remote     ? "remote"
                       : recordingMode == DiarizationSessionRecordingMode::inPerson ? "in_person"
                                                                                   : "dictated";
    properties["worker_kind"] = "diarization";
    properties["worker_lifecycle_event"] = "processing_outcome";
    properties["worker_processing_outcome"] = outcomeText;
    properties["worker_session_mode"] = mode;
    properties["worker_replay_count_bucket"] = replayBucket(replayCount);
    properties["worker_resource_replay_count_bucket"] = replayBucket(resourceReplayCount);
    properties["worker_cleanup_confirmed"] = cleanupConfirmed ? "true" : "false";
    properties["worker_result_preserved"] = resultPreserved ? "true" : "false";
    properties["worker_speaker_labels"] = !speakerLabels ? "not_reached" : (*speakerLabels ? "available" : "unavailable");
    properties["worker_memory_pressure_at_recovery"] = memoryPressure;
    properties["worker_thermal_state_at_recovery"] = thermalState;
    return properties;
}

void DiarizationProcessingOutcomeLedger::openRun(const UUID& sessionID, const UUID& token) {
    runs_[sessionID] = Run{token, false, std::nullopt};
}

void DiarizationProcessingOutcomeLedger::updateSummary(const DiarizationSessionRecoverySummary& summary,
                                                       const UUID& sessionID, const UUID& token) {
    auto it = runs_.find(sessionID);
    if (it == runs_.end() || it->second.token != token || it->second.recorded) return;
    it->second.recoverySummary = summary;
}

std::optional<DiarizationSessionRecoverySummary> DiarizationProcessingOutcomeLedger::completeRun(
    const UUID& sessionID, const UUID& token, const DiarizationSessionRecoverySummary& fallback) {
    auto it = runs_.find(sessionID);
    if (it == runs_.end() || it->second.token != token || it->second.recorded) return std::nullopt;
    it->second.recorded = true;
    return it->second.recoverySummary.value_or(fallback);
}

void DiarizationProcessingOutcomeLedger::removeRun(const UUID& sessionID, const UUID& token) {
    auto it = runs_.find(sessionID);
    if (it != runs_.end() && it->second.token == token) runs_.erase(it);
}

const DiarizationProcessingOutcomeLedger::Run* DiarizationProcessingOutcomeLedger::run(const UUID& sessionID) const {
    auto it = runs_.find(sessionID);
    return it == runs_.end() ? nullptr : &it->second;
}

}  // namespace velnor
