#pragma once

// What a session learns about the recoveries of its diarization worker: the
// outcome of one recovery, the per-session summary the live controller keeps,
// and the store's ledger that reports each session's processing outcome once.
// The analytics properties are built here and sent elsewhere.

#include <exception>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "model/diarization_deferral.h"
#include "speech/diarization/diarization_worker_client_error.h"

namespace velnor {

// How the exit of a failed worker generation was proven.
enum class DiarizationRecoveryConfirmation { none, generationLease, supervisorReap };

// "none", "generation_lease", "supervisor_reap"; other strings give none.
const char* rawValue(DiarizationRecoveryConfirmation confirmation) noexcept;
std::optional<DiarizationRecoveryConfirmation> diarizationRecoveryConfirmation(const std::string& raw) noexcept;

// The outcome of one recovery of one connection.
struct DiarizationWorkerRecoveryDiagnostic {
    DiarizationWorkerRecoveryFailure failure;
    bool recovered = false;
    DiarizationRecoveryConfirmation confirmation = DiarizationRecoveryConfirmation::none;
    int64_t probeCount = 0;
    double durationSeconds = 0;
    bool operator==(const DiarizationWorkerRecoveryDiagnostic&) const = default;
};

// The conditions stored beside a recorded cause, as text: memory pressure
// "normal", "warning", "urgent", "unknown"; thermal state "nominal", "fair",
// "serious", "critical", "unknown".
struct DiarizationRecoveryConditions {
    std::string memoryPressure = "unknown";
    std::string thermalState = "unknown";
};
// Evaluates the compute headroom afresh; the default reports unknowns.
using DiarizationHeadroomReader = std::function<DiarizationRecoveryConditions()>;

enum class DiarizationSessionRecordingMode { remote, inPerson, dictation };

struct DiarizationSessionRecoverySummary {
    std::string reason = "none";  // the first recorded cause
    DiarizationRecoveryOperation operation = DiarizationRecoveryOperation::none;
    DiarizationRecoveryConfirmation confirmation = DiarizationRecoveryConfirmation::none;
    int64_t probeCount = 0;
    double durationSeconds = 0;
    bool recovered = false;
    std::set<UUID> recordedConnections;  // whose diagnostic was already counted
    int64_t replayCount = 0;
    int64_t resourceReplayCount = 0;
    bool cleanupConfirmed = false;
    bool resultPreserved = false;
    std::string memoryPressure = "unknown";
    std::string thermalState = "unknown";
    bool operator==(const DiarizationSessionRecoverySummary&) const = default;

    // The first recorded cause wins.
    void recordFailure(const std::exception_ptr& error, DiarizationRecoveryOperation operation,
                       const DiarizationHeadroomReader& headroom = {});
    // Each connection's diagnostic counts once.
    void record(const DiarizationWorkerRecoveryDiagnostic& diagnostic, const DiarizationHeadroomReader& headroom = {});
    void recordMemoryDeferral(SessionDiarizationMemoryDeferralTrigger trigger, const std::string& memoryPressure,
                              const std::string& thermalState);

    std::map<std::string, std::string> recoveryAnalyticsProperties() const;
    // outcome: 0 completed, 1 recovered, 2 degraded, 3 failed, 4 cancelled,
    // 5 restart required.
    std::map<std::string, std::string> processingOutcomeProperties(int outcome,
                                                                   DiarizationSessionRecordingMode recordingMode,
                                                                   std::optional<bool> speakerLabels) const;
};

// One run per session from the start of its speech pipeline to its end.
class DiarizationProcessingOutcomeLedger {
public:
    struct Run {
        UUID token;
        bool recorded = false;
        std::optional<DiarizationSessionRecoverySummary> recoverySummary;
    };

    // A new run (not recorded, no summary) replacing any run of the session.
    void openRun(const UUID& sessionID, const UUID& token);
    void updateSummary(const DiarizationSessionRecoverySummary& summary, const UUID& sessionID, const UUID& token);
    // The run's summary (or the fallback) the first time its token completes
    // it; none afterwards, for another token, or without a run.
    std::optional<DiarizationSessionRecoverySummary> completeRun(const UUID& sessionID, const UUID& token,
                                                                 const DiarizationSessionRecoverySummary& fallback);
    void removeRun(const UUID& sessionID, const UUID& token);
    const Run* run(const UUID& sessionID) const;

private:
    std::map<UUID, Run> runs_;
};

}  // namespace velnor
