// Retirement and worker recovery: confirmed retirement of a generation, the
// escalation of worker failures, the idle retirement, the reconciliation of
// a lost generation with the supervisor's exit report, and the model-load
// back-off after a memory-safeguard exit.

#include <chrono>

#include <QScopeGuard>

#include "speech/records/wire_coding.h"
#include "speech/transcription_client/parakeet_worker_client_p.h"
#include "speech/worker_connection/weak_sleep.h"

namespace velnor {

namespace {

using platform::async::CancellationError;
using platform::async::CancellationSource;
using platform::async::CancellationToken;
using platform::async::Promise;
using ClientError = ParakeetWorkerClientError;
using State = ParakeetWorkerClient::State;
using Kind = ParakeetWorkerClientError::Kind;

constexpr double kRetirementConfirmationSeconds = 10;
constexpr double kResourceLoadBackoffSeconds = 10;

QCoro::Task<void> runRetirementTimer(std::weak_ptr<State> weak, UUID retirementID, CancellationToken answered) {
    auto slept = sleepHoldingWeakly(weak, kRetirementConfirmationSeconds, std::move(answered));
    co_await slept;  // expires also when cancelled
    if (auto self = weak.lock()) self->retirementConfirmationExpired(retirementID);
}

std::optional<ClientError> clientErrorOf(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const ClientError& e) {
        return e;
    } catch (...) {
        return std::nullopt;
    }
}

ParakeetWorkerFailureDiagnostics memoryDiagnostics(ParakeetWorkerFailureCode code) {
    return {code, ParakeetWorkerFailurePhase::workerLifecycle, std::nullopt};
}

}  // namespace

QCoro::Task<void> State::requestConfirmedRetirement(std::shared_ptr<State> self, Record record) {
    if (self->admissionClosed) throw ClientError::inferenceAdmissionClosed();
    if (!self->connectionRecord || self->connectionRecord->id != record.id || self->pendingRetirement) {
        self->admissionClosed = true;
        throw ClientError::terminationUnconfirmed(record.workerGenerationID);
    }
    const ParakeetWorkerRetirementRequest request{kParakeetWorkerProtocolVersion, UUID::random(),
                                                  self->clientInstanceID, record.connectionBindingID,
                                                  record.workerGenerationID};
    Bytes encoded = encodedRequest([&] { return encodeWireRecord(request); });
    const UUID retirementID = UUID::random();
    auto bridge = record.callbackBridge;
    auto proxy = record.connection->remoteProxy([bridge, retirementID](const std::string& description) {
        bridge->forwardProxyError(description, retirementID);
    });
    if (!proxy) {
        self->admissionClosed = true;
        throw ClientError::terminationUnconfirmed(record.workerGenerationID);
    }
    self->logger.notice("Requesting retirement of Parakeet worker generation={} pid={}",
                        platform::log::pub(record.workerGenerationID.uuidString()),
                        platform::log::pub(record.processIdentifier));
    Promise<void> confirmed;
    self->pendingRetirement = PendingRetirement{retirementID, record.id, record.workerGenerationID,
                                                std::make_shared<RetirementContinuation>(confirmed.continuation())};
    proxy->retire(std::move(encoded));
    // Once the retirement has its answer, its timer has nothing left to guard
    // (an expiry after it finds nothing pending).
    CancellationSource answeredSource;
    const auto answered = qScopeGuard([answeredSource]() mutable { answeredSource.cancel(); });
    runRetirementTimer(self, retirementID, answeredSource.token());
    co_await confirmed;
}

void State::retirementConfirmationExpired(const UUID& retirementID) {
    if (!pendingRetirement || pendingRetirement->id != retirementID) return;
    auto retirement = std::move(*pendingRetirement);
    pendingRetirement.reset();
    admissionClosed = true;
    retirement.confirmation->resumeThrowing(
        std::make_exception_ptr(ClientError::terminationUnconfirmed(retirement.workerGenerationID)));
}

QCoro::Task<void> State::escalateWorkerFailure(std::shared_ptr<State> self, ParakeetWorkerClientError error,
                                               Record record) {
    if (error.kind() != Kind::workerFailure || !error.failure() ||
        error.failure()->retryDisposition != ParakeetWorkerRetryDisposition::retryAfterConfirmedWorkerRestart)
        throw error;
    const auto diagnostics = ParakeetWorkerFailureDiagnostics::from(*error.failure());
    std::exception_ptr retirementFailure;
    try {
        co_await requestConfirmedRetirement(self, record);
    } catch (...) {
        retirementFailure = std::current_exception();
    }
    if (!retirementFailure) throw ClientError::workerExited(record.workerGenerationID, diagnostics);
    const auto retirementError = clientErrorOf(retirementFailure);
    if (retirementError && retirementError->kind() == Kind::workerExited)
        throw ClientError::workerExited(retirementError->workerGenerationID(), diagnostics);
    if (retirementError && retirementError->kind() == Kind::terminationUnconfirmed)
        throw ClientError::terminationUnconfirmed(retirementError->workerGenerationID(), diagnostics);
    std::rethrow_exception(retirementFailure);
}

QCoro::Task<void> State::retireWorkerIfIdle(std::shared_ptr<State> self, ParakeetWorkerWarmLeaseReply reply,
                                            Record record) {
    const bool idle = reply.state == ParakeetWorkerState::cold && !self->warmLeaseDesired &&
                      reply.activeWarmLeaseCount == 0 && self->connectionRecord &&
                      self->connectionRecord->id == record.id;
    if (!idle) co_return;
    self->logger.info("Retiring idle Parakeet worker generation={} pid={}",
                      platform::log::pub(record.workerGenerationID.uuidString()),
                      platform::log::pub(record.processIdentifier));
    co_await requestConfirmedRetirement(self, record);
}

void State::applyMemoryProof(const VelnorModelWorkerExitReport& report) {
    if (!connectionRecord) confirmedWorkerExit = true;
    beginResourceLoadBackoff(report);
}

QCoro::Task<ReconciledFailure> State::reconcileFailure(std::shared_ptr<State> self, std::exception_ptr error) {
    const auto given = clientErrorOf(error);
    if (!given || given->kind() != Kind::workerExited || !given->workerGenerationID() || given->diagnostics())
        co_return ReconciledFailure{error};
    const UUID generation = *given->workerGenerationID();

    const auto proven = [&](const std::optional<VelnorModelWorkerExitReport>& report) -> std::exception_ptr {
        if (!report) return nullptr;
        const auto code = parakeet_fence::memoryFailureCode(*report, generation);
        if (!code) return nullptr;
        self->applyMemoryProof(*report);
        return std::make_exception_ptr(ClientError::workerExited(generation, memoryDiagnostics(*code)));
    };

    std::optional<VelnorModelWorkerExitReport> onDisk;
    if (self->readExitReport) onDisk = self->readExitReport();
    if (onDisk && onDisk->schemaVersion != 1) onDisk.reset();
    if (auto memory = proven(onDisk)) co_return ReconciledFailure{memory};

    std::optional<Record> reached;
    std::exception_ptr connectFailure;
    try {
        reached = co_await boundConnection(self);
    } catch (...) {
        connectFailure = std::current_exception();
    }
    if (connectFailure) {
        const auto e2 = clientErrorOf(connectFailure);
        if (e2 && (e2->kind() == Kind::terminationUnconfirmed || e2->kind() == Kind::inferenceAdmissionClosed))
            co_return ReconciledFailure{connectFailure};
        co_return ReconciledFailure{error};
    }

    if (!self->warmLeaseDesired) {
        std::exception_ptr retireFailure;
        try {
            co_await requestConfirmedRetirement(self, *reached);
        } catch (...) {
            retireFailure = std::current_exception();
        }
        if (retireFailure) {
            const auto e3 = clientErrorOf(retireFailure);
            if (e3 && (e3->kind() == Kind::terminationUnconfirmed || e3->kind() == Kind::inferenceAdmissionClosed))
                co_return ReconciledFailure{retireFailure};
            co_return ReconciledFailure{error};
        }
    }
    if (auto memory = proven(self->previousSupervisorExitReport)) co_return ReconciledFailure{memory};
    co_return ReconciledFailure{error};
}

void State::beginResourceLoadBackoff(const VelnorModelWorkerExitReport& report) {
    if (lastResourceExitEventID == report.eventID) return;
    lastResourceExitEventID = report.eventID;
    resourceLoadNotBefore = now() + std::chrono::duration_cast<platform::foundation::Clock::Duration>(
                                        std::chrono::duration<double>(kResourceLoadBackoffSeconds));
}

QCoro::Task<void> State::waitOutResourceLoadBackoff(std::shared_ptr<State> self, CancellationToken token) {
    while (self->resourceLoadNotBefore && *self->resourceLoadNotBefore > self->now()) {
        const auto remaining = std::chrono::duration<double>(*self->resourceLoadNotBefore - self->now()).count();
        co_await self->sleep(remaining + 1e-6, token);  // never a zero-length sleep that spins
    }
    self->resourceLoadNotBefore.reset();
    token.throwIfCancelled();
}

}  // namespace velnor
