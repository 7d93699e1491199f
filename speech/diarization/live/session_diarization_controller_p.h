#pragma once

// The controller's state and the operations its own files share. Only the
// files of this folder include it.

#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "platform/async/task_handle.h"
#include "platform/log/log.h"
#include "speech/diarization/live/session_diarization_controller.h"

namespace velnor {

struct SessionDiarizationController::State {
    explicit State(Configuration c) : config(std::move(c)) {}

    Configuration config;
    platform::log::Logger logger{"tarnwick.Velnor", "SessionDiarization"};

    std::map<UUID, RuntimeSession> sessions;
    std::optional<WorkerOwnership> workerOwnership;
    std::optional<WorkerOwnership> pendingWorkerAbortOwnership;       // an abort fence in flight
    std::optional<WorkerOwnership> pendingWorkerRetirementOwnership;  // a retirement in flight
    platform::async::TaskHandle<void> pollTask;
    platform::async::TaskHandle<void> drainTask;
    bool drainRescheduleRequested = false;
    bool isTerminating = false;
    // Abort fences and other work that runs beside the controller.
    std::vector<platform::async::TaskHandle<void>> sideTasks;
};

namespace live_diarization {

using Self = std::shared_ptr<SessionDiarizationController>;
using State = SessionDiarizationController::State;
using Token = platform::async::CancellationToken;
using ControllerError = SessionDiarizationControllerError;

// The result of one abort-and-retire run.
struct TerminalWorkerCleanupResult {
    std::optional<SessionDiarizationWorkerRetirementOutcome> outcome;
    std::exception_ptr failure;  // set when outcome is not
};

State& stateOf(SessionDiarizationController& controller);

// The session when its generation and attempt match and it has neither a
// terminal error nor a result; null otherwise. Never keep it across a
// suspension.
RuntimeSession* currentSession(State& state, const UUID& sessionID, const UUID& generationID, const UUID& attemptID);
RuntimeSession* currentSession(State& state, const WorkerOwnership& ownership);

[[noreturn]] void throwCancelled();
using platform::async::isCancellation;
std::string describe(const std::exception_ptr& error);
DiarizationHeadroomReader headroomReader(const State& state);
double admissionNow(const State& state);
platform::foundation::Date currentDate(const State& state);
double memoryNow(const State& state);
QCoro::Task<void> sendEvent(Self self, SessionDiarizationController::Event event);
void trackAnalytics(const State& state, const std::string& name, const std::map<std::string, std::string>& properties);

// Drain loop and selection.
void ensurePollTask(const Self& self);
void stopPollTaskIfIdle(State& state);
void scheduleDrain(const Self& self);

// Operations.
QCoro::Task<void> performBegin(Self self, BeginCandidate candidate, Token token);
QCoro::Task<void> performAppend(Self self, AppendCandidate candidate, Token token);
QCoro::Task<void> performFinalize(Self self, FinalizeCandidate candidate, Token token);
QCoro::Task<void> waitForResourceAdmission(Self self, WorkerOwnership ownership, Token token);
QCoro::Task<void> handleResourceWaitDeadline(Self self, WorkerOwnership ownership);
// The worker reset of a replay, under admission, the capture gate and the permit.
QCoro::Task<void> requestWorkerReset(Self self, WorkerOwnership ownership, SessionDiarizationResetRequest request,
                                     Token token);
QCoro::Task<void> evaluateMemoryDeferrals(Self self);
QCoro::Task<void> expireMemoryDeferralAttempts(Self self);

// Failures, clean-up and restarts.
QCoro::Task<void> failSession(Self self, UUID sessionID, UUID generationID, std::exception_ptr error,
                              bool workerCleanupConfirmed);
QCoro::Task<void> handleWorkerFailure(Self self, std::exception_ptr error, UUID sessionID, UUID generationID,
                                      UUID attemptID, DiarizationRecoveryOperation operation);
QCoro::Task<RuntimeSession> replayFromZero(Self self, RuntimeSession session, bool countsAsReplay, Token token);
QCoro::Task<RuntimeSession> restartAfterResourceRetirement(Self self, RuntimeSession session);
QCoro::Task<void> beginMemoryDeferral(Self self, RuntimeSession session, SessionDiarizationMemoryDeferralTrigger trigger,
                                      bool workerCleanupConfirmed);
QCoro::Task<TerminalWorkerCleanupResult> runTerminalWorkerCleanup(Self self, WorkerOwnership ownership,
                                                                  bool abortFirst);
QCoro::Task<SessionDiarizationWorkerRetirementOutcome> retireWorkerUnderPermit(Self self, WorkerOwnership ownership);
// The memory deferral's outcome analytics ("memory_deferred_completed" or
// "memory_deferred_exhausted").
void reportMemoryDeferralOutcome(const State& state, const RuntimeSession& session, bool completed,
                                 const char* outcome, std::optional<uint64_t> peakFootprintBytes);
void fenceWorkerAbort(const Self& self, const WorkerOwnership& ownership, const SessionDiarizationAbortRequest& request);
void logTerminalWorkerCleanup(const State& state, const TerminalWorkerCleanupResult& result,
                              const WorkerOwnership& ownership, const char* context);

}  // namespace live_diarization
}  // namespace velnor
