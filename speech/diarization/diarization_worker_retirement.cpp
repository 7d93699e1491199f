// Retirement and recovery of worker generations. A generation counts as gone
// only when its exit is proven: by an exit report of that generation with
// its reap confirmed, or by a new generation proven through a handshake
// before a deadline. Until then its connection stays quarantined.

#include <chrono>

#include <QScopeGuard>

#include "platform/async/continuation.h"
#include "speech/diarization/diarization_worker_client_p.h"
#include "speech/records/wire_coding.h"
#include "workers/supervisor/transport_error.h"
#include "speech/worker_connection/weak_sleep.h"

namespace velnor {

namespace {

using platform::async::CancellationError;
using platform::async::CancellationToken;
using ClientError = DiarizationWorkerClientError;
using State = DiarizationWorkerClient::State;
using Identity = DiarizationWorkerSessionIdentity;
using Operation = DiarizationRecoveryOperation;
using Reason = DiarizationWorkerRecoveryReason;
using Outcome = SessionDiarizationWorkerRetirementOutcome;
using Result = DiarizationWorkerRecoveryResult;
using Duration = platform::foundation::Clock::Duration;

constexpr double kRetirementSeconds = 10;
constexpr double kProofSeconds = 10;
constexpr double kRecoveryBudgetSeconds = 15;
constexpr double kProbePauseSeconds = 0.25;
constexpr int kMaxProbes = 2;

Duration durationOf(double seconds) {
    return std::chrono::duration_cast<Duration>(std::chrono::duration<double>(seconds));
}

double secondsOf(Duration d) { return std::chrono::duration<double>(d).count(); }

// Sleeps the retirement reply time-out, then fails the retirement if it is
// still the one pending. Holds the client weakly.
QCoro::Task<void> runRetirementTimer(std::weak_ptr<State> weak, UUID requestID,
                                     platform::async::CancellationToken answered) {
    auto slept = sleepHoldingWeakly(weak, kRetirementSeconds, std::move(answered));
    if (!co_await slept) co_return;
    if (auto self = weak.lock()) self->retirementTimedOut(requestID);
}

// The shared retirement task: clears itself on every way out.
QCoro::Task<void> runRetirementTask(std::shared_ptr<State> self, DiarizationWorkerClient::ConnectionRecord record) {
    std::exception_ptr failure;
    try {
        auto awaited2 = State::performConfirmedRetirement(self, record);
        co_await awaited2;
    } catch (...) {
        failure = std::current_exception();
    }
    self->retirementTask.reset();
    self->retirementTaskSession.reset();
    if (failure) std::rethrow_exception(failure);
}

bool isClientError(const std::exception_ptr& error, ClientError::Kind kind) {
    try {
        std::rethrow_exception(error);
    } catch (const ClientError& e) {
        return e.kind() == kind;
    } catch (...) {
    }
    return false;
}

// No proof of exit by the deadline: the first quarantined connection is
// required to recover.
ClientError unconfirmedExit(State& state) {
    if (state.quarantinedConnections.empty()) return ClientError::terminationUnconfirmed(std::nullopt);
    return ClientError::recoveryRequired(
        state.requireRecovery(state.quarantinedConnections.front().first, Reason::retirementUnconfirmed));
}

// A recovery out of time or probes, or one that met an integrity error.
ClientError recoveryFailed(State& state, const DiarizationWorkerRecoveryFailure& failure, Duration start,
                           int64_t probes) {
    state.lifecycle = State::Lifecycle::failed(State::Lifecycle::Case::blocked, failure);
    state.lastRecoveryDiagnostic = DiarizationWorkerRecoveryDiagnostic{
        failure, false, DiarizationRecoveryConfirmation::none, probes, secondsOf(state.now() - start)};
    state.recoveryTask.reset();
    return ClientError::recoveryRequired(failure);
}

// The answer a resource safeguard exit gives.
Result safeguardAnswer(const VelnorModelWorkerExitReport& report) {
    switch (*report.terminationStatus) {
        case 132: return Result::memoryDeferral(SessionDiarizationMemoryDeferralTrigger::workerMemoryLimit);
        case 135: return Result::memoryDeferral(SessionDiarizationMemoryDeferralTrigger::workerSystemPressure);
        default: return Result::of(Result::Case::safeguardExit);
    }
}

}  // namespace

double State::secondsUntil(Duration deadline) const { return secondsOf(deadline - now()); }

std::optional<VelnorModelWorkerExitReport> State::supervisorExitReport() const {
    auto report = readExitReport();
    if (!report || report->schemaVersion != 1) return std::nullopt;
    return report;
}

bool State::isResourceSafeguardExit(const VelnorModelWorkerExitReport& report, const std::optional<UUID>& generation) {
    if (!generation || report.workerGenerationID != generation) return false;
    if (report.workerKind != VelnorModelWorkerKind::diarization) return false;
    if (report.reason != VelnorModelWorkerExitReason::childExited || !report.reapConfirmed) return false;
    if (report.terminationKind != VelnorModelWorkerTerminationKind::exited || !report.terminationStatus) return false;
    const int32_t status = *report.terminationStatus;
    return status == 132 || status == 133 || status == 135 || status == 136;
}

// ---------------------------------------------------------------- retireWorker

QCoro::Task<Outcome> DiarizationWorkerClient::retireWorker(SessionDiarizationWorkerRetirementRequest request,
                                                           CancellationToken token) {
    auto self = state_;
    auto awaited3 = State::acquireOperation(self, token);
    const UUID owner = co_await awaited3;
    const Identity identity{request.sessionID, request.attemptID, request.controllerGenerationID};
    std::exception_ptr failure;
    Outcome outcome = Outcome::superseded;
    try {
        self->operationSession = identity;
        do {
            if (self->retirementTask) {
                if (self->retirementTaskSession != identity) break;  // superseded
                auto awaited4 = State::waitForSharedTask(self, *self->retirementTask, token);
                co_await awaited4;
                outcome = Outcome::retired;
                break;
            }
            if (const auto* recorded = self->lifecycle.recoveryFailure()) {
                if (recorded->session == identity) throw ClientError::recoveryRequired(*recorded);
                break;
            }
            if (self->lastInterruptedSession == identity) {
                if (self->takeUnreportedConfirmation()) {
                    self->finalizedLocalSession.reset();
                    self->retirementEligibleSession.reset();
                    if (!self->quarantinedConnections.empty()) {
                        const auto failed = self->requireRecovery(self->quarantinedConnections.front().first,
                                                                  Reason::supervisorInterrupted, Operation::retirement);
                        throw ClientError::recoveryRequired(failed);
                    }
                    auto awaited5 = State::confirmQuarantinedExit(self, std::nullopt);
                    co_await awaited5;
                    outcome = Outcome::alreadyExited;
                    break;
                }
            }
            if (!self->activeSession && !self->finalizedLocalSession && !self->retirementEligibleSession &&
                self->connectionRecord && self->lastRecoveredFailure && self->lastRecoveredFailure->session == identity) {
                // The recovery of this session's failure left a fresh generation behind.
                auto awaited6 = State::beginSharedRetirement(self, *self->connectionRecord, token);
                co_await awaited6;
                self->lastRetiredSession = identity;
                outcome = Outcome::alreadyExited;
                break;
            }
            if (self->retirementEligibleSession == identity) {
                const bool idle = !self->activeSession && !self->pendingRequest && !self->provisionalConnection &&
                                  self->unprovenTerminationGraceByConnectionID.empty();
                if (!idle) {
                    if (self->connectionRecord) self->requireRecovery(self->connectionRecord->id, Reason::retirementBusy);
                    outcome = Outcome::deferredBusy;
                    break;
                }
                if (!self->connectionRecord) {
                    self->finalizedLocalSession.reset();
                    self->retirementEligibleSession.reset();
                    auto awaited7 = State::confirmQuarantinedExit(self, std::nullopt);
                    co_await awaited7;
                    if (self->connectionRecord) {
                        auto awaited8 = State::beginSharedRetirement(self, *self->connectionRecord, token);
                        co_await awaited8;
                    }
                    outcome = Outcome::alreadyExited;
                    break;
                }
                const ConnectionRecord record = *self->connectionRecord;
                auto awaited9 = State::beginSharedRetirement(self, record, token);
                co_await awaited9;
                self->lastRetiredSession = identity;
                self->logger.info("Retired idle Nemotron generation={} pid={}",
                                  platform::log::pub(record.workerGenerationID.uuidString()), record.processIdentifier);
                outcome = Outcome::retired;
                break;
            }
            outcome = self->lastRetiredSession == identity ? Outcome::alreadyExited : Outcome::superseded;
        } while (false);
    } catch (...) {
        failure = std::current_exception();
    }
    self->releaseOperation(owner);
    if (failure) std::rethrow_exception(failure);
    co_return outcome;
}

// ------------------------------------------------------ the shared retirement

QCoro::Task<void> State::beginSharedRetirement(std::shared_ptr<State> self, ConnectionRecord record,
                                               CancellationToken token) {
    if (!self->retirementTask) {
        if (self->activeSession) {
            self->retirementTaskSession = self->activeSession->identity;
        } else if (self->retirementEligibleSession) {
            self->retirementTaskSession = self->retirementEligibleSession;
        } else {
            self->retirementTaskSession = self->operationSession;
        }
        platform::async::SharedTask<void> task(runRetirementTask(self, std::move(record)));
        // A task that ended before its first suspension has already cleaned up.
        if (!task.isFinished()) self->retirementTask = task;
        auto awaited10 = waitForSharedTask(self, task, token);
        co_await awaited10;
        co_return;
    }
    auto awaited11 = waitForSharedTask(self, *self->retirementTask, token);
    co_await awaited11;
}

QCoro::Task<void> State::performConfirmedRetirement(std::shared_ptr<State> self, ConnectionRecord record) {
    if (self->lifecycle.isFailureState() || !self->connectionRecord || self->connectionRecord->id != record.id ||
        self->pendingRequest || self->pendingRetirement)
        throw ClientError::invalidConfiguration("Retirement did not own an idle generation.");
    const Duration deadline = self->now() + durationOf(kRetirementSeconds);

    const DiarizationWorkerRetirementRequest request{kDiarizationWorkerProtocolVersion, UUID::random(),
                                                     self->clientInstanceID, record.connectionBindingID,
                                                     record.workerGenerationID};
    Bytes encoded;
    try {
        encoded = encodeWireRecord(request);
    } catch (const std::exception&) {
        throw ClientError::protocolViolation("Velnor could not encode a worker request.");
    }
    auto callbacks = record.callbacks;
    const UUID connectionID = record.id;
    auto proxy = record.connection->remoteProxy([callbacks, connectionID](const std::string& description) {
        callbacks->deliverProxyError(connectionID, description);
    });
    if (!proxy) {
        const Failure failed = self->requireRecovery(record.id, Reason::proxyError);
        throw ClientError::recoveryRequired(failed);
    }

    platform::async::Promise<void> done;
    self->lifecycle = Lifecycle::with(Lifecycle::Case::retiring, record.id);
    self->pendingRetirement = PendingRetirement{request.requestID, record.id, record.workerGenerationID,
                                                std::make_shared<VoidContinuation>(done.continuation()), request};
    if (record.supportsConfirmedRetirement) {
        const UUID requestID = request.requestID;
        proxy->retireWithConfirmation(encoded, [callbacks, connectionID, requestID](Bytes bytes) {
            callbacks->deliver([connectionID, requestID, bytes = std::move(bytes)](State& state) mutable {
                state.handleRetirementReply(connectionID, requestID, std::move(bytes));
            });
        });
    } else {
        proxy->retire(encoded);  // no reply: the interruption of the connection ends the wait
    }
    {
        // Once the retirement has its answer, its timer has nothing left to guard.
        platform::async::CancellationSource answeredSource;
        const auto answered = qScopeGuard([answeredSource]() mutable { answeredSource.cancel(); });
        runRetirementTimer(self, request.requestID, answeredSource.token());
        co_await done;
    }

    auto awaited12 = confirmQuarantinedExit(self, deadline);
    co_await awaited12;
    self->lastRetiredSession = self->retirementTaskSession;
}

void State::retirementTimedOut(const UUID& requestID) {
    if (!pendingRetirement || pendingRetirement->id != requestID) return;
    requireRecovery(pendingRetirement->connectionID, Reason::retirementTimeout);
}

void State::handleRetirementReply(const UUID& connectionID, const UUID& requestID, Bytes bytes) {
    if (!pendingRetirement || pendingRetirement->connectionID != connectionID || pendingRetirement->id != requestID)
        return;
    const auto reply = decodeWireRecordIfValid<DiarizationWorkerRetirementReply>(bytes);
    if (!reply || reply->request != pendingRetirement->request ||
        reply->report.workerKind != VelnorModelWorkerKind::diarization ||
        reply->report.workerGenerationID != pendingRetirement->workerGenerationID || !reply->report.reapConfirmed ||
        reply->report.terminationKind == VelnorModelWorkerTerminationKind::notStarted) {
        requireRecovery(connectionID, Reason::protocolIntegrityFailure);
        return;
    }

    directRetirementProof = reply->report;
    if (connectionRecord && connectionRecord->id == connectionID) {
        QuarantinedConnection entry{connectionRecord->workerGenerationID, connectionRecord->connection, Operation::none};
        if (auto* existing = quarantinedConnection(connectionID)) {
            *existing = std::move(entry);
        } else {
            quarantinedConnections.emplace_back(connectionID, std::move(entry));
        }
        connectionRecord.reset();
        reportWorkerGeneration();
    }
    lifecycle = Lifecycle{};
    activeSession.reset();
    retirementEligibleSession.reset();
    auto waiting = std::move(pendingRetirement->continuation);
    pendingRetirement.reset();
    waiting->resume();
    if (auto* entry = quarantinedConnection(connectionID); entry && entry->connection) entry->connection->invalidate();
}

QCoro::Task<void> State::confirmQuarantinedExit(std::shared_ptr<State> self, std::optional<Duration> deadline) {
    if (self->quarantinedConnections.empty()) co_return;
    if (self->quarantinedConnections.size() == 1) {
        const std::optional<UUID> generation = self->quarantinedConnections.front().second.generationID;
        const auto& proof = self->directRetirementProof;
        if (proof && proof->workerGenerationID == generation && proof->reapConfirmed) {
            self->directRetirementProof.reset();
            self->invalidateQuarantinedConnections();
            co_return;
        }
        if (generation) {
            const auto report = self->supervisorExitReport();
            if (report && report->workerKind == VelnorModelWorkerKind::diarization &&
                report->workerGenerationID == generation && report->reapConfirmed) {
                self->invalidateQuarantinedConnections();
                co_return;
            }
        }
    }
    for (const auto& transport : self->quarantinedTransports())
        if (transport) transport->invalidate();

    const Duration until = deadline.value_or(self->now() + durationOf(kProofSeconds));
    double remaining = self->secondsUntil(until);
    if (remaining <= 0) throw unconfirmedExit(*self);

    // A new generation can start only once the old one released its lock.
    bool proven = false;
    try {
        auto awaited13 = connectedRecord(self, remaining, self->lifetime.token());
        co_await awaited13;
        proven = true;
    } catch (...) {
    }
    remaining = self->secondsUntil(until);
    if (!proven || remaining <= 0) throw unconfirmedExit(*self);
    self->invalidateQuarantinedConnections();
    self->lifecycleFence.unreportedConfirmation.reset();
}

// -------------------------------------------------------------------- recovery

QCoro::Task<void> State::recover(std::shared_ptr<State> self, Failure failure, CancellationToken token) {
    if (self->lastRecoveredFailure == failure && !self->lifecycle.isFailureState() && !self->activeSession) co_return;
    const Failure* recorded = self->lifecycle.recoveryFailure();
    const bool joinable = recorded && *recorded == failure &&
                          (self->lifecycle.state == Lifecycle::Case::quarantined ||
                           self->lifecycle.state == Lifecycle::Case::recovering);
    if (!joinable) throw ClientError::recoveryRequired(failure);

    platform::async::SharedTask<void> task;
    if (self->recoveryTask) {
        task = *self->recoveryTask;
    } else {
        self->lifecycle = Lifecycle::failed(Lifecycle::Case::recovering, failure);
        task = platform::async::SharedTask<void>(runRecovery(self, failure));
        if (!task.isFinished()) self->recoveryTask = task;
    }
    auto awaited14 = waitForSharedTask(self, task, token);
    co_await awaited14;
}

QCoro::Task<void> State::runRecovery(std::shared_ptr<State> self, Failure failure) {
    const Duration start = self->now();
    const Duration deadline = start + durationOf(kRecoveryBudgetSeconds);

    int probes = 0;
    while (true) {
        if (self->secondsUntil(deadline) <= 0) throw recoveryFailed(*self, failure, start, probes);
        std::exception_ptr probeError;
        try {
            auto awaited15 = connectedRecord(self, self->secondsUntil(deadline), self->lifetime.token());
            const ConnectionRecord record = co_await awaited15;
            if (self->secondsUntil(deadline) <= 0) {
                probeError = std::make_exception_ptr(
                    VelnorModelWorkerTransportError::deadlineExceeded());
            } else if (record.previousExitReport && record.previousExitReport->workerGenerationID == failure.workerGenerationID &&
                       record.previousExitReport->reason == VelnorModelWorkerExitReason::protocolViolation) {
                probeError = std::make_exception_ptr(
                    ClientError::protocolViolation("The failed generation exited for a protocol violation."));
            } else {
                self->invalidateQuarantinedConnections();
                self->unprovenTerminationGraceByConnectionID.clear();
                self->lifecycle = Lifecycle::with(Lifecycle::Case::ready, record.id);
                self->lifecycleFence.unreportedConfirmation.reset();
                self->lastRecoveredFailure = failure;
                self->lastRecoveryDiagnostic = DiarizationWorkerRecoveryDiagnostic{
                    failure, true, DiarizationRecoveryConfirmation::generationLease, probes + 1, secondsOf(self->now() - start)};
                self->recoveryTask.reset();
                co_return;
            }
        } catch (...) {
            probeError = std::current_exception();
        }

        if (self->connectionRecord) self->requireRecovery(self->connectionRecord->id, Reason::requestTimeout);
        if (isClientError(probeError, ClientError::Kind::protocolViolation) ||
            isClientError(probeError, ClientError::Kind::invalidOutput))
            throw recoveryFailed(*self, failure, start, probes + 1);
        if (probes == 0 && self->secondsUntil(deadline) > 0) {
            try {
                auto awaited16 = self->sleep(kProbePauseSeconds, self->lifetime.token());
                co_await awaited16;
            } catch (...) {
                self->lastRecoveryDiagnostic = DiarizationWorkerRecoveryDiagnostic{
                    failure, false, DiarizationRecoveryConfirmation::none, probes + 1, secondsOf(self->now() - start)};
                self->recoveryTask.reset();
                throw;
            }
        }
        if (probes + 1 >= kMaxProbes) throw recoveryFailed(*self, failure, start, kMaxProbes);
        probes = 1;
        if (self->secondsUntil(deadline) <= 0) throw recoveryFailed(*self, failure, start, 1);
    }
}

std::optional<DiarizationWorkerRecoveryDiagnostic> DiarizationWorkerClient::recoveryDiagnostic(
    const DiarizationWorkerSessionIdentity& identity) const {
    const auto& diagnostic = state_->lastRecoveryDiagnostic;
    if (diagnostic && diagnostic->failure.session == identity) return diagnostic;
    return std::nullopt;
}

// --------------------------------------------------------------- recoverWorker

QCoro::Task<Result> DiarizationWorkerClient::recoverWorker(std::exception_ptr error, CancellationToken token) {
    auto self = state_;
    UUID owner;
    try {
        auto awaited17 = State::acquireOperation(self, token);
        owner = co_await awaited17;
    } catch (...) {
        co_return Result::of(Result::Case::unrecoverable);
    }
    Result result = Result::of(Result::Case::unrecoverable);
    try {
        auto awaited18 = State::classifyForRecovery(self, error, token);
        result = co_await awaited18;
    } catch (...) {
        result = Result::of(Result::Case::unrecoverable);
    }
    self->releaseOperation(owner);
    co_return result;
}

QCoro::Task<Result> State::classifyForRecovery(std::shared_ptr<State> self, std::exception_ptr error,
                                               CancellationToken token) {
    const ClientError* clientError = nullptr;
    std::optional<ClientError> held;
    try {
        if (error) std::rethrow_exception(error);
    } catch (const ClientError& e) {
        held = e;
        clientError = &*held;
    } catch (...) {
    }
    if (!clientError) co_return Result::of(Result::Case::unrecoverable);

    switch (clientError->kind()) {
        case ClientError::Kind::workerFailure:
            co_return clientError->failure()->retryDisposition == DiarizationWorkerRetryDisposition::resetAndReplay
                ? Result::of(Result::Case::resetAndReplay)
                : Result::of(Result::Case::unrecoverable);
        case ClientError::Kind::recoveryRequired: {
            auto awaited19 = recover(self, *clientError->recoveryFailure(), token);
            co_await awaited19;
            co_return Result::of(Result::Case::workerRecovered);
        }
        case ClientError::Kind::workerExited: {
            const std::optional<UUID> generation = clientError->workerGenerationID();
            if (auto confirmation = self->takeUnreportedConfirmation();
                confirmation && confirmation->generationID != generation)
                co_return Result::of(Result::Case::unrecoverable);
            const auto report = self->supervisorExitReport();
            if (report && isResourceSafeguardExit(*report, generation)) co_return safeguardAnswer(*report);
            if (report && report->workerGenerationID == generation &&
                report->reason == VelnorModelWorkerExitReason::protocolViolation)
                co_return Result::of(Result::Case::unrecoverable);

            std::optional<UUID> held2;
            for (const auto& [id, entry] : self->quarantinedConnections)
                if (entry.generationID == generation) {
                    held2 = id;
                    break;
                }
            if (!held2) co_return Result::of(Result::Case::workerRecovered);
            const Failure failed = self->requireRecovery(*held2, Reason::supervisorInterrupted);
            auto awaited20 = recover(self, failed, token);
            co_await awaited20;
            if (self->connectionRecord && self->connectionRecord->previousExitReport &&
                isResourceSafeguardExit(*self->connectionRecord->previousExitReport, generation))
                co_return safeguardAnswer(*self->connectionRecord->previousExitReport);
            co_return Result::of(Result::Case::workerRecovered);
        }
        default: co_return Result::of(Result::Case::unrecoverable);
    }
}

}  // namespace velnor
