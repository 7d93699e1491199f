// The request channel of the diarization worker client: the send primitive
// with its fail-safe timer and cancellation hook, the session request
// exchange, and what the client does with replies, interruptions,
// invalidations, proxy errors, time-outs and cancellations.

#include <QMetaObject>
#include <QObject>
#include <QScopeGuard>

#include "platform/async/continuation.h"
#include "speech/diarization/diarization_worker_client_p.h"
#include "speech/records/wire_coding.h"
#include "speech/worker_connection/weak_sleep.h"

namespace velnor {

namespace {

using platform::async::CancellationError;
using platform::async::CancellationSource;
using platform::async::CancellationToken;
using ClientError = DiarizationWorkerClientError;
using State = DiarizationWorkerClient::State;

constexpr double kSessionRequestTimeoutSeconds = 195;
constexpr double kTerminationGraceSeconds = 0.5;

template <class R>
std::optional<DiarizationWireBytes> encodeOrNone(const R& request) {
    try {
        return encodeWireRecord(request);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Sleeps the fail-safe time-out, then ends the request if it is still
// pending. Holds the client weakly; ends quietly when the sleep is cancelled,
// by the client's end or by the request's own answer.
QCoro::Task<void> runFailSafeTimer(std::weak_ptr<State> weak, UUID connectionID, UUID requestID, double seconds,
                                   CancellationToken answered) {
    auto slept = sleepHoldingWeakly(weak, seconds, std::move(answered));
    if (!co_await slept) co_return;
    if (auto self = weak.lock()) self->requestTimedOut(connectionID, requestID);
}

QCoro::Task<void> runGraceTimer(std::weak_ptr<State> weak, UUID connectionID, UUID graceToken,
                                DiarizationWorkerRecoveryReason reason) {
    auto slept = sleepHoldingWeakly(weak, kTerminationGraceSeconds);
    if (!co_await slept) co_return;
    if (auto self = weak.lock()) self->terminationGraceElapsed(connectionID, graceToken, reason);
}

}  // namespace

// --------------------------------------------------------------- encoding

std::optional<DiarizationWireBytes> State::encodeRequest(const DiarizationWorkerBeginSessionRequest& r) {
    return encodeOrNone(r);
}
std::optional<DiarizationWireBytes> State::encodeRequest(const DiarizationWorkerAppendPCMRequest& r) {
    return encodeOrNone(r);
}
std::optional<DiarizationWireBytes> State::encodeRequest(const DiarizationWorkerFinalizeSessionRequest& r) {
    return encodeOrNone(r);
}
std::optional<DiarizationWireBytes> State::encodeRequest(const DiarizationWorkerConfidencePageRequest& r) {
    return encodeOrNone(r);
}
std::optional<DiarizationWireBytes> State::encodeRequest(const DiarizationWorkerResetSessionRequest& r) {
    return encodeOrNone(r);
}
std::optional<DiarizationWireBytes> State::encodeRequest(const DiarizationWorkerAbortSessionRequest& r) {
    return encodeOrNone(r);
}

State::SessionInvoke State::invokeFor(Operation operation, Bytes pcm) {
    using Proxy = DiarizationWorkerRemoteProxy;
    using Reply = Proxy::ReplyBlock;
    switch (operation) {
        case Operation::begin:
            return [](Proxy& p, Bytes e, Reply r) { p.beginSession(std::move(e), std::move(r)); };
        case Operation::append:
            // The samples travel beside the record as the second buffer.
            return [pcm = std::move(pcm)](Proxy& p, Bytes e, Reply r) { p.appendPCM(std::move(e), pcm, std::move(r)); };
        case Operation::finalize:
            return [](Proxy& p, Bytes e, Reply r) { p.finalizeSession(std::move(e), std::move(r)); };
        case Operation::confidencePage:
            return [](Proxy& p, Bytes e, Reply r) { p.readConfidencePage(std::move(e), std::move(r)); };
        case Operation::reset:
            return [](Proxy& p, Bytes e, Reply r) { p.resetSession(std::move(e), std::move(r)); };
        case Operation::abort:
            return [](Proxy& p, Bytes e, Reply r) { p.abortSession(std::move(e), std::move(r)); };
        case Operation::none:
        case Operation::handshake:
        case Operation::retirement:
            break;
    }
    throw std::invalid_argument("not a session operation");
}

// ------------------------------------------------------------------- send

QCoro::Task<DiarizationWireBytes> State::send(std::shared_ptr<State> self, UUID requestID, UUID connectionID,
                                              std::optional<UUID> workerGenerationID,
                                              std::shared_ptr<Transport> connection, std::shared_ptr<Bridge> callbacks,
                                              Operation operation, double timeoutSeconds, Invoke invoke,
                                              CancellationToken token) {
    token.throwIfCancelled();

    // Registered before the remote call, with no suspension in between, so
    // no reply can arrive for a request that is not yet registered.
    platform::async::Promise<Bytes> reply;
    self->pendingRequest = PendingRequest{requestID, connectionID, workerGenerationID,
                                          std::make_shared<DataContinuation>(reply.continuation()), operation};

    auto proxy = connection->remoteProxy([callbacks, connectionID](const std::string& description) {
        callbacks->deliverProxyError(connectionID, description);
    });
    // Once the request has its answer, whichever way, its timer has nothing left to guard.
    CancellationSource answeredSource;
    const auto answered = qScopeGuard([answeredSource]() mutable { answeredSource.cancel(); });
    if (proxy) {
        invoke(*proxy, [callbacks, connectionID, requestID](Bytes bytes) {
            callbacks->deliverReply(connectionID, requestID, std::move(bytes));
        });
        runFailSafeTimer(self, connectionID, requestID, timeoutSeconds, answeredSource.token());
    } else {
        self->handleLifecycleSignal(connectionID, Reason::proxyError, "The XPC proxy could not be created.");
    }
    co_return co_await reply;
}

platform::async::CancellationRegistration State::cancellationHook(const CancellationToken& token,
                                                                  const UUID& connectionID, const UUID& requestID) {
    std::weak_ptr<State> weak = weak_from_this();
    QObject* target = context;
    return token.onCancel([weak, target, connectionID, requestID] {
        QMetaObject::invokeMethod(
            target,
            [weak, connectionID, requestID] {
                if (auto self = weak.lock()) self->requestCancelled(connectionID, requestID);
            },
            Qt::QueuedConnection);
    });
}

// ------------------------------------------------------ request exchange

QCoro::Task<DiarizationWorkerSessionReply> State::sendEncodedSessionRequest(
    std::shared_ptr<State> self, std::optional<Bytes> encoded, DiarizationWorkerRequestEnvelope envelope,
    Operation operation, std::optional<Identity> expectedSession, std::optional<Identity> expectedFailureSession,
    ConnectionRecord record, SessionInvoke invoke, CancellationToken token) {
    if (!encoded) throw ClientError::protocolViolation("Velnor could not encode a worker request.");
    if (self->pendingRequest || self->pendingRetirement)
        throw ClientError::invalidConfiguration("Worker requests must be serialized.");
    self->checkRecoveryGate();

    Bytes bytes;
    {
        auto hook = self->cancellationHook(token, record.id, envelope.requestID);
        Invoke call = [encoded = std::move(*encoded), invoke = std::move(invoke)](
                          DiarizationWorkerRemoteProxy& proxy, DiarizationWorkerRemoteProxy::ReplyBlock done) {
            invoke(proxy, encoded, std::move(done));
        };
        auto sent = send(self, envelope.requestID, record.id, record.workerGenerationID, record.connection,
                         record.callbacks, operation, kSessionRequestTimeoutSeconds, std::move(call), token);
        bytes = co_await sent;
    }
    token.throwIfCancelled();
    if (auto confirmation = self->takeUnreportedConfirmation())
        throw ClientError::workerExited(confirmation->generationID);

    auto reply = decodeWireRecordIfValid<DiarizationWorkerSessionReply>(bytes);
    if (!reply) throw ClientError::protocolViolation("The worker returned an undecodable response.");

    std::optional<DiarizationWorkerFailure> failed;
    try {
        DiarizationWorkerSessionReplyValidator::validate(
            *reply, {envelope, record.processIdentifier, expectedSession, expectedFailureSession});
    } catch (const ClientError& error) {
        if (error.kind() != ClientError::Kind::workerFailure) throw;
        failed = *error.failure();
    }
    self->recordWorkerResourceUsage(*reply, record);
    if (!failed) co_return std::move(*reply);

    const DiarizationWorkerClientTelemetry telemetry{record.workerGenerationID, record.processIdentifier,
                                                     reply->telemetry};
    if (failed->retryDisposition != DiarizationWorkerRetryDisposition::retryAfterConfirmedWorkerRestart)
        throw ClientError::workerFailure(*failed, telemetry);

    // The generation must be replaced before any retry: retire it first.
    co_await beginSharedRetirement(self, record);
    switch (failed->code) {
        case DiarizationWorkerFailureCode::thermalHeadroomUnavailable:
            throw ClientError::resourceRetired(LocalSpeechResourceAdmissionReason::thermal, record.workerGenerationID);
        case DiarizationWorkerFailureCode::memoryLimitExceeded:
            throw ClientError::resourceRetired(LocalSpeechResourceAdmissionReason::memory, record.workerGenerationID);
        default:
            throw ClientError::workerExited(record.workerGenerationID);
    }
}

void State::recordWorkerResourceUsage(const UUID& generation, int32_t processIdentifier,
                                      const std::optional<VelnorModelWorkerResourceUsage>& usage,
                                      const ConnectionRecord& record) {
    if (!connectionRecord || connectionRecord->id != record.id) return;
    if (generation != record.workerGenerationID || processIdentifier != record.processIdentifier) return;
    if (usage) resourceTelemetry->recordWorkerEvent(*usage, record.workerGenerationID);
}

// ----------------------------------------------------------- reply routing

void State::handleSessionReply(const UUID& connectionID, const UUID& requestID, Bytes bytes) {
    if (unprovenTerminationGraceByConnectionID.contains(connectionID)) return;
    if (!pendingRequest || pendingRequest->connectionID != connectionID || pendingRequest->requestID != requestID)
        return;
    auto waiting = std::move(pendingRequest->continuation);
    pendingRequest.reset();
    waiting->resume(std::move(bytes));
}

void State::handleInterruption(const UUID& connectionID) {
    if (!isTrackedConnection(connectionID)) return;
    unprovenTerminationGraceByConnectionID.erase(connectionID);
    if (quarantinedConnection(connectionID)) return;

    const std::optional<UUID> generation = workerGenerationID(connectionID);
    Operation operation = Operation::none;
    if (pendingRequest) {
        operation = pendingRequest->operation;
    } else if (pendingRetirement) {
        operation = Operation::retirement;
    }

    const std::optional<Identity> interrupted = currentSession();
    lastInterruptedSession = interrupted;

    if (connectionRecord && connectionRecord->id == connectionID) {
        quarantinedConnections.emplace_back(connectionID,
                                            QuarantinedConnection{generation, connectionRecord->connection, operation});
    } else if (provisionalConnection && provisionalConnection->id == connectionID) {
        quarantinedConnections.emplace_back(
            connectionID, QuarantinedConnection{generation, provisionalConnection->connection, operation});
    }
    if (!lifecycle.isFailureState()) lifecycle = Lifecycle{};
    if (connectionRecord && connectionRecord->id == connectionID) {
        connectionRecord.reset();
        reportWorkerGeneration();
    }
    if (provisionalConnection && provisionalConnection->id == connectionID) provisionalConnection.reset();
    activeSession.reset();
    finalizedLocalSession.reset();
    retirementEligibleSession.reset();

    const bool requestOnIt = pendingRequest && pendingRequest->connectionID == connectionID;
    const bool retirementOnIt = pendingRetirement && pendingRetirement->connectionID == connectionID;
    if (!retirementOnIt) {
        recoveryTelemetryPending = true;
        resourceTelemetry->recordWorkerLifecycleEvent("interruption_observed");
    }
    if (requestOnIt) {
        auto waiting = std::move(pendingRequest->continuation);
        pendingRequest.reset();
        waiting->resumeThrowing(std::make_exception_ptr(ClientError::workerExited(generation)));
    }
    if (retirementOnIt) {
        auto waiting = std::move(pendingRetirement->continuation);
        pendingRetirement.reset();
        waiting->resume();
    }
    if (!requestOnIt && !retirementOnIt) lifecycleFence.unreportedConfirmation = LifecycleFence::Confirmation{generation};
}

void State::handleLifecycleSignal(const UUID& connectionID, Reason reason, const std::string& message) {
    if (quarantinedConnection(connectionID)) return;
    if (unprovenTerminationGraceByConnectionID.contains(connectionID)) return;
    const UUID graceToken = UUID::random();
    unprovenTerminationGraceByConnectionID[connectionID] = graceToken;
    logger.error("Diarization XPC lifecycle signal is not yet proof of worker exit: {}", platform::log::pub(message));
    runGraceTimer(weak_from_this(), connectionID, graceToken, reason);
}

void State::terminationGraceElapsed(const UUID& connectionID, const UUID& graceToken, Reason reason) {
    const auto it = unprovenTerminationGraceByConnectionID.find(connectionID);
    if (it == unprovenTerminationGraceByConnectionID.end() || it->second != graceToken) return;
    requireRecovery(connectionID, reason);
}

void State::requestTimedOut(const UUID& connectionID, const UUID& requestID) {
    if (!pendingRequest || pendingRequest->connectionID != connectionID || pendingRequest->requestID != requestID)
        return;
    requireRecovery(connectionID, Reason::requestTimeout);
}

void State::requestCancelled(const UUID& connectionID, const UUID& requestID) {
    if (!pendingRequest || pendingRequest->connectionID != connectionID || pendingRequest->requestID != requestID)
        return;
    auto waiting = std::move(pendingRequest->continuation);
    pendingRequest.reset();
    requireRecovery(connectionID, Reason::callerCancelled);
    waiting->resumeThrowing(std::make_exception_ptr(CancellationError()));
}

void State::requireRecoveryAfterCancelledBegin(const Identity& beginIdentity, const CancellationToken& token) {
    if (!token.isCancelled() || lifecycle.isFailureState() || !connectionRecord) return;
    if (activeSession && activeSession->identity != beginIdentity) return;
    requireRecovery(connectionRecord->id, Reason::callerCancelled);
}

}  // namespace velnor
